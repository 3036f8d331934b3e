// The call-accounting queue file.
//
// A store must never leave a slot that reads as a valid record but is half written, whether the
// process is killed in the middle (Linux may cut a write short at a page boundary when a fatal
// signal arrives) or the power fails (written pages reach the disk in any order until a flush).
// The slot's date-and-time word is what makes it valid, and it is a 4-byte aligned word, which
// no write can tear. So a store:
//   1. clears the old slot's date-and-time word alone and flushes: from here on the old record
//      reads as gone, whatever happens to the rest of the slot;
//   2. writes the whole new slot with its date-and-time word still 0, and flushes: the record
//      is on the disk, but not yet valid;
//   3. writes the date-and-time word: the record becomes valid in one step;
//   4. writes the header's next sequence number.
// A cut before step 3 leaves an empty slot; a cut between 3 and 4 (or a power cut that loses
// the header) leaves a whole record that the header does not count yet, which the next store
// overwrites under the same number. Steps 3 and 4 need no flush of their own: the next store's
// first flush pushes them out, and losing them loses no more than the last record.
// Readers check the slot's first 8 bytes again after reading it (tapi::ReadSlotStable), since a
// store always clears them before it touches the rest.
#include "provider/session/queue_file.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/message_box.h"

namespace qrvn::provider {

QueueFile::QueueFile(std::string folder, uint32_t slots, uint32_t showErrors)
    : path_(tapi::QueueFilePath(std::move(folder))), slots_(slots), showErrors_(showErrors) {}

uint64_t QueueFile::ExpectedSize() const {
  return tapi::QueueFileSize(slots_);
}

bool QueueFile::Fill(platform::ExclusiveFile& file, bool showBox) {
  bool filled = file.Truncate(0);
  std::vector<uint8_t> zeros(64 * 1024, 0);
  for (uint64_t at = 0; filled && at < ExpectedSize(); at += zeros.size()) {
    uint64_t left = ExpectedSize() - at;
    filled = file.WriteAt(at, zeros.data(), left < zeros.size() ? left : zeros.size());
  }
  if (filled) return true;
  if (showBox && showErrors_ != 0) {
    platform::ShowMessageBox(kQueueFillErrorText, kQueueFillErrorCaption,
                             platform::MessageBoxButtons::Ok);
  }
  return false;
}

bool QueueFile::OpenAtStartUp() {
  auto file = platform::ExclusiveFile::Open(path_, platform::FileDisposition::OpenAlways);
  if (file == nullptr) return false;
  int64_t size = file->Size();
  if (size >= 0 && static_cast<uint64_t>(size) == ExpectedSize()) {
    std::array<uint8_t, kQueueHeaderSize> header{};
    if (file->ReadAt(0, header.data(), header.size()) != static_cast<int64_t>(header.size())) {
      return false;
    }
    nextSequence_ = firstSequence_ = tapi::LoadWord(header, tapi::kQueueNextSequenceOffset);
    return true;
  }
  // Missing or of another size (the slot count changed): start again with an empty ring.
  nextSequence_ = firstSequence_ = 0;
  return Fill(*file, true);
}

bool QueueFile::Write(platform::ExclusiveFile& file, uint64_t offset,
                      std::span<const uint8_t> bytes) {
  if (observer_) observer_({offset, {bytes.begin(), bytes.end()}, false});
  return file.WriteAt(offset, bytes.data(), bytes.size());
}

bool QueueFile::Flush(platform::ExclusiveFile& file) {
  if (observer_) observer_({0, {}, true});
  return file.Flush();
}

bool QueueFile::OfThisRun(uint32_t sequence) const {
  return sequence - firstSequence_ < nextSequence_ - firstSequence_;
}

StoreResult QueueFile::Store(std::span<const uint8_t> record) {
  StoreResult result;
  auto failed = [&] {
    result.firstFailure = !failing_;
    failing_ = true;
    return result;
  };
  if (record.size() < tapi::kRecordFixedSize || record.size() > tapi::kRecordMaxSize) {
    return failed();
  }
  auto file = platform::ExclusiveFile::Open(path_, platform::FileDisposition::OpenAlways);
  if (file == nullptr) return failed();
  const int64_t size = file->Size();
  if (size < 0) return failed();
  uint32_t sequence = nextSequence_;
  if (static_cast<uint64_t>(size) != ExpectedSize()) {
    // Deleted or resized while the provider runs: rebuilt empty. The numbering of this run
    // goes on, so that a number the applications were given never names another record.
    if (!Fill(*file, !failing_)) return failed();
    result.repaired = true;
  } else {
    std::array<uint8_t, kQueueHeaderSize> header{};
    if (file->ReadAt(0, header.data(), header.size()) != static_cast<int64_t>(header.size())) {
      return failed();
    }
    // The header counts what is in the file, also when another writer shares it.
    sequence = tapi::LoadWord(header, tapi::kQueueNextSequenceOffset);
  }
  const uint64_t at = tapi::SlotOffset(tapi::SlotOfSequence(sequence, slots_));
  std::array<uint8_t, 8> old{};
  if (file->ReadAt(at, old.data(), old.size()) != static_cast<int64_t>(old.size())) {
    return failed();
  }
  const uint32_t oldSequence = tapi::LoadWord(old, tapi::kSlotSequenceOffset);
  const uint32_t oldDateTime = tapi::LoadWord(old, tapi::kSlotDateTimeOffset);

  std::vector<uint8_t> slot = tapi::EncodeSlot(sequence, record);
  const uint32_t dateTime = tapi::LoadWord(slot, tapi::kSlotDateTimeOffset);
  tapi::StoreWord(slot, tapi::kSlotDateTimeOffset, 0);
  std::array<uint8_t, 4> word{};
  const std::span<const uint8_t> wordBytes(word);
  // The order of these writes is what keeps a cut store from reading as a record (above).
  if (!Write(*file, at + tapi::kSlotDateTimeOffset, wordBytes) || !Flush(*file) ||
      !Write(*file, at, slot) || !Flush(*file)) {
    return failed();
  }
  tapi::StoreWord(word, 0, dateTime);
  if (!Write(*file, at + tapi::kSlotDateTimeOffset, wordBytes)) return failed();
  tapi::StoreWord(word, 0, sequence + 1);  // 0xFFFFFFFF is followed by 0
  if (!Write(*file, tapi::kQueueNextSequenceOffset, wordBytes)) return failed();

  if (oldDateTime != 0 && OfThisRun(oldSequence)) {
    result.overwritten = std::make_pair(oldSequence, oldDateTime);
  }
  nextSequence_ = sequence + 1;
  failing_ = false;
  result.stored = true;
  result.sequence = sequence;
  result.dateTime = dateTime;
  return result;
}

bool QueueFile::Read(uint32_t sequence, std::span<uint8_t> buffer) const {
  if (buffer.size() < kQueueSlotSize) return false;
  const std::span<uint8_t> slot = buffer.first(kQueueSlotSize);
  std::fill(slot.begin(), slot.end(), 0);
  auto file = platform::ReadOnlyFile::Open(path_);
  if (file == nullptr || file->Size() != static_cast<int64_t>(ExpectedSize())) return false;
  const tapi::ReadAtFunction read = [&](uint64_t offset, void* out, size_t size) {
    return file->ReadAt(offset, out, size);
  };
  tapi::DecodedSlot decoded;
  if (tapi::ReadSlotStable(read, tapi::SlotOfSequence(sequence, slots_), slot) &&
      tapi::DecodeSlot(slot, sequence, decoded) == tapi::SlotState::Valid) {
    return true;
  }
  std::fill(slot.begin(), slot.end(), 0);
  return false;
}

}  // namespace qrvn::provider
