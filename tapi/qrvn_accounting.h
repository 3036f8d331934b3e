// The call-accounting queue file qrvnsmdr.que as applications read it: the provider stores one
// accounting record per call in a ring of fixed slots, and a program reads them back by
// sequence number. This header is the one definition of the layout: the provider writes with
// it and `qrvn accounting` reads with it.
//
// File: a 20-byte header (word 1: the sequence number the next record gets), then the slots.
// The record with sequence q lives in slot q mod slots. Slot: sequence (word 0), the record's
// date-and-time word (word 1; 0 marks an empty or unfinished slot), 12 zero bytes, then the
// record: a 148-byte fixed part and its texts, each zero-terminated and padded to 4 bytes.
// All numbers are 32-bit little-endian.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qrvn::tapi {

inline constexpr const char* kAccountingFileName = "qrvnsmdr.que";
// The provider's registry key (HKEY_LOCAL_MACHINE) is this text followed by the permanent
// provider ID in eight lower-case hex digits; it holds the two values that place the file.
inline constexpr const char* kQrvnProviderKeyBase = "SOFTWARE\\Tervolin\\VN2448\\PBX";
inline constexpr const char* kAccountingFolderValue = "ACCINFOFILEPATH";
inline constexpr const char* kAccountingSlotsValue = "ACCINFOMAXSIZE";

inline constexpr uint32_t kQueueHeaderSize = 20;
inline constexpr uint32_t kQueueNextSequenceOffset = 4;
inline constexpr uint32_t kQueueSlotSize = 4104;
inline constexpr uint32_t kSlotSequenceOffset = 0;
inline constexpr uint32_t kSlotDateTimeOffset = 4;
inline constexpr uint32_t kSlotRecordOffset = 20;
inline constexpr uint32_t kRecordFixedSize = 148;
inline constexpr uint32_t kRecordMaxSize = kQueueSlotSize - kSlotRecordOffset;  // 4084
inline constexpr uint32_t kDefaultQueueSlots = 500;
inline constexpr uint32_t kMaxQueueSlots = 10000;

// Words of the record's fixed part (byte offsets).
enum RecordField : uint32_t {
  kRecordTotalSize = 4,   // fixed part plus padded texts
  kRecordTotalSize2 = 8,  // the same
  kRecordCallKind = 12,   // tag 5 (3 is stored as 2)
  kRecordCallType = 16,   // tag 6; 0xFFFFFFFF when absent
  kRecordByteValue = 20,  // tag 7; 0xFFFFFFFF when absent
  kRecordDateTime = 24,   // tag 8: packed date (high 16 bits) and time (low 16 bits)
  kRecordDecimal = 28,    // tag 8: the four-digit value of its bytes 6 and 7, the year
  kRecordDuration1 = 32,  // tag 9, seconds
  kRecordDuration2 = 36,  // tag 10, seconds
  kRecordTag17 = 40,      // tag 17, bytes reversed
};

// One text of the record: the PBX tag it comes from and the byte offset of its (size, offset)
// pair in the fixed part. kRecordTexts lists them in the order the texts are laid out.
struct RecordText {
  uint8_t tag;
  uint32_t pair;
};
inline constexpr std::array<RecordText, 12> kRecordTexts = {{{1, 44},
                                                             {2, 52},
                                                             {3, 140},
                                                             {4, 124},
                                                             {11, 60},
                                                             {12, 68},
                                                             {13, 76},
                                                             {18, 84},
                                                             {19, 92},
                                                             {14, 100},
                                                             {15, 108},
                                                             {16, 116}}};
// The index in kRecordTexts of a tag's text, or -1.
int RecordTextIndex(uint8_t tag);

// One accounting record with its fields decoded.
struct AccountingRecord {
  uint32_t callKind = 0;
  uint32_t callType = 0xFFFFFFFF;
  uint32_t byteValue = 0xFFFFFFFF;
  uint32_t dateTime = 0;
  uint32_t decimal = 0;
  uint32_t duration1 = 0;
  uint32_t duration2 = 0;
  uint32_t tag17 = 0;
  std::array<std::string, kRecordTexts.size()> texts;  // in kRecordTexts order; empty: absent
};

