// Call accounting as the PBX reports it. SMDRInfoInform carries station message detail lines
// of 80 characters, shown on the SYSTEM line. CallAccountingInfo carries one structured record
// per call: it is stored in the queue file (announced on the SYSTEM line) and, when one party
// of the call is a trunk, shown on the line of the other party, at most one record every
// ACCINFODELEY milliseconds per address.
#pragma once

#include <cstdint>

#include "provider/core/event_dispatch.h"
#include "tapi/qrvn_accounting.h"

namespace qrvn::provider {

class CVN2448Driver;
class QueueFile;

// Bytes of one SMDR line, and the distance between two lines in the event.
inline constexpr uint32_t kSmdrLineSize = 80;
inline constexpr uint32_t kSmdrLineStride = 82;
// Where the SYSTEM line's LINEDEVSTATUS device-specific area keeps the last SMDR line.
inline constexpr uint32_t kSmdrAreaByte = 168;
// The size words of the accounting form kept in an address's status area.
inline constexpr uint32_t kAccountingFormMark = 490;
// Where that form's texts start in the area.
inline constexpr uint32_t kAccountingTextsByte = 284;

// 6: shows every whole SMDR line of the first parameter on the SYSTEM line.
bool SMDRInfoInform(CVN2448Driver& owner, const EventView& event);
// 73 with the instance's queue file. False when the event has no parameters.
bool CallAccountingInfo(CVN2448Driver& owner, const EventView& event);
// 73 storing into queue (null: the record is not stored, as when the file fails).
bool ApplyCallAccounting(CVN2448Driver& owner, const EventView& event, QueueFile* queue);
// The accounting record of an event's parameters (tags 1 to 19).
tapi::AccountingRecord AccountingRecordOf(const EventView& event);

// Puts the handlers into the event table.
void InstallAccountingHandlers();

}  // namespace qrvn::provider
