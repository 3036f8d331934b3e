#include "host/service/accounting_json.h"

#include <cstdio>
#include <optional>
#include <string>

#include "tapi/qrvn_device_requests.h"

namespace qrvn::service {
namespace {

// The PBX marks a field it did not send with all bits set.
constexpr uint32_t kAbsent = 0xFFFFFFFF;

// The texts after both parties start at this index of tapi::kRecordTexts.
constexpr size_t kFirstFurtherText = 2;

// What the PBX puts in its texts: the number dialled (or the outside caller's), and the call's
// type in words.
constexpr uint8_t kDialledTag = 11;
constexpr uint8_t kDescriptionTag = 12;

// Call types of the PBX: 3 outgoing, 4 to 6 incoming (answered, not answered, transferred).
constexpr uint32_t kTypeOutgoing = 3;
constexpr uint32_t kTypeIncomingFirst = 4;
constexpr uint32_t kTypeIncomingLast = 6;

// The call kind of a call between two extensions.
constexpr uint32_t kKindInternal = 1;

std::string Duration(uint32_t seconds) {
  char text[24];
  std::snprintf(text, sizeof text, "%u:%02u:%02u", seconds / 3600, seconds / 60 % 60, seconds % 60);
  return text;
}

std::string OrDash(const std::string& text) {
  return text.empty() ? "-" : text;
}

// A number field of a record object; 0 when it is missing or not a number.
uint32_t NumberField(const Json& record, const char* name) {
  const auto it = record.find(name);
  return it != record.end() && it->is_number_unsigned() ? it->get<uint32_t>() : 0;
}

std::string TextField(const Json& record, const char* name) {
  const auto it = record.find(name);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Json AccountingRecordJson(const tapi::DecodedSlot& slot) {
  const tapi::AccountingRecord& r = slot.record;
  const std::optional<std::string> when =
      tapi::IsoDateTime(r.dateTime, tapi::RecordYear(r.decimal));
  auto optional = [](uint32_t v) { return v == kAbsent ? Json() : Json(v); };
  auto text = [&](uint8_t tag) {
    const std::string& t = r.texts[static_cast<size_t>(tapi::RecordTextIndex(tag))];
    return t.empty() ? Json() : Json(t);
  };
  Json other = Json::object();
  for (size_t i = kFirstFurtherText; i < tapi::kRecordTexts.size(); ++i) {
    const uint8_t tag = tapi::kRecordTexts[i].tag;
    if (tag == kDialledTag || tag == kDescriptionTag || r.texts[i].empty()) continue;
    other[std::to_string(tag)] = r.texts[i];
  }
  // The trunk is the called party of an outgoing call and the calling party of an incoming one.
  Json trunk;
  if (r.callType == kTypeOutgoing) {
    trunk = text(2);
  } else if (r.callType >= kTypeIncomingFirst && r.callType <= kTypeIncomingLast) {
    trunk = text(1);
  }
  return {{"sequence", slot.sequence},
          {"start", when ? Json(*when) : Json()},
          {"dateTime", r.dateTime},
          {"year", tapi::RecordYear(r.decimal)},
          {"callNumber", r.tag17},
          {"callKind", r.callKind},
          {"callType", optional(r.callType)},
          {"value", optional(r.byteValue)},
          {"calling", r.texts[0]},
          {"called", r.texts[1]},
          {"trunk", trunk},
          {"talkSeconds", r.duration1},
          {"ringSeconds", r.duration2},
          {"dialled", text(kDialledTag)},
          {"description", text(kDescriptionTag)},
          {"otherTexts", other}};
}

std::optional<AccountedCall> AccountedCallOf(const Json& record) {
  AccountedCall call;
  call.calling.number = TextField(record, "calling");
  call.called.number = TextField(record, "called");
  if (call.calling.number.empty() || call.called.number.empty()) return std::nullopt;
  const uint32_t type = NumberField(record, "callType");
  call.called.trunk = type == kTypeOutgoing;
  call.calling.trunk = type >= kTypeIncomingFirst && type <= kTypeIncomingLast;
  // An outside call without its type does not say which party is the trunk.
  if (!call.called.trunk && !call.calling.trunk &&
      NumberField(record, "callKind") != kKindInternal) {
    return std::nullopt;
  }
  call.seconds = NumberField(record, "ringSeconds") + NumberField(record, "talkSeconds");
  return call;
}

std::string AccountingTableHeading() {
  return "SEQ         DATE/TIME           KIND TYPE CALLING          CALLED           TALK      "
         "RING      TEXTS\n";
}

std::string AccountingTableRow(const Json& record) {
  // The texts in the order the record lays them out, not the object's key order.
  std::string texts;
  auto add = [&](const std::string& name, const std::string& value) {
    if (!value.empty()) texts += (texts.empty() ? "" : " ") + name + "=\"" + value + "\"";
  };
  add("dialled", TextField(record, "dialled"));
  add("description", TextField(record, "description"));
  const auto other = record.find("otherTexts");
  for (size_t i = kFirstFurtherText;
       other != record.end() && other->is_object() && i < tapi::kRecordTexts.size(); ++i) {
    const std::string tag = std::to_string(tapi::kRecordTexts[i].tag);
    const auto text = other->find(tag);
    if (text != other->end() && text->is_string()) add(tag, text->get<std::string>());
  }
  const auto type = record.find("callType");
  const std::string typeText = type != record.end() && type->is_number_unsigned()
                                   ? std::to_string(type->get<uint32_t>())
                                   : "-";
  // A word that names no real moment is shown as it is.
  std::string when = TextField(record, "start");
  if (when.empty()) {
    char word[16];
    std::snprintf(word, sizeof word, "0x%08X", NumberField(record, "dateTime"));
    when = word;
  }
  char row[160];
  std::snprintf(row, sizeof row, "%-11u %-19s %-4u %-4s %-16s %-16s %-9s %-9s ",
                NumberField(record, "sequence"), when.c_str(), NumberField(record, "callKind"),
                typeText.c_str(), OrDash(TextField(record, "calling")).c_str(),
                OrDash(TextField(record, "called")).c_str(),
                Duration(NumberField(record, "talkSeconds")).c_str(),
                Duration(NumberField(record, "ringSeconds")).c_str());
  return row + OrDash(texts) + "\n";
}

}  // namespace qrvn::service
