// What the simulated PBX reports when a call ends: the structured accounting record
// (CallAccountingInfo, one tagged parameter per field) and the station message detail line
// (SMDRInfoInform, 80 characters of text). Pure builders, so that every byte can be checked.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pbxsim/message.h"
#include "platform/clock.h"

namespace qrvn::pbxsim {

// Event codes of the accounting reports.
inline constexpr uint8_t kSmdrInfoInform = 6;
inline constexpr uint8_t kCallAccountingInfo = 73;

// Call kinds of the accounting record (tag 5): the host stores an incoming call as outside.
inline constexpr uint8_t kAccountInternal = 1;
inline constexpr uint8_t kAccountOutgoing = 2;
inline constexpr uint8_t kAccountIncoming = 3;

// Call types (tag 6). 4, 5 and 6 are the incoming ones, which the host may drop.
inline constexpr uint8_t kTypeInternalAnswered = 1;
inline constexpr uint8_t kTypeInternalUnanswered = 2;
inline constexpr uint8_t kTypeOutgoing = 3;
inline constexpr uint8_t kTypeIncomingAnswered = 4;
inline constexpr uint8_t kTypeIncomingUnanswered = 5;
inline constexpr uint8_t kTypeIncomingTransferred = 6;

// Width of one SMDR line; the PBX ends each with CR LF, so lines are 82 bytes apart.
inline constexpr size_t kSmdrLineSize = 80;

// One ended call as the PBX accounts for it.
struct AccountingRecord {
  uint8_t kind = kAccountInternal;
  uint8_t type = kTypeInternalAnswered;
  Bytes first;            // the calling party's device parameter (extension or trunk)
  Bytes second;           // the other party's
  std::string firstName;  // written forms for the SMDR line ("101", "trunk3")
  std::string secondName;
  platform::LocalTime start{};  // when the call began, by the PBX's clock
  uint32_t talkSeconds = 0;     // answered until ended (tag 9)
  uint32_t ringSeconds = 0;     // began until answered or given up (tag 10)
  std::string dialled;          // what the caller dialled, or the outside caller's number
  std::string text;             // a free text (tag 12)
  uint32_t serial = 0;          // the PBX's running call number (tag 17)
};

// What a call type means, as the SMDR line and the record's text say it ("incoming").
const char* CallTypeText(uint8_t type);
// A number 0..99 in BCD (two decimal digits in the two nibbles).
uint8_t Bcd(int value);
// The PBX clock block of a time, as ClockRead answers and as the accounting record's start
// (tag 8) carries it: seconds, day of the week (a plain number, 0 Sunday), the 12-hour clock
// with 0x40 added in the afternoon, minute, month, day, century and year of century, in BCD.
Bytes ClockBlock(const platform::LocalTime& t);
// The four BCD bytes of a duration (tags 9 and 10): seconds, 0, hours, minutes; at most
// 39:59:59, longer durations are reported as that.
Bytes AccountingDuration(uint32_t seconds);

// The CallAccountingInfo event of a record.
Bytes AccountingEvent(const AccountingRecord& record);
// The SMDR line of a record: exactly 80 characters.
std::string SmdrLine(const AccountingRecord& record);
// The SMDRInfoInform event carrying one line (80 bytes, CR LF).
Bytes SmdrEvent(const std::string& line);

}  // namespace qrvn::pbxsim
