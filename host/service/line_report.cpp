/*
 * Turns the provider's TAPI answers about one line into report sections and into a compact line
 * state. BuildLineReport queries the device capabilities and the capabilities of each address,
 * then opens the line and queries the device status and the status of each address. Each answer is
 * decoded through TapiAnswer into a Section of items, and each item carries both display text and
 * a JSON value. SectionJson and PrintSection render the same sections as JSON objects (keys from
 * ReportJsonName) or as aligned text. LineStateFromAnswers reduces the two status answers to
 * message waiting, forwarding, do-not-disturb and PBX data, and LineStateView keeps one such state
 * per device ID. The view is refreshed for the events ChangesLineState picks and cleared by ID
 * range.
 */
#include "host/service/line_report.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <span>

#include "host/lib/event_decoder.h"
#include "host/lib/line_queries.h"
#include "host/lib/tapi_answer.h"
#include "tapi/qrvn_device_requests.h"
#include "tapi/tapi_names.h"

namespace qrvn::service {
namespace {

using host::TapiAnswer;
using tapi::TapiFamily;

// Addresses beyond this many are not shown (the provider's lines have one).
constexpr DWORD kMaxShownAddresses = 16;

// Builds a section field by field.
struct Section : ReportSection {
  // Each item is {name, display text, JSON value}; here the text is the decimal number and the
  // JSON value is the same number.
  void Num(std::string name, DWORD value) {
    items.push_back({std::move(name), std::to_string(value), value});
  }
  // The display text is hexadecimal, while the JSON value stays a plain number, so readers of the
  // JSON need not parse hex.
  void Hex(std::string name, DWORD value) {
    items.push_back({std::move(name), tapi::TapiHex(value), value});
  }
  // For 0 the text is just "0" with no names; otherwise it is the hex value, two blanks, then the
  // flag names. The JSON always holds the raw value and the name list (empty for 0).
  void Flags(std::string name, TapiFamily family, DWORD value) {
    Json names = Json::array();
    for (const std::string& n : tapi::TapiFlagList(family, value)) names.push_back(n);
    items.push_back(
        {std::move(name),
         value == 0 ? "0" : tapi::TapiHex(value) + "  " + tapi::TapiFlagNames(family, value),
         Json{{"value", value}, {"names", names}}});
  }
  // Like Flags, but for a single enumerated value with one name; for 0 the text is "0", yet the
  // JSON still carries whatever name TapiValueName gives for 0.
  void Value(std::string name, TapiFamily family, DWORD value) {
    const std::string n = tapi::TapiValueName(family, value);
    items.push_back({std::move(name), value == 0 ? "0" : tapi::TapiHex(value) + "  " + n,
                     Json{{"value", value}, {"name", n}}});
  }
  // nullopt means the structure's size and offset for this text point outside the answer; its JSON
  // is then null, which keeps it apart from an empty string.
  void Text(std::string name, const std::optional<std::string>& text) {
    if (text) {
      items.push_back({std::move(name), "\"" + *text + "\"", *text});
    } else {
      items.push_back({std::move(name), "(size and offset lie outside the answer)", nullptr});
    }
  }
  // A list of 32-bit words, shown in hex in the text and as plain numbers in the JSON array;
  // nullopt is handled as in Text.
  void Words(std::string name, const std::optional<std::vector<DWORD>>& words) {
    if (!words) {
      items.push_back({std::move(name), "(size and offset lie outside the answer)", nullptr});
      return;
    }
    // The text starts as "none" only when there are no words, so the loop never appends to it; for
    // a non-empty list the text is still empty at the first word, so that word gets no leading
    // blank.
    std::string text = words->empty() ? "none" : "";
    Json list = Json::array();
    for (DWORD w : *words) {
      if (!text.empty()) text += ' ';
      text += tapi::TapiHex(w);
      list.push_back(w);
    }
    items.push_back({std::move(name), text, list});
  }
  // Free text that serves as both the display text and the JSON value.
  void Note(std::string name, const std::string& text) {
    items.push_back({std::move(name), text, text});
  }
};

// A LINEERR_ result is negative; casting it to DWORD gives the bit pattern under which the
// LineError family names it.
std::string ErrorName(LONG r) {
  return tapi::TapiValueName(TapiFamily::LineError, static_cast<DWORD>(r));
}

// Every LINEDIALPARAMS field is in milliseconds, so one line of text shows all four.
std::string DialParams(const LINEDIALPARAMS& p) {
  return "pause " + std::to_string(p.dwDialPause) + " ms, speed " + std::to_string(p.dwDialSpeed) +
         " ms, digit " + std::to_string(p.dwDigitDuration) + " ms, dial tone wait " +
         std::to_string(p.dwWaitForDialtone) + " ms";
}

// Named as ReportJsonName names the LINEDIALPARAMS fields.
Json DialParamsJson(const LINEDIALPARAMS& p) {
  return Json{{"dialPause", p.dwDialPause},
              {"dialSpeed", p.dwDialSpeed},
              {"digitDuration", p.dwDigitDuration},
              {"waitForDialtone", p.dwWaitForDialtone}};
}

// TextList splits the area into its strings. An area outside the answer is reported through Text
// as unreadable; an empty list shows "none" with an empty JSON array.
void DeviceClasses(Section& s, const TapiAnswer& answer, DWORD size, DWORD offset, DWORD format) {
  std::optional<std::vector<std::string>> classes = answer.TextList(size, offset, format);
  if (!classes) {
    s.Text("DeviceClasses", std::nullopt);
    return;
  }
  std::string text;
  Json list = Json::array();
  for (const std::string& c : *classes) {
    text += (text.empty() ? "" : ", ") + c;
    list.push_back(c);
  }
  s.items.push_back({"DeviceClasses", text.empty() ? "none" : text, list});
}

// Texts are read in the structure's own dwStringFormat. kind ("system" here) decides whether the
// device-specific words are decoded below the raw list.
Section DevCaps(const TapiAnswer& a, const std::string& kind) {
  const auto c = a.Fixed<LINEDEVCAPS>();
  Section s;
  s.title = "Line device capabilities (LINEDEVCAPS)";
  s.key = "devCaps";
  s.Num("dwTotalSize", c.dwTotalSize);
  s.Num("dwNeededSize", c.dwNeededSize);
  s.Num("dwUsedSize", c.dwUsedSize);
  s.Text("ProviderInfo", a.Text(c.dwProviderInfoSize, c.dwProviderInfoOffset, c.dwStringFormat));
  s.Text("SwitchInfo", a.Text(c.dwSwitchInfoSize, c.dwSwitchInfoOffset, c.dwStringFormat));
  s.Hex("dwPermanentLineID", c.dwPermanentLineID);
  s.Text("LineName", a.Text(c.dwLineNameSize, c.dwLineNameOffset, c.dwStringFormat));
  s.Value("dwStringFormat", TapiFamily::StringFormat, c.dwStringFormat);
  s.Flags("dwAddressModes", TapiFamily::AddressMode, c.dwAddressModes);
  s.Num("dwNumAddresses", c.dwNumAddresses);
  s.Flags("dwBearerModes", TapiFamily::BearerMode, c.dwBearerModes);
  s.Num("dwMaxRate", c.dwMaxRate);
  s.Flags("dwMediaModes", TapiFamily::MediaMode, c.dwMediaModes);
  s.Flags("dwGenerateToneModes", TapiFamily::ToneMode, c.dwGenerateToneModes);
  s.Num("dwGenerateToneMaxNumFreq", c.dwGenerateToneMaxNumFreq);
  s.Flags("dwGenerateDigitModes", TapiFamily::DigitMode, c.dwGenerateDigitModes);
  s.Num("dwMonitorToneMaxNumFreq", c.dwMonitorToneMaxNumFreq);
  s.Num("dwMonitorToneMaxNumEntries", c.dwMonitorToneMaxNumEntries);
  s.Flags("dwMonitorDigitModes", TapiFamily::DigitMode, c.dwMonitorDigitModes);
  s.Num("dwGatherDigitsMinTimeout", c.dwGatherDigitsMinTimeout);
  s.Num("dwGatherDigitsMaxTimeout", c.dwGatherDigitsMaxTimeout);
  s.Num("dwMedCtlDigitMaxListSize", c.dwMedCtlDigitMaxListSize);
  s.Num("dwMedCtlMediaMaxListSize", c.dwMedCtlMediaMaxListSize);
  s.Num("dwMedCtlToneMaxListSize", c.dwMedCtlToneMaxListSize);
  s.Num("dwMedCtlCallStateMaxListSize", c.dwMedCtlCallStateMaxListSize);
  s.Flags("dwDevCapFlags", TapiFamily::DevCapFlags, c.dwDevCapFlags);
  s.Num("dwMaxNumActiveCalls", c.dwMaxNumActiveCalls);
  s.Flags("dwAnswerMode", TapiFamily::AnswerMode, c.dwAnswerMode);
  s.Num("dwRingModes", c.dwRingModes);
  s.Flags("dwLineStates", TapiFamily::DevState, c.dwLineStates);
  s.Num("dwUUIAcceptSize", c.dwUUIAcceptSize);
  s.Num("dwUUIAnswerSize", c.dwUUIAnswerSize);
  s.Num("dwUUIMakeCallSize", c.dwUUIMakeCallSize);
  s.Num("dwUUIDropSize", c.dwUUIDropSize);
  s.Num("dwUUISendUserUserInfoSize", c.dwUUISendUserUserInfoSize);
  s.Num("dwUUICallInfoSize", c.dwUUICallInfoSize);
  s.items.push_back(
      {"MinDialParams", DialParams(c.MinDialParams), DialParamsJson(c.MinDialParams)});
  s.items.push_back(
      {"MaxDialParams", DialParams(c.MaxDialParams), DialParamsJson(c.MaxDialParams)});
  s.items.push_back(
      {"DefaultDialParams", DialParams(c.DefaultDialParams), DialParamsJson(c.DefaultDialParams)});
  s.Num("dwNumTerminals", c.dwNumTerminals);
  s.Num("dwTerminalCapsSize", c.dwTerminalCapsSize);
  s.Num("dwTerminalTextEntrySize", c.dwTerminalTextEntrySize);
  s.Num("dwTerminalTextSize", c.dwTerminalTextSize);
  s.Flags("dwLineFeatures", TapiFamily::LineFeature, c.dwLineFeatures);
  s.Flags("dwSettableDevStatus", TapiFamily::DevStatusFlags, c.dwSettableDevStatus);
  DeviceClasses(s, a, c.dwDeviceClassesSize, c.dwDeviceClassesOffset, c.dwStringFormat);
  const auto words = a.Words(c.dwDevSpecificSize, c.dwDevSpecificOffset);
  s.Words("DevSpecific", words);
  // At least six words are needed so that w[0] to w[5] exist. The two leading blanks mark decoded
  // items, which SectionJson nests under devSpecificDecoded.
  if (words && kind == "system" && words->size() >= 6) {
    // The SYSTEM line: PBX model and country, then the counts of the PBX's devices.
    const std::vector<DWORD>& w = *words;
    // Word 0 packs two numbers: for example, 0x00310005 gives type 5 (low 16 bits) and country
    // 0x31 = 49 (high 16 bits).
    s.Num("  PBX type", w[0] & 0xFFFF);
    s.Num("  PBX country", w[0] >> 16);
    s.Num("  door phones", w[1]);
    s.Num("  DISA", w[2]);
    s.Num("  paging", w[3]);
    s.Num("  trunks", w[4]);
    s.Num("  extensions", w[5]);
  }
  return s;
}

// Takes the raw bytes rather than a TapiAnswer because SmdrLineFromStatus reads the whole status
// answer.
Section DevStatus(std::span<const uint8_t> bytes, const std::string& kind) {
  const TapiAnswer a(bytes);
  const auto d = a.Fixed<LINEDEVSTATUS>();
  Section s;
  s.title = "Line device status (LINEDEVSTATUS)";
  s.key = "devStatus";
  s.Num("dwTotalSize", d.dwTotalSize);
  s.Num("dwNeededSize", d.dwNeededSize);
  s.Num("dwUsedSize", d.dwUsedSize);
  s.Num("dwNumOpens", d.dwNumOpens);
  s.Flags("dwOpenMediaModes", TapiFamily::MediaMode, d.dwOpenMediaModes);
  s.Num("dwNumActiveCalls", d.dwNumActiveCalls);
  s.Num("dwNumOnHoldCalls", d.dwNumOnHoldCalls);
  s.Num("dwNumOnHoldPendCalls", d.dwNumOnHoldPendCalls);
  s.Flags("dwLineFeatures", TapiFamily::LineFeature, d.dwLineFeatures);
  s.Num("dwNumCallCompletions", d.dwNumCallCompletions);
  s.Num("dwRingMode", d.dwRingMode);
  s.Num("dwSignalLevel", d.dwSignalLevel);
  s.Num("dwBatteryLevel", d.dwBatteryLevel);
  s.Flags("dwRoamMode", TapiFamily::RoamMode, d.dwRoamMode);
  s.Flags("dwDevStatusFlags", TapiFamily::DevStatusFlags, d.dwDevStatusFlags);
  s.Flags("dwAvailableMediaModes", TapiFamily::MediaMode, d.dwAvailableMediaModes);
  const auto words = a.Words(d.dwDevSpecificSize, d.dwDevSpecificOffset);
  s.Words("DevSpecific", words);
  // On the system line, bit 0 of word 0 tells whether status notification is on, and word 1 is a
  // status number shown as it is.
  if (words && kind == "system" && words->size() >= 2) {
    s.Note("  system status notify", ((*words)[0] & 1) != 0 ? "on" : "off");
    s.Num("  system status", (*words)[1]);
    // The area's length in bytes is its word count times 4. The last SMDR line is shown only when
    // that length reaches the end of the SMDR text (offset plus size); a text that cannot be read
    // shows as empty.
    if (words->size() * 4 >= tapi::kSmdrTextOffset + tapi::kSmdrTextSize) {
      s.Note("  last SMDR line", host::SmdrLineFromStatus(bytes).value_or(""));
    }
  }
  return s;
}

// Call treatment names are written in the ANSI code page by this system's provider even on a
// Unicode line; a name whose second byte is not zero is read that way.
std::optional<std::string> TreatmentName(const TapiAnswer& a, DWORD size, DWORD offset,
                                         DWORD format) {
  // Part gives the bytes at size and offset, or nullopt. For example, ANSI "Busy" has 'u' as its
  // second byte, so it is read as ASCII, while UTF-16 "Busy" has a zero second byte and stays
  // Unicode. When Part fails, the format is left unchanged and Text decides.
  std::optional<std::span<const uint8_t>> bytes = a.Part(size, offset);
  if (bytes && format == STRINGFORMAT_UNICODE && bytes->size() >= 2 && (*bytes)[1] != 0) {
    format = STRINGFORMAT_ASCII;
  }
  return a.Text(size, offset, format);
}

// format comes from the line's LINEDEVCAPS, because LINEADDRESSCAPS has no string format of its
// own; BuildLineReport passes Unicode when the device capabilities could not be read.
Section AddressCaps(const TapiAnswer& a, DWORD addressId, DWORD format, const std::string& kind) {
  const auto c = a.Fixed<LINEADDRESSCAPS>();
  Section s;
  s.title = "Address " + std::to_string(addressId) + " capabilities (LINEADDRESSCAPS)";
  s.key = "addressCaps";
  s.Num("dwTotalSize", c.dwTotalSize);
  s.Num("dwNeededSize", c.dwNeededSize);
  s.Num("dwUsedSize", c.dwUsedSize);
  s.Num("dwLineDeviceID", c.dwLineDeviceID);
  s.Text("Address", a.Text(c.dwAddressSize, c.dwAddressOffset, format));
  const auto words = a.Words(c.dwDevSpecificSize, c.dwDevSpecificOffset);
  s.Words("DevSpecific", words);
  // Both words must exist. Trunks carry their number and type, extensions and voice ports carry a
  // device number in the low 16 bits and a type; other kinds keep only the raw list.
  if (words && words->size() >= 2) {
    if (kind == "trunk") {
      s.Num("  trunk number", (*words)[0]);
      s.Num("  trunk type", (*words)[1]);
    } else if (kind == "extension" || kind == "voice-port") {
      s.Num("  PBX device number", (*words)[0] & 0xFFFF);
      s.Num("  extension type", (*words)[1]);
    }
  }
  s.Value("dwAddressSharing", TapiFamily::AddressSharing, c.dwAddressSharing);
  s.Flags("dwAddressStates", TapiFamily::AddressState, c.dwAddressStates);
  s.Flags("dwCallInfoStates", TapiFamily::CallInfoState, c.dwCallInfoStates);
  s.Flags("dwCallerIDFlags", TapiFamily::CallPartyId, c.dwCallerIDFlags);
  s.Flags("dwCalledIDFlags", TapiFamily::CallPartyId, c.dwCalledIDFlags);
  s.Flags("dwConnectedIDFlags", TapiFamily::CallPartyId, c.dwConnectedIDFlags);
  s.Flags("dwRedirectionIDFlags", TapiFamily::CallPartyId, c.dwRedirectionIDFlags);
  s.Flags("dwRedirectingIDFlags", TapiFamily::CallPartyId, c.dwRedirectingIDFlags);
  s.Flags("dwCallStates", TapiFamily::CallState, c.dwCallStates);
  s.Flags("dwDialToneModes", TapiFamily::DialToneMode, c.dwDialToneModes);
  s.Flags("dwBusyModes", TapiFamily::BusyMode, c.dwBusyModes);
  s.Flags("dwSpecialInfo", TapiFamily::SpecialInfo, c.dwSpecialInfo);
  s.Flags("dwDisconnectModes", TapiFamily::DisconnectMode, c.dwDisconnectModes);
  s.Num("dwMaxNumActiveCalls", c.dwMaxNumActiveCalls);
  s.Num("dwMaxNumOnHoldCalls", c.dwMaxNumOnHoldCalls);
  s.Num("dwMaxNumOnHoldPendingCalls", c.dwMaxNumOnHoldPendingCalls);
  s.Num("dwMaxNumConference", c.dwMaxNumConference);
  s.Num("dwMaxNumTransConf", c.dwMaxNumTransConf);
  s.Flags("dwAddrCapFlags", TapiFamily::AddrCapFlags, c.dwAddrCapFlags);
  s.Flags("dwCallFeatures", TapiFamily::CallFeature, c.dwCallFeatures);
  s.Value("dwRemoveFromConfCaps", TapiFamily::RemoveFromConf, c.dwRemoveFromConfCaps);
  s.Flags("dwRemoveFromConfState", TapiFamily::CallState, c.dwRemoveFromConfState);
  s.Flags("dwTransferModes", TapiFamily::TransferMode, c.dwTransferModes);
  s.Flags("dwParkModes", TapiFamily::ParkMode, c.dwParkModes);
  s.Flags("dwForwardModes", TapiFamily::ForwardMode, c.dwForwardModes);
  s.Num("dwMaxForwardEntries", c.dwMaxForwardEntries);
  s.Num("dwMaxSpecificEntries", c.dwMaxSpecificEntries);
  s.Num("dwMinFwdNumRings", c.dwMinFwdNumRings);
  s.Num("dwMaxFwdNumRings", c.dwMaxFwdNumRings);
  s.Num("dwMaxCallCompletions", c.dwMaxCallCompletions);
  s.Flags("dwCallCompletionConds", TapiFamily::CallComplCond, c.dwCallCompletionConds);
  s.Flags("dwCallCompletionModes", TapiFamily::CallComplMode, c.dwCallCompletionModes);
  s.Num("dwNumCompletionMessages", c.dwNumCompletionMessages);
  s.Flags("dwAddressFeatures", TapiFamily::AddrFeature, c.dwAddressFeatures);
  s.Flags("dwPredictiveAutoTransferStates", TapiFamily::CallState,
          c.dwPredictiveAutoTransferStates);
  s.Num("dwNumCallTreatments", c.dwNumCallTreatments);
  // The call treatment list: entries of (ID, name size, name offset from the structure start).
  const auto list = a.Words(c.dwCallTreatmentListSize, c.dwCallTreatmentListOffset);
  // Only complete triples are read, and no more than dwNumCallTreatments. For example, a declared
  // count of 5 with a 10-word list gives min(5, 10 / 3) = 3 entries, and the tenth word is
  // ignored. An empty list adds no item.
  if (!list) {
    s.Text("CallTreatments", std::nullopt);
  } else if (!list->empty()) {
    const size_t count = std::min<size_t>(c.dwNumCallTreatments, list->size() / 3);
    std::string text;
    Json entries = Json::array();
    for (size_t i = 0; i < count; ++i) {
      const DWORD id = (*list)[3 * i];
      // "?" stands for a name whose size and offset lie outside the answer; known is the
      // catalogue's name for the ID, reported beside the provider's own name.
      const std::string name =
          TreatmentName(a, (*list)[3 * i + 1], (*list)[3 * i + 2], format).value_or("?");
      const std::string known = tapi::TapiValueName(TapiFamily::CallTreatment, id);
      text += (text.empty() ? "" : ", ") + tapi::TapiHex(id) + " " + name;
      entries.push_back({{"id", id}, {"name", name}, {"known", known}});
    }
    s.items.push_back({"CallTreatments", text, entries});
  }
  DeviceClasses(s, a, c.dwDeviceClassesSize, c.dwDeviceClassesOffset, format);
  s.Num("dwMaxCallDataSize", c.dwMaxCallDataSize);
  s.Flags("dwCallFeatures2", TapiFamily::CallFeature2, c.dwCallFeatures2);
  s.Num("dwMaxNoAnswerTimeout", c.dwMaxNoAnswerTimeout);
  s.Flags("dwConnectedModes", TapiFamily::ConnectedMode, c.dwConnectedModes);
  s.Flags("dwOfferingModes", TapiFamily::OfferingMode, c.dwOfferingModes);
  s.Flags("dwAvailableMediaModes", TapiFamily::MediaMode, c.dwAvailableMediaModes);
  return s;
}

// A text of an address status's device-specific area (an extension's name, a trunk's text):
// ANSI, found by size and offset from the start of the structure; "" when its size is 0.
std::optional<std::string> AreaText(const TapiAnswer& a, DWORD size, DWORD offset) {
  // A size of 0 means there is no text, so the offset is not looked at; every text in this area is
  // read as ANSI, whatever the line's format.
  if (size == 0) return std::string();
  return a.Text(size, offset, STRINGFORMAT_ASCII);
}

// Extensions and voice ports share one status-area layout, so AddressStatus and
// LineStateFromAnswers decode both alike.
bool HasExtensionArea(const std::string& kind) {
  return kind == "extension" || kind == "voice-port";
}

// Where an extension's status area keeps its name and class of service (32-bit words), and how
// many words the area has at least.
constexpr size_t kExtensionAreaWords = 18;
// AddressStatus indexes the same area with the literals 0, 7, 8 and 13, so a change to these
// positions must be made there too.
constexpr size_t kClassOfServiceWord = 0;
constexpr size_t kNameSizeWord = 7;
constexpr size_t kNameOffsetWord = 8;
constexpr size_t kWaitingListSizeWord = 13;
constexpr size_t kWaitingListOffsetWord = 14;

// The numbers of an extension's message-waiting originator list: a head of its size and entry
// count, then a size and offset (from the start of the structure) per number text.
std::vector<std::string> WaitingNumbers(const TapiAnswer& a, const std::vector<DWORD>& w) {
  // Needs w to hold word 14; both callers first check kExtensionAreaWords. The list head is 8
  // bytes with the entry count at byte 4, and entries are 8 bytes each from byte 8. For example, a
  // 24-byte list claiming 5 entries yields 2, since a third entry would end at byte 32. A list
  // under 8 bytes or outside the answer gives no numbers.
  std::vector<std::string> numbers;
  const auto list = a.Part(w[kWaitingListSizeWord], w[kWaitingListOffsetWord]);
  if (!list || list->size() < 8) return numbers;
  DWORD count = 0;
  std::memcpy(&count, list->data() + 4, sizeof count);
  for (size_t i = 0; i < count && 8 + 8 * (i + 1) <= list->size(); ++i) {
    DWORD entry[2];
    std::memcpy(entry, list->data() + 8 + 8 * i, sizeof entry);
    numbers.push_back(AreaText(a, entry[0], entry[1]).value_or("?"));
  }
  return numbers;
}

// Ends right after the raw DevSpecific item when the area lies outside the answer; otherwise it
// adds the decoded items for the line's kind.
Section AddressStatus(const TapiAnswer& a, DWORD addressId, const std::string& kind) {
  const auto d = a.Fixed<LINEADDRESSSTATUS>();
  Section s;
  s.title = "Address " + std::to_string(addressId) + " status (LINEADDRESSSTATUS)";
  s.key = "addressStatus";
  s.Num("dwTotalSize", d.dwTotalSize);
  s.Num("dwNeededSize", d.dwNeededSize);
  s.Num("dwUsedSize", d.dwUsedSize);
  s.Num("dwNumInUse", d.dwNumInUse);
  s.Num("dwNumActiveCalls", d.dwNumActiveCalls);
  s.Num("dwNumOnHoldCalls", d.dwNumOnHoldCalls);
  s.Num("dwNumOnHoldPendCalls", d.dwNumOnHoldPendCalls);
  s.Flags("dwAddressFeatures", TapiFamily::AddrFeature, d.dwAddressFeatures);
  s.Num("dwNumRingsNoAnswer", d.dwNumRingsNoAnswer);
  s.Num("dwForwardNumEntries", d.dwForwardNumEntries);
  s.Num("dwForwardSize", d.dwForwardSize);
  const auto words = a.Words(d.dwDevSpecificSize, d.dwDevSpecificOffset);
  s.Words("DevSpecific", words);
  if (!words) return s;
  const std::vector<DWORD>& w = *words;
  // Offsets inside the area count from the start of the structure; its texts are ANSI.
  if (kind == "trunk" && w.size() >= 2) {
    s.Text("  trunk text", AreaText(a, w[0], w[1]));
  } else if (HasExtensionArea(kind) && w.size() >= kExtensionAreaWords) {
    s.Num("  class of service", w[0]);
    if (w[1] != 0) {
      char time[8];
      // Word 1 packs the time as hours in bits 11 to 15 and minutes in bits 5 to 10: 0x4B20 gives
      // 9 and 25, so "09:25". Bit 0 of word 3 picks "daily" over "once". The 8-byte buffer fits
      // "HH:MM" because the fields cannot exceed 31 and 63.
      std::snprintf(time, sizeof time, "%02u:%02u", (w[1] >> 11) & 31, (w[1] >> 5) & 63);
      s.Note("  timed reminder", std::string(time) + (w[3] & 1 ? " daily" : " once"));
    } else {
      s.Note("  timed reminder", "none");
    }
    // The same name position as kNameSizeWord and kNameOffsetWord.
    s.Text("  name", AreaText(a, w[7], w[8]));
    s.Hex("  extension attribute", w[9]);
    s.Num("  group entries", w[10]);
    s.Num("  message-waiting list size", w[13]);
    s.Num("  accounting record size", w[15]);
    s.Num("  feature item 14", w[17]);
  } else if (kind == "queue" && w.size() >= 2) {
    s.Num("  members", w[0]);
    s.Num("  member list size", w[1]);
  }
  return s;
}

// An item's name becomes its key through ReportJsonName. Indented items lose their two blanks and
// go into a nested devSpecificDecoded object, so "  PBX type" becomes devSpecificDecoded.pbxType.
// A later item with the same key overwrites an earlier one.
Json SectionJson(const ReportSection& s) {
  Json o = Json::object();
  for (const ReportItem& item : s.items) {
    // Indented items decode the device-specific area above them.
    if (item.name.starts_with("  ")) {
      o["devSpecificDecoded"][ReportJsonName(item.name.substr(2))] = item.json;
    } else {
      o[ReportJsonName(item.name)] = item.json;
    }
  }
  return o;
}

// Every name is padded to the longest name in the section plus two blanks, and indented names
// count their blanks, so all values start in one column.
void PrintSection(const ReportSection& s, std::ostream& out) {
  out << s.title << "\n";
  size_t width = 0;
  for (const ReportItem& item : s.items) width = std::max(width, item.name.size());
  for (const ReportItem& item : s.items) {
    out << "  " << item.name << std::string(width - item.name.size() + 2, ' ') << item.text << "\n";
  }
}

// nullopt (not known) becomes JSON null, never false.
Json Tristate(const std::optional<bool>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// An absent key or a non-boolean value (null included) reads back as not known, which reverses
// Tristate.
std::optional<bool> TristateFromJson(const Json& row, const char* key) {
  const auto found = row.find(key);
  if (found == row.end() || !found->is_boolean()) return std::nullopt;
  return found->get<bool>();
}

// The cast to unsigned char keeps bytes above 127 from reaching isupper as negative values, which
// would be undefined.
bool IsUpper(char c) {
  return std::isupper(static_cast<unsigned char>(c)) != 0;
}

bool IsLower(char c) {
  return std::islower(static_cast<unsigned char>(c)) != 0;
}

}  // namespace

// For example, "dwUUIAcceptSize" gives "uuiAcceptSize", "dwCallerIDFlags" gives "callerIdFlags",
// and "system status notify" gives "systemStatusNotify". An empty name gives an empty key.
std::string ReportJsonName(std::string_view name) {
  // The Hungarian prefix: the lower-case letters before the first capital ("dw", "lp", "sz").
  size_t start = 0;
  while (start < name.size() && IsLower(name[start])) ++start;
  // A name that starts with a capital, or whose lower-case run is not followed by a capital (such
  // as "name" or "system status"), has no prefix, so the whole name is kept.
  if (start == name.size() || !IsUpper(name[start])) start = 0;
  // Words end at a blank or hyphen, before a capital that follows a small letter or digit, and
  // before the last capital of an abbreviation that a word follows ("UUI|Accept", "ID|Flags").
  std::vector<std::string> words(1);
  for (size_t i = start; i < name.size(); ++i) {
    const char c = name[i];
    std::string& word = words.back();
    // Any non-alphanumeric character separates words; a run of them starts only one new word,
    // because a new word is opened only after a non-empty one.
    if (std::isalnum(static_cast<unsigned char>(c)) == 0) {
      if (!word.empty()) words.emplace_back();
      continue;
    }
    // In "UUIAccept", 'A' follows the capital 'I' but comes before a small 'c', so the split falls
    // at "UUI|Accept"; in "PBX", no capital is followed by a small letter, so it stays one word.
    if (IsUpper(c) && !word.empty() &&
        (!IsUpper(word.back()) || (i + 1 < name.size() && IsLower(name[i + 1])))) {
      words.emplace_back();
    }
    words.back() += c;
  }
  // The first word all small, the others capitalised only: "ID" becomes "Id" as in "callId".
  std::string json;
  for (std::string& word : words) {
    for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Empty words, such as the first one of a name that begins with a blank, are skipped, so they
    // neither take a capital nor count as the first word.
    if (!json.empty() && !word.empty()) {
      word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
    }
    json += word;
  }
  return json;
}

// An empty span means that query failed, and the fields it would give stay unset. Message waiting
// comes from the device status, while forwarding, do-not-disturb, the forward list and the PBX
// data come from address 0's status.
LineState LineStateFromAnswers(std::span<const uint8_t> devStatus,
                               std::span<const uint8_t> addressStatus, const std::string& kind) {
  LineState state;
  if (!devStatus.empty()) {
    const auto d = TapiAnswer(devStatus).Fixed<LINEDEVSTATUS>();
    state.msgWait = (d.dwDevStatusFlags & LINEDEVSTATUSFLAGS_MSGWAIT) != 0;
  }
  if (addressStatus.empty()) return state;
  const TapiAnswer a(addressStatus);
  const auto st = a.Fixed<LINEADDRESSSTATUS>();
  state.forwarding = (st.dwAddressFeatures & LINEADDRFEATURE_FORWARDFWD) != 0;
  state.doNotDisturb = (st.dwAddressFeatures & LINEADDRFEATURE_FORWARDDND) != 0;
  // The forward list: LINEFORWARD entries whose destinations are found by offset from the
  // start of the structure. Do-not-disturb stands in it as an entry of mode 0.
  if (const auto list = a.Part(st.dwForwardSize, st.dwForwardOffset)) {
    // Only whole LINEFORWARD entries inside the list are read, and no more than
    // dwForwardNumEntries. Mode-0 entries (do-not-disturb) are skipped, and destinations are read
    // as Unicode, with "?" when they lie outside the answer.
    const size_t count =
        std::min<size_t>(st.dwForwardNumEntries, list->size() / sizeof(LINEFORWARD));
    for (size_t i = 0; i < count; ++i) {
      LINEFORWARD entry;
      std::memcpy(&entry, list->data() + i * sizeof(LINEFORWARD), sizeof entry);
      if (entry.dwForwardMode == 0) continue;
      state.forward.push_back(
          {tapi::TapiFlagNames(TapiFamily::ForwardMode, entry.dwForwardMode),
           a.Text(entry.dwDestAddressSize, entry.dwDestAddressOffset, STRINGFORMAT_UNICODE)
               .value_or("?")});
    }
  }
  const auto words = a.Words(st.dwDevSpecificSize, st.dwDevSpecificOffset);
  if (!words) return state;
  const std::vector<DWORD>& w = *words;
  // A trunk's PBX name is the text at words 0 and 1; an extension or voice port gives its class of
  // service, its name and its message-waiting originators from the named positions.
  if (kind == "trunk" && w.size() >= 2) {
    state.pbxName = AreaText(a, w[0], w[1]);
  } else if (HasExtensionArea(kind) && w.size() >= kExtensionAreaWords) {
    state.classOfService = w[kClassOfServiceWord];
    state.pbxName = AreaText(a, w[kNameSizeWord], w[kNameOffsetWord]);
    state.messagesFrom = WaitingNumbers(a, w);
  }
  return state;
}

// Both status queries run while the line is open. A failed query clears its buffer, because
// partial output must not be decoded; an empty buffer then leaves its fields unknown.
LineState ReadLineState(host::TelephonyHost& host, uint32_t deviceId, const std::string& kind) {
  std::vector<uint8_t> devStatus;
  std::vector<uint8_t> addressStatus;
  host::WithOpenLine(host, deviceId, [&] {
    if (host::QueryLineDevStatus(host, deviceId, devStatus) != 0) devStatus.clear();
    if (host::QueryAddressStatus(host, deviceId, 0, addressStatus) != 0) addressStatus.clear();
  });
  return LineStateFromAnswers(devStatus, addressStatus, kind);
}

// The three tristates and the forward array (possibly empty) are always written, with null for not
// known. pbxName, classOfService and msgWaitFrom appear only when set; LineStateFromJson reads
// back exactly these keys.
void AddLineStateJson(const LineState& state, Json& row) {
  row["msgWait"] = Tristate(state.msgWait);
  row["forwarding"] = Tristate(state.forwarding);
  row["doNotDisturb"] = Tristate(state.doNotDisturb);
  Json forward = Json::array();
  for (const LineForward& entry : state.forward) {
    forward.push_back({{"mode", entry.mode}, {"to", entry.to}});
  }
  row["forward"] = forward;
  if (state.pbxName) row["pbxName"] = *state.pbxName;
  if (state.classOfService) row["classOfService"] = *state.classOfService;
  if (!state.messagesFrom.empty()) row["msgWaitFrom"] = state.messagesFrom;
}

// Lenient: an absent or wrongly typed key leaves its field at the default. Non-object forward
// entries and non-string numbers are skipped, a missing mode or to becomes "", and classOfService
// must be an unsigned number.
LineState LineStateFromJson(const Json& row) {
  LineState state;
  state.msgWait = TristateFromJson(row, "msgWait");
  state.forwarding = TristateFromJson(row, "forwarding");
  state.doNotDisturb = TristateFromJson(row, "doNotDisturb");
  if (const auto forward = row.find("forward"); forward != row.end() && forward->is_array()) {
    for (const Json& entry : *forward) {
      if (!entry.is_object()) continue;
      state.forward.push_back(
          {entry.value("mode", std::string()), entry.value("to", std::string())});
    }
  }
  if (const auto name = row.find("pbxName"); name != row.end() && name->is_string()) {
    state.pbxName = name->get<std::string>();
  }
  if (const auto cos = row.find("classOfService"); cos != row.end() && cos->is_number_unsigned()) {
    state.classOfService = cos->get<DWORD>();
  }
  if (const auto from = row.find("msgWaitFrom"); from != row.end() && from->is_array()) {
    for (const Json& number : *from) {
      if (number.is_string()) state.messagesFrom.push_back(number.get<std::string>());
    }
  }
  return state;
}

// True for the events after which a kept LineState may be out of date: device-state changes only
// for the listed bits, every address-state change, and only the four provider messages that set a
// name, a class of service or message waiting.
bool ChangesLineState(DWORD message, DWORD_PTR param1) {
  constexpr DWORD kLineStates = LINEDEVSTATE_INSERVICE | LINEDEVSTATE_OUTOFSERVICE |
                                LINEDEVSTATE_MSGWAITON | LINEDEVSTATE_MSGWAITOFF |
                                LINEDEVSTATE_CAPSCHANGE | LINEDEVSTATE_CONFIGCHANGE;
  switch (message) {
    case LINE_LINEDEVSTATE:
      return (param1 & kLineStates) != 0;
    case LINE_ADDRESSSTATE:
      return true;
    case LINE_DEVSPECIFIC:
      return param1 == tapi::QR_SETNAME || param1 == tapi::QR_SETCOS || param1 == tapi::QR_SETMW ||
             param1 == tapi::QR_CLEARMW;
    default:
      return false;
  }
}

LineState LineStateView::Get(host::TelephonyHost& host, uint32_t deviceId,
                             const std::string& kind) {
  {
    // The lock covers only the map lookup; it is released before the provider is queried, so other
    // lines' lookups do not wait on that query.
    std::lock_guard guard(mutex_);
    if (const auto kept = states_.find(deviceId); kept != states_.end()) return kept->second;
  }
  // A state that is not Known is returned but not kept, so the next Get asks the provider again.
  LineState state = ReadLineState(host, deviceId, kind);
  // A state read again meanwhile for an event is newer than this one: it stays.
  if (state.Known()) {
    std::lock_guard guard(mutex_);
    states_.emplace(deviceId, state);
  }
  return state;
}

// Always queries the provider again, then replaces the kept state under the lock.
void LineStateView::Refresh(host::TelephonyHost& host, uint32_t deviceId, const std::string& kind) {
  LineState state = ReadLineState(host, deviceId, kind);
  std::lock_guard guard(mutex_);
  // A line whose provider no longer answers is read again when it is next asked for.
  if (state.Known()) {
    states_[deviceId] = std::move(state);
  } else {
    states_.erase(deviceId);
  }
}

// states_ is ordered by device ID, so this erases IDs base to base + count - 1: base 10 and count
// 3 erase 10, 11 and 12, and a count of 0 erases nothing.
void LineStateView::Forget(uint32_t base, uint32_t count) {
  std::lock_guard guard(mutex_);
  states_.erase(states_.lower_bound(base), states_.lower_bound(base + count));
}

// A query failure does not stop the report: its LINEERR_ name goes into errors, and its section
// stays empty. The same buffer is reused for every query.
LineReport BuildLineReport(host::TelephonyHost& host, uint32_t deviceId, const std::string& name) {
  LineReport report;
  report.deviceId = deviceId;
  report.name = name;
  report.kind = host::LineKindFromName(name);
  const std::string& kind = report.kind;
  std::vector<uint8_t> buffer;
  DWORD numAddresses = 0;
  DWORD format = STRINGFORMAT_UNICODE;
  if (LONG r = host::QueryDevCaps(host, deviceId, buffer); r != 0) {
    report.errors.push_back("TSPI_lineGetDevCaps failed: " + ErrorName(r));
  } else {
    TapiAnswer answer(buffer);
    report.devCaps = DevCaps(answer, kind);
    // At most 16 addresses are shown. When the device capabilities fail, numAddresses stays 0, so
    // no address is queried, and format stays Unicode.
    numAddresses = std::min(answer.Fixed<LINEDEVCAPS>().dwNumAddresses, kMaxShownAddresses);
    format = answer.Fixed<LINEDEVCAPS>().dwStringFormat;
  }
  // Both vectors get one slot per address, so slot a is address a even when its query fails.
  // LineReportJson and PrintLineReport rely on the two sizes being equal.
  report.addressCaps.resize(numAddresses);
  report.addressStatus.resize(numAddresses);
  for (DWORD a = 0; a < numAddresses; ++a) {
    if (LONG r = host::QueryAddressCaps(host, deviceId, a, buffer); r != 0) {
      report.errors.push_back("TSPI_lineGetAddressCaps(" + std::to_string(a) +
                              ") failed: " + ErrorName(r));
    } else {
      report.addressCaps[a] = AddressCaps(TapiAnswer(buffer), a, format, kind);
    }
  }
  // The capability queries above run without opening the line; the status queries run inside
  // WithOpenLine, whose own failure is recorded after it returns.
  const LONG opened = host::WithOpenLine(host, deviceId, [&] {
    if (LONG r = host::QueryLineDevStatus(host, deviceId, buffer); r != 0) {
      report.errors.push_back("TSPI_lineGetLineDevStatus failed: " + ErrorName(r));
    } else {
      report.devStatus = DevStatus(buffer, kind);
    }
    for (DWORD a = 0; a < numAddresses; ++a) {
      if (LONG r = host::QueryAddressStatus(host, deviceId, a, buffer); r != 0) {
        report.errors.push_back("TSPI_lineGetAddressStatus(" + std::to_string(a) +
                                ") failed: " + ErrorName(r));
      } else {
        report.addressStatus[a] = AddressStatus(TapiAnswer(buffer), a, kind);
      }
    }
  });
  if (opened != 0) report.errors.push_back("TSPI_lineOpen failed: " + ErrorName(opened));
  return report;
}

// deviceId, name, kind, addresses and errors are always present. Each address object always has
// addressId, and gets caps and status only when they were read.
Json LineReportJson(const LineReport& report) {
  Json doc = {{"deviceId", report.deviceId}, {"name", report.name}, {"kind", report.kind}};
  if (report.devCaps) doc["devCaps"] = SectionJson(*report.devCaps);
  if (report.devStatus) doc["devStatus"] = SectionJson(*report.devStatus);
  Json addresses = Json::array();
  for (size_t a = 0; a < report.addressCaps.size(); ++a) {
    Json address = {{"addressId", a}};
    if (report.addressCaps[a]) address["caps"] = SectionJson(*report.addressCaps[a]);
    if (report.addressStatus[a]) address["status"] = SectionJson(*report.addressStatus[a]);
    addresses.push_back(std::move(address));
  }
  doc["addresses"] = addresses;
  Json failed = Json::array();
  for (const std::string& e : report.errors) failed.push_back(e);
  doc["errors"] = failed;
  return doc;
}

// Sections print in query order: device capabilities, device status, then each address's
// capabilities followed by its status, with one blank line between sections. Errors are not
// printed.
void PrintLineReport(const LineReport& report, std::ostream& out) {
  out << "Line " << report.deviceId << " " << report.name << " (" << report.kind << ")\n\n";
  std::vector<const ReportSection*> sections;
  if (report.devCaps) sections.push_back(&*report.devCaps);
  if (report.devStatus) sections.push_back(&*report.devStatus);
  for (size_t a = 0; a < report.addressCaps.size(); ++a) {
    if (report.addressCaps[a]) sections.push_back(&*report.addressCaps[a]);
    if (report.addressStatus[a]) sections.push_back(&*report.addressStatus[a]);
  }
  for (size_t i = 0; i < sections.size(); ++i) {
    if (i > 0) out << "\n";
    PrintSection(*sections[i], out);
  }
}

}  // namespace qrvn::service
