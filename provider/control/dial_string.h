// Dial strings: the destination an application gives to make call, dial, pickup and redirect,
// turned into the digits the PBX dials.
#pragma once

#include <array>
#include <cstdint>

#include "provider/core/message_codec.h"
#include "tapi/tspi.h"

namespace qrvn::provider {

// A destination converted to the ANSI code page: at most kMaxDialString characters and a NUL.
struct DialString {
  static constexpr int32_t kMaxDialString = 128;
  std::array<char, kMaxDialString + 2> text{};
  int32_t length = 0;
};

// Converts a UTF-16 destination to the ANSI code page; false when it is null, cannot be
// converted, or is longer than kMaxDialString characters.
bool DialStringToAnsi(LPCWSTR address, DialString& out);
// Filters ANSI dial characters in place, left to right: digits, A-D, a-d, # and * stay, a comma
// becomes P (a pause), separators and dial modifiers are dropped, anything else refuses the
// string. Returns the new length (the text NUL-terminated there), or -1 for a refused string.
int32_t FilterDialString(char* text, int32_t length);
// Converts and filters a destination: 0 with out holding the digits, or LINEERR_INVALADDRESS.
LONG NormalizeDialString(LPCWSTR address, DialString& out);
// The dialled-number parameter of a command: kind byte 3 followed by the digits (longer than a
// DeviceParam can hold).
struct DialledNumberParam {
  std::array<uint8_t, DialString::kMaxDialString + 1> bytes{};
  uint32_t length = 0;
  // The parameter as a command argument with tag.
  MessageParam As(int32_t tag) const { return {tag, bytes.data(), length}; }
};
// The dialled-number parameter of a dial string.
DialledNumberParam DialledNumber(const DialString& digits);

}  // namespace qrvn::provider
