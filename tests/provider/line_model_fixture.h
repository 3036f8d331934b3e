// A small line-device model for tests of the line entry points: a running instance in a
// provider slot whose session holds lines allocated the way the device model allocates them
// (one pool block for the table, for the device blocks, the address tables and the address
// blocks), filled with the initial block values.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "provider/core/cvn2448_driver.h"
#include "provider/core/memory_pool.h"
#include "provider/core/process.h"
#include "provider/queries/initial_blocks.h"
#include "provider/session/device_model.h"

namespace qrvn::testing {

// One line of the test model.
struct LineSpec {
  uint32_t kind;  // provider::LineKind
  uint16_t deviceNumber;
  std::string name;
  std::string dialNumber;
  std::string addressText;
  std::vector<uint8_t> raw;  // the PBX's extension or trunk record, or empty
};

// An extension record as the PBX sends it.
inline std::vector<uint8_t> ExtensionRecord(uint16_t device, uint8_t inService,
                                            const std::string& number, const std::string& name,
                                            uint8_t type, uint8_t classOfService = 0,
                                            const uint8_t reminder[4] = nullptr,
                                            uint16_t attribute = 0) {
  // The device number and attribute are stored high byte first. The number and name each get a
  // one-byte length, so each must be shorter than 256 bytes. A null reminder writes four zeros.
  std::vector<uint8_t> r{static_cast<uint8_t>(device >> 8), static_cast<uint8_t>(device), inService,
                         static_cast<uint8_t>(number.size())};
  r.insert(r.end(), number.begin(), number.end());
  r.push_back(static_cast<uint8_t>(name.size()));
  r.insert(r.end(), name.begin(), name.end());
  r.push_back(type);
  r.push_back(classOfService);
  for (int i = 0; i < 4; ++i) r.push_back(reminder != nullptr ? reminder[i] : 0);
  r.push_back(static_cast<uint8_t>(attribute >> 8));
  r.push_back(static_cast<uint8_t>(attribute));
  r.push_back(0);
  return r;
}

// A trunk record as the PBX sends it.
inline std::vector<uint8_t> TrunkRecord(uint16_t number, const std::string& text, uint8_t type,
                                        uint16_t value = 0) {
  // The trunk number is stored high byte first, then a zero byte and the text with its one-byte
  // length. The type and value follow, with the value high byte first, and the record ends in
  // three zero bytes.
  std::vector<uint8_t> r{static_cast<uint8_t>(number >> 8), static_cast<uint8_t>(number), 0,
                         static_cast<uint8_t>(text.size())};
  r.insert(r.end(), text.begin(), text.end());
  r.push_back(type);
  r.push_back(static_cast<uint8_t>(value >> 8));
  r.push_back(static_cast<uint8_t>(value));
  r.insert(r.end(), 3, 0);
  return r;
}

// A session holding a test model.
class ModelSession final : public provider::PbxSession {
 public:
  ModelSession(provider::CVN2448Driver& owner, const std::vector<LineSpec>& specs,
               const provider::InitialBlockValues& values)
      : PbxSession(&owner.pbx.ctiVersion), specs_(specs) {
    using namespace provider;
    count_ = static_cast<uint32_t>(specs_.size());
    // Rounds the record size up to a multiple of 8, for example 44 to 48. This keeps each line's
    // caps block at an 8-byte boundary inside the shared block.
    const uint32_t recordBytes = (sizeof(AddressRecord) + 7) & ~uint32_t{7};
    // Each line's address block holds its record, caps, status and call list, one after another.
    const uint32_t stride = recordBytes + kAddressCapsSize + kAddressStatusSize + kCallListSize;
    table_ = static_cast<LineDevice*>(AllocMemory(kPoolZeroInit, sizeof(LineDevice) * count_));
    devices_ =
        static_cast<uint8_t*>(AllocMemory(kPoolZeroInit, (kDevCapsSize + kDevStatusSize) * count_));
    // Four pointer slots are reserved for each line's address table, but only slot 0 is filled.
    tables_ = static_cast<uint8_t*>(AllocMemory(kPoolZeroInit, 4 * sizeof(void*) * count_));
    addresses_ = static_cast<uint8_t*>(AllocMemory(kPoolZeroInit, stride * count_));
    for (uint32_t i = 0; i < count_; ++i) {
      const LineSpec& spec = specs_[i];
      // The pool returns raw zeroed memory, so each LineDevice is constructed in place before its
      // fields are set.
      LineDevice& line = *new (&table_[i]) LineDevice();
      line.lineIndex = i;
      line.lineKind = spec.kind;
      line.deviceNumber = spec.deviceNumber;
      // The provider ID 0x1A, the same one TestProvider writes into its slot, goes in the upper 16
      // bits and the device number in the lower. For example, device 101 gives 0x1A0065.
      line.permanentLineId = (0x1Au << 16) | spec.deviceNumber;
      line.table = table_;
      line.providerSlot = owner.slot;
      line.instance = &owner;
      std::snprintf(line.name, sizeof line.name, "%s", spec.name.c_str());
      // Points into the copy held in specs_. That copy is what keeps the record alive for the
      // session's lifetime.
      line.rawRecord = spec.raw.empty() ? nullptr : spec.raw.data();
      // Each line's caps and status share one block, with the status directly after the caps.
      line.devCaps = reinterpret_cast<LINEDEVCAPS*>(devices_ + i * (kDevCapsSize + kDevStatusSize));
      line.devStatus = reinterpret_cast<LINEDEVSTATUS*>(
          devices_ + i * (kDevCapsSize + kDevStatusSize) + kDevCapsSize);
      uint8_t* block = addresses_ + i * stride;
      auto* address = new (block) AddressRecord{};
      address->addressCaps = reinterpret_cast<LINEADDRESSCAPS*>(block + recordBytes);
      address->addressStatus =
          reinterpret_cast<LINEADDRESSSTATUS*>(block + recordBytes + kAddressCapsSize);
      address->callList = block + recordBytes + kAddressCapsSize + kAddressStatusSize;
      // Copies at most four characters. The block is zeroed, so shorter numbers end in zeros.
      std::memcpy(address->dialNumber, spec.dialNumber.data(),
                  std::min<size_t>(spec.dialNumber.size(), 4));
      address->line = &line;
      line.addressTable = reinterpret_cast<AddressRecord**>(tables_ + i * 4 * sizeof(void*));
      line.addressTable[0] = address;
      SetModelAddressText(*address->addressCaps, spec.addressText);
      // The device ID in the caps is the index in the table, not offset by the slot's base.
      address->addressCaps->dwLineDeviceID = i;
      // Runs last, once every block pointer of the line is in place.
      FillInitialLineBlocks(line, values);
    }
  }
  ~ModelSession() override { Release(); }

