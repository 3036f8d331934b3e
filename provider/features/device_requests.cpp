// TSPI_lineDevSpecific: the block checks, the operation of the request codes that set and read
// features (the list and record codes are in device_request_lists.cpp) and the front end.
// The block belongs to the application: every read and write stays within both the size the
// telephony service passed and the block's own dwTotalSize.
#include "provider/features/device_requests.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/registry.h"
#include "provider/calls/call_table.h"
#include "provider/control/feature_commands.h"
#include "provider/control/pbx_command.h"
#include "provider/core/cvn2448_driver.h"
#include "provider/core/device_directory.h"
#include "provider/core/instance_config.h"
#include "provider/core/line_events.h"
#include "provider/core/model_lock.h"
#include "provider/core/request_failure.h"
#include "provider/features/device_request_operation.h"
#include "provider/features/feature_moves.h"
#include "provider/features/feature_status.h"
#include "provider/queries/initial_blocks.h"
#include "provider/queries/pbx_charmap.h"
#include "provider/session/device_model.h"
#include "provider/session/pbx_session.h"
#include "provider/session/queue_file.h"
#include "provider/session/state_events.h"

namespace qrvn::provider {

namespace devspecific {

// Sends the command and returns its reply on the heap, owned by the caller. The parameter list is
// only viewed as a span, not copied, so the bytes each MessageParam points at must stay alive
// until the call returns.
std::unique_ptr<CommandReply> Exchange(CVN2448Driver& owner, uint8_t code,
                                       std::initializer_list<MessageParam> params) {
  auto reply = std::make_unique<CommandReply>();
  ExchangeCommand(owner, code, std::span<const MessageParam>(params.begin(), params.size()),
                  *reply);
  return reply;
}

// Maps the PBX's answer to a TSPI result: 0 when the command was accepted, LINEERR_OPERATIONFAILED
// otherwise.
LONG Accepted(bool accepted) {
  return accepted ? 0 : LINEERR_OPERATIONFAILED;
}

// Builds the 8-byte group device parameter: the stored kind in byte 3 and the group number
// big-endian in bytes 4 and 5. For example, number 300 gives 0x01 then 0x2C. Callers mask the
// number to 16 bits first, so the two bytes hold all of it.
std::array<uint8_t, 8> GroupParam(uint32_t kind, uint32_t number) {
  return {0x21,
          0,
          0,
          static_cast<uint8_t>(StoredGroupKind(static_cast<uint8_t>(kind))),
          static_cast<uint8_t>(number >> 8),
          static_cast<uint8_t>(number),
          0,
          0};
}

}  // namespace devspecific

namespace {

using namespace devspecific;

// Compared with pbx.ctiVersion to choose the CTI 1.2 behaviour of output registration and status
// reports.
constexpr uint32_t kCti12 = 0x12000;
// Written to the reminder result word once the PBX has accepted a reminder.
constexpr uint32_t kReminderSet = 99999;
// The line value sent with QR_CLEARMW when the stored message-waiting list is dropped as a whole.
constexpr DWORD kAllOriginatorLines = 0xFFFFFFFF;
constexpr uint32_t kKeepAliveDefault = 10;  // seconds; also the shortest period
// Upper bound, in seconds, of the keep-alive period accepted by StatusNotify.
constexpr uint32_t kKeepAliveLongest = 3600;
// The name field sent to the PBX is always this many bytes, zero-padded after the name.
constexpr uint32_t kNameField = 10;
// Only this many characters of an originator number are passed on. For example, "12345" becomes
// "1234".
constexpr uint32_t kMaxOriginatorDigits = 4;

// What a request code needs of its line.
enum class LineNeed { System, Extension, Queue, Any };

// Any code not listed here falls to Extension, so DevSpecificStep requires an extension line and
// resolves its address and own device first. Codes that are not built never get this far, because
// the precheck refuses them.
LineNeed NeedOf(uint32_t code) {
  switch (code) {
    case kDsStartOutput:
    case kDsStopOutput:
    case kDsSetClock:
    case kDsReadClock:
    case kDsWriteSetting:
    case kDsReadSetting:
    case kDsStatusNotifyOn:
    case kDsStatusNotifyOff:
    case kDsReadAccountingShort:
    case kDsReadAccountingFull:
      return LineNeed::System;
    case kDsListQueueGroups:
    case kDsFindGroupQueue:
    case kDsCountGroupMembers:
    case kDsListGroupMembers:
      return LineNeed::Queue;
    case kDsLineIdentity:
      return LineNeed::Any;
    default:
      return LineNeed::Extension;
  }
}

// ---- Values ----

bool LeapYear(uint32_t year) {
  // 2000 is a leap year because it divides by 400; 1900 is not, because it divides by 100 but not
  // by 400.
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

uint32_t DaysInMonth(uint32_t year, uint32_t month) {
  static constexpr std::array<uint32_t, 12> kDays = {31, 28, 31, 30, 31, 30,
                                                     31, 31, 30, 31, 30, 31};
  // The month must be 1..12 or the table index leaves the array. ValidDate tests the month range
  // before calling, and the && short-circuits, so the test comes first.
  return month == 2 && LeapYear(year) ? 29 : kDays[month - 1];
}

bool ValidDate(uint32_t year, uint32_t month, uint32_t day) {
  // Years 1974 to 9999 are accepted. Because the checks short-circuit, the day is compared only
  // once the month is known to be valid.
  return year >= 1974 && year <= 9999 && month >= 1 && month <= 12 && day >= 1 &&
         day <= DaysInMonth(year, month);
}

// The day of the week, 0 Sunday: 1 January of year 1 was a Monday (proleptic Gregorian).
uint32_t DayOfWeek(uint32_t year, uint32_t month, uint32_t day) {
  // Counts days from 1 January of year 1, counting that day as 1, so it gives 1 (Monday). For
  // example, 1 January 2000: 1999*365 + 499 - 19 + 4 = 730119, plus 1 is 730120, and 730120 % 7 =
  // 6, a Saturday.
  const uint64_t before = year - 1;
  uint64_t count = before * 365 + before / 4 - before / 100 + before / 400;
  for (uint32_t m = 1; m < month; ++m) count += DaysInMonth(year, m);
  count += day;
  return static_cast<uint32_t>(count % 7);
}

uint8_t ToBcd(uint32_t value) {
  // Two decimal digits packed into nibbles, so the value must be 0..99. For example, 59 becomes
  // 0x59, and a year's century 20 becomes 0x20.
  return static_cast<uint8_t>(((value / 10) << 4) | (value % 10));
}

uint32_t FromBcd(uint8_t b, uint8_t highMask) {
  // The high nibble is masked before it is used as the tens digit. FromBcd(0x59, 0xF) gives 59; a
  // smaller mask drops any bits above the digit that share the byte.
  return ((b >> 4) & highMask) * 10u + (b & 0x0Fu);
}

bool ValidTime(const tapi::ClockFields& v) {
  // The fields are unsigned, so only the upper bounds need checking.
  return v.hour <= 23 && v.minute <= 59 && v.second <= 59;
}

// An hour on the PBX's 12-hour clock as BCD 1..12, and whether it is p.m.
uint8_t TwelveHour(uint32_t hour, bool& pm) {
  // Hour 0 becomes 12 a.m., 12 becomes 12 p.m., and 13 becomes BCD 0x01 with pm set.
  pm = hour >= 12;
  const uint32_t twelve = hour % 12 == 0 ? 12 : hour % 12;
  return ToBcd(twelve);
}

// The PBX clock block of a valid date and time.
std::array<uint8_t, 8> ClockBlock(const tapi::ClockFields& v, uint32_t year) {
  // Byte order: seconds, weekday, hour with 0x40 for p.m., minute, month, day, century, two-digit
  // year. For example, 5 March 2024 14:07:09 gives {0x09, 2, 0x42, 0x07, 0x03, 0x05, 0x20, 0x24}.
  // Callers pass only values that passed ValidDate and ValidTime.
  bool pm = false;
  const uint8_t hour = TwelveHour(v.hour, pm);
  return {ToBcd(v.second),
          static_cast<uint8_t>(DayOfWeek(year, v.month, v.day)),
          static_cast<uint8_t>(hour | (pm ? 0x40 : 0)),
          ToBcd(v.minute),
          ToBcd(v.month),
          ToBcd(v.day),
          ToBcd(year / 100),
          ToBcd(year % 100)};
}

// The year a PBX clock block gives when read back from its last two digits: 1960 to 2059.
uint32_t ReadBackYear(uint8_t digits) {
  // The PBX's own test compares the BCD byte with 90: years 00..59 are this century's.
  const uint32_t twoDigits = FromBcd(digits, 0xF);
  // The test is on the raw byte, not on the decoded value. Byte 0x59 (89) is below 90 and gives
  // 2059; byte 0x60 (96) is not and gives 1960.
  return digits < 90 ? 2000 + twoDigits : 1900 + twoDigits;
}

// ---- The operation ----

// Runs body between ProgramModeStart and ProgramModeEnd: once the PBX entered programming
// mode it is always taken out of it again, also when body failed.
template <typename Body>
LONG InProgramMode(CVN2448Driver& owner, Body&& body) {
  // If the PBX refuses to enter programming mode, body is never run and no end command is sent.
  // When both body and the end fail, body's error is the one returned.
  if (!CommandAccepted(owner, kProgramModeStartCommand, {})) return LINEERR_OPERATIONFAILED;
  const LONG result = body();
  const bool ended = CommandAccepted(owner, kProgramModeEndCommand, {});
  return result != 0 ? result : Accepted(ended);
}

// The SYSTEM line's first device-specific status word, or null when its block has none.
uint8_t* SystemWord(LineDevice& line) {
  LINEDEVSTATUS* status = line.devStatus;
  // dwTotalSize is tested against 4 first, so dwTotalSize - 4 cannot wrap. The offset must lie
  // past the fixed LINEDEVSTATUS, and the word's 4 bytes must end within dwTotalSize.
  if (status == nullptr || status->dwDevSpecificSize < 4 || status->dwTotalSize < 4 ||
      status->dwDevSpecificOffset < sizeof(LINEDEVSTATUS) ||
      status->dwDevSpecificOffset > status->dwTotalSize - 4) {
    return nullptr;
  }
  return reinterpret_cast<uint8_t*>(status) + status->dwDevSpecificOffset;
}

// Sets the SYSTEM line's first device-specific status word, which its status query copies.
void SetSystemFlags(uint8_t* word, uint32_t flags) {
  // The word is written while a ModelLock is held, so the write is serialized with the other code
  // that holds that lock.
  ModelLock changing;
  SetBlockWord(word, 0, flags);
}

// Registers (or, with start false, unregisters) the outputs of every trunk, in table order:
// the per-trunk form of the output commands on CTI 1.2 PBXs.
LONG RegisterTrunkOutputs(CVN2448Driver& owner, bool start) {
  // Without a device directory nothing is sent. A missing trunk entry ends the loop, and success
  // is returned for the trunks already done. A refusal returns at once: trunks handled before it
  // stay changed, and Output then leaves its flag as it was.
  const PbxDeviceDirectory* directory = DirectoryOf(owner);
  if (directory == nullptr) return LINEERR_OPERATIONFAILED;
  static constexpr std::array<uint8_t, 4> kMask = {0x40, 0x00, 0x40, 0x00};
  static constexpr std::array<uint8_t, 8> kOutputs = {0x02, 0x03, 0x00, 0x04,
                                                      0xFF, 0xFF, 0x01, 0x00};
  // The first byte is 1 to register and 0 to unregister. Unregistering sends only the first three
  // parameters.
  const std::array<uint8_t, 2> options = {static_cast<uint8_t>(start ? 1 : 0), 0x04};
  for (uint32_t i = 0; i < directory->Sizes().trunks; ++i) {
    const TrunkEntry* trunk = directory->Trunk(i);
    if (trunk == nullptr) break;
    // The trunk number is placed big-endian in the last two bytes of the selector.
    const std::array<uint8_t, 5> selector = {0x02, 0x00, 0x00,
                                             static_cast<uint8_t>(trunk->trunkNumber >> 8),
                                             static_cast<uint8_t>(trunk->trunkNumber)};
    const MessageParam p1{1, selector.data(), selector.size()};
    const MessageParam p2{2, kMask.data(), kMask.size()};
    const MessageParam p3{3, options.data(), options.size()};
    const bool accepted =
        start ? CommandAccepted(owner, kEventRegistration,
                                {p1, p2, p3, MessageParam{4, kOutputs.data(), kOutputs.size()}})
              : CommandAccepted(owner, kEventRegistration, {p1, p2, p3});
    if (!accepted) return LINEERR_OPERATIONFAILED;
  }
  return 0;
}

LONG Output(Operation& op, bool start) {
  uint8_t* word = SystemWord(op.line);
  if (word == nullptr) return LINEERR_INVALLINEHANDLE;
  const uint32_t flags = BlockWord(word, 0);
  // The request does nothing, and succeeds, when the started bit already matches what is asked, so
  // repeated start or stop requests send nothing.
  if (((flags & kOutputStartedBit) != 0) == start) return 0;
  // The per-trunk registration is used only on CTI 1.2 PBXs that are not VN9000. Every other PBX
  // gets the single output start or stop command.
  const bool perTrunk = op.owner.pbx.ctiVersion == kCti12 && op.owner.pbx.model != PbxModel::VN9000;
  const LONG sent = perTrunk ? RegisterTrunkOutputs(op.owner, start)
                             : Accepted(CommandAccepted(
                                   op.owner, start ? kOutputStartCommand : kOutputStopCommand, {}));
  if (sent != 0) return sent;
  // The flag changes only after the PBX accepted, so a failed request leaves the status word as it
  // was.
  SetSystemFlags(word, start ? flags | kOutputStartedBit : flags & ~kOutputStartedBit);
  return 0;
}

LONG SetClock(Operation& op) {
  // Parameter 1 holds the packed clock value and parameter 2 the year. Only the year's low 12 bits
  // are used, so 0x10007E8 still means 2024. 0xFFFFFFFF means that no year was given.
  const uint32_t packed = op.Param(kDsParam1);
  const uint32_t yearParam = op.Param(kDsParam2);
  if (yearParam == 0xFFFFFFFF) {
    NoteRequestFailure("no year was given for the PBX's clock");
    return LINEERR_OPERATIONFAILED;
  }
  const uint32_t year = yearParam & 0xFFF;
  const tapi::ClockFields v = tapi::UnpackClockValue(packed);
  if (!ValidDate(year, v.month, v.day) || !ValidTime(v)) {
    NoteRequestFailure("the clock value is not a real date and time");
    return LINEERR_OPERATIONFAILED;
  }
  const std::array<uint8_t, 8> clock = ClockBlock(v, year);
  const LONG result = InProgramMode(op.owner, [&] {
    return Accepted(
        CommandAccepted(op.owner, kClockSetCommand, {MessageParam{1, clock.data(), clock.size()}}));
  });
  if (result != 0) return result;
  // The report carries the caller's values as they were passed, including any high bits of the
  // year parameter.
  op.Report(QR_CLOCK, packed, yearParam);
  return 0;
}

LONG ReadClock(Operation& op) {
  const auto reply = Exchange(op.owner, kClockReadCommand, {});
  // The reply must be exactly 8 bytes, the same layout ClockBlock builds. Only the last byte gives
  // the year; the century byte is not read.
  if (!reply->Accepted() || reply->Value(0).size() != 8) return LINEERR_OPERATIONFAILED;
  const std::span<const uint8_t> clock = reply->Value(0);
  const uint32_t packed = PackedClockValue(clock);
  const uint32_t year = ReadBackYear(clock[7]);
  op.block.SetWord(kDsParam1, packed);
  op.block.SetWord(kDsParam2, year);
  op.Report(QR_CLOCK, packed, year);
  return 0;
}

// Sends a feature command for the extension's own device, an item and further parameters.
std::unique_ptr<CommandReply> Feature(Operation& op, uint8_t code, uint8_t item,
                                      std::initializer_list<MessageParam> more = {}) {
  // There are four slots: the own device, the item, and at most two more parameters. The item byte
  // lives on this frame and must stay alive for the exchange, which is why the reply is filled
  // here and not returned by reference.
  std::array<MessageParam, 4> params{};
  params[0] = op.own.As(1);
  params[1] = {2, &item, 1};
  size_t count = 2;
  for (const MessageParam& p : more) params[count++] = p;
  auto reply = std::make_unique<CommandReply>();
  ExchangeCommand(op.owner, code, std::span<const MessageParam>(params.data(), count), *reply);
  return reply;
}

LONG SetClassOfService(Operation& op) {
  // The parameter is cut to 8 bits before the range test, so 257 is taken as 1. The range is 1..96
  // on VN9000 and 1..8 on other PBXs.
  const uint8_t value = static_cast<uint8_t>(op.Param(kDsParam1));
  if (value == 0 || value > (op.Vn9000() ? 96 : 8)) {
    NoteRequestFailure("the class of service is outside the PBX's range");
    return LINEERR_OPERATIONFAILED;
  }
  // The stored class of service follows the PBX's report of the change.
  return InProgramMode(op.owner, [&] {
    return Accepted(
        Feature(op, kFeatureSetCommand, kItemClassOfService, {MessageParam{3, &value, 1}})
            ->Accepted());
  });
}

LONG ReadClassOfService(Operation& op) {
  const auto reply = Feature(op, kFeatureQueryCommand, kItemClassOfService);
  // The class of service is the first byte of reply value 3. It is copied both to the block's
  // parameter 1 and to the extension's feature word.
  if (!reply->Accepted() || reply->Value(3).empty()) return LINEERR_OPERATIONFAILED;
  const uint8_t value = reply->Value(3)[0];
  op.block.SetWord(kDsParam1, value);
  op.SetFeatureWords({{kExtClassOfService, value}});
  return 0;
}

LONG SetReminder(Operation& op) {
  // The seconds are set to zero before validation. The repeat must be 0 or 1. A year, month and
  // day that are all zero mean that no date was given.
  const uint32_t packed = op.Param(kDsParam1);
  tapi::ClockFields v = tapi::UnpackClockValue(packed);
  const uint32_t year = op.Param(kDsParam2) & 0xFFF;
  const uint32_t repeat = op.Param(kDsParam3);
  v.second = 0;
  if (!ValidTime(v) || repeat > 1) return LINEERR_OPERATIONFAILED;
  // The date is not sent, but one that is given must be a real one.
  if ((year != 0 || v.month != 0 || v.day != 0) && !ValidDate(year, v.month, v.day)) {
    return LINEERR_OPERATIONFAILED;
  }
  bool pm = false;
  const uint8_t hour = TwelveHour(v.hour, pm);
  // Hour in 12-hour BCD, then BCD minute, then the p.m. flag 0x10 with the repeat in the low
  // nibble. For example, 18:30 with repeat 1 gives {0x06, 0x30, 0x11}.
  const std::array<uint8_t, 3> reminder = {hour, ToBcd(v.minute),
                                           static_cast<uint8_t>((pm ? 0x10 : 0) | repeat)};
  if (!Feature(op, kFeatureSetCommand, kItemReminder,
               {MessageParam{3, reminder.data(), reminder.size()}})
           ->Accepted()) {
    return LINEERR_OPERATIONFAILED;
  }
  // The stored words change only after the PBX accepted. The time word is derived from the same
  // three bytes that were sent.
  op.SetFeatureWords({{kExtReminderTime, ReminderTimeWord(reminder[0], reminder[1], reminder[2])},
                      {kExtReminderTime + 1, 0},
                      {kExtReminderRepeat, repeat},
                      {kExtReminderResult, kReminderSet}});
  return 0;
}

LONG ReadReminder(Operation& op) {
  const auto reply = Feature(op, kFeatureQueryCommand, kItemReminder);
  if (!reply->Accepted()) return LINEERR_OPERATIONFAILED;
  // The stored time is read before any update, so the report can be sent only on a change.
  const uint32_t known = op.FeatureWord(kExtReminderTime);
  const std::span<const uint8_t> state = reply->Value(2);
  // A reply without the state says nothing: the stored reminder is kept.
  if (state.empty()) return LINEERR_OPERATIONFAILED;
  // Any state other than 1 means no reminder is set. The block's parameters and the stored words
  // are zeroed, and QR_CLEARREMINDER is sent only if a reminder was known before.
  if (state[0] != 1) {
    for (const uint32_t field : {kDsParam1, kDsParam2, kDsParam3}) op.block.SetWord(field, 0);
    op.SetFeatureWords({{kExtReminderTime, 0},
                        {kExtReminderTime + 1, 0},
                        {kExtReminderRepeat, 0},
                        {kExtReminderResult, 0}});
    if (known != 0) op.Report(QR_CLEARREMINDER, 0, 0);
    return 0;
  }
  const std::span<const uint8_t> reminder = reply->Value(3);
  if (reminder.size() < 3) return LINEERR_OPERATIONFAILED;
  const uint32_t time = ReminderTimeWord(reminder[0], reminder[1], reminder[2]);
  // The repeat is the low nibble of the third byte; the p.m. flag in 0x10 stays only in the time
  // word.
  const uint32_t repeat = reminder[2] & 0x0Fu;
  op.block.SetWord(kDsParam1, time);
  op.block.SetWord(kDsParam2, 0);
  op.block.SetWord(kDsParam3, repeat);
  op.SetFeatureWords(
      {{kExtReminderTime, time}, {kExtReminderTime + 1, 0}, {kExtReminderRepeat, repeat}});
  // A reminder that reads back unchanged sends no report.
  if (time != known) op.Report(QR_SETREMINDER, time, 0);
  return 0;
}

LONG WriteSetting(Operation& op) {
  // Both the index and the value are cut to one byte and no range check is made here; whether they
  // are acceptable is left to the PBX.
  const uint8_t index = static_cast<uint8_t>(op.Param(kDsParam1));
  const uint8_t value = static_cast<uint8_t>(op.Param(kDsParam2));
  return InProgramMode(op.owner, [&] {
    return Accepted(CommandAccepted(op.owner, kSettingWriteCommand,
                                    {MessageParam{1, &index, 1}, MessageParam{2, &value, 1}}));
  });
}

LONG ReadSetting(Operation& op) {
  const auto reply = Exchange(op.owner, kSettingReadCommand, {});
  if (!reply->Accepted()) return LINEERR_OPERATIONFAILED;
  const std::span<const uint8_t> settings = reply->Value(0);
  const uint32_t index = op.Param(kDsParam1);
  // An index the PBX did not answer for is refused rather than read past its reply.
  if (index == 0 || index > settings.size()) return LINEERR_OPERATIONFAILED;
  // The index counts from 1, so index 1 reads settings[0]. Only the low byte of parameter 2 is
  // replaced. For example, 0x1234 with setting 0x07 becomes 0x1207.
  op.block.SetWord(kDsParam2, (op.Param(kDsParam2) & ~0xFFu) | settings[index - 1]);
  return 0;
}

// Makes period the keep-alive poll period, in memory and in the instance's registry key (the
// request succeeds with the value in memory when the key cannot be written).
void SetKeepAlivePeriod(CVN2448Driver& owner, uint32_t period) {
  // The store goes through atomic_ref so that other readers of keepAliveTime see either the old
  // period or the new one, never a mix. The registry write's result is ignored.
  std::atomic_ref<uint32_t>(owner.config.keepAliveTime).store(period);
  platform::RegistryKey key;
  if (platform::RegistryKey::Create(ProviderKeyName(owner.permanentProviderId), key) ==
      platform::RegResult::Ok) {
    static_cast<void>(key.SetDword("KEEPALIVETIME", period));
  }
}

// Turns the PBX system status reports on (with the poll period) or off (period 10).
LONG StatusNotify(Operation& op, bool on) {
  // Both CTI 1.2 cases are refused. The USEEXTVERSION case gets a message naming the setting that
  // lifts the limit for this instance.
  if (op.owner.pbx.ctiVersion == kCti12 && op.owner.pbx.ctiHeldByUseExtVersion) {
    // The instance reads the setting when it starts: a change waits for the next start.
    NoteRequestFailure(
        "USEEXTVERSION 0x10000 holds the PBX to CTI 1.2, which has no system "
        "status reports (qrvn provider config " +
        std::to_string(op.owner.permanentProviderId) +
        " --set USEEXTVERSION=0x10002, then start the provider again)");
    return LINEERR_OPERATIONFAILED;
  }
  if (op.owner.pbx.ctiVersion == kCti12) {
    NoteRequestFailure("the PBX's CTI version has no system status reports");
    return LINEERR_OPERATIONFAILED;
  }
  // Turning reports off always uses the 10-second default, so only a period that is turned on is
  // range-checked. For example, 5 or 4000 is refused.
  const uint32_t period = on ? op.Param(kDsParam1) : kKeepAliveDefault;
  if (period < kKeepAliveDefault || period > kKeepAliveLongest) {
    NoteRequestFailure("the status poll period is outside its range");
    return LINEERR_OPERATIONFAILED;
  }
  uint8_t* word = SystemWord(op.line);
  if (word == nullptr) return LINEERR_INVALLINEHANDLE;
  const uint32_t flags = BlockWord(word, 0);
  // Turning off when already off succeeds without touching the period. Turning on always rewrites
  // the flag and the period, so it also serves to change the period.
  if (!on && (flags & kSystemStatusNotifyBit) == 0) return 0;
  SetSystemFlags(word, on ? flags | kSystemStatusNotifyBit : flags & ~kSystemStatusNotifyBit);
  SetKeepAlivePeriod(op.owner, period);
  return 0;
}

LONG SetName(Operation& op) {
  std::span<uint8_t> name;
  if (!op.block.Part(kDsVarSize1, kDsVarOffset1, name)) return LINEERR_OPERATIONFAILED;
  // The name ends at its first zero byte or after ten bytes; only its own bytes are
  // converted, and the rest of the field stays zero.
  // An empty part has no bytes at all (its data may be null): the name is then empty.
  std::array<char, kNameField> field{};
  const auto* text = reinterpret_cast<const char*>(name.data());
  // "Bob" followed by a zero gives a length of 3. A 14-byte name with no zero gives its first 10
  // bytes. The empty() test keeps strnlen away from a possibly null pointer.
  const size_t length =
      name.empty() ? 0 : strnlen(text, std::min<size_t>(name.size(), field.size()));
  if (length != 0) std::memcpy(field.data(), text, length);
  // Only the name's own bytes are converted; the zero padding is sent as it is.
  AnsiToPbx(field.data(), length);
  return InProgramMode(op.owner, [&] {
    return Accepted(Feature(op, kFeatureSetCommand, kItemName,
                            {MessageParam{3, reinterpret_cast<const uint8_t*>(field.data()),
                                          static_cast<uint32_t>(field.size())}})
                        ->Accepted());
  });
}

// The extension named by the number in the second variable part (at most 4 characters).
bool OriginatorNumber(const Operation& op, DeviceParam& out) {
  std::span<uint8_t> number;
  if (!op.block.Part(kDsVarSize2, kDsVarOffset2, number)) return false;
  // The number is taken from the second variable part, at most 4 bytes, with no zero terminator
  // needed. False comes only when the part cannot be had; the result of ExtensionByNumber is not
  // checked here.
  const size_t length = std::min<size_t>(number.size(), kMaxOriginatorDigits);
  out = ExtensionByNumber(
      std::span<const char>(reinterpret_cast<const char*>(number.data()), length));
  return true;
}

LONG SetMessageWaiting(Operation& op) {
  DeviceParam named;
  if (!OriginatorNumber(op, named)) return LINEERR_OPERATIONFAILED;
  // The indication goes on the extension named, with the requesting line as who left it.
  const uint8_t item = kItemMessageWaiting;
  // Parameter 1 is the extension named, parameter 2 the item, and parameter 3 the requesting
  // line's own device.
  return Accepted(CommandAccepted(op.owner, kFeatureSetCommand,
                                  {named.As(1), MessageParam{2, &item, 1}, op.own.As(3)}));
}

LONG ClearMessageWaiting(Operation& op) {
  static constexpr std::array<uint8_t, 2> kAllOriginators = {0xFF, 0xFF};
  // A named originator is used only when the block reaches the header size and its second part has
  // a nonzero size. Otherwise the indications from all originators are cleared. The precheck has
  // already tested the part under the same header condition.
  if (op.block.Bound() >= kDsHeaderSize && op.Param(kDsVarSize2) != 0) {
    DeviceParam named;
    if (!OriginatorNumber(op, named)) return LINEERR_OPERATIONFAILED;
    return Accepted(
        Feature(op, kFeatureClearCommand, kItemMessageWaiting, {named.As(3)})->Accepted());
  }
  return Accepted(Feature(op, kFeatureClearCommand, kItemMessageWaiting,
                          {MessageParam{3, kAllOriginators.data(), kAllOriginators.size()}})
                      ->Accepted());
}

LONG ReadMessageWaiting(Operation& op) {
  const auto reply = Feature(op, kFeatureQueryCommand, kItemMessageWaiting);
  // The first byte of reply value 2 is the state; 1 means indications are present.
  if (!reply->Accepted() || reply->Value(2).empty()) return LINEERR_OPERATIONFAILED;
  // FindExtension has set op.address and checked its addressStatus for every extension request, so
  // this dereference has a non-null target.
  LINEADDRESSSTATUS& status = *op.address->addressStatus;
  const uint32_t known = op.FeatureWord(kExtMessageWaitingCount);
  // With no indications, the stored list is released and QR_CLEARMW is sent only when the stored
  // count was nonzero.
  if (reply->Value(2)[0] != 1) {
    if (known != 0) {
      ReleaseOriginatorList(status);
      op.Report(QR_CLEARMW, kAllOriginatorLines, 0);
    }
    return 0;
  }
  // A 16-bit count, then per originator a length byte and its device parameter. A list that
  // claims more than the reply holds is refused before the stored one is touched.
  const std::span<const uint8_t> value = reply->Value(3);
  if (value.size() < 2) return LINEERR_OPERATIONFAILED;
  // The count is big-endian: bytes 0x00 0x03 mean three originators.
  const uint32_t count = (uint32_t{value[0]} << 8) | value[1];
  std::vector<std::array<char, 4>> numbers;
  std::vector<DWORD> lines;
  size_t at = 2;
  for (uint32_t i = 0; i < count; ++i) {
    // Each entry needs its length byte inside the reply and no more bytes than follow it. For
    // example, with size 10, at 2 and length 7: 7 is not above 10 - 2 - 1, so bytes 3..9 are taken
    // and at becomes 10. A further entry is then refused.
    if (at >= value.size() || value[at] > value.size() - at - 1) return LINEERR_OPERATIONFAILED;
    const std::span<const uint8_t> param = value.subspan(at + 1, value[at]);
    at += 1 + param.size();
    std::array<char, 4> number{};
    // The number comes from the parameter's bytes from 5 on, at most 4, zero-padded. A parameter
    // of 5 bytes or fewer gives an empty number but is still listed.
    if (param.size() > 5) {
      std::memcpy(number.data(), param.data() + 5, std::min<size_t>(param.size() - 5, 4));
    }
    numbers.push_back(number);
    // The line is the driver's base plus the high 16 bits of the first key. An originator with no
    // keys is listed, but gets no line and so no report.
    if (const std::vector<uint32_t> keys = KeysOf(op.owner, param); !keys.empty()) {
      lines.push_back(op.owner.lineDeviceIdBase + (keys[0] >> 16));
    }
  }
  // The stored list is replaced only after the whole reply has parsed, so a malformed reply leaves
  // it untouched.
  if (!ReplaceOriginatorList(status, numbers)) return LINEERR_NOMEM;
  // Reports are sent only when the count differs from the stored count, one QR_SETMW for each
  // originator that has a line.
  if (count != known) {
    for (const DWORD line : lines) op.Report(QR_SETMW, line, 0);
  }
  return 0;
}

LONG GroupLogInOut(Operation& op, bool logIn) {
  const uint32_t kind = op.Param(kDsParam1);
  const uint32_t number = op.Param(kDsParam2) & 0xFFFF;
  // The kind must be 1..4 and the number is taken from the low 16 bits.
  if (kind < 1 || kind > 4) return LINEERR_OPERATIONFAILED;
  // On VN9000 the highest number is 128. Elsewhere it is 32 for kind 2 and 1 for the other kinds;
  // for example, kind 3 with number 2 is refused.
  const uint32_t highest = op.Vn9000() ? 128 : (kind == 2 ? 32 : 1);
  if (number < 1 || number > highest) return LINEERR_OPERATIONFAILED;
  const std::array<uint8_t, 8> group = GroupParam(kind, number);
  // 0 logs in and 1 logs out.
  const uint8_t direction = logIn ? 0 : 1;
  // The agent lists change when the PBX reports the log-in.
  return Accepted(CommandAccepted(
      op.owner, kGroupLogInOutCommand,
      {op.own.As(1), MessageParam{2, &direction, 1}, MessageParam{3, group.data(), group.size()}}));
}

LONG LineIdentity(Operation& op) {
  const LINEDEVCAPS* caps = op.line.devCaps;
  // This request accepts any line kind, so it makes its own address checks instead of relying on
  // FindExtension.
  if (caps == nullptr || op.addressId >= caps->dwNumAddresses || op.line.addressTable == nullptr) {
    return LINEERR_INVALLINEHANDLE;
  }
  const AddressRecord* address = op.line.addressTable[op.addressId];
  if (address == nullptr || address->addressCaps == nullptr) return LINEERR_INVALLINEHANDLE;
  // The caller receives the address's line device ID, the driver's first line device ID and its
  // number of lines.
  op.block.SetWord(kDsParam1, address->addressCaps->dwLineDeviceID);
  op.block.SetWord(kDsParam2, op.owner.lineDeviceIdBase);
  op.block.SetWord(kDsParam3, op.owner.NumberOfLines());
  return 0;
}

LONG RunCode(Operation& op) {
  // Each code dispatched here must also be listed in DevSpecificCodeBuilt, or the precheck refuses
  // it before it arrives. Any other code fails.
  switch (op.Code()) {
    case kDsStartOutput:
      return Output(op, true);
    case kDsStopOutput:
      return Output(op, false);
    case kDsSetClock:
      return SetClock(op);
    case kDsReadClock:
      return ReadClock(op);
    case kDsSetClassOfService:
      return SetClassOfService(op);
    case kDsReadClassOfService:
      return ReadClassOfService(op);
    case kDsSetReminder:
      return SetReminder(op);
    case kDsReadReminder:
      return ReadReminder(op);
    case kDsWriteSetting:
      return WriteSetting(op);
    case kDsReadSetting:
      return ReadSetting(op);
    case kDsStatusNotifyOn:
      return StatusNotify(op, true);
    case kDsStatusNotifyOff:
      return StatusNotify(op, false);
    case kDsSetName:
      return SetName(op);
    case kDsSetMessageWaiting:
      return SetMessageWaiting(op);
    case kDsClearMessageWaiting:
      return ClearMessageWaiting(op);
    case kDsClearReminder:
      return Accepted(Feature(op, kFeatureClearCommand, kItemReminder)->Accepted());
    case kDsReadMessageWaiting:
      return ReadMessageWaiting(op);
    case kDsGroupLogIn:
      return GroupLogInOut(op, true);
    case kDsGroupLogOut:
      return GroupLogInOut(op, false);
    case kDsReadAccountingShort:
      return ReadAccounting(op, false);
    case kDsReadAccountingFull:
      return ReadAccounting(op, true);
    case kDsListQueueGroups:
      return ListQueueGroups(op);
    case kDsFindGroupQueue:
      return FindGroupQueue(op);
    case kDsCountGroupMembers:
      return CountGroupMembers(op);
    case kDsListGroupMembers:
      return ListGroupMembers(op);
    case kDsLineIdentity:
      return LineIdentity(op);
    case kDsSetFeature14:
      // These simple feature codes send the own device and the item only, with no further
      // parameters.
      return Accepted(Feature(op, kFeatureSetCommand, kItemFeature14)->Accepted());
    case kDsClearFeature14:
      return Accepted(Feature(op, kFeatureClearCommand, kItemFeature14)->Accepted());
    case kDsFeatureCommand5:
      return Accepted(Feature(op, kFeatureCommandCommand, kItemReminder)->Accepted());
    default:
      return LINEERR_OPERATIONFAILED;
  }
}

// Finds the extension's address and own device: 0, LINEERR_INVALLINEHANDLE for a line or
// address that cannot be used, LINEERR_INVALCALLHANDLE when the device does not encode.
LONG FindExtension(Operation& op) {
  // Sets op.address and op.own, which Feature and the message-waiting handlers use. It runs before
  // every extension request.
  const LineDevice& line = op.line;
  if (line.devCaps == nullptr || op.addressId >= line.devCaps->dwNumAddresses ||
      line.addressTable == nullptr) {
    return LINEERR_INVALLINEHANDLE;
  }
  AddressRecord* address = line.addressTable[op.addressId];
  if (address == nullptr || address->addressStatus == nullptr) return LINEERR_INVALLINEHANDLE;
  op.address = address;
  // The own device is encoded from the line's index and the address's index. When that encoding is
  // not valid, the request fails with LINEERR_INVALCALLHANDLE before anything is sent.
  op.own = EncodeKey(op.owner, MakeLineAddressKey(line.lineIndex, address->addressIndex));
  return op.own.Valid() ? 0 : LINEERR_INVALCALLHANDLE;
}

LONG DevSpecificStep(AdmittedRequest& request, DRV_REQUESTID requestId, const DevSpecificArgs& args,
                     const QueueFileSource& queueOf) {
  // The Operation covers the block only up to the size the telephony service passed.
  Operation op{*request.instance, *request.line, Block(args.params, args.size), args.addressId,
               &queueOf};
  const LineNeed need = NeedOf(op.Code());
  const uint32_t kind = op.line.lineKind;
  // A line of the wrong kind is refused before any command is sent; LineNeed::Any passes every
  // kind.
  if ((need == LineNeed::System && kind != kLineSystem) ||
      (need == LineNeed::Extension && kind != kLineExtension) ||
      (need == LineNeed::Queue && kind != kLineQueue)) {
    return LINEERR_INVALLINEHANDLE;
  }
  if (need == LineNeed::Extension) {
    if (const LONG found = FindExtension(op); found != 0) return found;
  }
  if (const LONG result = RunCode(op); result != 0) return result;
  // Success is returned as the request's id, not as 0.
  return static_cast<LONG>(requestId);
}

}  // namespace

// Lists the codes DevSpecificCodeBuilt accepts, the same codes RunCode dispatches.
bool DevSpecificCodeBuilt(uint32_t code) {
  switch (code) {
    case kDsStartOutput:
    case kDsStopOutput:
    case kDsSetClock:
    case kDsReadClock:
    case kDsSetClassOfService:
    case kDsReadClassOfService:
    case kDsSetReminder:
    case kDsReadReminder:
    case kDsWriteSetting:
    case kDsReadSetting:
    case kDsStatusNotifyOn:
    case kDsStatusNotifyOff:
    case kDsSetName:
    case kDsSetMessageWaiting:
    case kDsClearMessageWaiting:
    case kDsClearReminder:
    case kDsReadMessageWaiting:
    case kDsGroupLogIn:
    case kDsGroupLogOut:
    case kDsReadAccountingShort:
    case kDsListQueueGroups:
    case kDsFindGroupQueue:
    case kDsCountGroupMembers:
    case kDsListGroupMembers:
    case kDsLineIdentity:
    case kDsSetFeature14:
    case kDsClearFeature14:
    case kDsFeatureCommand5:
    case kDsReadAccountingFull:
      return true;
    default:
      return false;
  }
}

LONG CheckDevSpecificBlock(const void* params, DWORD size) {
  // A null block or a zero size fails before any byte is read. The passed size is compared with
  // kDsMinSize before the block's own total size is read.
  if (params == nullptr || size == 0) return LINEERR_OPERATIONFAILED;
  // Nothing past the size passed is read, not even the block's own size.
  if (size < kDsMinSize) return LINEERR_STRUCTURETOOSMALL;
  const auto* bytes = static_cast<const uint8_t*>(params);
  if (BlockWord(bytes, kDsTotalSize) < kDsMinSize) return LINEERR_STRUCTURETOOSMALL;
  const uint32_t code = BlockWord(bytes, kDsRequestCode);
  if (!DevSpecificCodeBuilt(code)) return LINEERR_OPERATIONFAILED;
  // The Block is built over the passed size, and only Part is called on it here.
  const Block block(const_cast<void*>(params), size);
  std::span<uint8_t> part;
  // The codes that read variable part 1 have it checked here; setting message waiting has part 2
  // checked.
  if ((code == kDsSetName || code == kDsListQueueGroups || code == kDsListGroupMembers) &&
      !block.Part(kDsVarSize1, kDsVarOffset1, part)) {
    return LINEERR_OPERATIONFAILED;
  }
  if (code == kDsSetMessageWaiting && !block.Part(kDsVarSize2, kDsVarOffset2, part)) {
    return LINEERR_OPERATIONFAILED;
  }
  // Clearing message waiting checks part 2 only when the block reaches the header size, the same
  // condition ClearMessageWaiting tests first.
  if (code == kDsClearMessageWaiting && block.Bound() >= kDsHeaderSize &&
      !block.Part(kDsVarSize2, kDsVarOffset2, part)) {
    return LINEERR_OPERATIONFAILED;
  }
  return 0;
}

const QueueFile* SessionQueueFile(CVN2448Driver& owner) {
  const CtiPbxSession* session = SessionOf(owner);
  // Null when the driver has no session.
  return session != nullptr ? session->Queue() : nullptr;
}

RequestSpec DevSpecificSpec(const DevSpecificArgs& args, QueueFileSource queueOf) {
  RequestSpec spec;
  spec.name = "TSPI_lineDevSpecific";
  spec.target = RequestTarget::Line(args.hdLine);
  spec.requestId = args.requestId;
  // The arguments are captured by value, so the precheck and the command each hold their own copy
  // of the request's arguments.
  spec.precheck = [args]() { return CheckDevSpecificBlock(args.params, args.size); };
  // queueOf is moved into the command, the only place that uses it.
  spec.command = [args, queueOf = std::move(queueOf)](AdmittedRequest& request, DRV_REQUESTID id) {
    return DevSpecificStep(request, id, args, queueOf);
  };
  return spec;
}

}  // namespace qrvn::provider

using namespace qrvn::provider;

extern "C" {

// The call handle is ignored. The arguments are packed into a request spec, and RunRequest runs
// its precheck and its command.
LONG TSPI_lineDevSpecific(DRV_REQUESTID dwRequestID, HDRVLINE hdLine, DWORD dwAddressID,
                          HDRVCALL /*hdCall*/, LPVOID lpParams, DWORD dwSize) {
  return RunRequest(
      DevSpecificSpec({dwRequestID, hdLine, dwAddressID, lpParams, dwSize}, SessionQueueFile));
}

}  // extern "C"
