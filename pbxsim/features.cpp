// The PBX features the host programs and reads back outside of calls: outputs, the clock,
// program mode, settings, and per extension the class of service, the timed reminder, the
// name, the item-14 feature, call treatments and keyed digits.
#include <algorithm>
#include <cstdio>

#include "pbxsim/call_model.h"

namespace qrvn::pbxsim {

namespace {

constexpr uint8_t kOutputStart = 4;
constexpr uint8_t kOutputStop = 5;
constexpr uint8_t kClockSet = 7;
constexpr uint8_t kClockRead = 8;
constexpr uint8_t kProgramModeStart = 11;
constexpr uint8_t kProgramModeEnd = 12;
constexpr uint8_t kSettingWrite = 133;
constexpr uint8_t kSettingRead = 134;
constexpr size_t kNameBytes = 10;      // the name field of the feature command
constexpr uint8_t kTreatmentKind = 5;  // first byte of every call treatment value
constexpr uint8_t kReminderRang = 1;   // result byte: the reminder rang the extension
constexpr uint8_t kReminderBusy = 2;   // the extension was in use; the result value follows
constexpr int64_t kDaySeconds = 86400;

// Days since 1 January 1970 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The date of a day count of DaysFromCivil, with its day of the week.
platform::LocalTime CivilFromSeconds(int64_t seconds) {
  int64_t days = seconds >= 0 ? seconds / kDaySeconds : (seconds - kDaySeconds + 1) / kDaySeconds;
  int64_t rest = seconds - days * kDaySeconds;
  int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  platform::LocalTime t{};
  t.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  t.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  t.year = static_cast<int>(yoe + era * 400 + (t.month <= 2 ? 1 : 0));
  t.hour = static_cast<int>(rest / 3600);
  t.minute = static_cast<int>(rest / 60 % 60);
  t.second = static_cast<int>(rest % 60);
  t.dayOfWeek = static_cast<int>(((days % 7) + 11) % 7);  // 1 January 1970 was a Thursday
  return t;
}

int64_t SecondsOf(const platform::LocalTime& t) {
  return DaysFromCivil(t.year, t.month, t.day) * kDaySeconds + t.hour * 3600 + t.minute * 60 +
         t.second;
}

// The value of a BCD byte, -1 when a nibble is not a decimal digit.
int FromBcd(uint8_t b) {
  int high = b >> 4;
  int low = b & 0x0F;
  return high > 9 || low > 9 ? -1 : high * 10 + low;
}

int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// The hour of a 12-hour clock byte (BCD 1..12 and 0x40 for p.m.), 0..23, or -1.
int HourOf12(uint8_t b, bool pm) {
  int h = FromBcd(b);
  if (h < 1 || h > 12) return -1;
  return h % 12 + (pm ? 12 : 0);
}

// The time a clock block names, false when it is not a valid date and time (the day of the
// week is not checked: the PBX works it out itself).
bool TimeOfBlock(const Bytes& b, platform::LocalTime& t) {
  if (b.size() != 8 || (b[2] & 0x80) != 0) return false;
  t = {};
  t.second = FromBcd(b[0]);
  t.hour = HourOf12(b[2] & 0x3F, (b[2] & 0x40) != 0);
  t.minute = FromBcd(b[3]);
  t.month = FromBcd(b[4]);
  t.day = FromBcd(b[5]);
  int century = FromBcd(b[6]);
  int year = FromBcd(b[7]);
  if (t.second < 0 || t.second > 59 || t.hour < 0 || t.minute < 0 || t.minute > 59 || t.month < 1 ||
      t.month > 12 || century < 0 || year < 0) {
    return false;
  }
  t.year = century * 100 + year;
  return t.day >= 1 && t.day <= DaysInMonth(t.year, t.month);
}

// A reminder time block: hour (BCD 1..12), minute (BCD), p.m. nibble and repeat flag.
bool ValidReminder(const Bytes& b) {
  if (b.size() != 3) return false;
  int minute = FromBcd(b[1]);
  int pm = b[2] >> 4;
  int repeat = b[2] & 0x0F;
  return HourOf12(b[0], false) >= 0 && minute >= 0 && minute <= 59 && pm <= 1 && repeat <= 1;
}

Bytes ReplyWith(const Message& m, std::vector<Param> params) {
  Message r;
  r.code = m.code;
  r.kind = 2;
  r.sequence = m.sequence;
  r.params = std::move(params);
  return Encode(r);
}

}  // namespace

platform::LocalTime CallModel::PbxNow() const {
  platform::LocalTime wall = wallClock_ ? wallClock_() : platform::LocalNow();
  return CivilFromSeconds(SecondsOf(wall) + clockOffsetSeconds_);
}

bool CallModel::IsSystemCommand(uint8_t code) {
  for (uint8_t c : {kOutputStart, kOutputStop, kClockSet, kClockRead, kProgramModeStart,
                    kProgramModeEnd, kSettingWrite, kSettingRead}) {
    if (code == c) return true;
  }
  return false;
}

std::vector<Bytes> CallModel::SystemCommand(const Message& m) {
  std::vector<Param> params;
  uint8_t refusal = 0;
  switch (m.code) {
    case kOutputStart:
    case kOutputStop:
      outputsStarted_ = m.code == kOutputStart;
      break;
    case kProgramModeStart:
    case kProgramModeEnd:
      programMode_ = m.code == kProgramModeStart;
      break;
    case kClockSet: {
      const Param* block = m.Find(1);
      platform::LocalTime t{};
      if (block == nullptr || !TimeOfBlock(block->value, t)) {
        refusal = kCommandCauseBadDevice;
        break;
      }
      platform::LocalTime wall = wallClock_ ? wallClock_() : platform::LocalNow();
      clockOffsetSeconds_ = SecondsOf(t) - SecondsOf(wall);
      // Reminders fall due by the new time.
      ScheduleReminders();
      break;
    }
    case kClockRead:
      params.push_back({1, ClockBlock(PbxNow())});
      break;
    case kSettingWrite: {
      const Param* index = m.Find(1);
      const Param* value = m.Find(2);
      if (index == nullptr || value == nullptr || index->value.size() != 1 ||
          value->value.size() != 1 || index->value[0] < 1 || index->value[0] > settings_.size()) {
        refusal = kCommandCauseBadDevice;
        break;
      }
      settings_[index->value[0] - 1U] = value->value[0];
      break;
    }
    case kSettingRead:
      params.push_back({1, Bytes(settings_.begin(), settings_.end())});
      break;
    default:
      break;
  }
  Bytes request = Encode(Message{m.code, m.kind, m.sequence, 0, {}, {}});
  return {refusal != 0 ? NegativeReply(request, refusal) : ReplyWith(m, std::move(params))};
}

uint8_t CallModel::ProgramFeature(int x, bool set, uint8_t item, const Param* value) {
  Device& d = At(x);
  Extension& e = data_.extensions[static_cast<size_t>(d.data)];
  auto report = [&](bool on, std::vector<Param> extra) {
    extra.insert(extra.begin(), {{2, {item}}, {3, {static_cast<uint8_t>(on ? 1 : 0)}}});
    Report({Transition::FeatureReport, d.param, {}, {}, 0, false, on, {}, std::move(extra)});
  };
  switch (item) {
    case kFeatureClassOfService: {
      // A class is set, never cleared; the VN9000 has 96 classes, the others 8.
      uint8_t top = vn9000_ ? 96 : 8;
      if (!set || value == nullptr || value->value.size() != 1 || value->value[0] < 1 ||
          value->value[0] > top) {
        return kCommandCauseBadDevice;
      }
      e.classOfService = value->value[0];
      report(true, {{4, {e.classOfService}}});
      return 0;
    }
    case kFeatureReminder:
      if (set) {
        if (value == nullptr || !ValidReminder(value->value)) return kCommandCauseBadDevice;
        e.reminder = true;
        e.reminderHour = static_cast<uint8_t>(FromBcd(value->value[0]));
        e.reminderMinute = static_cast<uint8_t>(FromBcd(value->value[1]));
        e.reminderFlags = value->value[2];
        report(true, {{4, value->value}});
      } else {
        e.reminder = false;
        report(false, {});
      }
      ScheduleReminder(x);
      return 0;
    case kFeatureName: {
      if (!set || value == nullptr || value->value.size() > kNameBytes) {
        return kCommandCauseBadDevice;
      }
      // The field is padded with zero bytes; the name ends at the first.
      const Bytes& v = value->value;
      e.name.assign(v.begin(), std::find(v.begin(), v.end(), uint8_t{0}));
      Report({Transition::DeviceChanged,
              d.param,
              {},
              {},
              kChangeExtension,
              false,
              d.inService,
              {},
              {}});
      return 0;
    }
    case kFeatureItem14:
      if (d.item14 != set) {
        d.item14 = set;
        report(set, {});
      }
      return 0;
    default:
      return 0;  // other items are taken without a change
  }
}

std::vector<Param> CallModel::FeatureValue(int x, uint8_t item) const {
  const Device& d = At(x);
  const Extension& e = data_.extensions[static_cast<size_t>(d.data)];
  auto on = [](bool b) { return Bytes{static_cast<uint8_t>(b ? 1 : 0)}; };
  switch (item) {
    case kFeatureMessageWaiting: {
      // The count, then each originator with its length.
      Bytes list;
      PutU16(list, static_cast<uint32_t>(d.waiting.size()));
      for (const Bytes& p : d.waiting) {
        list.push_back(static_cast<uint8_t>(p.size()));
        list.insert(list.end(), p.begin(), p.end());
      }
      return {{3, on(!d.waiting.empty())}, {4, list}};
    }
    case kFeatureClassOfService:
      return {{3, on(true)}, {4, {e.classOfService}}};
    case kFeatureReminder:
      if (!e.reminder) return {{3, on(false)}, {4, {0}}};
      return {{3, on(true)}, {4, {Bcd(e.reminderHour), Bcd(e.reminderMinute), e.reminderFlags}}};
    case kFeatureName: {
      Bytes name(e.name.begin(), e.name.end());
      name.resize(kNameBytes, 0);
      return {{3, on(true)}, {4, name}};
    }
    case kFeatureItem14:
      return {{3, on(d.item14)}, {4, {0}}};
    default:
      return {{3, on(false)}, {4, {0}}};
  }
}

uint8_t CallModel::Treatment(int x, const Param* value) {
  if (value == nullptr || value->value.size() != 3 || value->value[0] != kTreatmentKind) {
    return kCommandCauseBadDevice;
  }
  Device& d = At(x);
  // A treatment is played to a party in a call; an idle device has nobody to play it to.
  if (d.state == LineState::Idle || d.state == LineState::Busy) return kCommandCauseWrongState;
  d.treatment = value->value;
  return 0;
}

std::string CallModel::KeyDigits(int x, const std::string& digits) {
  const Device& d = At(x);
  if (d.state == LineState::Idle || d.state == LineState::Busy) {
    return d.name + " is in no call (it is " + std::string(StateName(d.state)) + ")";
  }
  Change c{Transition::DigitsKeyed, d.param, {}, digits, 0, false, false, {}, {}};
  Report(c);
  return {};
}

std::string CallModel::FireReminder(int x) {
  Device& d = At(x);
  Extension& e = data_.extensions[static_cast<size_t>(d.data)];
  if (!e.reminder) return d.name + " has no timed reminder";
  platform::LocalTime now = PbxNow();
  // The reminder rings a free extension; one in use only gets the result.
  bool rang = d.state == LineState::Idle;
  std::vector<Param> extra = {{2, {Bcd(e.reminderHour), Bcd(e.reminderMinute), e.reminderFlags}},
                              {3, ClockBlock(now)},
                              {4, {rang ? kReminderRang : kReminderBusy}}};
  if (!rang) extra.push_back({5, {kReminderBusy}});
  Report({Transition::ReminderResult, d.param, {}, {}, 0, false, rang, {}, std::move(extra)});
  if ((e.reminderFlags & 0x0F) == 0) {
    // A reminder set once is used up; the PBX reports it gone.
    e.reminder = false;
    Report({Transition::FeatureReport,
            d.param,
            {},
            {},
            0,
            false,
            false,
            {},
            {{2, {kFeatureReminder}}, {3, {0}}}});
  }
  ScheduleReminder(x);
  return {};
}

void CallModel::ScheduleReminder(int x) {
  Device& d = At(x);
  uint64_t serial = ++d.reminderSerial;
  const Extension& e = data_.extensions[static_cast<size_t>(d.data)];
  if (!e.reminder) return;
  bool pm = (e.reminderFlags >> 4) == 1;
  int hour = e.reminderHour % 12 + (pm ? 12 : 0);
  platform::LocalTime now = PbxNow();
  int64_t at = hour * 3600 + e.reminderMinute * 60;
  int64_t since = now.hour * 3600 + now.minute * 60 + now.second;
  int64_t wait = at > since ? at - since : at - since + kDaySeconds;
  // The wait runs on the process clock, so QRVN_TIME_SCALE shortens it as it does every
  // other timer of the PBX.
  timers_.After(static_cast<uint32_t>(wait * 1000), [this, x, serial] { ReminderDue(x, serial); });
}

void CallModel::ReminderDue(int x, uint64_t serial) {
  std::lock_guard lock(mutex_);
  pending_.clear();
  // A reminder changed (or the clock set) since the timer started has a timer of its own.
  if (At(x).reminderSerial != serial) return;
  FireReminder(x);
  std::vector<Bytes> events;
  events.swap(pending_);
  Flush(events, nullptr);
}

void CallModel::ScheduleReminders() {
  for (int i = 0; i < DeviceCount(); ++i) {
    if (At(i).kind == DeviceKind::Extension && At(i).data >= 0 &&
        data_.extensions[static_cast<size_t>(At(i).data)].reminder) {
      ScheduleReminder(i);
    }
  }
}

std::string CallModel::SystemStateText() const {
  std::string text;
  if (outputsStarted_) text += "outputs started";
  if (programMode_) text += std::string(text.empty() ? "" : ", ") + "program mode";
  return text;
}

}  // namespace qrvn::pbxsim
