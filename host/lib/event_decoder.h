// Line events decoded for people and programs: the message's name and its parameters named
// and decoded by what the message means ("state" = "OFFERING", "mode" = "ACTIVE").
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/lib/telephony_host.h"
#include "platform/clock.h"

namespace qrvn::host {

// An event as text: the message name and (name, value) fields in a fixed order.
struct DecodedEvent {
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
};

// The name of a line by its device ID ("" when unknown), for parameters that name lines.
using LineNameLookup = std::function<std::string(uint32_t deviceId)>;

// Decodes a delivered event; lineName is the name of its line (empty when it has none). The
// fields start with "line" (device ID), "name" and "call" (the host's call handle) where given.
// A device-specific event is decoded by its code ("code" = "QR_SETCOS", then its parameters by
// name, and "smdr" with the SMDR line the host read for it); nameOf, when given, names the lines
// its parameters point at.
DecodedEvent DecodeEvent(const HostEvent& event, std::string_view lineName,
                         const LineNameLookup& nameOf = {});

// A packed PBX date-and-time word (date in the high 16 bits: seconds in bits 9..15, month in
// 5..8, day in 0..4; time in the low 16 bits: hour in 11..15, minute in 5..10) as
// "MM-DDThh:mm:ss", or "YYYY-MM-DDThh:mm:ss" with a year, the fields as they are.
std::string PackedDateTime(DWORD packed, std::optional<DWORD> year = std::nullopt);
// The year of a packed date and time that the PBX reports without one (an accounting record's
// start): the latest year in which that moment is at most a day after now, so that a record of
// the last days of December read in January, and a PBX clock a little ahead of ours, both get
// theirs. A moment more than a year back gets a year too late.
DWORD RecentYear(DWORD packed, const platform::LocalTime& now);

// The SMDR text from the SYSTEM line's LINEDEVSTATUS answer: the 80 bytes at its place in the
// device-specific area, up to the first zero, trailing blanks removed, as UTF-8 from the ANSI
// code page; nullopt when the area does not reach that far or holds no text.
std::optional<std::string> SmdrLineFromStatus(std::span<const uint8_t> devStatus);

// A call state's mode by the names of the family that state uses ("ACTIVE" for a connected
// call, "BUSY|0x01000000"); hex for a state whose modes have no names; empty for 0.
std::string CallStateModeName(DWORD state, DWORD mode);

// The event as one line of text: "LINE_CALLSTATE line=1 name=EXT0101 call=0x... state=IDLE".
std::string EventLine(const DecodedEvent& event);

}  // namespace qrvn::host
