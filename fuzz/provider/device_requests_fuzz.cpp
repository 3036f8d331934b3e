// The device-specific request of TSPI_lineDevSpecific (run as the exported function runs it,
// with a queue file of the target's own) never reads or writes outside the block it is given
// (the size passed),
// never writes past the block's own dwTotalSize, and always ends the request it was admitted
// for: after every request and its completion the instance is free and no line counts a
// request.
//
// A started model (SYSTEM, extensions, a trunk, the QO queue line with two groups) and a queue
// file with one accounting record answer each input. Input: the line, the address ID, the
// request code (every code, and some beyond), the PBX's answer (accept with the reply bytes
// given, refuse, fail), whether the stored record's sequence number is asked for, the size
// passed, then the reply's parameter bytes and the block itself. Seeds:
// fuzz/provider/corpus/device_requests.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "provider/core/cvn2448_driver.h"
#include "provider/core/group_download.h"
#include "provider/core/memory_pool.h"
#include "provider/core/process.h"
#include "provider/features/device_requests.h"
#include "provider/session/queue_file.h"
#include "tapi/qrvn_accounting.h"
#include "tapi/tspi.h"
#include "tests/provider/call_model.h"
#include "tests/provider/line_model_fixture.h"

namespace {

using namespace qrvn::provider;
using qrvn::fuzz::FuzzInput;
using qrvn::testing::CallModel;
using qrvn::testing::MakeCallModel;
using qrvn::testing::ModelDirectoryLines;
using qrvn::testing::TestProvider;

constexpr uint32_t kLines = qrvn::testing::kCallModelLines;

// The PBX's answer to every command of one input.
struct Answer {
  uint32_t kind = 0;  // 0 accept, 1 refuse, 2 fail
  std::vector<uint8_t> params;
};
Answer g_answer;

int32_t FuzzDataComm(uint32_t, const uint8_t* request, int32_t, uint8_t* reply, int32_t size) {
  if (g_answer.kind == 2 || size < 9) return -1;
  if (g_answer.kind == 1) {
    const uint8_t refused[] = {request[0], kKindNegativeReply, request[2], 0, 1, 0, 2, 0, 1};
    std::memcpy(reply, refused, sizeof refused);
    return sizeof refused;
  }
  const uint8_t head[] = {request[0], kKindPositiveReply, request[2], 0};
  std::memcpy(reply, head, sizeof head);
  const size_t more = std::min<size_t>(g_answer.params.size(), static_cast<size_t>(size) - 4);
  if (more != 0) std::memcpy(reply + 4, g_answer.params.data(), more);
  return static_cast<int32_t>(4 + more);
}

void LineCallback(HTAPILINE, HTAPICALL, DWORD, DWORD_PTR, DWORD_PTR, DWORD_PTR) {}
void Completion(DRV_REQUESTID, LONG) {}

struct Setup {
  Setup() {
    ProcessAttach();
    CallModel model = MakeCallModel(100);
    if (model.provider == nullptr) __builtin_trap();
    provider = std::move(model.provider);
    CVN2448Driver& owner = provider->Instance();
    lines = std::make_unique<ModelDirectoryLines>(owner);
    model.directory->SetLines(lines.get());
    owner.link.dataComm = &FuzzDataComm;
    owner.completion = &Completion;
    for (uint32_t line = 0; line < kLines; ++line) {
      provider->Line(line).eventProc = &LineCallback;
      owner.lineFlags.Set(line, 1);
    }
    groups[0].number = 610;
    groups[1].number = 7;
    provider->Line(qrvn::testing::kQueueQo).groups = groups.data();
    provider->Line(qrvn::testing::kQueueQo).groupCount = 2;
    folder = (std::filesystem::temp_directory_path() / "qrvn-device-requests-fuzz").string();
    std::filesystem::create_directories(folder);
    queue = std::make_unique<QueueFile>(folder, 4, 0);
    if (!queue->OpenAtStartUp()) __builtin_trap();
    qrvn::tapi::AccountingRecord record;
    record.texts[0] = "101";
    record.texts[2] = "0123456789";
    const StoreResult stored = queue->Store(qrvn::tapi::EncodeRecord(record));
    if (!stored.stored) __builtin_trap();
    sequence = stored.sequence;
  }
  CVN2448Driver& Owner() { return provider->Instance(); }

  std::unique_ptr<TestProvider> provider;
  std::unique_ptr<ModelDirectoryLines> lines;
  std::array<GroupEntry, 2> groups{};
  std::string folder;
  std::unique_ptr<QueueFile> queue;
  uint32_t sequence = 0;
};

void CheckEnded(Setup& setup) {
  while (Process().outstandingAsyncCount.load() != 0) std::this_thread::yield();
  CVN2448Driver& owner = setup.Owner();
  while (owner.admission.providerBusy.load() != 0) std::this_thread::yield();
  if (owner.admission.activeRequestCount.load() != 0) __builtin_trap();
  for (uint32_t line = 0; line < kLines; ++line) {
    if (setup.provider->Line(line).requestCount != 0) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup setup;
  FuzzInput in(data, size);
  const uint32_t line = in.Byte() % kLines;
  const DWORD addressId = in.Byte() % 3;
  const uint32_t code = in.Byte() % 34;
  g_answer.kind = in.Byte() % 3;
  const bool storedSequence = (in.Byte() & 1) != 0;
  const DWORD passed = in.Word16() % 512;
  g_answer.params = in.Piece();
  // The block is exactly as large as the size passed, so that any access beyond it shows.
  std::vector<uint8_t> block = in.Bytes(passed);
  block.resize(passed);
  if (passed >= 16) std::memcpy(block.data() + 12, &code, 4);
  if (passed >= 20 && storedSequence) std::memcpy(block.data() + 16, &setup.sequence, 4);
  const std::vector<uint8_t> before = block;
  uint32_t total = 0;
  if (passed >= 4) std::memcpy(&total, block.data(), 4);

  const DevSpecificArgs args{0x77, setup.provider->Handle(line), addressId,
                             passed != 0 ? block.data() : nullptr, passed};
  const QueueFile* queue = setup.queue.get();
  const LONG result = RunRequest(DevSpecificSpec(args, [queue](CVN2448Driver&) { return queue; }));
  CheckEnded(setup);
  if (result != 0x77 && result >= 0) __builtin_trap();
  // Nothing past dwTotalSize, and nothing at all of a refused block's header, is written.
  const size_t bound = std::min<size_t>(passed, total);
  for (size_t i = bound; i < passed; ++i) {
    if (block[i] != before[i]) __builtin_trap();
  }
  if (result < 0 && block != before) __builtin_trap();
  return 0;
}
