// What TSPI_lineForward asks of the PBX, worked out from the application's forward list alone:
// the checks of the list, the forwarding type of each entry, the access-code rule and the
// destination parameters of FeatureSet. Nothing here touches an instance or the PBX.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "provider/core/message_codec.h"
#include "tapi/tspi.h"

namespace qrvn::provider {

// What forwarding needs to know of the PBX.
struct ForwardSettings {
  // Internal and external calls are forwarded apart (the PBX's country group 1).
  bool extended = false;
  std::array<char, 4> localCode{};       // local access code, NUL-padded
  std::array<char, 4> trunkGroupCode{};  // trunk group access code, NUL-padded
};

// The longest destination text, in bytes of the ANSI code page.
inline constexpr uint32_t kMaxDestination = 128;
// The longest destination of an extension forwarding (every type but 5).
inline constexpr uint32_t kMaxExtensionDestination = 8;
// Forwarding type bytes of FeatureSet.
inline constexpr uint8_t kForwardUnconditional = 1;
inline constexpr uint8_t kForwardBusy = 2;
inline constexpr uint8_t kForwardNoAnswer = 3;
inline constexpr uint8_t kForwardBusyNoAnswer = 4;
inline constexpr uint8_t kForwardViaAccessCode = 5;  // unconditional to a number dialled out

// One destination parameter: kind 3 and the digits (type 5), or kind 1, four zero bytes and
// the digits.
struct ForwardDestination {
  static constexpr uint32_t kRoom = 5 + kMaxDestination;
  std::array<uint8_t, kRoom> bytes{};
  uint32_t length = 0;
};

// One forwarding: its type byte and its destination.
struct ForwardLeg {
  uint8_t type = 0;
  ForwardDestination destination;
};

// What the request sends.
enum class ForwardAction {
  CancelAll,     // no list, or no entries
  DoNotDisturb,  // one entry without a destination
  Forward,       // forwarding to destinations
};

struct ForwardPlan {
  ForwardAction action = ForwardAction::CancelAll;
  std::optional<ForwardLeg> internal;  // tags 3 and 4; the only forwarding in normal mode
  std::optional<ForwardLeg> external;  // tags 5 and 6

  // The forwarding parameters of FeatureSet behind tags 1 and 2 (they point into the plan):
  // their count, 0, 2 or 4.
  int32_t Params(std::span<MessageParam, 4> out) const;
};

// Refuses a list with more entries than the mode takes (2 extended, 1 normal):
// 0 or LINEERR_INVALPARAM.
LONG CheckForwardCount(const LINEFORWARDLIST* list, bool extended);

// Checks the list's entries and works out what to send: 0 with plan filled, or
// LINEERR_INVALPARAM (a mode outside the allowed sets, an entry outside the list's
// dwTotalSize) or LINEERR_INVALADDRESS (a destination that does not convert, holds a
// character other than 0-9 ( ) , - ; or is too long for its type). The count is checked first
// with CheckForwardCount.
LONG PlanForward(const LINEFORWARDLIST* list, const ForwardSettings& settings, ForwardPlan& plan);

// Converts a UTF-16 address of sizeBytes bytes (at most 258; the text ends at its first NUL)
// to the ANSI code page: its length (at most kMaxDestination), or -1 for a size above 258, a
// failed conversion or a longer text.
int32_t SizedAddress(const void* text, uint32_t sizeBytes, std::u16string& wide, std::string& ansi);

}  // namespace qrvn::provider