  // Frees the model's blocks, as a session close does; handles into it become stale.
  void Release() {
    // Frees the four pool blocks the constructor allocated.
    for (void* block : {static_cast<void*>(table_), static_cast<void*>(devices_),
                        static_cast<void*>(tables_), static_cast<void*>(addresses_)}) {
      if (block != nullptr) provider::FreeMemory(block);
    }
    released_ = true;
  }

  provider::StartUpResult StartUp(uint32_t, uint32_t) override {
    return provider::StartUpResult::Ready;
  }
  bool RegisterEvents() override { return true; }
  bool CloseSession() override { return true; }
  void ReleaseDevices() override {}
  bool LinesCounted() const override { return true; }
  uint32_t LineCount() const override { return count_; }
  // Like the real session, the table pointer stays as it was after release.
  provider::LineDevice* Line(uint32_t index) override {
    return index < count_ ? table_ + index : nullptr;
  }
  uint32_t PbxSystemStatus() const override { return 2; }
  bool Released() const { return released_; }

 private:
  std::vector<LineSpec> specs_;  // owns the raw records the lines point to
  uint32_t count_ = 0;
  provider::LineDevice* table_ = nullptr;
  uint8_t* devices_ = nullptr;
  uint8_t* tables_ = nullptr;
  uint8_t* addresses_ = nullptr;
  bool released_ = false;
};

// An instance with a test model, entered in a provider slot with line device IDs from base.
class TestProvider {
 public:
  static constexpr uint32_t kSlot = 3;
  TestProvider(const std::vector<LineSpec>& specs, const provider::InitialBlockValues& values,
               uint32_t base, uint32_t pbxCountry = 0) {
    using namespace provider;
    instance_ = std::make_unique<CVN2448Driver>(kSlot);
    instance_->pbx.model = values.model;
    instance_->pbx.ctiVersion = values.ctiVersion;
    instance_->pbx.country = pbxCountry;
    std::snprintf(instance_->pbx.romVersion, sizeof instance_->pbx.romVersion, "%s",
                  values.romVersion.c_str());
    // The semaphore the requests take to hold the instance.
    instance_->admission.providerSemaphore = std::make_unique<platform::BinarySemaphore>(true);
    instance_->lineDeviceIdBase = base;
    // The session is built before the instance takes ownership of it. The raw pointer stays valid
    // as long as the instance lives.
    auto session = std::make_unique<ModelSession>(*instance_, specs, values);
    session_ = session.get();
    instance_->parts.session = std::move(session);
    // One flag entry per line.
    instance_->lineFlags.Resize(static_cast<uint32_t>(specs.size()));
    // The process table maps the lines from base to this instance through slot kSlot.
    ProviderSlot& slot = Process().providerTable[kSlot];
    slot.permanentProviderId = 0x1A;
    slot.inUse = 1;
    slot.lineBase = base;
    slot.lineCount = static_cast<uint32_t>(specs.size());
    slot.instance = instance_.get();
  }
  ~TestProvider() {
    using namespace provider;
    // The slot is cleared before the instance is destroyed, so the process table never points at a
    // freed instance.
    ProviderSlot& slot = Process().providerTable[kSlot];
    slot.instance = nullptr;
    slot.inUse = 0;
    slot.lineCount = 0;
    slot.lineBase = 0;
    slot.permanentProviderId = kUnusedProviderId;
    instance_.reset();
  }
  provider::CVN2448Driver& Instance() { return *instance_; }
  ModelSession& Session() { return *session_; }
  provider::LineDevice& Line(uint32_t index) { return *session_->Line(index); }
  // A line handle is the address of its LineDevice in the model table.
  HDRVLINE Handle(uint32_t index) { return reinterpret_cast<HDRVLINE>(session_->Line(index)); }

 private:
  std::unique_ptr<provider::CVN2448Driver> instance_;
  ModelSession* session_ = nullptr;
};

}  // namespace qrvn::testing
