// The line query entry points never write past a caller's dwTotalSize and never follow a
// handle that is not a live line record, whatever the structure sizes, handles, address IDs
// and versions, and whatever values the status and capability blocks of the model hold.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "provider/core/process.h"
#include "tapi/tspi.h"
#include "tests/provider/line_model_fixture.h"

namespace {

using namespace qrvn::provider;
using qrvn::fuzz::FuzzInput;
using qrvn::testing::ExtensionRecord;
using qrvn::testing::LineSpec;
using qrvn::testing::TrunkRecord;

constexpr uint32_t kBase = 5;

// The static in the entry point builds this only once, so the attached process and the line model
// carry over from run to run, and each run has to leave the model as it found it.
struct Setup {
  Setup() {
    ProcessAttach();
    InitialBlockValues values;
    values.romVersion = "V1";
    std::vector<LineSpec> lines = {
        {kLineSystem, 1, "SYSTEM", "", "", {}},
        {kLineQueue, 2, "QO0001", "", "", {}},
        {kLineDisa, 512, "DISA0001", "0001", "", {}},
        {kLineTrunk, 4096, "CO0001", "0001", "1", TrunkRecord(1, "TEXT", 0)},
        {kLineExtension, 12288, "EXT0001", "21", "21", ExtensionRecord(0x1000, 1, "21", "NAME", 0)},
        {kLineExtension, 24576, "EXT0002", "22", "22", ExtensionRecord(0x1001, 1, "22", "", 6)},
    };
    provider = std::make_unique<qrvn::testing::TestProvider>(lines, values, kBase);
  }
  std::unique_ptr<qrvn::testing::TestProvider> provider;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup setup;
  qrvn::testing::TestProvider& p = *setup.provider;
  FuzzInput in(data, size);
  // Values 0 to 6 pick one entry point each, and 7 falls to the default case.
  const uint32_t op = in.Byte() % 8;
  const uint32_t line = in.Byte() % 8;  // 6 and 7 are no line
  // This gives a size from 0 to 1399.
  const uint32_t total = in.Word16() % 1400;
  const uint32_t address = in.Byte() % 3;
  const uint32_t handleKind = in.Byte() % 4;
  const uint32_t deviceId = kBase + line;
  // When the byte's low bit is set, the fixed version is used and no word is read; otherwise the
  // next word of the input is taken as the version.
  const uint32_t tspi = in.Byte() & 1 ? 0x20001 : in.Word32();
  const uint32_t ext = in.Byte() & 1 ? 0 : in.Word32();

  // Some blocks of the chosen line take bytes of the input, restored afterwards.
  LineDevice& target = p.Line(line % 6);
  auto* status = reinterpret_cast<uint8_t*>(target.addressTable[0]->addressStatus);
  auto* caps = reinterpret_cast<uint8_t*>(target.addressTable[0]->addressCaps);
  // These copies are written back after the call, so the damage done to this run's blocks never
  // reaches the next run.
  std::vector<uint8_t> savedStatus(status, status + kAddressStatusSize);
  std::vector<uint8_t> savedCaps(caps, caps + kAddressCapsSize);
  const uint32_t where = in.Word16() % kAddressStatusSize;
  const uint32_t count = in.Byte() % 32;
  // The loop stops at the end of the block; for example, a start three bytes before the end with a
  // count of 10 writes only 3 bytes.
  for (uint32_t i = 0; i < count && where + i < kAddressStatusSize; ++i)
    status[where + i] = static_cast<uint8_t>(in.Byte());
  // The first 12 bytes of the caps block are never overwritten; a word of 0 starts the writes at
  // offset 12.
  const uint32_t capsWhere = 12 + in.Word16() % (kAddressCapsSize - 12);
  const uint32_t capsCount = in.Byte() % 8;
  for (uint32_t i = 0; i < capsCount && capsWhere + i < kAddressCapsSize; ++i)
    caps[capsWhere + i] = static_cast<uint8_t>(in.Byte());

  HDRVLINE handle = nullptr;
  // Kind 0 is the live handle, kind 1 points 1 to 100 bytes into the record, kind 2 is any 32-bit
  // value, and kind 3 leaves the handle null.
  if (handleKind == 0) handle = p.Handle(line % 6);
  if (handleKind == 1)
    handle = reinterpret_cast<HDRVLINE>(reinterpret_cast<uint8_t*>(&target) + 1 + in.Byte() % 100);
  if (handleKind == 2) handle = reinterpret_cast<HDRVLINE>(static_cast<uintptr_t>(in.Word32()));

  // The caller's structure is exactly as large as it says (at least its first word).
  std::vector<uint8_t> structure(total < 4 ? 4 : total);
  // The first word holds total as dwTotalSize, even when the buffer was enlarged to 4 bytes.
  std::memcpy(structure.data(), &total, 4);
  void* s = structure.data();
  switch (op) {
    case 0:
      TSPI_lineGetDevCaps(deviceId, tspi, ext, static_cast<LINEDEVCAPS*>(s));
      break;
    case 1:
      TSPI_lineGetLineDevStatus(handle, static_cast<LINEDEVSTATUS*>(s));
      break;
    case 2:
      TSPI_lineGetAddressCaps(deviceId, address, tspi, ext, static_cast<LINEADDRESSCAPS*>(s));
      break;
    case 3:
      TSPI_lineGetAddressStatus(handle, address, static_cast<LINEADDRESSSTATUS*>(s));
      break;
    case 4: {
      // The text holds half the remaining bytes as characters plus a terminator, and its size is
      // passed in bytes; for example, 5 bytes left give 2 characters and a size of 6.
      std::vector<char16_t> text(in.Left() / 2 + 1, u'\0');
      std::memcpy(text.data(), in.Rest(), (in.Left() / 2) * 2);
      DWORD id = 0;
      TSPI_lineGetAddressID(handle, &id, 1, text.data(), static_cast<DWORD>(text.size() * 2));
      break;
    }
    case 5: {
      DWORD agreed = 0;
      TSPI_lineNegotiateExtVersion(deviceId, tspi, ext, in.Word32(), &agreed);
      TSPI_lineNegotiateTSPIVersion(deviceId, tspi, ext, &agreed);
      break;
    }
    case 6:
      TSPI_lineSelectExtVersion(handle, ext);
      break;
    default: {
      DWORD n = 0;
      TSPI_lineGetNumAddressIDs(handle, &n);
      break;
    }
  }
  // The blocks are restored before the check, so that a trap still leaves the saved bytes written
  // back.
  std::memcpy(status, savedStatus.data(), savedStatus.size());
  std::memcpy(caps, savedCaps.data(), savedCaps.size());
  // Every query must leave the target line's request count at zero; otherwise the run traps.
  if (target.requestCount != 0) __builtin_trap();
  return 0;
}
