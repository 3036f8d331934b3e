/*
 * Turns a host event into a message name and an ordered list of named text fields, and that list
 * into one line of text. DecodeEvent adds the line, name and call fields first, then decodes by
 * the message: most parameters are cut to 32 bits and named through the TAPI name tables,
 * device-specific events go through DecodeDevSpecific by their code, and a message with no case of
 * its own is shown as three raw hex parameters. PackedDateTime and RecentYear give accounting
 * times their text and their year. CallStateModeName picks mode names by the call state, and
 * EventLine quotes values so the output line can still be split into fields.
 */
#include "host/lib/event_decoder.h"

#include <chrono>
#include <cstdio>

#include "host/lib/tapi_answer.h"
#include "platform/text.h"
#include "tapi/qrvn_accounting.h"
#include "tapi/qrvn_device_requests.h"
#include "tapi/tapi_names.h"

namespace qrvn::host {

using tapi::TapiFamily;
using tapi::TapiFlagNames;
using tapi::TapiHex;
using tapi::TapiValueName;

namespace {

// Upper-case hex with a 0x prefix and no padding; 24 bytes hold the 18 characters of a full 64-bit
// value plus the terminator.
std::string Pointer(uintptr_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

// Message parameters carry DWORD values in DWORD_PTR slots; the cast keeps the low 32 bits for the
// flag and name tables.
DWORD Low(DWORD_PTR value) {
  return static_cast<DWORD>(value);
}

// The family of a LINE_CALLSTATE mode: it depends on the state it qualifies.
bool ModeFamily(DWORD state, TapiFamily& family) {
  // Only these six states have a mode family; for any other state the caller shows the mode as
  // hex.
  switch (state) {
    case LINECALLSTATE_OFFERING:
      family = TapiFamily::OfferingMode;
      return true;
    case LINECALLSTATE_DIALTONE:
      family = TapiFamily::DialToneMode;
      return true;
    case LINECALLSTATE_BUSY:
      family = TapiFamily::BusyMode;
      return true;
    case LINECALLSTATE_CONNECTED:
      family = TapiFamily::ConnectedMode;
      return true;
    case LINECALLSTATE_DISCONNECTED:
      family = TapiFamily::DisconnectMode;
      return true;
    case LINECALLSTATE_SPECIALINFO:
      family = TapiFamily::SpecialInfo;
      return true;
    default:
      return false;
  }
}

using Fields = std::vector<std::pair<std::string, std::string>>;

// A line named by a device-specific parameter: its device ID, and its name when known.
void AddLine(Fields& fields, const char* field, DWORD deviceId, const LineNameLookup& nameOf) {
  // The device ID always comes first; the name field (e.g. "originatorName") follows only when a
  // lookup is given and it finds a non-empty name.
  fields.emplace_back(field, std::to_string(deviceId));
  if (nameOf) {
    std::string name = nameOf(deviceId);
    if (!name.empty()) fields.emplace_back(std::string(field) + "Name", std::move(name));
  }
}

// The parameters of a LINE_DEVSPECIFIC by what its code reports; false for a code without a
// name (its parameters are then shown as they came).
bool DecodeDevSpecific(DWORD code, DWORD p2, DWORD p3, const LineNameLookup& nameOf,
                       Fields& fields) {
  // An unnamed code stops decoding here, so the caller can add param2 and param3 raw after the hex
  // code.
  const std::string_view name = tapi::TapiConstantName(TapiFamily::DevSpecific, code);
  if (name.empty()) {
    fields.emplace_back("code", TapiHex(code));
    return false;
  }
  fields.emplace_back("code", std::string(name));
  auto add = [&](const char* field, std::string value) {
    fields.emplace_back(field, std::move(value));
  };
  switch (code) {
    case tapi::QR_OGMPLAYEND:
      add("ogm", std::to_string(p2));
      break;
    case tapi::QR_SETCOS:
      add("class", std::to_string(p2));
      break;
    case tapi::QR_SETREMINDER: {
      char time[8];
      // Hour from bits 11..15 and minute from bits 5..10 of the time word, e.g. 0x5120 gives
      // 10:09; both fields fit two digits, so 8 bytes are enough.
      std::snprintf(time, sizeof time, "%02u:%02u", (p2 >> 11) & 31u, (p2 >> 5) & 63u);
      add("time", time);
      break;
    }
    case tapi::QR_CLOCK:
    case tapi::QR_EXECREMINDER:
      // p3 is taken as the year, so this output always has the YYYY- form, even when p3 is 0.
      add("dateTime", PackedDateTime(p2, p3));
      break;
    case tapi::QR_SETMW:
      AddLine(fields, "originator", p2, nameOf);
      break;
    case tapi::QR_CLEARMW:
      // Every waiting message at once is cleared with no one line named.
      if (p2 == 0xFFFFFFFFu) {
        add("originator", "all");
      } else {
        AddLine(fields, "originator", p2, nameOf);
      }
      break;
    case tapi::QR_UCDLOGIN:
    case tapi::QR_UCDLOGOUT:
    case tapi::QR_GROUPKINDCHG:
    case tapi::QR_GROUPMEMBERCHG:
      add("kind", std::to_string(p2));
      add("group", std::to_string(p3));
      break;
    case tapi::QR_OVFIRNA:
      // The group number comes with its two bytes swapped (group 1 as 256).
      add("kind", std::to_string(p2));
      // Only the low 16 bits of p3 are used; any bits above them are dropped.
      add("group", std::to_string(((p3 & 0xFFu) << 8) | ((p3 >> 8) & 0xFFu)));
      break;
    case tapi::QR_AINFOCREATE:
    case tapi::QR_AINFODELETE:
      add("sequence", std::to_string(p2));
      // The record's moment comes without a year: dateTime shows it as MM-DD, and timestamp adds
      // the year RecentYear picks against the local clock, only when IsoDateTime yields a value.
      add("dateTime", PackedDateTime(p3));
      if (auto when = tapi::IsoDateTime(p3, RecentYear(p3, platform::LocalNow()))) {
        add("timestamp", std::move(*when));
      }
      break;
    case tapi::QR_CONFERENCED: {
      const std::string_view change = tapi::TapiConstantName(TapiFamily::ConferencedChange, p2);
      // An unnamed change value falls back to hex, as an unnamed code does above.
      add("change", change.empty() ? TapiHex(p2) : std::string(change));
      break;
    }
    default:  // the code says it all
      break;
  }
  return true;
}

}  // namespace

DecodedEvent DecodeEvent(const HostEvent& event, std::string_view lineName,
                         const LineNameLookup& nameOf) {
  DecodedEvent out;
  out.message = TapiValueName(TapiFamily::LineMessage, event.message);
  auto add = [&](std::string name, std::string value) {
    out.fields.emplace_back(std::move(name), std::move(value));
  };
  // kNoDevice marks an event with no line; then neither line nor name is added, even when lineName
  // is given.
  if (event.deviceId != HostEvent::kNoDevice) {
    add("line", std::to_string(event.deviceId));
    if (!lineName.empty()) add("name", std::string(lineName));
  }
  if (event.call != nullptr) add("call", Pointer(reinterpret_cast<uintptr_t>(event.call)));
  const DWORD_PTR p1 = event.param1;
  const DWORD_PTR p2 = event.param2;
  const DWORD_PTR p3 = event.param3;
  auto raw = [&] {
    add("param1", Pointer(p1));
    add("param2", Pointer(p2));
    add("param3", Pointer(p3));
  };

  switch (event.message) {
    case LINE_ADDRESSSTATE:
      add("address", std::to_string(p1));
      add("states", TapiFlagNames(TapiFamily::AddressState, Low(p2)));
      break;
    case LINE_CALLINFO:
      add("changed", TapiFlagNames(TapiFamily::CallInfoState, Low(p1)));
      break;
    case LINE_CALLSTATE: {
      add("state", TapiFlagNames(TapiFamily::CallState, Low(p1)));
      // The mode is named by the state in p1, because each state has its own mode family; a zero
      // mode or media adds no field.
      if (p2 != 0) add("mode", CallStateModeName(Low(p1), Low(p2)));
      if (p3 != 0) add("media", TapiFlagNames(TapiFamily::MediaMode, Low(p3)));
      break;
    }
    case LINE_CLOSE:
      break;
    case LINE_DEVSPECIFIC:
      if (!DecodeDevSpecific(Low(p1), Low(p2), Low(p3), nameOf, out.fields)) {
        add("param2", Pointer(p2));
        add("param3", Pointer(p3));
      }
      // The SMDR text is added for every device-specific event that carries it, whether or not its
      // code has a name.
      if (event.smdrLine) add("smdr", *event.smdrLine);
      break;
    case LINE_GATHERDIGITS:
      add("termination", TapiFlagNames(TapiFamily::GatherTerm, Low(p1)));
      add("endToEndId", std::to_string(p2));
      break;
    case LINE_GENERATE:
      add("termination", TapiHex(Low(p1)));
      add("endToEndId", std::to_string(p2));
      break;
    case LINE_LINEDEVSTATE:
      add("states", TapiFlagNames(TapiFamily::DevState, Low(p1)));
      // Ringing is checked first, so a state word with both RINGING and REINIT gets the ring
      // fields and no note.
      if ((Low(p1) & LINEDEVSTATE_RINGING) != 0) {
        add("ringMode", std::to_string(p2));
        add("ringCount", std::to_string(p3));
      } else if ((Low(p1) & LINEDEVSTATE_REINIT) != 0) {
        // The provider asks to be shut down and started again; the host stays up.
        add("note", "provider asks for re-initialisation");
      }
      break;
    case LINE_MONITORDIGITS: {
      // Only the low byte is the digit; printable ASCII from space to tilde is shown as itself,
      // anything else as hex of the whole low word.
      const char digit = static_cast<char>(p1 & 0xFF);
      add("digit", digit >= 0x20 && digit < 0x7F ? std::string(1, digit) : TapiHex(Low(p1)));
      add("mode", TapiFlagNames(TapiFamily::DigitMode, Low(p2)));
      break;
    }
    case LINE_MONITORMEDIA:
      add("media", TapiFlagNames(TapiFamily::MediaMode, Low(p1)));
      break;
    case LINE_NEWCALL:
      add("hdCall", Pointer(p1));
      break;
    case LINE_REPLY:
      add("request", std::to_string(p1));
      // Zero means success; any other value is named as a LINEERR_ code.
      add("result", Low(p2) == 0 ? "OK" : TapiValueName(TapiFamily::LineError, Low(p2)));
      break;
    case LINE_REMOVE:
      add("device", std::to_string(p1));
      break;
    default:  // device-specific and other messages: the parameters as they came
      raw();
      break;
  }
  return out;
}

std::string PackedDateTime(DWORD packed, std::optional<DWORD> year) {
  const tapi::ClockFields t = tapi::UnpackClockValue(packed);
  char text[32];
  if (year) {
    // The year is masked to 12 bits, so it is at most 4095 and prints in at most four digits.
    std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u", *year & 0xFFFu, t.month,
                  t.day, t.hour, t.minute, t.second);
  } else {
    std::snprintf(text, sizeof text, "%02u-%02uT%02u:%02u:%02u", t.month, t.day, t.hour, t.minute,
                  t.second);
  }
  return text;
}

DWORD RecentYear(DWORD packed, const platform::LocalTime& now) {
  using namespace std::chrono;
  const tapi::ClockFields t = tapi::UnpackClockValue(packed);
  // The newest moment accepted is one day after now: today's date plus the current time of day
  // plus 24 hours.
  const sys_seconds latest = sys_days{year(now.year) / now.month / now.day} + hours(now.hour + 24) +
                             minutes(now.minute) + seconds(now.second);
  // 29 February may lie up to eight years back (1896 to 1904).
  for (int candidate = now.year + 1; candidate >= now.year - 8; --candidate) {
    const year_month_day date{year(candidate), month(t.month), day(t.day)};
    // A candidate year in which the date does not exist (29 February in a common year, or a month
    // or day out of range) is skipped.
    if (!date.ok()) continue;
    if (sys_days{date} + hours(t.hour) + minutes(t.minute) + seconds(t.second) <= latest) {
      return static_cast<DWORD>(candidate);
    }
  }
  return static_cast<DWORD>(now.year);  // no real date: the caller shows none
}

std::optional<std::string> SmdrLineFromStatus(std::span<const uint8_t> devStatus) {
  const TapiAnswer answer(devStatus);
  const auto status = answer.Fixed<LINEDEVSTATUS>();
  // The device-specific area must be long enough to hold the whole SMDR text before it is located,
  // so the subspan below stays inside it.
  if (status.dwDevSpecificSize < tapi::kSmdrTextOffset + tapi::kSmdrTextSize) return std::nullopt;
  const std::optional<std::span<const uint8_t>> area =
      answer.Part(status.dwDevSpecificSize, status.dwDevSpecificOffset);
  if (!area) return std::nullopt;
  const std::span<const uint8_t> line = area->subspan(tapi::kSmdrTextOffset, tapi::kSmdrTextSize);
  std::string text(line.begin(), line.end());
  // Everything from the first zero byte on is dropped, then trailing spaces, CR and LF.
  if (const size_t end = text.find('\0'); end != std::string::npos) text.resize(end);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\r' || text.back() == '\n')) {
    text.pop_back();
  }
  if (text.empty()) return std::nullopt;
  std::string utf8;
  if (!platform::AnsiToUtf8(text, utf8)) return text;  // shown as it came; JSON output repairs it
  return utf8;
}

std::string CallStateModeName(DWORD state, DWORD mode) {
  if (mode == 0) return {};
  TapiFamily family{};
  return ModeFamily(state, family) ? TapiFlagNames(family, mode) : TapiHex(mode);
}

std::string EventLine(const DecodedEvent& event) {
  std::string line = event.message;
  for (const auto& [name, value] : event.fields) {
    line += ' ';
    line += name;
    line += '=';
    // Names may hold blanks; quote them so that the line still splits into fields.
    if (value.find_first_of(" \"\\") != std::string::npos || value.empty()) {
      line += '"';
      for (char c : value) {
        if (c == '"' || c == '\\') line += '\\';
        line += c;
      }
      line += '"';
    } else {
      line += value;
    }
  }
  return line;
}

}  // namespace qrvn::host
