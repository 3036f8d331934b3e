/*
 * Turns an AccountingRecord into the tagged CallAccountingInfo event and into a fixed-width SMDR
 * text line, and wraps such a line into an SMDRInfoInform event, each event a kind-1 Message
 * passed through Encode. Times are packed as BCD bytes by Bcd, shared by ClockBlock and
 * AccountingDuration, while the SMDR line writes them as text through Clock. Nothing keeps state
 * between calls.
 */
#include "pbxsim/accounting.h"

#include <algorithm>
#include <cstdio>

namespace qrvn::pbxsim {

namespace {

Bytes TextValue(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

// "HH:MM:SS" of a duration, capped like the record's.
std::string Clock(uint32_t seconds) {
  // 39:59:59 is 143999 seconds; 150000 seconds prints as "39:59:59", so the result is always 8
  // characters.
  seconds = std::min<uint32_t>(seconds, 39 * 3600 + 59 * 60 + 59);
  char text[16];
  std::snprintf(text, sizeof text, "%02u:%02u:%02u", seconds / 3600, seconds / 60 % 60,
                seconds % 60);
  return text;
}

}  // namespace

const char* CallTypeText(uint8_t type) {
  switch (type) {
    case kTypeInternalAnswered:
      return "internal";
    case kTypeInternalUnanswered:
      return "internal, not answered";
    case kTypeOutgoing:
      return "outgoing";
    case kTypeIncomingAnswered:
      return "incoming";
    case kTypeIncomingUnanswered:
      return "incoming, not answered";
    case kTypeIncomingTransferred:
      return "incoming, transferred";
    default:
      return "call";
  }
}

uint8_t Bcd(int value) {
  // Only the last two decimal digits are kept: 59 gives 0x59, 2026 gives 0x26.
  return static_cast<uint8_t>(((value / 10) % 10) * 16 + value % 10);
}

Bytes ClockBlock(const platform::LocalTime& t) {
  // Hour 0 shows as 12; hour 13 gives Bcd(1) with the afternoon bit, 0x41, and hour 12 gives 0x52.
  int hour12 = t.hour % 12 == 0 ? 12 : t.hour % 12;
  return {Bcd(t.second),
          static_cast<uint8_t>(t.dayOfWeek),
          static_cast<uint8_t>(Bcd(hour12) | (t.hour >= 12 ? 0x40 : 0)),
          Bcd(t.minute),
          Bcd(t.month),
          Bcd(t.day),
          Bcd(t.year / 100),
          Bcd(t.year % 100)};
}

Bytes AccountingDuration(uint32_t seconds) {
  // Two digits of hours, kept to 39 by the two bits the host reads of the high nibble.
  seconds = std::min<uint32_t>(seconds, 39 * 3600 + 59 * 60 + 59);
  // Example: 3725 seconds gives 0x05, 0, 0x01, 0x02, that is 5 seconds, 1 hour, 2 minutes.
  return {Bcd(static_cast<int>(seconds % 60)), 0, Bcd(static_cast<int>(seconds / 3600)),
          Bcd(static_cast<int>(seconds / 60 % 60))};
}

Bytes AccountingEvent(const AccountingRecord& r) {
  Message m;
  m.code = kCallAccountingInfo;
  m.kind = 1;
  m.params.push_back({1, r.first});
  m.params.push_back({2, r.second});
  m.params.push_back({5, {r.kind}});
  m.params.push_back({6, {r.type}});
  m.params.push_back({8, ClockBlock(r.start)});
  m.params.push_back({9, AccountingDuration(r.talkSeconds)});
  m.params.push_back({10, AccountingDuration(r.ringSeconds)});
  // Tags 11 and 12 are left out when empty; all other tags are always sent.
  if (!r.dialled.empty()) m.params.push_back({11, TextValue(r.dialled)});
  if (!r.text.empty()) m.params.push_back({12, TextValue(r.text)});
  // The call number goes most significant byte first.
  m.params.push_back({17,
                      {static_cast<uint8_t>(r.serial >> 24), static_cast<uint8_t>(r.serial >> 16),
                       static_cast<uint8_t>(r.serial >> 8), static_cast<uint8_t>(r.serial)}});
  return Encode(m);
}

std::string SmdrLine(const AccountingRecord& r) {
  // "2026/12/13 16:05:09 101    102    00:00:04 00:01:05 0123456          internal".
  char head[48];
  // The date and time head takes 20 characters.
  std::snprintf(head, sizeof head, "%04d/%02d/%02d %02d:%02d:%02d ", r.start.year % 10000,
                r.start.month % 100, r.start.day % 100, r.start.hour % 100, r.start.minute % 100,
                r.start.second % 100);
  auto field = [](std::string s, size_t width) {
    // Pads or cuts to the width and adds a blank: "101" becomes "101" and five blanks.
    s.resize(width, ' ');
    return s + " ";
  };
  std::string line = head;
  line += field(r.firstName, 7) + field(r.secondName, 7);
  line += Clock(r.ringSeconds) + " " + Clock(r.talkSeconds) + " ";
  line += field(r.dialled, 16);
  line += r.text.empty() ? CallTypeText(r.type) : r.text;
  // The fields before the text take 71 columns (20, 8, 8, 9, 9, 17), leaving 9 for the text;
  // longer text is cut, a shorter one padded.
  line.resize(kSmdrLineSize, ' ');
  return line;
}

Bytes SmdrEvent(const std::string& line) {
  Message m;
  m.code = kSmdrInfoInform;
  m.kind = 1;
  Bytes value(line.begin(), line.end());
  // The line is padded or cut to 80 here as well, so the value with CR LF is always 82 bytes.
  value.resize(kSmdrLineSize, ' ');
  value.push_back('\r');
  value.push_back('\n');
  m.params.push_back({1, std::move(value)});
  return Encode(m);
}

}  // namespace qrvn::pbxsim
