// LINEFORWARDLIST structures as an application fills them: the head, the entries and their
// UTF-16 destination texts (with terminators) behind them, in one aligned buffer.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "provider/control/forward_list.h"
#include "tapi/tapi.h"

namespace qrvn::testing {

// One entry: a mode and a destination, or none (do-not-disturb).
struct ForwardEntry {
  DWORD mode;
  std::optional<std::string> destination;  // ASCII text, widened to UTF-16
};

class ForwardListBuffer {
 public:
  explicit ForwardListBuffer(const std::vector<ForwardEntry>& entries) {
    const size_t head = offsetof(LINEFORWARDLIST, ForwardList);
    size_t size = head + entries.size() * sizeof(LINEFORWARD);
    for (const ForwardEntry& e : entries) {
      if (e.destination) size += (e.destination->size() + 1) * 2;
    }
    words_.assign((size + 3) / 4, 0);
    List()->dwTotalSize = static_cast<DWORD>(size);
    List()->dwNumEntries = static_cast<DWORD>(entries.size());
    size_t text = head + entries.size() * sizeof(LINEFORWARD);
    for (size_t i = 0; i < entries.size(); ++i) {
      LINEFORWARD& entry = Entry(i);
      entry.dwForwardMode = entries[i].mode;
      if (!entries[i].destination) continue;
      const std::string& ascii = *entries[i].destination;
      entry.dwDestAddressOffset = static_cast<DWORD>(text);
      entry.dwDestAddressSize = static_cast<DWORD>((ascii.size() + 1) * 2);
      for (char c : ascii) {
        const auto unit = static_cast<char16_t>(static_cast<unsigned char>(c));
        std::memcpy(Bytes() + text, &unit, 2);
        text += 2;
      }
      text += 2;  // the terminator
    }
  }

  LINEFORWARDLIST* List() { return reinterpret_cast<LINEFORWARDLIST*>(words_.data()); }
  LINEFORWARD& Entry(size_t i) { return *(&List()->ForwardList[0] + i); }
  uint8_t* Bytes() { return reinterpret_cast<uint8_t*>(words_.data()); }

 private:
  std::vector<uint32_t> words_;  // keeps the structure's words aligned
};

// The destination parameter of an extension forwarding: kind 1, four zero bytes, the digits.
inline std::vector<uint8_t> ExtensionDestination(const std::string& digits) {
  std::vector<uint8_t> bytes{1, 0, 0, 0, 0};
  bytes.insert(bytes.end(), digits.begin(), digits.end());
  return bytes;
}
// The destination parameter of a number dialled out: kind 3, the digits.
inline std::vector<uint8_t> DialledDestination(const std::string& digits) {
  std::vector<uint8_t> bytes{3};
  bytes.insert(bytes.end(), digits.begin(), digits.end());
  return bytes;
}

// Forwarding settings: extended mode or not, and the local and trunk group access codes (at
// most four characters each, zero-padded as the PBX session keeps them).
inline provider::ForwardSettings SettingsOf(bool extended, const char* local = "",
                                            const char* trunk = "") {
  provider::ForwardSettings settings;
  settings.extended = extended;
  std::memcpy(settings.localCode.data(), local, strnlen(local, settings.localCode.size()));
  std::memcpy(settings.trunkGroupCode.data(), trunk,
              strnlen(trunk, settings.trunkGroupCode.size()));
  return settings;
}

}  // namespace qrvn::testing
