// The queue file's readers against any bytes: the slot decoder on a slot of the input (with and
// without an expected sequence), the stable slot read over input that changes between reads,
// and the provider's read by sequence on a file made of the input. A slot that decodes has
// every text inside its record and zero-terminated.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "provider/session/queue_file.h"
#include "tapi/qrvn_accounting.h"

namespace {

namespace tapi = qrvn::tapi;
constexpr uint32_t kSlots = 500;

struct Setup {
  Setup() {
    std::string pattern = "/dev/shm/qrvn-queue-reader-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      pattern = std::filesystem::temp_directory_path() / "qrvn-queue-reader-fuzz-XXXXXX";
      if (mkdtemp(pattern.data()) == nullptr) __builtin_trap();
    }
    folder = pattern;
  }
  ~Setup() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  std::string folder;
};

void CheckDecoded(const tapi::DecodedSlot& decoded) {
  if (decoded.totalSize < tapi::kRecordFixedSize || decoded.totalSize > tapi::kRecordMaxSize) {
    __builtin_trap();
  }
  for (const std::string& text : decoded.record.texts) {
    if (text.size() >= decoded.totalSize || text.find('\0') != std::string::npos) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup setup;
  // The input as a slot, zero-padded or cut.
  std::vector<uint8_t> slot(tapi::kQueueSlotSize, 0);
  std::memcpy(slot.data(), data, size < slot.size() ? size : slot.size());
  tapi::DecodedSlot decoded;
  if (tapi::DecodeSlot(slot, std::nullopt, decoded) == tapi::SlotState::Valid) {
    CheckDecoded(decoded);
    // A decoded record encodes to the same record bytes.
    const std::vector<uint8_t> again = tapi::EncodeRecord(decoded.record);
    tapi::DecodedSlot twice;
    if (tapi::DecodeSlot(tapi::EncodeSlot(decoded.sequence, again), decoded.sequence, twice) !=
        tapi::SlotState::Valid) {
      __builtin_trap();
    }
  }
  if (size >= 4) {
    uint32_t sequence = 0;
    std::memcpy(&sequence, data, 4);
    if (tapi::DecodeSlot(slot, sequence, decoded) == tapi::SlotState::Valid) CheckDecoded(decoded);
  }
  // A stable read over a file whose bytes change after each read, by the input's rhythm.
  std::vector<uint8_t> file(tapi::QueueFileSize(1), 0);
  size_t reads = 0;
  const tapi::ReadAtFunction read = [&](uint64_t offset, void* out, size_t count) -> int64_t {
    if (offset + count > file.size()) return -1;
    if (size > 0 && (data[reads % size] & 1) != 0) {
      file[offset + (reads % count)] ^= static_cast<uint8_t>(reads + 1);
    }
    ++reads;
    std::memcpy(out, file.data() + offset, count);
    return static_cast<int64_t>(count);
  };
  std::vector<uint8_t> out(tapi::kQueueSlotSize);
  tapi::ReadSlotStable(read, 0, out);
  // The provider's read by sequence on a file made of the input: the right size with the
  // input at its start, or the input alone.
  qrvn::provider::QueueFile queue(setup.folder, kSlots, 0);
  {
    std::vector<uint8_t> bytes(data, data + size);
    if (size > 0 && (data[0] & 0x80) != 0) bytes.resize(queue.ExpectedSize(), 0);
    std::ofstream written(queue.Path(), std::ios::binary | std::ios::trunc);
    written.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
  }
  std::vector<uint8_t> buffer(tapi::kQueueSlotSize);
  for (uint32_t sequence : {0u, 1u, 500u}) {
    if (queue.Read(sequence, buffer) &&
        tapi::DecodeSlot(buffer, sequence, decoded) != tapi::SlotState::Valid) {
      __builtin_trap();
    }
  }
  return 0;
}
