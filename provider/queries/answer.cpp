// The answer builder shared by the line and call queries.
#include "provider/queries/answer.h"

#include <cstring>

#include "provider/queries/initial_blocks.h"
#include "provider/queries/query_support.h"

namespace qrvn::provider {
namespace {

// The three leading words (dwTotalSize, dwNeededSize, dwUsedSize at bytes 0, 4 and 8) that a
// partial answer never takes from the model.
constexpr uint32_t kHead = 12;

}  // namespace

Answer::Answer(const void* model, uint32_t fixed)
    : bytes_(static_cast<const uint8_t*>(model), static_cast<const uint8_t*>(model) + fixed) {}

uint32_t Answer::Append(const void* data, uint32_t size) {
  // A part starts at the next multiple of 4: with 30 bytes so far, it lands at 32, and resize
  // fills the 2 gap bytes and the tail padding with zeros.
  const uint32_t at = Round4(Size());
  bytes_.resize(at + Round4(size), 0);
  if (size != 0) std::memcpy(bytes_.data() + at, data, size);
  return at;
}

uint32_t Answer::Reserve(uint32_t size) {
  const uint32_t at = Round4(Size());
  bytes_.resize(at + Round4(size), 0);
  return at;
}

void Answer::Set(uint32_t byteOffset, uint32_t value) {
  SetBlockWord(bytes_.data(), byteOffset, value);
}

uint32_t Answer::Get(uint32_t byteOffset) const {
  return BlockWord(bytes_.data(), byteOffset);
}

DWORD TotalOf(const void* structure) {
  DWORD total = 0;
  std::memcpy(&total, structure, 4);
  return total;
}

void Deliver(void* structure, Answer& answer) {
  // The model's first word would overwrite the caller's dwTotalSize, so it is put back before the
  // copy.
  answer.Set(0, TotalOf(structure));
  answer.Set(4, answer.Size());
  answer.Set(8, answer.Size());
  std::memcpy(structure, answer.Data(), answer.Size());
}

void DeliverPartial(void* structure, const void* model, uint32_t fixed, uint32_t needed,
                    std::initializer_list<uint32_t> zeroed) {
  auto* out = static_cast<uint8_t*>(structure);
  const DWORD total = TotalOf(out);
  SetBlockWord(out, 4, needed);
  // With room for the fixed part, dwUsedSize is that part; otherwise only the 12-byte head is
  // used.
  if (total >= fixed) {
    std::memcpy(out + kHead, static_cast<const uint8_t*>(model) + kHead, fixed - kHead);
    for (uint32_t offset : zeroed) SetBlockWord(out, offset, 0);
    SetBlockWord(out, 8, fixed);
  } else {
    SetBlockWord(out, 8, kHead);
  }
}

std::u16string TextPart(std::string_view ansi, uint32_t limitUnits) {
  std::u16string wide;
  // A failed or over-limit conversion yields an empty part rather than a cut one.
  if (!ToUtf16Limited(ansi, limitUnits, wide)) wide.clear();
  return wide;
}

void AppendText(Answer& answer, uint32_t sizeField, const std::u16string& wide) {
  if (wide.size() < 2) {
    answer.Set(sizeField, 0);
    answer.Set(sizeField + 4, 0);
    return;
  }
  // The size is in bytes: 5 units give 10 bytes, padded to 12 in the answer.
  const auto size = static_cast<uint32_t>(wide.size() * 2);
  answer.Set(sizeField + 4, answer.Append(wide.data(), size));
  answer.Set(sizeField, size);
}

}  // namespace qrvn::provider
