// The call-accounting queue file's layout, its records and the packed date-and-time word.
#include "tapi/qrvn_accounting.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "tapi/qrvn_device_requests.h"

namespace qrvn::tapi {
namespace {

// Rounds up to a multiple of 4: 5 gives 8, 8 stays 8, 0 stays 0.
constexpr uint32_t kPadded(uint32_t size) {
  return (size + 3) & ~uint32_t{3};
}

// A BCD byte: the low nibble plus ten times as many bits of the high nibble as kept.
uint32_t Bcd(uint8_t byte, uint32_t highBits) {
  // Only the kept high bits count: Bcd(0x59, 3) is 9 + 10 * 5 = 59, while Bcd(0x41, 2) drops bit 6
  // and gives 1.
  const uint32_t high = (byte >> 4) & ((1u << highBits) - 1);
  return (byte & 0x0Fu) + 10 * high;
}

// How many times ReadSlotStable rereads a slot that keeps changing before giving up.
constexpr int kStableReadTries = 4;

}  // namespace

// Linear search; the first matching tag wins, and an unknown tag gives -1.
int RecordTextIndex(uint8_t tag) {
  for (size_t i = 0; i < kRecordTexts.size(); ++i) {
    if (kRecordTexts[i].tag == tag) return static_cast<int>(i);
  }
  return -1;
}

// Little-endian; bytes at through at + 3 must lie inside the span.
uint32_t LoadWord(std::span<const uint8_t> bytes, size_t at) {
  return static_cast<uint32_t>(bytes[at]) | static_cast<uint32_t>(bytes[at + 1]) << 8 |
         static_cast<uint32_t>(bytes[at + 2]) << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
}

void StoreWord(std::span<uint8_t> bytes, size_t at, uint32_t value) {
  for (size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

std::vector<uint8_t> EncodeRecord(const AccountingRecord& record) {
  // The fixed part starts zeroed, so each absent text keeps size and offset 0.
  std::vector<uint8_t> bytes(kRecordFixedSize, 0);
  StoreWord(bytes, kRecordCallKind, record.callKind);
  StoreWord(bytes, kRecordCallType, record.callType);
  StoreWord(bytes, kRecordByteValue, record.byteValue);
  StoreWord(bytes, kRecordDateTime, record.dateTime);
  StoreWord(bytes, kRecordDecimal, record.decimal);
  StoreWord(bytes, kRecordDuration1, record.duration1);
  StoreWord(bytes, kRecordDuration2, record.duration2);
  StoreWord(bytes, kRecordTag17, record.tag17);
  for (size_t i = 0; i < kRecordTexts.size(); ++i) {
    const std::string& text = record.texts[i];
    if (text.empty()) continue;
    // The text up to an embedded zero, then its terminator.
    const auto length = static_cast<uint32_t>(strnlen(text.data(), text.size()));
    const uint32_t size = length + 1;
    const auto at = static_cast<uint32_t>(bytes.size());
    // A text that starts with a zero is left out, as is one that no longer fits: with at 4080 and
    // size 5, 8 > 4; the loop goes on, so a shorter later text may still fit.
    if (length == 0 || kPadded(size) > kRecordMaxSize - at) continue;
    // resize fills with zeros, which gives the terminator and the padding.
    bytes.resize(at + kPadded(size), 0);
    std::memcpy(bytes.data() + at, text.data(), length);
    // The pair holds the unpadded size, terminator included, and the offset from the record's
    // start.
    StoreWord(bytes, kRecordTexts[i].pair, size);
    StoreWord(bytes, kRecordTexts[i].pair + 4, at);
  }
  // Stored twice; DecodeSlot requires the two words to agree.
  StoreWord(bytes, kRecordTotalSize, static_cast<uint32_t>(bytes.size()));
  StoreWord(bytes, kRecordTotalSize2, static_cast<uint32_t>(bytes.size()));
  return bytes;
}

std::vector<uint8_t> EncodeSlot(uint32_t sequence, std::span<const uint8_t> record) {
  std::vector<uint8_t> slot(kQueueSlotSize, 0);
  // Record bytes beyond kRecordMaxSize are cut off.
  const size_t size = std::min<size_t>(record.size(), kRecordMaxSize);
  std::copy_n(record.begin(), size, slot.begin() + kSlotRecordOffset);
  StoreWord(slot, kSlotSequenceOffset, sequence);
  // A record without a full fixed part leaves the slot's date word 0, which DecodeSlot reads as
  // Empty.
  if (size >= kRecordFixedSize) {
    StoreWord(slot, kSlotDateTimeOffset, LoadWord(record, kRecordDateTime));
  }
  return slot;
}

SlotState DecodeSlot(std::span<const uint8_t> slot, std::optional<uint32_t> sequence,
                     DecodedSlot& out) {
  // Cleared first, so a result other than Valid never leaves older data in out.
  out = {};
  if (slot.size() != kQueueSlotSize) return SlotState::Damaged;
  const uint32_t dateTime = LoadWord(slot, kSlotDateTimeOffset);
  // Checked before the sequence: a zero date word is Empty whatever sequence the slot holds.
  if (dateTime == 0) return SlotState::Empty;
  out.sequence = LoadWord(slot, kSlotSequenceOffset);
  if (sequence && *sequence != out.sequence) return SlotState::OtherSequence;
  const std::span<const uint8_t> record = slot.subspan(kSlotRecordOffset);
  // Bytes 8 to 19 of the slot and the record's first word must all be zero.
  const bool reservedZero = std::all_of(slot.begin() + 8, slot.begin() + kSlotRecordOffset,
                                        [](uint8_t b) { return b == 0; }) &&
                            LoadWord(record, 0) == 0;
  const uint32_t total = LoadWord(record, kRecordTotalSize);
  // A total of 150, for example, passes the range checks but fails the multiple-of-4 check.
  if (!reservedZero || LoadWord(record, kRecordDateTime) != dateTime ||
      LoadWord(record, kRecordTotalSize2) != total || total < kRecordFixedSize ||
      total > kRecordMaxSize || total % 4 != 0) {
    return SlotState::Damaged;
  }
  AccountingRecord& r = out.record;
  r.callKind = LoadWord(record, kRecordCallKind);
  r.callType = LoadWord(record, kRecordCallType);
  r.byteValue = LoadWord(record, kRecordByteValue);
  r.dateTime = dateTime;
  r.decimal = LoadWord(record, kRecordDecimal);
  r.duration1 = LoadWord(record, kRecordDuration1);
  r.duration2 = LoadWord(record, kRecordDuration2);
  r.tag17 = LoadWord(record, kRecordTag17);
  for (size_t i = 0; i < kRecordTexts.size(); ++i) {
    const uint32_t size = LoadWord(record, kRecordTexts[i].pair);
    const uint32_t offset = LoadWord(record, kRecordTexts[i].pair + 4);
    if (size == 0) continue;
    // Comparing size with total - offset keeps offset + size from overflowing; the text's last
    // byte must be its terminator.
    if (offset < kRecordFixedSize || offset > total || size > total - offset ||
        record[offset + size - 1] != 0) {
      return SlotState::Damaged;
    }
    const auto* text = reinterpret_cast<const char*>(record.data() + offset);
    // strnlen stops at the first zero, so a text may come out shorter than size - 1.
    r.texts[i].assign(text, strnlen(text, size));
  }
  out.totalSize = total;
  return SlotState::Valid;
}

uint32_t QueueSlotsFromSetting(uint32_t setting) {
  // 0 gives 500, 800 stays 800, 20000 gives 10000.
  return std::clamp(setting, kDefaultQueueSlots, kMaxQueueSlots);
}

uint64_t QueueFileSize(uint32_t slots) {
  // Computed in 64 bits; 500 slots give 20 + 500 * 4104 = 2052020 bytes.
  return kQueueHeaderSize + uint64_t{slots} * kQueueSlotSize;
}

uint32_t SlotOfSequence(uint32_t sequence, uint32_t slots) {
  // Sequence 1234 with 500 slots lands in slot 234; zero slots give slot 0 instead of a division
  // by zero.
  return slots != 0 ? sequence % slots : 0;
}

uint64_t SlotOffset(uint32_t slot) {
  return kQueueHeaderSize + uint64_t{slot} * kQueueSlotSize;
}

std::string QueueFilePath(std::string folder) {
  while (!folder.empty() && (folder.back() == '/' || folder.back() == '\\')) folder.pop_back();
  return folder + "/" + kAccountingFileName;
}

bool ReadSlotStable(const ReadAtFunction& read, uint32_t slot, std::span<uint8_t> out) {
  if (out.size() < kQueueSlotSize) return false;
  const uint64_t at = SlotOffset(slot);
  for (int attempt = 0; attempt < kStableReadTries; ++attempt) {
    // A short read fails at once, without another try.
    if (read(at, out.data(), kQueueSlotSize) != kQueueSlotSize) return false;
    std::array<uint8_t, 8> again{};
    if (read(at, again.data(), again.size()) != static_cast<int64_t>(again.size())) return false;
    // Unchanged sequence and date words mean no store began during the read.
    if (std::equal(again.begin(), again.end(), out.begin())) return true;
  }
  return false;
}

uint32_t RecordYear(uint32_t decimal) {
  // 2024 stays 2024, 23 gives 2023, 95 gives 1995.
  if (decimal >= 100) return decimal;
  return decimal + (decimal < 90 ? 2000 : 1900);
}

std::optional<std::string> IsoDateTime(uint32_t word, uint32_t year) {
  const ClockFields t = UnpackClockValue(word);
  // The time fields are checked here; date.ok() then catches month 0, 31 April and 29 February
  // outside a leap year.
  if (year < 1 || year > 9999 || t.hour > 23 || t.minute > 59 || t.second > 59) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(static_cast<int>(year)),
                                         std::chrono::month(t.month), std::chrono::day(t.day)};
  if (!date.ok()) return std::nullopt;
  // 19 characters and a terminator; the year check keeps it to four digits.
  char text[24];
  std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u", year, t.month, t.day, t.hour,
                t.minute, t.second);
  return text;
}

uint32_t DateTimeFromBcd(std::span<const uint8_t, 8> b) {
  const uint8_t monthByte = b[4];
  // A month byte with bit 4 set is BCD 10 to 12: 0x12 is 18, minus 6 gives 12.
  const uint32_t month = (monthByte & 0x10) != 0 ? monthByte - 6u : monthByte;
  // Byte 0 gives the seconds (bits 9 to 15), byte 4 the month, byte 5 the day.
  const uint32_t date = (Bcd(b[0], 3) & 0x7F) << 9 | (month & 0x0F) << 5 | (Bcd(b[5], 2) & 0x1F);
  uint32_t hour = Bcd(b[2], 2);
  const bool afternoon = (b[2] & 0x40) != 0;
  // 1 p.m. becomes 13, 12 p.m. stays 12, 12 a.m. becomes 0.
  if (afternoon && hour != 12) hour += 12;
  if (!afternoon && hour == 12) hour = 0;
  // Byte 3 gives the minute; the time word holds no seconds, which are in the date word.
  const uint32_t time = (hour & 0x1F) << 11 | (Bcd(b[3], 3) & 0x3F) << 5;
  return date << 16 | time;
}

uint32_t DecimalFromBcd(std::span<const uint8_t, 8> b) {
  // Byte 6 gives hundreds and byte 7 units: 0x20 and 0x24 give 2024, kept to 12 bits.
  return (Bcd(b[6], 3) * 100 + Bcd(b[7], 4)) & 0xFFF;
}

uint32_t DurationFromBcd(std::span<const uint8_t, 4> b) {
  // Bytes 0x30, any, 0x01, 0x05 give 30 + 60 * 5 + 3600 * 1 = 3930 seconds.
  return Bcd(b[0], 3) + 60 * Bcd(b[3], 3) + 3600 * Bcd(b[2], 2);
}

}  // namespace qrvn::tapi
