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
  const tapi::ClockFields t = tapi::UnpackClockValue(r.dateTime);
  const std::optional<std::string> when =
      tapi::IsoDateTime(r.dateTime, tapi::RecordYear(r.decimal));
  auto optional = [](uint32_t v) { return v == kAbsent ? Json() : Json(v); };
  Json texts = Json::object();
  for (size_t i = kFirstFurtherText; i < tapi::kRecordTexts.size(); ++i) {
    if (!r.texts[i].empty()) texts[std::to_string(tapi::kRecordTexts[i].tag)] = r.texts[i];
  }
  return {{"sequence", slot.sequence},
          {"timestamp", when ? Json(*when) : Json()},
          {"dateTime", r.dateTime},
          {"month", t.month},
          {"day", t.day},
          {"hour", t.hour},
          {"minute", t.minute},
          {"second", t.second},
          {"dateHigh", t.second},  // the seconds' former name, kept for the programs that read it
          {"kind", r.callKind},
          {"type", optional(r.callType)},
          {"value", optional(r.byteValue)},
          {"decimal", r.decimal},
          {"duration1", r.duration1},
          {"duration2", r.duration2},
          {"tag17", r.tag17},
          {"party1", r.texts[0]},
          {"party2", r.texts[1]},
          {"texts", texts}};
}

std::string AccountingTableHeading() {
  return "SEQ         DATE/TIME           KIND TYPE PARTY1           PARTY2           DURATION1 "
         "DURATION2 TEXTS\n";
}

std::string AccountingTableRow(const Json& record) {
  // The further texts in the order the record lays them out, not the object's key order.
  std::string texts;
  const auto further = record.find("texts");
  for (size_t i = kFirstFurtherText;
       further != record.end() && further->is_object() && i < tapi::kRecordTexts.size(); ++i) {
    const std::string tag = std::to_string(tapi::kRecordTexts[i].tag);
    const auto text = further->find(tag);
    if (text == further->end() || !text->is_string()) continue;
    texts += (texts.empty() ? "" : " ") + tag + "=\"" + text->get<std::string>() + "\"";
  }
  const auto type = record.find("type");
  const std::string typeText = type != record.end() && type->is_number_unsigned()
                                   ? std::to_string(type->get<uint32_t>())
                                   : "-";
  // A word that names no real moment is shown as it is.
  std::string when = TextField(record, "timestamp");
  if (when.empty()) {
    char word[16];
    std::snprintf(word, sizeof word, "0x%08X", NumberField(record, "dateTime"));
    when = word;
  }
  char row[160];
  std::snprintf(row, sizeof row, "%-11u %-19s %-4u %-4s %-16s %-16s %-9s %-9s ",
                NumberField(record, "sequence"), when.c_str(), NumberField(record, "kind"),
                typeText.c_str(), OrDash(TextField(record, "party1")).c_str(),
                OrDash(TextField(record, "party2")).c_str(),
                Duration(NumberField(record, "duration1")).c_str(),
                Duration(NumberField(record, "duration2")).c_str());
  return row + OrDash(texts) + "\n";
}

}  // namespace qrvn::service
