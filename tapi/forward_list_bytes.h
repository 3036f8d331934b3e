// A LINEFORWARDLIST as an application fills it for lineForward: the head, the entries, then
// each destination (UTF-16 with its terminator) behind them, in one block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tapi/tapi.h"

namespace qrvn::tapi {

// One forwarding entry: a LINEFORWARDMODE_ value and its destination, or none (do-not-disturb).
struct ForwardListEntry {
  DWORD mode = 0;
  std::optional<std::u16string> destination;
};

// The list's bytes; dwTotalSize is their number (the block's start is aligned as new gives it).
inline std::vector<uint8_t> ForwardListBytes(const std::vector<ForwardListEntry>& entries) {
  const size_t head = offsetof(LINEFORWARDLIST, ForwardList) + entries.size() * sizeof(LINEFORWARD);
  size_t total = head;
  for (const ForwardListEntry& e : entries) {
    if (e.destination) total += (e.destination->size() + 1) * sizeof(char16_t);
  }
  std::vector<uint8_t> bytes(total, 0);
  const auto totalSize = static_cast<DWORD>(total);
  const auto count = static_cast<DWORD>(entries.size());
  std::memcpy(bytes.data() + offsetof(LINEFORWARDLIST, dwTotalSize), &totalSize, sizeof(DWORD));
  std::memcpy(bytes.data() + offsetof(LINEFORWARDLIST, dwNumEntries), &count, sizeof(DWORD));
  size_t at = head;
  for (size_t i = 0; i < entries.size(); ++i) {
    LINEFORWARD forward{};
    forward.dwForwardMode = entries[i].mode;
    if (const std::optional<std::u16string>& to = entries[i].destination) {
      const size_t size = (to->size() + 1) * sizeof(char16_t);
      std::memcpy(bytes.data() + at, to->c_str(), size);
      forward.dwDestAddressSize = static_cast<DWORD>(size);
      forward.dwDestAddressOffset = static_cast<DWORD>(at);
      at += size;
    }
    std::memcpy(bytes.data() + offsetof(LINEFORWARDLIST, ForwardList) + i * sizeof(LINEFORWARD),
                &forward, sizeof forward);
  }
  return bytes;
}

}  // namespace qrvn::tapi
