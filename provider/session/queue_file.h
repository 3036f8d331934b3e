// The call-accounting queue file qrvnsmdr.que: a 20-byte header with the next sequence number,
// then a ring of 4104-byte record slots (layout in tapi/qrvn_accounting.h). The provider stores
// every accounting record in it; applications read the records back by sequence number.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tapi/qrvn_accounting.h"

namespace qrvn::platform {
class ExclusiveFile;
}

namespace qrvn::provider {

inline constexpr const char* kQueueFileName = tapi::kAccountingFileName;
inline constexpr uint32_t kQueueHeaderSize = tapi::kQueueHeaderSize;
inline constexpr uint32_t kQueueSlotSize = tapi::kQueueSlotSize;
// Texts of the box shown when the file cannot be filled (string resources 105 and 111).
inline constexpr const char* kQueueFillErrorText = "SystemChange.\nPlease Reboot.";
inline constexpr const char* kQueueFillErrorCaption = "\"qrvnsmdr.que\" Create Error.";

// What became of one store.
struct StoreResult {
  bool stored = false;
  // The file was missing or of another size and was rebuilt empty first.
  bool repaired = false;
  // The store failed and the one before it had not: the failure is to be reported.
  bool firstFailure = false;
  // A record written in this run that the new one overwrote: its sequence and date-and-time.
  std::optional<std::pair<uint32_t, uint32_t>> overwritten;
  // The new record's sequence number and date-and-time word.
  uint32_t sequence = 0;
  uint32_t dateTime = 0;
};

// One write of a store as it reaches the file, or a flush (tests replay them).
struct QueueWrite {
  uint64_t offset = 0;
  std::vector<uint8_t> bytes;
  bool flush = false;
};

class QueueFile {
 public:
  // A queue file in folder with slots record slots; showErrors is INITMSGWAIT.
  QueueFile(std::string folder, uint32_t slots, uint32_t showErrors);

  // Opens the file at start-up: keeps a file of the right size and loads its next sequence
  // number, otherwise (re)creates it zero-filled. False when it cannot be opened or filled.
  bool OpenAtStartUp();
  // Stores one record (bytes made by tapi::EncodeRecord) in the slot of the next sequence
  // number, repairing a missing or resized file first. Never writes outside the file.
  StoreResult Store(std::span<const uint8_t> record);
  // Copies the slot of sequence into buffer (zero-filled first, kQueueSlotSize bytes at
  // least): true when the slot holds that record whole.
  bool Read(uint32_t sequence, std::span<uint8_t> buffer) const;
  // The file's path.
  const std::string& Path() const { return path_; }
  // The file's size for the configured number of slots.
  uint64_t ExpectedSize() const;
  // The sequence number the next record gets.
  uint32_t NextSequence() const { return nextSequence_; }
  // The first sequence number of this run.
  uint32_t FirstSequence() const { return firstSequence_; }
  // Hands every write and flush of the stores to observer (tests); null stops it.
  void ObserveWrites(std::function<void(const QueueWrite&)> observer) {
    observer_ = std::move(observer);
  }

 private:
  // Zero-fills an open file to the expected size; shows the box on failure when asked to.
  bool Fill(platform::ExclusiveFile& file, bool showBox);
  bool Write(platform::ExclusiveFile& file, uint64_t offset, std::span<const uint8_t> bytes);
  bool Flush(platform::ExclusiveFile& file);
  // True when sequence was handed out in this run (wrap-around taken into account).
  bool OfThisRun(uint32_t sequence) const;

  std::string path_;
  uint32_t slots_;
  uint32_t showErrors_;
  uint32_t nextSequence_ = 0;
  uint32_t firstSequence_ = 0;
  bool failing_ = false;
  std::function<void(const QueueWrite&)> observer_;
};

}  // namespace qrvn::provider
