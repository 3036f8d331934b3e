// The configuration block that the configuration dialog and the provider exchange through
// TSPI_providerGenericDialogData: a fixed part followed by one entry per extension line.
// Header-only and free of provider types, so that the telephony host can edit a block the
// provider handed it without a copy of this layout of its own.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace qrvn::provider::config {

inline constexpr uint32_t kFixedSize = 148;
inline constexpr uint32_t kEntrySize = 22;

// The three exchange commands (the block's first word).
inline constexpr uint32_t kSizeQuery = 0;
inline constexpr uint32_t kRead = 1;
inline constexpr uint32_t kWrite = 2;

// Offsets of the fixed part's fields.
inline constexpr uint32_t kCommand = 0;
inline constexpr uint32_t kProviderId = 4;
inline constexpr uint32_t kPbxType = 8;
inline constexpr uint32_t kComType = 12;
inline constexpr uint32_t kComPortNo = 16;
inline constexpr uint32_t kComSpeed = 20;
inline constexpr uint32_t kIpAddress = 24;  // text field of kIpAddressSize bytes
inline constexpr uint32_t kIpAddressSize = 30;
inline constexpr uint32_t kIpPortNo = 54;  // text field of kIpPortNoSize bytes
inline constexpr uint32_t kIpPortNoSize = 10;
inline constexpr uint32_t kLinkVersion = 64;  // text field, filled by a running provider
inline constexpr uint32_t kLinkVersionSize = 30;
inline constexpr uint32_t kInitMsgWait = 94;
inline constexpr uint32_t kUseExtVersion = 98;
inline constexpr uint32_t kEntryCount = 102;
inline constexpr uint32_t kMsgWaitCallback = 106;  // 8 bytes, of which 4 are stored
inline constexpr uint32_t kMsgWaitCallbackSize = 8;
inline constexpr uint32_t kMsgWaitStored = 4;
inline constexpr uint32_t kDebug = 136;

// Offsets inside one line entry.
inline constexpr uint32_t kEntryLine = 0;
inline constexpr uint32_t kEntryDial = 4;  // 4 characters, NUL-padded, in a 10-byte field
inline constexpr uint32_t kEntryDialSize = 10;
inline constexpr uint32_t kEntryControl = 14;       // 16 bits; bit 0: withheld from TAPI
inline constexpr uint32_t kEntryOutOfService = 18;  // 32 bits; 1 when not in service

// The object type of a permanent provider ID in the exchange.
inline constexpr uint32_t kObjectProvider = 3;

// The block size for a number of entries (64 bits, so that no count wraps it).
constexpr uint64_t BlockSize(uint64_t entries) {
  return kFixedSize + kEntrySize * entries;
}
// The offset of entry i.
constexpr uint32_t EntryOffset(uint32_t i) {
  return kFixedSize + kEntrySize * i;
}

// Reads the 32-bit word at offset (the block's words are in the machine's byte order and
// not aligned).
inline uint32_t Word(const uint8_t* block, uint32_t offset) {
  uint32_t value = 0;
  std::memcpy(&value, block + offset, sizeof value);
  return value;
}
// Writes the 32-bit word at offset.
inline void PutWord(uint8_t* block, uint32_t offset, uint32_t value) {
  std::memcpy(block + offset, &value, sizeof value);
}
// Reads the 16-bit word at offset.
inline uint16_t Half(const uint8_t* block, uint32_t offset) {
  uint16_t value = 0;
  std::memcpy(&value, block + offset, sizeof value);
  return value;
}
// Writes the 16-bit word at offset.
inline void PutHalf(uint8_t* block, uint32_t offset, uint16_t value) {
  std::memcpy(block + offset, &value, sizeof value);
}
// The text of a field, up to its first NUL or its end (a full field has no terminator).
inline std::string Text(const uint8_t* block, uint32_t offset, uint32_t size) {
  const char* text = reinterpret_cast<const char*>(block + offset);
  return std::string(text, strnlen(text, size));
}
// Writes text into a field, cut so that a NUL always follows it, the rest zeroed.
inline void PutText(uint8_t* block, uint32_t offset, uint32_t size, std::string_view text) {
  std::memset(block + offset, 0, size);
  std::memcpy(block + offset, text.data(), text.size() < size ? text.size() : size - 1);
}

}  // namespace qrvn::provider::config
