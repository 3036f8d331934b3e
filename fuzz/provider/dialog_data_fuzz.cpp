// TSPI_providerGenericDialogData never reads or writes past the block it is given, whatever the
// block holds: command, entry count, line indices, numbers, flags and texts without their
// terminators. The first input byte chooses the provider: one running in its slot (a SYSTEM
// line, extensions, a trunk, some lines open) or one that is not running (registry answers);
// the second the object type; the rest is the block, in a buffer of exactly its size. Seeds:
// fuzz/provider/corpus/dialog_data.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "provider/core/cvn2448_driver.h"
#include "provider/core/process.h"
#include "tapi/tspi.h"
#include "tests/provider/line_model_fixture.h"

namespace {

using namespace qrvn::provider;
using qrvn::testing::ExtensionRecord;
using qrvn::testing::LineSpec;
using qrvn::testing::TestProvider;
using qrvn::testing::TrunkRecord;

void LineCallback(HTAPILINE, HTAPICALL, DWORD, DWORD_PTR, DWORD_PTR, DWORD_PTR) {}

struct Setup {
  Setup() {
    // The registry answers write a registry: one of the fuzzer's own.
    root = "/tmp/qrvn-dialog-fuzz-XXXXXX";
    if (mkdtemp(root.data()) == nullptr) __builtin_trap();
    setenv("QRVN_ROOT", root.c_str(), 1);
    ProcessAttach();
    std::vector<LineSpec> lines = {
        {kLineSystem, 1, "SYSTEM", "", "", {}},
        {kLineExtension, 1, "EXT0001", "101", "101", ExtensionRecord(1, 1, "101", "", 0)},
        {kLineTrunk, 1, "CO001", "", "", TrunkRecord(1, "", 0)},
        {kLineExtension, 2, "EXT0002", "1002", "1002", ExtensionRecord(2, 1, "1002", "", 0)},
        {kLineExtension, 3, "EXT0003", "", "", ExtensionRecord(3, 0, "", "", 0)},
    };
    provider = std::make_unique<TestProvider>(lines, InitialBlockValues{}, 0);
    provider->Instance().permanentProviderId = 0x1A;
    for (uint32_t i : {1u, 3u}) {
      provider->Line(i).eventProc = &LineCallback;
      provider->Instance().lineFlags.Set(i, 1);
    }
  }
  ~Setup() {
    provider.reset();
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
  Setup(const Setup&) = delete;
  Setup& operator=(const Setup&) = delete;
  std::string root;
  std::unique_ptr<TestProvider> provider;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup setup;
  if (size < 2) return 0;
  const DWORD provider = (data[0] & 1) != 0 ? 0x1A : 0x2B;
  const DWORD objectType = data[1] % 5;
  std::vector<uint8_t> block(data + 2, data + size);
  TSPI_providerGenericDialogData(provider, objectType, block.empty() ? nullptr : block.data(),
                                 static_cast<DWORD>(block.size()));
  return 0;
}
