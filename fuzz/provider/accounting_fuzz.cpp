// SMDRInfoInform and CallAccountingInfo against a started model with a queue file in memory:
// whatever the events, the handlers stay inside the event and the model's blocks, the file
// keeps its size, and every slot of it is empty or a record that decodes whole in its own slot.
// Input: a mode byte (bit 0..3: open lines, bit 4: INCOMINGACCOUNT off, bit 5: paced), then
// length-prefixed messages; a message's first byte picks the code (even: 73, odd: 6).
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "platform/clock.h"
#include "provider/core/cvn2448_driver.h"
#include "provider/core/event_dispatch.h"
#include "provider/core/notice_analyzer.h"
#include "provider/core/process.h"
#include "provider/session/accounting_events.h"
#include "provider/session/device_model.h"
#include "provider/session/queue_file.h"
#include "tapi/qrvn_accounting.h"
#include "tests/provider/call_model.h"
#include "tests/provider/line_model_fixture.h"

namespace {

using namespace qrvn::provider;
using qrvn::fuzz::FuzzInput;
using qrvn::testing::CallModel;
using qrvn::testing::DispatchMessage;
using qrvn::testing::MakeCallModel;
using qrvn::testing::TestProvider;
namespace tapi = qrvn::tapi;

constexpr uint32_t kLines = qrvn::testing::kCallModelLines;
constexpr uint32_t kSlots = 500;

QueueFile* g_queue = nullptr;
bool FuzzCallAccounting(CVN2448Driver& owner, const EventView& event) {
  return ApplyCallAccounting(owner, event, g_queue);
}

void LineCallback(HTAPILINE, HTAPICALL, DWORD, DWORD_PTR, DWORD_PTR, DWORD_PTR) {}

struct Setup {
  Setup() {
    std::string pattern = "/dev/shm/qrvn-accounting-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      pattern = std::filesystem::temp_directory_path() / "qrvn-accounting-fuzz-XXXXXX";
      if (mkdtemp(pattern.data()) == nullptr) __builtin_trap();
    }
    folder = pattern;
    ProcessAttach();
    CallModel model = MakeCallModel(100);
    if (model.provider == nullptr) __builtin_trap();
    provider = std::move(model.provider);
    analyzer = model.analyzer;
    queue = std::make_unique<QueueFile>(folder, kSlots, 0);
    if (!queue->OpenAtStartUp()) __builtin_trap();
    g_queue = queue.get();
    InstallAccountingHandlers();
    SetEventHandler(kCallAccountingInfo, &FuzzCallAccounting);
  }
  ~Setup() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  CVN2448Driver& Owner() { return provider->Instance(); }

  std::string folder;
  std::unique_ptr<TestProvider> provider;
  EventAnalyzer* analyzer = nullptr;
  std::unique_ptr<QueueFile> queue;
};

// The file has its size, and every slot is empty or a whole record of its own slot.
void CheckFile(const QueueFile& queue) {
  if (std::filesystem::file_size(queue.Path()) != queue.ExpectedSize()) __builtin_trap();
  std::vector<uint8_t> file(queue.ExpectedSize());
  std::ifstream in(queue.Path(), std::ios::binary);
  in.read(reinterpret_cast<char*>(file.data()), static_cast<std::streamsize>(file.size()));
  for (uint32_t slot = 0; slot < kSlots; ++slot) {
    const std::span<const uint8_t> bytes(file.data() + tapi::SlotOffset(slot),
                                         tapi::kQueueSlotSize);
    tapi::DecodedSlot decoded;
    const tapi::SlotState state = tapi::DecodeSlot(bytes, std::nullopt, decoded);
    if (state == tapi::SlotState::Damaged) __builtin_trap();
    if (state == tapi::SlotState::Valid && tapi::SlotOfSequence(decoded.sequence, kSlots) != slot) {
      __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup setup;
  CVN2448Driver& owner = setup.Owner();
  FuzzInput in(data, size);
  const uint32_t mode = in.Byte();
  for (uint32_t line = 0; line < kLines; ++line) {
    const bool open = (mode >> (line % 4) & 1) != 0;
    setup.provider->Line(line).eventProc = open ? &LineCallback : nullptr;
    owner.lineFlags.Set(line, open ? 1 : 0);
  }
  owner.config.incomingAccount = (mode & 0x10) != 0 ? 0 : 1;
  owner.config.accInfoDelay = (mode & 0x20) != 0 ? 1000 : 0;
  // What lies behind every status block must stay as it was.
  std::vector<std::vector<uint8_t>> lists;
  for (uint32_t line = 0; line < kLines; ++line) {
    const AddressRecord* address = setup.provider->Line(line).addressTable[0];
    lists.emplace_back(address->callList, address->callList + kCallListSize);
  }
  for (int count = 0; in.Left() > 0 && count < 16; ++count) {
    std::vector<uint8_t> message = in.Piece();
    if (message.size() < 4) continue;
    message[0] = (message[0] & 1) != 0 ? kSMDRInfoInform : kCallAccountingInfo;
    DispatchMessage(owner, message);
  }
  // Records that wait for their turn come round once more, then the queue is emptied.
  for (uint32_t pass = setup.analyzer->Queue().Count(); pass > 0; --pass) {
    uint8_t buffer[kDequeueBuffer] = {};
    const int32_t length = setup.analyzer->Queue().Dequeue(buffer, sizeof buffer);
    if (length <= 0) break;
    DispatchEvent(owner, buffer, length);
  }
  setup.analyzer->Queue().Clear();
  for (uint32_t line = 0; line < kLines; ++line) {
    AddressRecord* address = setup.provider->Line(line).addressTable[0];
    if (!std::equal(lists[line].begin(), lists[line].end(), address->callList)) __builtin_trap();
    address->lastDeliveryTick = 0;
    address->deferredCount = 0;
    address->deliveredCount = 0;
  }
  CheckFile(*setup.queue);
  return 0;
}
