// How every query answers into a caller's TAPI structure: the whole answer is built first
// (fixed part from the model, variable parts appended at multiples of 4), then written whole
// when the caller's dwTotalSize takes it, or as a partial answer that names the needed size.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "tapi/tspi.h"

namespace qrvn::provider {

// An answer being built: the whole structure as it would be with enough room.
class Answer {
 public:
  // Starts with the fixed bytes of a model block.
  explicit Answer(const void* model, uint32_t fixed);
  // The answer's size so far (the end of its last part).
  uint32_t Size() const { return static_cast<uint32_t>(bytes_.size()); }
  // Appends bytes at the next multiple of 4; their offset.
  uint32_t Append(const void* data, uint32_t size);
  // Appends zero bytes at the next multiple of 4; their offset.
  uint32_t Reserve(uint32_t size);
  // Writes a 32-bit field at a byte offset.
  void Set(uint32_t byteOffset, uint32_t value);
  // Reads a 32-bit field at a byte offset.
  uint32_t Get(uint32_t byteOffset) const;
  // The bytes built so far.
  uint8_t* Data() { return bytes_.data(); }
  const uint8_t* Data() const { return bytes_.data(); }

 private:
  std::vector<uint8_t> bytes_;
};

// The caller's dwTotalSize (the structure's first word).
DWORD TotalOf(const void* structure);
// Writes a whole answer into the caller's structure (which has room for it), keeping the
// caller's dwTotalSize; dwNeededSize and dwUsedSize are the answer's size.
void Deliver(void* structure, Answer& answer);
// The partial answer of a structure smaller than needed: dwNeededSize, and with room for the
// fixed part the model's fields from byte 12 on with the given size/offset fields zeroed.
void DeliverPartial(void* structure, const void* model, uint32_t fixed, uint32_t needed,
                    std::initializer_list<uint32_t> zeroed);

// A UTF-16 text part; empty when the text is missing or does not fit its limit.
std::u16string TextPart(std::string_view ansi, uint32_t limitUnits);
// Appends a UTF-16 text part and sets its (size, offset) fields; parts of fewer than 2 units
// get size and offset 0.
void AppendText(Answer& answer, uint32_t sizeField, const std::u16string& wide);

}  // namespace qrvn::provider
