// The provider's device-specific events: the first parameter of LINE_DEVSPECIFIC names what
// happened, the second and third carry its values. Applications (and the host) include this
// header to read them; their names are in tapi/tapi_names.h (TapiFamily::DevSpecific). Also the
// DevSpecificRequest block of lineDevSpecific, which the host builds and the provider reads.
#pragma once

#include "tapi/tapi.h"

namespace qrvn::tapi {

// First parameter of LINE_DEVSPECIFIC: what the device-specific event reports.
enum DevSpecificCode : DWORD {
  QR_SMDR = 0,             // an SMDR line (SYSTEM line) or an accounting record (its line)
  QR_REINIT = 1,           // the provider starts again
  QR_NORMAL = 2,           // the PBX's system status is normal again
  QR_OGMPLAYEND = 3,       // dwParam2: the outgoing message that ended
  QR_SETCOS = 4,           // dwParam2: the extension's new class of service
  QR_MESSAGELOST = 5,      // the PBX lost messages (system status)
  QR_SETREMINDER = 6,      // dwParam2: the reminder's time word (hour << 11 | minute << 5)
  QR_CLOCK = 7,            // dwParam2: packed date (high 16 bits) and time, dwParam3: year
  QR_DATACHANGE = 8,       // the PBX's data changed
  QR_SETNAME = 13,         // the extension's or trunk's name changed
  QR_SETMW = 14,           // dwParam2: TAPI device ID of the line that left the message
  QR_CLEARMW = 15,         // dwParam2: that line's device ID; 0xFFFFFFFF for every message
  QR_CLEARREMINDER = 16,   // the timed reminder was cleared
  QR_EXECREMINDER = 17,    // dwParam2: packed date-and-time, dwParam3: year
  QR_UCDLOGIN = 20,        // dwParam2: group kind, dwParam3: group number
  QR_UCDLOGOUT = 21,       // as QR_UCDLOGIN
  QR_AINFOCREATE = 22,     // dwParam2: accounting record sequence, dwParam3: date-and-time word
  QR_AINFODELETE = 23,     // as QR_AINFOCREATE, for the record that was overwritten
  QR_GROUPKINDCHG = 24,    // dwParam2: group kind, dwParam3: group number
  QR_GROUPMEMBERCHG = 25,  // as QR_GROUPKINDCHG
  QR_DDICLIPDND = 26,      // feature item 14 changed
  QR_OVFIRNA = 27,         // dwParam2: the PBX's group kind, dwParam3: group number byte-swapped
  QR_CONFERENCED = 28,     // dwParam2: a ConferencedChange
};

// Second parameter of LINE_DEVSPECIFIC QR_CONFERENCED.
enum ConferencedChange : DWORD {
  QR_ADDPARTY = 1,
  QR_REMOVEPARTY = 2,
};

// The DevSpecificRequest block that an application passes to lineDevSpecific: 32-bit
// little-endian words at these byte offsets from the start of the block.
enum DevSpecificField : DWORD {
  kDsTotalSize = 0,
  kDsNeededSize = 4,
  kDsUsedSize = 8,
  kDsRequestCode = 12,
  kDsParam1 = 16,
  kDsParam2 = 20,
  kDsParam3 = 24,
  kDsVarSize1 = 28,
  kDsVarOffset1 = 32,
  kDsVarSize2 = 36,
  kDsVarOffset2 = 40,
};
// The smallest block (up to dwParam3), and the block with both variable part descriptors.
inline constexpr DWORD kDsMinSize = 28;
inline constexpr DWORD kDsHeaderSize = 44;

// Request codes of the DevSpecificRequest block; every other code is refused.
enum DevSpecificRequestCode : DWORD {
  kDsStartOutput = 0,
  kDsStopOutput = 1,
  kDsSetClock = 2,
  kDsReadClock = 3,
  kDsSetClassOfService = 4,
  kDsReadClassOfService = 5,
  kDsSetReminder = 6,
  kDsReadReminder = 7,
  kDsWriteSetting = 8,
  kDsReadSetting = 9,
  kDsStatusNotifyOn = 10,
  kDsStatusNotifyOff = 11,
  kDsSetName = 13,
  kDsSetMessageWaiting = 14,
  kDsClearMessageWaiting = 15,
  kDsClearReminder = 16,
  kDsReadMessageWaiting = 18,
  kDsGroupLogIn = 20,
  kDsGroupLogOut = 21,
  kDsReadAccountingShort = 22,
  kDsListQueueGroups = 23,
  kDsFindGroupQueue = 24,
  kDsCountGroupMembers = 25,
  kDsListGroupMembers = 26,
  kDsLineIdentity = 27,
  kDsSetFeature14 = 28,
  kDsClearFeature14 = 29,
  kDsFeatureCommand5 = 30,
  kDsReadAccountingFull = 31,
};

// The packed clock value of the clock and reminder requests: the high 16 bits are the date
// word (bits 0..4 day, 5..8 month, 9..15 seconds), the low 16 bits the time word (bits 5..10
// minute, 11..15 hour). The year travels separately.
inline constexpr DWORD PackClockValue(DWORD month, DWORD day, DWORD hour, DWORD minute,
                                      DWORD second) {
  return ((second << 9 | month << 5 | day) << 16) | hour << 11 | minute << 5;
}

// The fields of a packed clock value, as PackClockValue takes them.
struct ClockFields {
  DWORD month = 0;
  DWORD day = 0;
  DWORD hour = 0;
  DWORD minute = 0;
  DWORD second = 0;
};

// Takes a packed clock value apart: the inverse of PackClockValue.
inline constexpr ClockFields UnpackClockValue(DWORD packed) {
  const DWORD date = packed >> 16;
  const DWORD time = packed & 0xFFFF;
  return {(date >> 5) & 0x0F, date & 0x1F, time >> 11, (time >> 5) & 0x3F, date >> 9};
}

// Where the SYSTEM line keeps the last SMDR line: byte offset in its LINEDEVSTATUS
// device-specific area, and the line's length in bytes.
inline constexpr DWORD kSmdrTextOffset = 168;
inline constexpr DWORD kSmdrTextSize = 80;

}  // namespace qrvn::tapi
