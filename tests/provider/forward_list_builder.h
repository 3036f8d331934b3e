// LINEFORWARDLIST structures as an application fills them: the head, the entries and their
// UTF-16 destination texts (with terminators) behind them, in one aligned buffer.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "provider/control/forward_list.h"
#include "tapi/forward_list_bytes.h"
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
    std::vector<tapi::ForwardListEntry> wide;
    for (const ForwardEntry& e : entries) {
      std::optional<std::u16string> to;
      if (e.destination) to = std::u16string(e.destination->begin(), e.destination->end());
      wide.push_back({e.mode, std::move(to)});
    }
    const std::vector<uint8_t> bytes = tapi::ForwardListBytes(wide);
    words_.assign((bytes.size() + 3) / 4, 0);
    std::memcpy(words_.data(), bytes.data(), bytes.size());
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
