// A caller's TAPI structure for the query tests: dwTotalSize bytes that the provider may write,
// followed by guard bytes that must stay untouched.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace qrvn::testing {

class CallerStructure {
 public:
  static constexpr uint8_t kFill = 0xCD;
  static constexpr uint32_t kGuard = 64;

  // A structure whose dwTotalSize is total, every byte but that word filled with kFill.
  explicit CallerStructure(uint32_t total) : total_(total), bytes_(total + kGuard, kFill) {
    std::memcpy(bytes_.data(), &total, 4);
  }
  template <typename T>
  T* As() {
    return reinterpret_cast<T*>(bytes_.data());
  }
  uint32_t Word(uint32_t offset) const {
    uint32_t v = 0;
    std::memcpy(&v, bytes_.data() + offset, 4);
    return v;
  }
  // A UTF-16 text part without its terminator.
  std::u16string Wide(uint32_t offset, uint32_t size) const {
    std::u16string text(size / 2, u'\0');
    std::memcpy(text.data(), bytes_.data() + offset, size);
    if (!text.empty() && text.back() == u'\0') text.pop_back();
    return text;
  }
  std::string Ansi(uint32_t offset) const {
    return reinterpret_cast<const char*>(bytes_.data() + offset);
  }
  const uint8_t* Bytes(uint32_t offset) const { return bytes_.data() + offset; }
  // True when nothing past dwTotalSize was written.
  bool GuardIntact() const {
    for (uint32_t i = total_; i < bytes_.size(); ++i)
      if (bytes_[i] != kFill) return false;
    return true;
  }

 private:
  uint32_t total_;
  std::vector<uint8_t> bytes_;
};

}  // namespace qrvn::testing
