// Conversion and filtering of dial strings.
#include "provider/control/dial_string.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/text.h"
#include "provider/core/device_directory.h"

namespace qrvn::provider {
namespace {

// What the filter does with one character.
enum class DialChar { Keep, Pause, Drop, Refuse };

// Checks run in order. Anything above '|' is refused first, which includes '}', '~', DEL and,
// through the unsigned char, every byte of 128 and above. Anything not kept, paused or dropped is
// refused, for example '+', '-' or 'E'.
DialChar Classify(unsigned char c) {
  if (c > '|') return DialChar::Refuse;  // also every byte with the high bit set
  if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'D') || (c >= 'a' && c <= 'd') || c == '#' ||
      c == '*') {
    return DialChar::Keep;
  }
  if (c == ',') return DialChar::Pause;
  // Separators and the dial modifiers the PBX does not take.
  static constexpr char kDropped[] = "\0\n\r !$;?@PTW^ptw|";
  // The explicit length keeps the leading NUL in the set. A view built from the pointer alone
  // would stop at that NUL and be empty.
  const std::string_view dropped(kDropped, sizeof kDropped - 1);  // the NUL among them
  if (dropped.find(static_cast<char>(c)) != std::string_view::npos) return DialChar::Drop;
  return DialChar::Refuse;
}

}  // namespace

// out is reset first, so a failure leaves it empty. The text array is two longer than the limit,
// which leaves zeros after the longest accepted text.
bool DialStringToAnsi(LPCWSTR address, DialString& out) {
  out = DialString{};
  if (address == nullptr) return false;
  std::string ansi;
  if (!platform::Utf16ToAnsi(std::u16string_view(address), ansi)) return false;
  if (ansi.size() > static_cast<size_t>(DialString::kMaxDialString)) return false;
  std::memcpy(out.text.data(), ansi.data(), ansi.size());
  out.length = static_cast<int32_t>(ansi.size());
  return true;
}

// kept never passes i, so the in-place writes never overtake the reads. Example: "9, 12 34"
// becomes "9P1234" with length 6.
int32_t FilterDialString(char* text, int32_t length) {
  int32_t kept = 0;
  for (int32_t i = 0; i < length; ++i) {
    switch (Classify(static_cast<unsigned char>(text[i]))) {
      case DialChar::Keep:
        text[kept++] = text[i];
        break;
      case DialChar::Pause:
        text[kept++] = 'P';
        break;
      case DialChar::Drop:
        break;
      case DialChar::Refuse:
        return -1;
    }
  }
  // The NUL is only written when the text shrank. Otherwise the zeros already after the text end
  // it.
  if (kept < length) text[kept] = '\0';
  return kept;
}

LONG NormalizeDialString(LPCWSTR address, DialString& out) {
  if (!DialStringToAnsi(address, out)) return LINEERR_INVALADDRESS;
  const int32_t length = FilterDialString(out.text.data(), out.length);
  if (length < 0) return LINEERR_INVALADDRESS;
  out.length = length;
  return 0;
}

DialledNumberParam DialledNumber(const DialString& digits) {
  DialledNumberParam param;
  param.bytes[0] = kParamDialled;
  // The length is clamped to 0 to 128 so the copy fits after the kind byte. Four digits give a
  // length of 5.
  const auto count =
      static_cast<size_t>(std::clamp<int32_t>(digits.length, 0, DialString::kMaxDialString));
  std::memcpy(param.bytes.data() + 1, digits.text.data(), count);
  param.length = static_cast<uint32_t>(count) + 1;
  return param;
}

}  // namespace qrvn::provider
