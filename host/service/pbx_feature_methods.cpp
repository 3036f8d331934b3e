/*
 * Registers the RPC methods that reach PBX features through the provider's TSPI_lineDevSpecific.
 * Each method checks its parameters, then resolves the line with DevSpecificLine, passing "SYSTEM"
 * as the default for system-wide requests and no default for per-line ones. It builds a request
 * block with BuildDevSpecificBlock (a code, three parameter words and up to two variable parts)
 * and hands it to RunDevSpecific, which calls the provider through the service's CallProvider. A
 * decoder then reads the provider's answer out of the same block. Run wraps such a decoder so the
 * answer is always a result, and AddDevSpecificMethods binds each method name to its function.
 */
#include "host/service/pbx_feature_methods.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "host/lib/line_queries.h"
#include "host/service/accounting_json.h"
#include "host/service/call_methods.h"
#include "host/service/line_report.h"
#include "host/service/telephony_service.h"
#include "tapi/qrvn_accounting.h"

namespace qrvn::service {
namespace {

constexpr DWORD kMaxNameLength = 10;      // the PBX shows at most 10 characters
constexpr DWORD kMaxExtensionDigits = 4;  // an extension number of the message originator
constexpr DWORD kMaxClassOfService = 96;  // the largest PBX's range; smaller ones refuse more
constexpr DWORD kMinClockYear = 1974;     // the PBX clock's first year
constexpr DWORD kMaxSettingIndex = 255;   // a one-byte index; the PBX answers for its own range
constexpr DWORD kMinStatusPeriod = 10;    // the status poll period, seconds
constexpr DWORD kMaxStatusPeriod = 3600;

// Writes the little-endian word at offset of a block.
void SetBlockWord(std::vector<uint8_t>& block, DWORD offset, uint32_t value) {
  // memcpy avoids an unaligned store; the caller must keep offset + 4 within the block.
  std::memcpy(block.data() + offset, &value, sizeof value);
}

// size rounded up to a multiple of 4.
DWORD Aligned(size_t size) {
  // Adds 3 and clears the low two bits: 5 becomes 8, 8 stays 8, 0 stays 0.
  return static_cast<DWORD>((size + 3) & ~size_t{3});
}

// As RunDevSpecific, for the requests whose answer is always a result: result(block), or {} when
// the request returns nothing.
RpcOutcome Run(TelephonyService& service, RpcCall& call, const LineTarget& line,
               const DevSpecificArgs& args,
               std::function<Json(const std::vector<uint8_t>&)> result = nullptr) {
  // The decoder's Json becomes the result; without a decoder the result is an empty object, so a
  // request that returns nothing still answers {}.
  return RunDevSpecific(service, call, line, args,
                        [result = std::move(result)](const std::vector<uint8_t>& block) {
                          return RpcOutcome::Result(result ? result(block) : Json::object());
                        });
}

bool LeapYear(uint32_t year) {
  // Gregorian rule: 2024 and 2000 are leap years, 1900 and 2100 are not.
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

uint32_t DaysInMonth(uint32_t year, uint32_t month) {
  constexpr uint32_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // month must be 1 to 12, since it indexes kDays directly.
  return month == 2 && LeapYear(year) ? 29 : kDays[month - 1];
}

// A date and time "YYYY-MM-DD HH:MM[:SS]" ('T' may separate them).
struct ClockTime {
  uint32_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};
std::optional<ClockTime> ParseClockTime(const std::string& text) {
  ClockTime t;
  char separator = 0;
  int used = 0;
  // %n appears after the minutes and again after the seconds, so used ends at the last character
  // consumed; %n is not counted, so fields is 6 without seconds and 7 with them, and second stays
  // 0 when absent. "2024-03-05 14:07" gives 6 fields and used 16.
  const int fields = std::sscanf(text.c_str(), "%4u-%2u-%2u%c%2u:%2u%n:%2u%n", &t.year, &t.month,
                                 &t.day, &separator, &t.hour, &t.minute, &used, &t.second, &used);
  // used must reach the end, so trailing text fails; %c takes any single character, so the
  // separator is checked here.
  if ((fields != 6 && fields != 7) || static_cast<size_t>(used) != text.size() ||
      (separator != ' ' && separator != 'T')) {
    return std::nullopt;
  }
  // The month is checked before DaysInMonth in the || chain, so the table is only indexed with 1
  // to 12. February 29 passes in 2024 but not in 2100.
  if (t.year < kMinClockYear || t.year > 9999 || t.month < 1 || t.month > 12 || t.day < 1 ||
      t.day > DaysInMonth(t.year, t.month) || t.hour > 23 || t.minute > 59 || t.second > 59) {
    return std::nullopt;
  }
  return t;
}

// A time of day "HH:MM".
std::optional<std::pair<uint32_t, uint32_t>> ParseTimeOfDay(const std::string& text) {
  uint32_t hour = 0;
  uint32_t minute = 0;
  int used = 0;
  // Each %2u reads at most two digits and used must cover the whole text, so "7:5" is accepted
  // while "07:05 " is not.
  if (std::sscanf(text.c_str(), "%2u:%2u%n", &hour, &minute, &used) != 2 ||
      static_cast<size_t>(used) != text.size() || hour > 23 || minute > 59) {
    return std::nullopt;
  }
  return std::pair{hour, minute};
}

// "HH:MM" of a time word (hour << 11 | minute << 5).
std::string TimeWordText(uint32_t word) {
  char text[8];
  // Hour is five bits from bit 11 and minute six bits from bit 5, with the low five bits ignored.
  // Word 0x7120 is 14 << 11 | 9 << 5 and prints "14:09".
  std::snprintf(text, sizeof text, "%02u:%02u", (word >> 11) & 0x1F, (word >> 5) & 0x3F);
  return text;
}

// An extension number of at most four digits, or empty when allowed.
bool ExtensionNumber(const std::string& text) {
  // Accepts one to four ASCII digits only; an empty text is refused, so callers decide on their
  // own when a number may be absent.
  return !text.empty() && text.size() <= kMaxExtensionDigits &&
         text.find_first_not_of("0123456789") == std::string::npos;
}

using Method = RpcOutcome (*)(TelephonyService&, RpcCall&);

RpcOutcome ReadPbxClock(TelephonyService& s, RpcCall& call) {
  RpcError error;
  std::optional<LineTarget> line = DevSpecificLine(s, call.Who(), call.params, "SYSTEM", error);
  if (!line) return RpcOutcome::Error(error);
  return Run(s, call, *line, {.code = tapi::kDsReadClock}, [](const std::vector<uint8_t>& b) {
    // The answer is read from the request block itself: param1 holds month, day and time packed,
    // and param2 holds the year.
    const tapi::ClockFields t = tapi::UnpackClockValue(BlockWord(b, tapi::kDsParam1));
    const uint32_t year = BlockWord(b, tapi::kDsParam2);
    Json clock = {{"year", year},   {"month", t.month},   {"day", t.day},
                  {"hour", t.hour}, {"minute", t.minute}, {"second", t.second}};
    char text[24];
    // 24 bytes hold the 19-character form and its NUL; snprintf truncates rather than overrun if a
    // field is wider.
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", year, t.month, t.day, t.hour,
                  t.minute, t.second);
    clock["time"] = text;
    return clock;
  });
}

RpcOutcome SetPbxClock(TelephonyService& s, RpcCall& call) {
  RpcError error;
  std::optional<std::string> text = StringParam(call.params, "time", error);
  if (!text) return RpcOutcome::Error(error);
  // The time is checked before any line is resolved, so a malformed time fails without opening a
  // line.
  std::optional<ClockTime> t = ParseClockTime(*text);
  if (!t) {
    return RpcOutcome::Error(
        InvalidParams("time is a date and time \"YYYY-MM-DD HH:MM[:SS]\" from " +
                      std::to_string(kMinClockYear) + " on"));
  }
  std::optional<LineTarget> line = DevSpecificLine(s, call.Who(), call.params, "SYSTEM", error);
  if (!line) return RpcOutcome::Error(error);
  // Packs the fields the same way ReadPbxClock unpacks them: month through second in param1, the
  // year in param2.
  return Run(s, call, *line,
             {.code = tapi::kDsSetClock,
              .param1 = tapi::PackClockValue(t->month, t->day, t->hour, t->minute, t->second),
              .param2 = t->year});
}

RpcOutcome SetPbxOutputs(TelephonyService& s, RpcCall& call) {
  RpcError error;
  std::optional<bool> on = BoolParam(call.params, "on", error);
  if (!on) return RpcOutcome::Error(error);
  std::optional<LineTarget> line = DevSpecificLine(s, call.Who(), call.params, "SYSTEM", error);
  if (!line) return RpcOutcome::Error(error);
  return Run(s, call, *line, {.code = *on ? tapi::kDsStartOutput : tapi::kDsStopOutput});
}

RpcOutcome SetExtensionName(TelephonyService& s, RpcCall& call) {
  RpcError error;
  std::optional<std::string> name = StringParam(call.params, "name", error);
  if (!name) return RpcOutcome::Error(error);
  // The PBX shows plain characters only; anything else would arrive as blanks.
  bool plain = true;
  // Only printable ASCII 0x20 to 0x7E passes; where char is signed, bytes from 0x80 up, such as
  // UTF-8 letters, are negative and fail the first test.
  for (const char c : *name) plain = plain && c >= 0x20 && c < 0x7F;
  // size counts bytes: "Reception" (9) passes, "Reception1A" (11) fails.
  if (name->empty() || name->size() > kMaxNameLength || !plain) {
    return RpcOutcome::Error(InvalidParams("name is 1 to " + std::to_string(kMaxNameLength) +
                                           " plain characters (letters, digits, blanks, marks)"));
  }
  // Unlike the system-wide requests, no default line is passed here.
  std::optional<LineTarget> line = DevSpecificLine(s, call.Who(), call.params, nullptr, error);
  if (!line) return RpcOutcome::Error(error);
  // Only the name's bytes are copied into the first variable part, with no terminating NUL; var
  // size 1 is its byte count.
  return Run(s, call, *line, {.code = tapi::kDsSetName, .var1 = *name});
}

RpcOutcome SetClassOfService(TelephonyService& s, RpcCall& call) {
  RpcError error;
  std::optional<uint32_t> cos = NumberParam(call.params, "cos", 1, kMaxClassOfService, error);
  if (!cos) return RpcOutcome::Error(error);
  std::optional<LineTarget> line = DevSpecificLine(s, call.Who(), call.params, nullptr, error);
  if (!line) return RpcOutcome::Error(error);
  return Run(s, call, *line, {.code = tapi::kDsSetClassOfService, .param1 = *cos});
}

RpcOutcome ReadClassOfService(TelephonyService& s, RpcCall& call) {
  RpcError error;
  std::optional<LineTarget> line = DevSpecificLine(s, call.Who(), call.params, nullptr, error);
  if (!line) return RpcOutcome::Error(error);
  return Run(s, call, *line, {.code = tapi::kDsReadClassOfService},
             [](const std::vector<uint8_t>& b) {
               // The class read back is param1 of the answered block.
               return Json{{"cos", BlockWord(b, tapi::kDsParam1)}};
             });
}

RpcOutcome SetReminder(TelephonyService& s, RpcCall& call) {
  RpcError error;
  std::optional<std::string> text = StringParam(call.params, "time", error);
  if (!text) return RpcOutcome::Error(error);
  std::optional<std::pair<uint32_t, uint32_t>> time = ParseTimeOfDay(*text);
  if (!time) return RpcOutcome::Error(InvalidParams("time is a time of day \"HH:MM\""));
  // repeat may be left out and then means "once".
  const std::string repeat = call.params.value("repeat", std::string("once"));
  if (repeat != "once" && repeat != "daily") {
    return RpcOutcome::Error(InvalidParams("repeat is \"once\" or \"daily\""));
  }
  std::optional<LineTarget> line = DevSpecificLine(s, call.Who(), call.params, nullptr, error);
  if (!line) return RpcOutcome::Error(error);
  // No date: the PBX takes the reminder's hour and minute only.
  return Run(s, call, *line,
             {.code = tapi::kDsSetReminder,
              .param1 = tapi::PackClockValue(0, 0, time->first, time->second, 0),
              .param3 = repeat == "daily" ? 1u : 0u});
}

RpcOutcome ClearReminder(TelephonyService& s, RpcCall& call) {
  RpcError error;
  std::optional<LineTarget> line = DevSpecificLine(s, call.Who(), call.params, nullptr, error);
  if (!line) return RpcOutcome::Error(error);
  return Run(s, call, *line, {.code = tapi::kDsClearReminder});
}

RpcOutcome ReadReminder(TelephonyService& s, RpcCall& call) {
  RpcError error;
  std::optional<LineTarget> line = DevSpecificLine(s, call.Who(), call.params, nullptr, error);
  if (!line) return RpcOutcome::Error(error);
  return Run(s, call, *line, {.code = tapi::kDsReadReminder}, [](const std::vector<uint8_t>& b) {
    const uint32_t word = BlockWord(b, tapi::kDsParam1);
    // A zero time word means no reminder is set. Otherwise param1 holds the hour and minute in
    // TimeWordText's layout, and param3 == 1 marks a daily reminder.
    if (word == 0) return Json{{"set", false}};
    return Json{{"set", true},
                {"time", TimeWordText(word)},
                {"repeat", BlockWord(b, tapi::kDsParam3) == 1 ? "daily" : "once"}};
  });
}

// The extension line of the provider serving deviceId whose number is number.
std::optional<uint32_t> ExtensionLineOf(TelephonyService& s, uint32_t deviceId,
                                        const std::string& number) {
  host::TelephonyHost& host = s.Host();
  // Scans every line of the host, keeps those of the same provider whose kind is extension, and
  // returns the first whose address equals number. LineAddress yields an optional, so a line
  // without an address never matches.
  const uint32_t provider = host.ProviderIdOf(deviceId);
  for (uint32_t id = 0; id < host.LineCount(); ++id) {
    if (host.ProviderIdOf(id) != provider ||
        host::LineKindFromName(s.LineNameOf(id)) != "extension") {
      continue;
    }
    if (host::LineAddress(host, id) == number) return id;
  }
  return std::nullopt;
}

// Lights line's message lamp for a message from the extension numbered from, or clears its
// message from that extension (every message when from is absent). The PBX sets a message as
// a request of the extension that leaves it, naming the extension it is for; a clear is a
// request of the extension whose lamp is lit, naming the one that left it.
RpcOutcome SetMessageWaiting(TelephonyService& s, RpcCall& call) {
  RpcError error;
  std::optional<bool> on = BoolParam(call.params, "on", error);
  if (!on) return RpcOutcome::Error(error);
  std::string from;
  // from is required to light a lamp; for a clear it is optional, but when given it must still be
  // a valid number.
  if (call.params.contains("from") || *on) {
    std::optional<std::string> text = StringParam(call.params, "from", error);
    // An absent or non-string from fails StringParam and gets this same message.
    if (!text || !ExtensionNumber(*text)) {
      return RpcOutcome::Error(
          InvalidParams("from is the extension number (1 to 4 digits) that leaves the message" +
                        std::string(*on ? "" : "; leave it out to clear every message")));
    }
    from = *text;
  }
  std::optional<LineTarget> line = DevSpecificLine(s, call.Who(), call.params, nullptr, error);
  if (!line) return RpcOutcome::Error(error);
  // A clear goes out on the line named in the params. An empty from makes an empty second part,
  // which the block then omits.
  if (!*on) return Run(s, call, *line, {.code = tapi::kDsClearMessageWaiting, .var2 = from});
  // To light a lamp the target line's own extension number is needed, because the request is sent
  // on the originator's line and names the target.
  const std::optional<std::string> number = host::LineAddress(s.Host(), line->deviceId);
  if (!number || !ExtensionNumber(*number)) {
    return RpcOutcome::Error(InvalidParams("the line has no extension number"));
  }
  // Matches from against extension lines of the target line's provider only; the first line with
  // that number is taken.
  const std::optional<uint32_t> originatorId = ExtensionLineOf(s, line->deviceId, from);
  if (!originatorId) {
    return RpcOutcome::Error(InvalidParams("no extension line has the number " + from));
  }
  Json originatorParams = {{"line", *originatorId}};
  // The originator's line is resolved with the caller's principal, like any line the caller names,
  // and must also offer lineDevSpecific.
  std::optional<LineTarget> originator =
      DevSpecificLine(s, call.Who(), originatorParams, nullptr, error);
  if (!originator) return RpcOutcome::Error(error);
  return Run(s, call, *originator, {.code = tapi::kDsSetMessageWaiting, .var2 = *number});
}

RpcOutcome ReadSetting(TelephonyService& s, RpcCall& call) {
  RpcError error;
  std::optional<uint32_t> index = NumberParam(call.params, "index", 1, kMaxSettingIndex, error);
  if (!index) return RpcOutcome::Error(error);
  std::optional<LineTarget> line = DevSpecificLine(s, call.Who(), call.params, "SYSTEM", error);
  if (!line) return RpcOutcome::Error(error);
  return Run(s, call, *line, {.code = tapi::kDsReadSetting, .param1 = *index},
             [index = *index](const std::vector<uint8_t>& b) {
               // Only the low byte of param2 is the value; the index is echoed from the request,
               // not read back.
               return Json{{"index", index}, {"value", BlockWord(b, tapi::kDsParam2) & 0xFF}};
             });
}

RpcOutcome WriteSetting(TelephonyService& s, RpcCall& call) {
  RpcError error;
  std::optional<uint32_t> index = NumberParam(call.params, "index", 1, kMaxSettingIndex, error);
  // value is read only when index parsed, so error keeps the first failure and one check of value
  // covers both.
  std::optional<uint32_t> value =
      index ? NumberParam(call.params, "value", 0, 255, error) : std::nullopt;
  if (!value) return RpcOutcome::Error(error);
  std::optional<LineTarget> line = DevSpecificLine(s, call.Who(), call.params, "SYSTEM", error);
  if (!line) return RpcOutcome::Error(error);
  return Run(s, call, *line, {.code = tapi::kDsWriteSetting, .param1 = *index, .param2 = *value});
}

RpcOutcome SetStatusNotify(TelephonyService& s, RpcCall& call) {
  RpcError error;
  std::optional<bool> on = BoolParam(call.params, "on", error);
  if (!on) return RpcOutcome::Error(error);
  // period stays 0 when the notification is turned off.
  uint32_t period = 0;
  if (*on) {
    std::optional<uint32_t> given =
        NumberParam(call.params, "period", kMinStatusPeriod, kMaxStatusPeriod, error);
    if (!given) return RpcOutcome::Error(error);
    period = *given;
  } else if (call.params.contains("period")) {
    return RpcOutcome::Error(InvalidParams("period belongs to turning the notification on"));
  }
  std::optional<LineTarget> line = DevSpecificLine(s, call.Who(), call.params, "SYSTEM", error);
  if (!line) return RpcOutcome::Error(error);
  return Run(s, call, *line,
             {.code = *on ? tapi::kDsStatusNotifyOn : tapi::kDsStatusNotifyOff, .param1 = period});
}

RpcOutcome ReadMessageWaiting(TelephonyService& s, RpcCall& call) {
  RpcError error;
  std::optional<LineTarget> line = DevSpecificLine(s, call.Who(), call.params, nullptr, error);
  if (!line) return RpcOutcome::Error(error);
  // The PBX's answer lands in the address's status, where the list is read from.
  const uint32_t deviceId = line->deviceId;
  // Calls RunDevSpecific directly rather than Run, because this answer can be an error. The block
  // is ignored and the address status is queried once the request returns.
  return RunDevSpecific(
      s, call, *line, {.code = tapi::kDsReadMessageWaiting},
      [&s, deviceId](const std::vector<uint8_t>&) {
        std::vector<uint8_t> status;
        // Queries address 0 of the line; a non-zero TAPI result becomes an error that carries that
        // code.
        if (const LONG result = host::QueryAddressStatus(s.Host(), deviceId, 0, status);
            result != 0) {
          return RpcOutcome::Error(TapiError(result, "the line's address status cannot be read"));
        }
        // Only the address status is given, with no line status, and the kind is "extension"; its
        // messagesFrom list becomes the result.
        const LineState state = LineStateFromAnswers({}, status, "extension");
        return RpcOutcome::Result(Json{{"from", state.messagesFrom}});
      });
}

RpcOutcome SetFeature14(TelephonyService& s, RpcCall& call) {
  RpcError error;
  std::optional<bool> on = BoolParam(call.params, "on", error);
  if (!on) return RpcOutcome::Error(error);
  std::optional<LineTarget> line = DevSpecificLine(s, call.Who(), call.params, nullptr, error);
  if (!line) return RpcOutcome::Error(error);
  return Run(s, call, *line, {.code = *on ? tapi::kDsSetFeature14 : tapi::kDsClearFeature14});
}

RpcOutcome SendFeatureCommand(TelephonyService& s, RpcCall& call) {
  RpcError error;
  std::optional<LineTarget> line = DevSpecificLine(s, call.Who(), call.params, nullptr, error);
  if (!line) return RpcOutcome::Error(error);
  // Takes nothing beyond the line and answers an empty object.
  return Run(s, call, *line, {.code = tapi::kDsFeatureCommand5});
}

RpcOutcome LineIdentity(TelephonyService& s, RpcCall& call) {
  RpcError error;
  std::optional<LineTarget> line = DevSpecificLine(s, call.Who(), call.params, nullptr, error);
  if (!line) return RpcOutcome::Error(error);
  return Run(s, call, *line, {.code = tapi::kDsLineIdentity}, [](const std::vector<uint8_t>& b) {
    // The three answer words are param1 to param3 of the returned block.
    return Json{{"deviceId", BlockWord(b, tapi::kDsParam1)},
                {"deviceIdBase", BlockWord(b, tapi::kDsParam2)},
                {"lines", BlockWord(b, tapi::kDsParam3)}};
  });
}

// The record of the full-form accounting read as the provider left it in the block's output
// area (at dwVarOffset2): the record bytes with their first word set to the room and every
// present text's offset counted from the start of the block. Undone here, the bytes are a
// record again and go through the one record decoder; nullopt when they do not decode.
std::optional<tapi::DecodedSlot> AccountingRecordOf(const std::vector<uint8_t>& block,
                                                    uint32_t sequence) {
  // area is where the provider's output begins and used is where its writing ends, so the record
  // spans [area, used).
  const uint32_t area = BlockWord(block, tapi::kDsVarOffset2);
  const uint32_t used = BlockWord(block, tapi::kDsUsedSize);
  // dwUsedSize stays 0 when the area was too small for the record.
  if (area < tapi::kDsHeaderSize || used <= area || used > block.size()) return std::nullopt;
  std::vector<uint8_t> record(block.begin() + area, block.begin() + used);
  if (record.size() < tapi::kRecordFixedSize) return std::nullopt;
  // The room the provider wrote into the first word is cleared to 0 before re-encoding.
  tapi::StoreWord(record, 0, 0);
  for (const tapi::RecordText& text : tapi::kRecordTexts) {
    // Each text has a word at pair that is non-zero when the text is present, followed by its
    // offset word at pair + 4.
    const uint32_t offset = tapi::LoadWord(record, text.pair + 4);
    // A text placed before the area cannot belong to the record: left to fail the decoding.
    const bool present = tapi::LoadWord(record, text.pair) != 0;
    // Present offsets are rebased from the block to the record: a text at block offset area + 40
    // gets offset 40. Absent texts get offset 0.
    tapi::StoreWord(record, text.pair + 4, present && offset >= area ? offset - area : 0);
  }
  tapi::DecodedSlot decoded;
  // The record is wrapped with EncodeSlot under the requested sequence and passed to DecodeSlot,
  // so every check of that decoder applies; any state but Valid gives nullopt.
  if (tapi::DecodeSlot(tapi::EncodeSlot(sequence, record), sequence, decoded) !=
      tapi::SlotState::Valid) {
    return std::nullopt;
  }
  return decoded;
}

RpcOutcome ReadAccountingRecord(TelephonyService& s, RpcCall& call) {
  RpcError error;
  // Any 32-bit sequence number is accepted, 0 included.
  std::optional<uint32_t> sequence = NumberParam(call.params, "sequence", 0, 0xFFFFFFFF, error);
  if (!sequence) return RpcOutcome::Error(error);
  std::optional<LineTarget> line = DevSpecificLine(s, call.Who(), call.params, "SYSTEM", error);
  if (!line) return RpcOutcome::Error(error);
  // The full form (not the short one, which drops the pairs of two texts): the record exactly
  // as the queue file holds it. The output area has room for the largest record.
  std::string area(tapi::kRecordMaxSize, '\0');
  const uint32_t room = tapi::kRecordMaxSize;
  std::memcpy(area.data(), &room, sizeof room);
  return RunDevSpecific(
      s, call, *line, {.code = tapi::kDsReadAccountingFull, .param1 = *sequence, .var2 = area},
      [&s, sequence = *sequence](const std::vector<uint8_t>& block) {
        // A record that does not decode is reported as an internal error, not as bad parameters.
        std::optional<tapi::DecodedSlot> record = AccountingRecordOf(block, sequence);
        if (!record) {
          return RpcOutcome::Error(
              {kInternalError, "the provider's accounting record does not decode"});
        }
        Json result = AccountingRecordJson(*record);
        // The connection the service saw for the record's call, when only one fits it.
        const std::optional<AccountedCall> accounted = AccountedCallOf(result);
        const std::optional<uint64_t> connection =
            accounted ? s.Calls().ConnectionOf(*accounted) : std::nullopt;
        // connectionId is always in the result, null when no call or connection is found.
        result["connectionId"] = connection ? Json(*connection) : Json(nullptr);
        return RpcOutcome::Result(std::move(result));
      });
}

}  // namespace

// Reads four bytes in host order; the caller must keep offset + 4 within the block.
uint32_t BlockWord(const std::vector<uint8_t>& block, DWORD offset) {
  uint32_t value = 0;
  std::memcpy(&value, block.data() + offset, sizeof value);
  return value;
}

std::optional<LineTarget> DevSpecificLine(TelephonyService& service, const Principal& who,
                                          const Json& params, const char* defaultLine,
                                          RpcError& error) {
  // The line is resolved first; a provider without a TSPI_lineDevSpecific entry is refused, so
  // RunDevSpecific can call it without a null check.
  std::optional<LineTarget> line = OpenLineOf(service, who, params, error, defaultLine);
  if (line && line->tspi->TSPI_lineDevSpecific == nullptr) {
    error = TapiError(LINEERR_OPERATIONUNAVAIL, "the provider does not offer this request");
    return std::nullopt;
  }
  return line;
}

RpcOutcome RunDevSpecific(TelephonyService& service, RpcCall& call, const LineTarget& line,
                          const DevSpecificArgs& args, DevSpecificAnswer answer) {
  // Shared ownership lets the continuation keep the block the provider writes its answer into.
  auto block = std::make_shared<std::vector<uint8_t>>(BuildDevSpecificBlock(args));
  return service.CallProvider(
      call,
      [&](DRV_REQUESTID id) {
        // The block is passed as the provider's parameter buffer, with its full size.
        return line.tspi->TSPI_lineDevSpecific(id, line.hdLine, 0, nullptr, block->data(),
                                               static_cast<DWORD>(block->size()));
      },
      [block, answer = std::move(answer)](LONG) {
        return answer ? answer(*block) : RpcOutcome::Result(Json::object());
      });
}

std::vector<uint8_t> BuildDevSpecificBlock(const DevSpecificArgs& args) {
  // Layout: header, then var1 padded to 4, then var2 padded to 4. A 5-byte var1 and an empty var2
  // give header + 8 bytes.
  const DWORD offset1 = tapi::kDsHeaderSize;
  const DWORD offset2 = offset1 + Aligned(args.var1.size());
  std::vector<uint8_t> block(offset2 + Aligned(args.var2.size()), 0);
  // The total size counts the whole block, padding included.
  SetBlockWord(block, tapi::kDsTotalSize, static_cast<uint32_t>(block.size()));
  SetBlockWord(block, tapi::kDsRequestCode, args.code);
  SetBlockWord(block, tapi::kDsParam1, args.param1);
  SetBlockWord(block, tapi::kDsParam2, args.param2);
  SetBlockWord(block, tapi::kDsParam3, args.param3);
  // An empty part has neither size nor offset.
  if (!args.var1.empty()) {
    SetBlockWord(block, tapi::kDsVarSize1, static_cast<uint32_t>(args.var1.size()));
    SetBlockWord(block, tapi::kDsVarOffset1, offset1);
    std::memcpy(block.data() + offset1, args.var1.data(), args.var1.size());
  }
  if (!args.var2.empty()) {
    SetBlockWord(block, tapi::kDsVarSize2, static_cast<uint32_t>(args.var2.size()));
    SetBlockWord(block, tapi::kDsVarOffset2, offset2);
    std::memcpy(block.data() + offset2, args.var2.data(), args.var2.size());
  }
  return block;
}

void AddDevSpecificMethods(TelephonyService& service) {
  TelephonyService& s = service;
  // Each name is bound to a plain function pointer.
  const std::pair<const char*, Method> methods[] = {
      {"readPbxClock", ReadPbxClock},
      {"setPbxClock", SetPbxClock},
      {"setPbxOutputs", SetPbxOutputs},
      {"setExtensionName", SetExtensionName},
      {"setClassOfService", SetClassOfService},
      {"readClassOfService", ReadClassOfService},
      {"setReminder", SetReminder},
      {"clearReminder", ClearReminder},
      {"readReminder", ReadReminder},
      {"setMessageWaiting", SetMessageWaiting},
      {"readAccountingRecord", ReadAccountingRecord},
      {"readSetting", ReadSetting},
      {"writeSetting", WriteSetting},
      {"setStatusNotify", SetStatusNotify},
      {"readMessageWaiting", ReadMessageWaiting},
      {"setFeature14", SetFeature14},
      {"sendFeatureCommand", SendFeatureCommand},
      {"lineIdentity", LineIdentity},
  };
  for (const auto& entry : methods) {
    // The lambda captures the service by reference, so the service must outlive its registered
    // methods.
    s.AddMethod(entry.first,
                [&s, method = entry.second](RpcCall& call) { return method(s, call); });
  }
}

}  // namespace qrvn::service
