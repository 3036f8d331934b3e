/*
 * Reads a TAPI structure that a provider filled, through bounds-checked views, and converts its
 * texts to UTF-8. TapiAnswer takes dwUsedSize from the buffer, capped to the buffer's length.
 * Every variable part goes through Part, which refuses any range outside that used size. Text,
 * TextList and Words build on Part and on Texts, which splits bytes at zero characters and
 * converts UTF-16 parts with Utf16ToUtf8 and the others from the system code page. Utf8ToUtf16 is
 * the standalone reverse conversion.
 */
#include "host/lib/tapi_answer.h"

#include <algorithm>

#include "platform/text.h"

namespace qrvn::host {
namespace {

// Encodes one code point in 1 to 4 bytes chosen by its range; U+00E9 becomes C3 A9, and U+1F600
// becomes F0 9F 98 80.
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Splits the part's bytes into texts at zero characters (units of 2 bytes for UTF-16).
std::vector<std::string> Texts(std::span<const uint8_t> bytes, DWORD stringFormat) {
  std::vector<std::string> texts;
  if (stringFormat == STRINGFORMAT_UNICODE) {
    std::u16string current;
    // An odd trailing byte is dropped, and memcpy reads each unit without assuming the part is
    // aligned.
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
      char16_t unit = 0;
      std::memcpy(&unit, bytes.data() + i, sizeof unit);
      // Each zero ends a text, so two zeros in a row yield an empty text; a last text with no
      // terminator is kept as well.
      if (unit == 0) {
        texts.push_back(Utf16ToUtf8(current));
        current.clear();
      } else {
        current += unit;
      }
    }
    if (!current.empty()) texts.push_back(Utf16ToUtf8(current));
    return texts;
  }
  std::string current;
  auto flush = [&] {
    std::string utf8;
    // ANSI and DBCS texts are in the system code page; a text that does not convert is shown
    // with its bytes as they are.
    texts.push_back(platform::AnsiToUtf8(current, utf8) ? utf8 : current);
    current.clear();
  };
  for (uint8_t byte : bytes) {
    if (byte == 0) {
      flush();
    } else {
      current += static_cast<char>(byte);
    }
  }
  if (!current.empty()) flush();
  return texts;
}

}  // namespace

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    // A high surrogate followed by a low one is a single code point: D83D DE00 gives 0x10000 +
    // (0x3D << 10) + 0x200 = U+1F600.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    AppendUtf8(out, c);
  }
  return out;
}

std::optional<std::u16string> Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<uint8_t>(text[i]);
    // The lead byte sets the sequence length; a continuation byte or 0xC0/0xC1 as the lead gives 0
    // and the conversion fails.
    const size_t length = lead < 0x80                   ? 1
                          : lead >= 0xF0 && lead < 0xF5 ? 4
                          : lead >= 0xE0                ? 3
                          : lead >= 0xC2 && lead < 0xE0 ? 2
                                                        : 0;
    if (length == 0 || i + length > text.size()) return std::nullopt;
    // Masks off the length marker: 0x1F for 2 bytes, 0x0F for 3, 0x07 for 4. For example, C3 A9
    // gives 0x03, then (0x03 << 6) | 0x29 = 0xE9.
    char32_t c = length == 1 ? lead : lead & (0xFF >> (length + 1));
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<uint8_t>(text[i + k]);
      if ((next & 0xC0) != 0x80) return std::nullopt;
      c = (c << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values beyond U+10FFFF are not UTF-8.
    static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < kLeast[length] || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return std::nullopt;
    if (c >= 0x10000) {
      out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
    i += length;
  }
  return out;
}

TapiAnswer::TapiAnswer(std::span<const uint8_t> buffer) : buffer_(buffer) {
  DWORD used = 0;
  // dwUsedSize is the third DWORD, at byte 8; a buffer too short to hold it counts as using
  // nothing.
  if (buffer.size() >= 3 * sizeof(DWORD)) std::memcpy(&used, buffer.data() + 8, sizeof used);
  // Example: a 100-byte buffer that claims 500 used bytes gives used_ 100.
  used_ = std::min<size_t>(used, buffer.size());
}

std::optional<std::span<const uint8_t>> TapiAnswer::Part(DWORD size, DWORD offset) const {
  if (size == 0) return std::span<const uint8_t>{};
  // Compares size with what is left after offset instead of adding the two, so offset + size
  // cannot wrap. With used_ 100, offset 90 and size 20, the part is refused.
  if (offset > used_ || size > used_ - offset) return std::nullopt;
  return buffer_.subspan(offset, size);
}

std::optional<std::string> TapiAnswer::Text(DWORD size, DWORD offset, DWORD stringFormat) const {
  std::optional<std::span<const uint8_t>> bytes = Part(size, offset);
  if (!bytes) return std::nullopt;
  std::vector<std::string> texts = Texts(*bytes, stringFormat);
  // Only the text before the first zero is returned; an empty part gives an empty string.
  return texts.empty() ? std::string() : texts.front();
}

std::optional<std::vector<std::string>> TapiAnswer::TextList(DWORD size, DWORD offset,
                                                             DWORD stringFormat) const {
  std::optional<std::span<const uint8_t>> bytes = Part(size, offset);
  if (!bytes) return std::nullopt;
  std::vector<std::string> texts = Texts(*bytes, stringFormat);
  // Removes every empty text, not only the final one, so consecutive zeros inside the list leave
  // no entry.
  std::erase(texts, std::string());  // the list ends with an empty text
  return texts;
}

std::optional<std::vector<DWORD>> TapiAnswer::Words(DWORD size, DWORD offset) const {
  std::optional<std::span<const uint8_t>> bytes = Part(size, offset);
  if (!bytes) return std::nullopt;
  // Example: 10 bytes give two words, and the last 2 bytes are dropped.
  std::vector<DWORD> words(bytes->size() / sizeof(DWORD));
  if (!words.empty()) std::memcpy(words.data(), bytes->data(), words.size() * sizeof(DWORD));
  return words;
}

}  // namespace qrvn::host
