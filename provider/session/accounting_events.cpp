// SMDRInfoInform and CallAccountingInfo.
#include "provider/session/accounting_events.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "provider/calls/call_table.h"
#include "provider/core/cvn2448_driver.h"
#include "provider/core/device_directory.h"
#include "provider/core/line_events.h"
#include "provider/core/model_lock.h"
#include "provider/core/paced_reports.h"
#include "provider/core/provider_log.h"
#include "provider/queries/initial_blocks.h"
#include "provider/session/device_model.h"
#include "provider/session/pbx_session.h"
#include "provider/session/queue_file.h"

namespace qrvn::provider {
namespace {

// The SYSTEM line is looked up at this index; SystemLine also checks the kind of the line found
// there.
constexpr uint32_t kSystemLine = 0;
// Call types of incoming calls, dropped when INCOMINGACCOUNT is 0.
constexpr uint32_t kIncomingTypes[] = {4, 5, 6};
// The record's reserved text pair, left out of the 140-byte form of the status area.
constexpr uint32_t kReservedPair = 132;

LineDevice* SystemLine(CVN2448Driver& owner) {
  LineDevice* line = LineAt(owner, kSystemLine);
  return line != nullptr && line->lineKind == kLineSystem ? line : nullptr;
}

void PostDevSpecific(CVN2448Driver& owner, LineDevice& line, DWORD code, DWORD_PTR p2,
                     DWORD_PTR p3) {
  // Nothing is posted for a line that is not open; the event is dropped, not kept for later.
  if (LineOpen(owner, line)) PostLineEvent(&line, nullptr, LINE_DEVSPECIFIC, code, p2, p3);
}

std::string TextOf(std::span<const uint8_t> bytes) {
  const auto* text = reinterpret_cast<const char*>(bytes.data());
  // The text ends at the first NUL or at the end of the span, whichever comes first, so a value
  // without a terminator is never read past its end.
  return {text, strnlen(text, bytes.size())};
}

bool IsTrunk(std::span<const uint8_t> party) {
  return !party.empty() && party[0] == kParamTrunk;
}

// The text of a party: an extension's number, a trunk's number in decimal, else nothing.
std::string PartyText(std::span<const uint8_t> party) {
  if (party.empty()) return {};
  // An extension's number starts at byte 5 of its value; a value of 5 bytes or fewer gives an
  // empty text.
  if (party[0] == kParamExtension) return party.size() > 5 ? TextOf(party.subspan(5)) : "";
  if (party[0] == kParamTrunk && party.size() >= 5) {
    char text[8];
    // Bytes 3 and 4 hold the trunk number, high byte first: 0x01 and 0x2C give "300". At most five
    // digits, so the 8-byte buffer always holds it.
    std::snprintf(text, sizeof text, "%d", (party[3] << 8) | party[4]);
    return text;
  }
  return {};
}

// The address a party parameter names (the first device it names), or null.
AddressRecord* AddressOf(CVN2448Driver& owner, std::span<const uint8_t> party, LineDevice*& line) {
  const std::vector<uint32_t> keys = KeysOf(owner, party);
  CallPlace place;
  // Only the first key the party names is used; a key with no place, or a place without an
  // address, gives null.
  if (keys.empty() || !PlaceOf(owner, keys[0], place) || place.address == nullptr) return nullptr;
  line = place.line;
  return place.address;
}

// The line a record is shown on: the other party of the first trunk party, or the SYSTEM line
// for a call between two trunks; null when no party is a trunk or the other is unknown.
AddressRecord* RecordAddress(CVN2448Driver& owner, const EventView& view, LineDevice*& line) {
  line = nullptr;
  for (size_t i = 0; i < view.params.size(); ++i) {
    const uint8_t tag = view.params[i].tag;
    // Only the two party tags count, and the first of them whose value is a trunk decides the
    // result; later parties are never looked at.
    if ((tag != 1 && tag != 2) || !IsTrunk(view.Value(i))) continue;
    if (tag == 1) {
      // Tag 1 is a trunk and the parameter after it is also a trunk: the call goes from trunk to
      // trunk, so the record goes to the SYSTEM line's first address.
      if (IsTrunk(view.Value(i + 1))) {
        line = SystemLine(owner);
        return line != nullptr ? line->addressTable[0] : nullptr;
      }
      // With tag 1 as the trunk, the other party is the next parameter.
      return i + 1 < view.params.size() ? AddressOf(owner, view.Value(i + 1), line) : nullptr;
    }
    // With tag 2 as the trunk, the other party is the parameter before it; with no parameter
    // before it there is no address.
    return i > 0 ? AddressOf(owner, view.Value(i - 1), line) : nullptr;
  }
  return nullptr;
}

// Copies the record into the address's status area: the 140-byte form at byte 144 (the
// reserved pair left out, the size words 490), the texts from byte 284 with their offsets
// counted from the start of the status block. Texts that do not fit the area are left out.
void ShowInStatusArea(AddressRecord& address, std::span<const uint8_t> record) {
  LINEADDRESSSTATUS* status = address.addressStatus;
  if (status == nullptr) return;
  // The area is bounded both by the size the status declares and by the fixed area size, so a
  // status that claims more is not written past.
  const uint32_t areaSize = std::min(status->dwDevSpecificSize, kAddressStatusAreaSize);
  if (areaSize < kAccountingTextsByte) return;
  // The lock is held until the function returns, so the form and its texts change together.
  ModelLock changing;
  uint8_t* area = reinterpret_cast<uint8_t*>(status) + kAddressStatusAreaOffset;
  const std::span<uint8_t> form(area + kAccountingByte, kAccountingFormSize);
  std::copy_n(record.begin(), kReservedPair, form.begin());
  // The bytes after the 8-byte reserved pair in the record move down 8 places, closing the gap the
  // pair leaves.
  std::copy_n(record.begin() + kReservedPair + 8, kAccountingFormSize - kReservedPair,
              form.begin() + kReservedPair);
  // The first three 32-bit words of the form are overwritten with the mark, whatever the record
  // had there.
  for (uint32_t word = 0; word < 3; ++word) tapi::StoreWord(form, 4 * word, kAccountingFormMark);

  const uint32_t room = areaSize - kAccountingTextsByte;
  const std::span<uint8_t> texts(area + kAccountingTextsByte, room);
  // The whole text room is cleared first, so no text from an earlier record is left behind a
  // shorter one.
  std::fill(texts.begin(), texts.end(), 0);
  const auto textBytes = static_cast<uint32_t>(record.size()) - tapi::kRecordFixedSize;
  std::copy_n(record.begin() + tapi::kRecordFixedSize, std::min(textBytes, room), texts.begin());
  for (uint32_t i = 0; i < kAccountingTexts; ++i) {
    const uint32_t pair = kAccountingPairsByte + 8 * i;
    const uint32_t size = tapi::LoadWord(form, pair);
    // The record counts text offsets from its own start. Subtracting the fixed size gives a place
    // in the text room; an offset below the fixed size wraps to a large value and fails the next
    // check.
    const uint32_t at = tapi::LoadWord(form, pair + 4) - tapi::kRecordFixedSize;
    // A text that is empty or does not end inside the room loses both its size and offset. With
    // room 100, at 90 and size 20, 20 > 10, so that text is dropped.
    if (size == 0 || at > room || size > room - at) {
      tapi::StoreWord(form, pair, 0);
      tapi::StoreWord(form, pair + 4, 0);
      continue;
    }
    // The offset is rewritten to count from the start of the status block, where the text now
    // lies.
    tapi::StoreWord(form, pair + 4, kAddressStatusAreaOffset + kAccountingTextsByte + at);
  }
}

// Stores the record and announces it on the SYSTEM line; a failure is logged once.
void StoreRecord(CVN2448Driver& owner, QueueFile* queue, std::span<const uint8_t> record) {
  // With no queue file the record is neither stored nor announced.
  if (queue == nullptr) return;
  const StoreResult stored = queue->Store(record);
  if (!stored.stored) {
    // Only the first failure is logged, so a queue file that keeps failing does not fill the event
    // log.
    if (stored.firstFailure) {
      WriteEventLog(
          owner, LogFormat("CallAccountingInfo: record not stored in %s", queue->Path().c_str()));
    }
    return;
  }
  if (stored.repaired) {
    WriteEventLog(owner, LogFormat("CallAccountingInfo: %s rebuilt", queue->Path().c_str()));
  }
  LineDevice* system = SystemLine(owner);
  if (system == nullptr) return;
  // The record pushed out by this one is announced as deleted before the new record is announced
  // as created.
  if (stored.overwritten) {
    PostDevSpecific(owner, *system, QR_AINFODELETE, stored.overwritten->first,
                    stored.overwritten->second);
  }
  PostDevSpecific(owner, *system, QR_AINFOCREATE, stored.sequence, stored.dateTime);
}

}  // namespace

bool SMDRInfoInform(CVN2448Driver& owner, const EventView& event) {
  const std::span<const uint8_t> value = event.Value(0);
  LineDevice* system = SystemLine(owner);
  // The event counts as handled even when there is nothing to show or no SYSTEM line.
  if (value.size() < kSmdrLineSize || system == nullptr || system->devStatus == nullptr) {
    return true;
  }
  LINEDEVSTATUS& status = *system->devStatus;
  // The area is bounded by the size the status declares and by the room after the device-specific
  // offset in the fixed block.
  const uint32_t areaSize =
      std::min<uint32_t>(status.dwDevSpecificSize, kDevStatusSize - kDevStatusDevSpecificOffset);
  // The area must hold at least one whole line at its place, or nothing is shown.
  if (areaSize < kSmdrAreaByte + kSmdrLineSize) return true;
  uint8_t* area = reinterpret_cast<uint8_t*>(&status) + kDevStatusDevSpecificOffset;
  // Lines start every 82 bytes and the 2 bytes between them are skipped. A 246-byte value gives
  // lines at 0, 82 and 164; a trailing part shorter than a line is ignored. Each line overwrites
  // the one before it in the area.
  for (size_t at = 0; at + kSmdrLineSize <= value.size(); at += kSmdrLineStride) {
    {
      // The lock covers only the copy and is released before the event is posted.
      ModelLock changing;
      std::copy_n(value.begin() + static_cast<std::ptrdiff_t>(at), kSmdrLineSize,
                  area + kSmdrAreaByte);
    }
    // Once the line is closed, the remaining lines are neither copied nor announced.
    if (!LineOpen(owner, *system)) break;
    PostLineEvent(system, nullptr, LINE_DEVSPECIFIC, QR_SMDR, 0, 0);
  }
  return true;
}

tapi::AccountingRecord AccountingRecordOf(const EventView& event) {
  tapi::AccountingRecord r;
  for (size_t i = 0; i < event.params.size(); ++i) {
    const uint8_t tag = event.params[i].tag;
    const std::span<const uint8_t> v = event.Value(i);
    // A tag that maps to a text slot gives a value of 0 or more; other tags give a negative value
    // and fall through to the numeric cases.
    const int text = tapi::RecordTextIndex(tag);
    if (tag == 1 || tag == 2) {
      // Both party tags go through PartyText, so a trunk is stored as its decimal number, not as
      // raw bytes.
      r.texts[static_cast<size_t>(text)] = PartyText(v);
    } else if (text >= 0) {
      r.texts[static_cast<size_t>(text)] = TextOf(v);
    } else if (tag == 5 && !v.empty()) {
      // A call kind of 3 is stored as 2; every other kind is kept as sent.
      r.callKind = v[0] == 3 ? 2 : v[0];
    } else if (tag == 6 && !v.empty()) {
      r.callType = v[0];
    } else if (tag == 7 && !v.empty()) {
      r.byteValue = v[0];
    } else if (tag == 8 && v.size() >= 8) {
      r.dateTime = tapi::DateTimeFromBcd(v.first<8>());
      // The same 8 BCD bytes are decoded twice, once as a date and time and once as a decimal
      // value.
      r.decimal = tapi::DecimalFromBcd(v.first<8>());
    } else if (tag == 9 && v.size() >= 4) {
      r.duration1 = tapi::DurationFromBcd(v.first<4>());
    } else if (tag == 10 && v.size() >= 4) {
      r.duration2 = tapi::DurationFromBcd(v.first<4>());
    } else if (tag == 17) {
      // Sent most significant byte first; a longer value keeps its last four bytes.
      r.tag17 = 0;
      // For example, 01 02 03 04 05 keeps 02 03 04 05 and gives 0x02030405; an empty value leaves
      // 0.
      for (uint8_t byte : v.last(std::min<size_t>(v.size(), 4))) r.tag17 = r.tag17 << 8 | byte;
    }
  }
  return r;
}

bool CallAccountingInfo(CVN2448Driver& owner, const EventView& event) {
  CtiPbxSession* session = SessionOf(owner);
  return ApplyCallAccounting(owner, event, session != nullptr ? session->Queue() : nullptr);
}

bool ApplyCallAccounting(CVN2448Driver& owner, const EventView& event, QueueFile* queue) {
  EventView view = event;
  std::array<ParsedParam, kEventParams> params{};
  // ReadPacedBlock gets the view and the local parameter array together, and the array lives until
  // this function returns.
  const Paced paced = ReadPacedBlock(owner, event, view, params);
  // The only case that returns false: no parameters left to build a record from.
  if (view.params.empty()) return false;
  const tapi::AccountingRecord record = AccountingRecordOf(view);
  // With INCOMINGACCOUNT 0, a record of an incoming call type is dropped whole: it is not stored,
  // announced or shown.
  if (owner.config.incomingAccount == 0 &&
      std::find(std::begin(kIncomingTypes), std::end(kIncomingTypes), record.callType) !=
          std::end(kIncomingTypes)) {
    return true;
  }
  LineDevice* line = nullptr;
  AddressRecord* address = RecordAddress(owner, view, line);
  const std::vector<uint8_t> bytes = tapi::EncodeRecord(record);
  // With no trunk party, or an other party that is not known, the record is stored without pacing
  // and not shown on any line.
  if (address == nullptr || line == nullptr) {
    StoreRecord(owner, queue, bytes);
    return true;
  }
  const PacingWords words{address->lastDeliveryTick, address->deferredCount,
                          address->deliveredCount};
  // When TakeTurn refuses, this call neither stores nor shows the record, and the event still
  // counts as handled.
  if (!TakeTurn(owner, event, paced, words, owner.config.accInfoDelay)) return true;
  StoreRecord(owner, queue, bytes);
  // The record is stored before it is shown, so its queue announcement goes out first.
  ShowInStatusArea(*address, bytes);
  PostDevSpecific(owner, *line, QR_SMDR, 0, 0);
  // The delivery time is stamped after the record is shown; TakeTurn reads it through the pacing
  // words on the next record for this address.
  address->lastDeliveryTick = platform::TickCount();
  return true;
}

void InstallAccountingHandlers() {
  // Both handlers take the event table's signature: owner and event in, handled flag out.
  SetEventHandler(kSMDRInfoInform, &SMDRInfoInform);
  SetEventHandler(kCallAccountingInfo, &CallAccountingInfo);
}

}  // namespace qrvn::provider