// The record bytes: fixed part and the texts in their order, each zero-terminated and padded to
// 4 bytes, the size words set. A text that no longer fits the slot is left out (size 0).
std::vector<uint8_t> EncodeRecord(const AccountingRecord& record);
// A whole slot image of kQueueSlotSize bytes for record bytes made by EncodeRecord; the slot's
// date-and-time word is the record's.
std::vector<uint8_t> EncodeSlot(uint32_t sequence, std::span<const uint8_t> record);

// What a slot holds.
enum class SlotState {
  Valid,          // a complete record
  Empty,          // date-and-time word 0: never written, or a store that did not finish
  OtherSequence,  // a record of another sequence number (overwritten)
  Damaged,        // sizes, offsets or texts that do not fit together
};
// A slot with its record decoded.
struct DecodedSlot {
  uint32_t sequence = 0;
  uint32_t totalSize = 0;
  AccountingRecord record;
};
// Decodes and checks one slot (kQueueSlotSize bytes): the date-and-time word nonzero and the
// record's own, the reserved bytes zero, the sizes inside the slot, every text inside the
// record and zero-terminated; with sequence given, also that the slot holds that sequence.
SlotState DecodeSlot(std::span<const uint8_t> slot, std::optional<uint32_t> sequence,
                     DecodedSlot& out);

// Little-endian word of a byte block.
uint32_t LoadWord(std::span<const uint8_t> bytes, size_t at);
void StoreWord(std::span<uint8_t> bytes, size_t at, uint32_t value);

// ---- The file ----

// Slots for an ACCINFOMAXSIZE setting: raised to 500, cut to 10000.
uint32_t QueueSlotsFromSetting(uint32_t setting);
// The file's exact size with this many slots.
uint64_t QueueFileSize(uint32_t slots);
// The slot of a sequence number and the slot's byte offset in the file.
uint32_t SlotOfSequence(uint32_t sequence, uint32_t slots);
uint64_t SlotOffset(uint32_t slot);
// The file's path in a folder (a trailing separator of either kind is dropped).
std::string QueueFilePath(std::string folder);

// Reads up to size bytes at offset: the count read, or -1.
using ReadAtFunction = std::function<int64_t(uint64_t offset, void* buffer, size_t size)>;
// Reads slot into out (kQueueSlotSize bytes) while a writer may store into it: the slot's first
// 8 bytes are read again afterwards and the read is repeated when they changed, since a store
// always clears the date-and-time word before it touches the rest. False when the file cannot
// be read or the slot kept changing.
bool ReadSlotStable(const ReadAtFunction& read, uint32_t slot, std::span<uint8_t> out);

// ---- The packed date-and-time word ----

// The word is the PBX clock value of tapi/qrvn_device_requests.h (UnpackClockValue takes it
// apart): seconds, month and day in the date word (high 16 bits), hour and minute in the time
// word. The record's year is its four-digit value (offset 28), which the events do not carry.

// The year of a record's four-digit value; a value below 100 is a year of the century, as the
// PBX clock's own read takes it (below 90 in the 2000s, else in the 1900s).
uint32_t RecordYear(uint32_t decimal);
// The word in a year as an ISO 8601 local time, "YYYY-MM-DDThh:mm:ss" by the PBX's clock (no
// zone: the PBX has none); nullopt when the word names no real date and time.
std::optional<std::string> IsoDateTime(uint32_t word, uint32_t year);
// The date-and-time word of the PBX clock block that tag 8 carries, and the four-digit value
// of its bytes 6 and 7 (the year). Bit 6 of byte 2 marks an afternoon hour on a 12-hour clock.
uint32_t DateTimeFromBcd(std::span<const uint8_t, 8> bcd);
uint32_t DecimalFromBcd(std::span<const uint8_t, 8> bcd);
// Seconds of a 4-byte BCD duration (tags 9 and 10): seconds, -, hours, minutes.
uint32_t DurationFromBcd(std::span<const uint8_t, 4> bcd);

}  // namespace qrvn::tapi
