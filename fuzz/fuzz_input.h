// The fuzz targets' reader of their input: front to back, little-endian words, zeros once the
// input runs out, so that every input, however short, drives a whole run.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qrvn::fuzz {

class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  // The next byte, or 0 past the end.
  uint32_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  // The next two bytes, low byte first.
  uint32_t Word16() {
    const uint32_t low = Byte();
    return low | Byte() << 8;
  }
  // The next four bytes, low byte first.
  uint32_t Word32() {
    const uint32_t low = Word16();
    return low | Word16() << 16;
  }
  // The next eight bytes, low byte first.
  uint64_t Word64() {
    const uint64_t low = Word32();
    return low | uint64_t{Word32()} << 32;
  }
  // The next count bytes (fewer if the input ends first), copied so that the sanitizers see any
  // access past them.
  std::vector<uint8_t> Bytes(size_t count) {
    const size_t take = std::min(count, Left());
    std::vector<uint8_t> out(data_ + at_, data_ + at_ + take);
    at_ += take;
    return out;
  }
  // A length byte, then that many bytes (fewer if the input ends first).
  std::vector<uint8_t> Piece() { return Bytes(Byte()); }
  // How many bytes are left.
  size_t Left() const { return size_ - at_; }
  // The bytes not read yet.
  const uint8_t* Rest() const { return data_ + at_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

}  // namespace qrvn::fuzz
