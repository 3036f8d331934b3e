// The small PBX that the call tests, the call fuzz targets and the call benchmarks share:
// extensions 101, 102 and 103, trunk CO0001, a door phone, an outgoing paging group, the QO
// queue line and a DISA port, with the device directory, an event analyzer (not started) and
// the call table with its release operations. Event handlers are installed by the user. Beside
// it, what the users share: the directory's view of its lines, event messages handed to their
// handlers, and every call of its lines.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <vector>

#include "line_model_fixture.h"
#include "provider/calls/call_table.h"
#include "provider/control/call_release.h"
#include "provider/core/device_directory.h"
#include "provider/core/event_dispatch.h"
#include "provider/core/message_codec.h"
#include "provider/core/notice_analyzer.h"

namespace qrvn::testing {

// Line indexes of the call model.
enum CallLine : uint32_t {
  kSystem = 0,
  kExt101 = 1,
  kExt102 = 2,
  kExt103 = 3,
  kTrunk1 = 4,
  kDoor1 = 5,
  kPage1 = 6,
  kQueueQo = 7,
  kDisa1 = 8,
};
inline constexpr uint32_t kCallModelLines = 9;

// The LineAddressKey of a line's address.
inline uint32_t KeyOfLine(uint32_t line) {
  return provider::MakeLineAddressKey(line);
}

// A started call model: its instance and the parts the tests reach into.
struct CallModel {
  std::unique_ptr<TestProvider> provider;
  provider::PbxDeviceDirectory* directory = nullptr;
  provider::EventAnalyzer* analyzer = nullptr;
};

// Builds the call model with the given line device ID base (the process attached); a model
// without a provider when its directory could not be allocated.
inline CallModel MakeCallModel(uint32_t lineDeviceIdBase) {
  using namespace provider;
  InitialBlockValues values;
  values.romVersion = "V1";
  values.ctiVersion = 0x13200;
  const std::vector<LineSpec> lines = {
      {kLineSystem, 1, "SYSTEM", "", "", {}},
      {kLineExtension, 12288, "EXT0001", "101", "101",
       ExtensionRecord(1, 1, "101", "Reception", 0)},
      {kLineExtension, 12289, "EXT0002", "102", "102", ExtensionRecord(2, 1, "102", "Sales", 0)},
      {kLineExtension, 12290, "EXT0003", "103", "103", ExtensionRecord(3, 1, "103", "", 0)},
      {kLineTrunk, 4096, "CO0001", "0001", "1", TrunkRecord(1, "CO1", 1)},
      {kLineDoorPhone, 256, "DOOR0001", "0001", "", {}},
      {kLinePaging, 768, "OUTPAGE0001", "0001", "", {}},
      {kLineQueue, 2, "QO0001", "", "", {}},
      {kLineDisa, 512, "DISA0001", "801", "801", {}},
  };
  CallModel model;
  auto provider = std::make_unique<TestProvider>(lines, values, lineDeviceIdBase);
  CVN2448Driver& owner = provider->Instance();
  auto directory = std::make_unique<PbxDeviceDirectory>(&owner.pbx.ctiVersion);
  DirectorySizes sizes;
  sizes.extensions = 3;
  sizes.trunks = 1;
  sizes.doorPhones = 1;
  sizes.disa = 1;
  sizes.pagingOut = 1;
  sizes.features = 4;
  sizes.specials = 4;
  if (!directory->Allocate(sizes)) return model;
  directory->PutExtension(0, 1, "101", KeyOfLine(kExt101));
  directory->PutExtension(1, 2, "102", KeyOfLine(kExt102));
  directory->PutExtension(2, 3, "103", KeyOfLine(kExt103));
  directory->SortExtensions();
  directory->PutTrunk(0, 1, KeyOfLine(kTrunk1));
  directory->SortTrunks();
  directory->PutDoorPhone(0, KeyOfLine(kDoor1));
  directory->PutPagingOut(0, KeyOfLine(kPage1));
  directory->PutQueue(0, KeyOfLine(kQueueQo));
  directory->PutDisa(0, KeyOfLine(kDisa1));
  directory->PutSpecial(0, 3, 7, "600", 3);
  directory->PutFeature(0, 1, 1, "70", 2);
  model.directory = directory.get();
  owner.parts.directory = std::move(directory);
  auto analyzer = std::make_unique<EventAnalyzer>(owner);
  model.analyzer = analyzer.get();
  owner.parts.analyzer = std::move(analyzer);
  owner.parts.calls = MakeCallTable(owner);
  CallRelease() = CallTableRelease();
  model.provider = std::move(provider);
  return model;
}

// The model's lines as the device directory encodes them (given to the directory by tests
// whose provider encodes its own devices).
class ModelDirectoryLines final : public provider::DirectoryLines {
 public:
  explicit ModelDirectoryLines(provider::CVN2448Driver& owner) : owner_(owner) {}
  uint32_t LineCount() const override { return owner_.parts.session->LineCount(); }
  bool DescribeLine(uint32_t index, provider::DirectoryLine& out) const override {
    const provider::LineDevice* line = owner_.parts.session->Line(index);
    if (line == nullptr) return false;
    out = {};
    out.kind = line->lineKind;
    std::memcpy(out.name, line->namePrefix, sizeof out.name);
    std::memcpy(out.dialNumber, line->addressTable[0]->dialNumber, 4);
    if (line->lineKind == provider::kLineExtension)
      out.deviceId = provider::ExtensionDeviceId(*line);
    return true;
  }

 private:
  provider::CVN2448Driver& owner_;
};

// A PBX event message: code, kind 1, and the parameters with tags 1, 2, ...
inline std::vector<uint8_t> EventMessage(uint8_t code,
                                         std::initializer_list<std::vector<uint8_t>> params) {
  std::vector<uint8_t> message{code, provider::kKindRequest, 0, 0};
  uint8_t tag = 1;
  for (const std::vector<uint8_t>& value : params) {
    message.push_back(tag++);
    message.push_back(static_cast<uint8_t>(value.size() >> 8));
    message.push_back(static_cast<uint8_t>(value.size()));
    message.insert(message.end(), value.begin(), value.end());
  }
  return message;
}

// Hands one event message to its handler as the event thread would, with a fresh record.
inline void DispatchMessage(provider::CVN2448Driver& owner, const std::vector<uint8_t>& message) {
  std::vector<uint8_t> record(provider::kEventRecordHeader + message.size());
  provider::SetRecordHeader(record.data(), 0, 1);
  std::memcpy(record.data() + provider::kEventRecordHeader, message.data(), message.size());
  provider::DispatchEvent(owner, record.data(), static_cast<int32_t>(record.size()));
}

// Every call of the model's lines.
inline std::vector<provider::CallRecord*> ModelCalls(provider::CVN2448Driver& owner) {
  std::vector<provider::CallRecord*> calls;
  for (uint32_t line = 0; line < kCallModelLines; ++line) {
    for (provider::CallRecord* call : provider::CallsAt(owner, KeyOfLine(line))) {
      calls.push_back(call);
    }
  }
  return calls;
}

// Releases every call of the model's lines as a line close does.
inline void ReleaseModelCalls(provider::CVN2448Driver& owner) {
  for (uint32_t line = 0; line < kCallModelLines; ++line) {
    provider::CallPlace place;
    if (!provider::PlaceOf(owner, KeyOfLine(line), place)) continue;
    for (provider::CallRecord* call : provider::CallsOf(place.list)) {
      provider::CallRelease().releaseAtClose(*place.address, call);
    }
  }
}

}  // namespace qrvn::testing
