#include "host/service/call_view.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string_view>
#include <vector>

#include "host/lib/event_decoder.h"
#include "host/lib/line_queries.h"
#include "host/lib/tapi_answer.h"
#include "host/service/json_forms.h"
#include "platform/clock.h"
#include "tapi/tapi_names.h"

namespace qrvn::service {
namespace {

using host::TapiAnswer;
using tapi::TapiFamily;

Json Flags(TapiFamily family, DWORD value) {
  return tapi::TapiFlagNames(family, value);
}

// A party of LINECALLINFO: its identification flags, number and name.
Json Party(const TapiAnswer& a, DWORD flags, DWORD size, DWORD offset, DWORD nameSize,
           DWORD nameOffset) {
  // The provider writes call texts in UTF-16, as it does on its Unicode lines.
  return Json{{"flags", Flags(TapiFamily::CallPartyId, flags)},
              {"number", a.Text(size, offset, STRINGFORMAT_UNICODE).value_or("")},
              {"name", a.Text(nameSize, nameOffset, STRINGFORMAT_UNICODE).value_or("")}};
}

Json DecodeCallInfo(const TapiAnswer& a) {
  const auto i = a.Fixed<LINECALLINFO>();
  Json info = {
      {"lineDeviceId", i.dwLineDeviceID},
      {"addressId", i.dwAddressID},
      {"bearerMode", Flags(TapiFamily::BearerMode, i.dwBearerMode)},
      {"mediaMode", Flags(TapiFamily::MediaMode, i.dwMediaMode)},
      {"appSpecific", i.dwAppSpecific},
      {"tapiCallId", i.dwCallID},
      {"tapiRelatedCallId", i.dwRelatedCallID},
      {"callStates", Flags(TapiFamily::CallState, i.dwCallStates)},
      {"origin", Flags(TapiFamily::CallOrigin, i.dwOrigin)},
      {"reason", Flags(TapiFamily::CallReason, i.dwReason)},
      {"trunk", i.dwTrunk},
      {"callerId", Party(a, i.dwCallerIDFlags, i.dwCallerIDSize, i.dwCallerIDOffset,
                         i.dwCallerIDNameSize, i.dwCallerIDNameOffset)},
      {"calledId", Party(a, i.dwCalledIDFlags, i.dwCalledIDSize, i.dwCalledIDOffset,
                         i.dwCalledIDNameSize, i.dwCalledIDNameOffset)},
      {"connectedId", Party(a, i.dwConnectedIDFlags, i.dwConnectedIDSize, i.dwConnectedIDOffset,
                            i.dwConnectedIDNameSize, i.dwConnectedIDNameOffset)},
      {"redirectionId",
       Party(a, i.dwRedirectionIDFlags, i.dwRedirectionIDSize, i.dwRedirectionIDOffset,
             i.dwRedirectionIDNameSize, i.dwRedirectionIDNameOffset)},
      {"redirectingId",
       Party(a, i.dwRedirectingIDFlags, i.dwRedirectingIDSize, i.dwRedirectingIDOffset,
             i.dwRedirectingIDNameSize, i.dwRedirectingIDNameOffset)},
      {"callTreatment", i.dwCallTreatment},
      {"callDataSize", i.dwCallDataSize},
  };
  // Data that does not lie inside the answer is not read.
  const auto data = a.Part(i.dwCallDataSize, i.dwCallDataOffset);
  info["callData"] = data ? CallDataJson(*data) : Json(nullptr);
  return info;
}

Json DecodeCallStatus(const TapiAnswer& a) {
  const auto s = a.Fixed<LINECALLSTATUS>();
  const SYSTEMTIME& t = s.tStateEntryTime;
  char entered[64];
  std::snprintf(entered, sizeof entered, "%04u-%02u-%02uT%02u:%02u:%02u.%03u", t.wYear, t.wMonth,
                t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds);
  return Json{{"callState", Flags(TapiFamily::CallState, s.dwCallState)},
              {"callStateMode", host::CallStateModeName(s.dwCallState, s.dwCallStateMode)},
              {"callPrivilege", s.dwCallPrivilege},
              {"callFeatures", Flags(TapiFamily::CallFeature, s.dwCallFeatures)},
              {"callFeatures2", Flags(TapiFamily::CallFeature2, s.dwCallFeatures2)},
              {"stateEntryTime", t.wYear != 0 ? Json(entered) : Json(nullptr)}};
}

// A call state by name; null for none.
Json StateName(DWORD state) {
  return state != 0 ? Json(tapi::TapiFlagNames(TapiFamily::CallState, state)) : Json(nullptr);
}

// True for text a person can read on one line: no control characters (C0, DEL, C1).
bool Printable(std::u16string_view text) {
  return std::none_of(text.begin(), text.end(),
                      [](char16_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); });
}

}  // namespace

Json CallDataJson(std::span<const uint8_t> data) {
  if (data.empty()) return nullptr;
  const std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
  if (const auto wide = host::Utf8ToUtf16(bytes); wide && Printable(*wide)) {
    return Json{{"text", std::string(bytes)}};
  }
  static constexpr char kHexDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(data.size() * 2);
  for (const uint8_t b : data) {
    hex += kHexDigits[b >> 4];
    hex += kHexDigits[b & 0xF];
  }
  return Json{{"hex", hex}};
}

void CallView::Refresh(Entry& entry) const {
  std::vector<uint8_t> buffer;
  entry.origin = entry.relatedCallId = entry.queriedState = 0;
  DWORD trunk = 0xFFFFFFFF;
  if (LONG r = host::QueryCallInfo(host_, entry.deviceId, entry.hdCall, buffer); r == 0) {
    const TapiAnswer answer(buffer);
    entry.info = DecodeCallInfo(answer);
    const auto info = answer.Fixed<LINECALLINFO>();
    entry.origin = info.dwOrigin;
    entry.relatedCallId = info.dwRelatedCallID;
    trunk = info.dwTrunk;
  } else {
    entry.info = Json{{"error", LineErrorName(r)}};
  }
  if (LONG r = host::QueryCallStatus(host_, entry.deviceId, entry.hdCall, buffer); r == 0) {
    const TapiAnswer answer(buffer);
    entry.status = DecodeCallStatus(answer);
    entry.queriedState = answer.Fixed<LINECALLSTATUS>().dwCallState;
  } else {
    entry.status = Json{{"error", LineErrorName(r)}};
  }
  entry.trunk = trunk;
  auto party = [&](const char* key, const char* number, const char* name) {
    const Json* p = entry.info.contains(key) ? &entry.info[key] : nullptr;
    entry.summary[number] = p != nullptr ? (*p)["number"] : Json("");
    entry.summary[name] = p != nullptr ? (*p)["name"] : Json("");
  };
  entry.summary = Json::object();
  entry.summary["origin"] = entry.info.value("origin", "");
  entry.summary["reason"] = entry.info.value("reason", "");
  // The provider keeps all bits set while it knows no trunk.
  entry.summary["trunk"] = trunk != 0xFFFFFFFF ? Json(trunk) : Json(nullptr);
  party("callerId", "caller", "callerName");
  party("calledId", "called", "calledName");
  party("connectedId", "connected", "connectedName");
  party("redirectingId", "redirecting", "redirectingName");
  party("redirectionId", "redirection", "redirectionName");
  entry.summary["callData"] = entry.info.value("callData", Json(nullptr));
}

void CallView::JoinConnection(Entry& entry, uint64_t nowMs) {
  if (entry.relatedCallId == 0) return;  // alone for now: it keeps the connection it had
  const auto [link, added] =
      connections_.try_emplace(LinkKey{entry.providerId, entry.relatedCallId}, entry.connectionId);
  if (added) {
    if (link->second == 0) link->second = ids_.Next();
  } else if (entry.connectionId != 0 && entry.connectionId != link->second) {
    // Two connections became one (a transfer, a conference): the older one goes on, so that
    // the party that was passed on keeps the connection it had from the start.
    const uint64_t kept = std::min(entry.connectionId, link->second);
    const uint64_t ended = std::max(entry.connectionId, link->second);
    link->second = kept;
    EndConnection(ended, nowMs);
    for (auto& [handle, other] : calls_) {
      if (other.connectionId == ended && other.providerId == entry.providerId &&
          other.relatedCallId == entry.relatedCallId) {
        other.connectionId = kept;
      }
    }
  }
  entry.connectionId = link->second;
}

void CallView::TrackConnection(const Entry& entry, bool ending, uint64_t nowMs) {
  if (entry.connectionId == 0) return;
  const auto [it, added] = spans_.try_emplace(entry.connectionId);
  Span& span = it->second;
  if (added) {
    span.connection.id = entry.connectionId;
    span.connection.beganMs = nowMs;
  }
  if (span.ended) return;  // its parties are those it had while it lasted
  const std::string kind = host::LineKindFromName(entry.lineName);
  if (kind == "extension" && !entry.number.empty()) {
    span.connection.extensions.insert(entry.number);
  }
  if (const std::optional<uint32_t> lineTrunk = TrunkNumber(entry.number);
      kind == "trunk" && lineTrunk) {
    span.connection.trunks.insert(*lineTrunk);
  }
  if (entry.trunk != 0xFFFFFFFF) span.connection.trunks.insert(entry.trunk);
  if (ending) EndConnection(entry.connectionId, nowMs);
}

void CallView::EndConnection(uint64_t id, uint64_t nowMs) {
  const auto it = spans_.find(id);
  if (it == spans_.end() || it->second.ended) return;
  it->second.ended = true;
  it->second.connection.endedMs = nowMs;
  ended_.Remember(it->second.connection);
}

void CallView::PruneConnections() {
  std::erase_if(connections_, [&](const auto& link) {
    return std::none_of(calls_.begin(), calls_.end(), [&](const auto& call) {
      return LinkKey{call.second.providerId, call.second.relatedCallId} == link.first;
    });
  });
  // A connection that loses its calls without a disconnection (their provider went) is not
  // remembered: when it ended is not known.
  std::erase_if(spans_, [&](const auto& span) {
    return std::none_of(calls_.begin(), calls_.end(),
                        [&](const auto& call) { return call.second.connectionId == span.first; });
  });
}

Json CallView::Apply(const host::HostEvent& event, const std::string& lineName) {
  if (event.call == nullptr) return nullptr;
  const uint64_t nowMs = platform::CurrentClock().NowMs();
  Entry entry;
  bool known = false;
  {
    std::lock_guard guard(mutex_);
    auto it = calls_.find(event.call);
    known = it != calls_.end();
    if (!known) {
      // A new call, or one whose LINE_NEWCALL came before the service watched its line.
      entry.id = ids_.Next();
      entry.deviceId = event.deviceId;
      entry.providerId = host_.ProviderIdOf(event.deviceId);
      entry.lineName = lineName;
      entry.hdCall = event.hdCall;
      entry.started = platform::IsoLocalTime(event.time != std::chrono::system_clock::time_point{}
                                                 ? event.time
                                                 : std::chrono::system_clock::now());
    } else {
      entry = it->second;
    }
  }
  // The parties of its connection are the numbers of its lines.
  if (!known) {
    const std::string kind = host::LineKindFromName(lineName);
    if (kind == "extension" || kind == "trunk") {
      entry.number = host::LineAddress(host_, entry.deviceId).value_or("");
    }
  }
  if (event.message == LINE_CALLSTATE) {
    const auto state = static_cast<DWORD>(event.param1);
    if (state != entry.state) {
      entry.previousState = entry.state;
      entry.state = state;
    }
    entry.mode = static_cast<DWORD>(event.param2);
  }
  Refresh(entry);
  std::lock_guard guard(mutex_);
  // A call forgotten meanwhile (its provider went down) stays forgotten.
  if (known && !calls_.contains(event.call)) return nullptr;
  // Only a call the host still holds is stored, tested under our lock so that a line closed
  // meanwhile is followed by its ForgetLines. What the provider posted just before the host let
  // the call go (at its idle state, or with its line) is delivered after it; stored then, the
  // call would stay in the view with no event left to take it out.
  if (host_.DriverCall(event.call) == nullptr) {
    if (calls_.erase(event.call) != 0) PruneConnections();
    return nullptr;
  }
  if (auto it = calls_.find(event.call); it != calls_.end()) {
    entry.connectionId = it->second.connectionId;  // a merge meanwhile may have changed it
  }
  JoinConnection(entry, nowMs);
  const bool ending =
      event.message == LINE_CALLSTATE &&
      (event.param1 == LINECALLSTATE_DISCONNECTED || event.param1 == LINECALLSTATE_IDLE);
  TrackConnection(entry, ending, nowMs);
  calls_[event.call] = std::move(entry);
  const Entry& stored = calls_[event.call];
  Json call = Summary(stored, RelationsOf().at(stored.id));
  if (event.message == LINE_CALLSTATE && event.param1 == LINECALLSTATE_IDLE) {
    calls_.erase(event.call);  // the host deallocates it now
  }
  PruneConnections();
  return call;
}

uint64_t CallView::Adopt(HTAPICALL call, uint32_t deviceId, HDRVCALL hdCall,
                         const std::string& lineName) {
  {
    std::lock_guard guard(mutex_);
    if (auto it = calls_.find(call); it != calls_.end()) return it->second.id;
  }
  host::HostEvent event;
  event.deviceId = deviceId;
  event.call = call;
  event.hdCall = hdCall;
  const Json adopted = Apply(event, lineName);
  return adopted.is_object() ? adopted["callId"].get<uint64_t>() : ids_.Next();
}

void CallView::RefreshCall(HTAPICALL call) {
  host::HostEvent event;
  std::string lineName;
  {
    std::lock_guard guard(mutex_);
    auto it = calls_.find(call);
    if (it == calls_.end()) return;
    event.deviceId = it->second.deviceId;
    event.hdCall = it->second.hdCall;
    lineName = it->second.lineName;
  }
  event.call = call;
  Apply(event, lineName);
}

std::optional<CallView::Target> CallView::TargetOf(uint64_t id) const {
  std::lock_guard guard(mutex_);
  for (const auto& [handle, entry] : calls_) {
    if (entry.id == id) return Target{entry.deviceId, handle, entry.hdCall};
  }
  return std::nullopt;
}

void CallView::ForgetLines(uint32_t first, uint32_t count) {
  std::lock_guard guard(mutex_);
  std::erase_if(calls_, [&](const auto& item) {
    return item.second.deviceId >= first && item.second.deviceId - first < count;
  });
  PruneConnections();
}

std::map<uint64_t, CallView::Relations> CallView::RelationsOf() const {
  std::vector<const Entry*> entries;
  for (const auto& [handle, entry] : calls_) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(),
            [](const Entry* a, const Entry* b) { return a->id < b->id; });
  // The state a call is in: its last LINE_CALLSTATE, or what the provider answered before one.
  auto stateOf = [](const Entry* e) { return e->state != 0 ? e->state : e->queriedState; };
  std::map<uint64_t, Relations> relations;
  std::map<LinkKey, std::vector<uint64_t>> links;        // calls by their link
  std::map<uint32_t, std::vector<const Entry*>> byLine;  // by device ID
  for (const Entry* e : entries) {
    relations[e->id];
    if (e->relatedCallId != 0) links[{e->providerId, e->relatedCallId}].push_back(e->id);
    byLine[e->deviceId].push_back(e);
  }
  for (const Entry* e : entries) {
    if (e->relatedCallId == 0) continue;
    for (uint64_t other : links[{e->providerId, e->relatedCallId}]) {
      if (other != e->id) relations[e->id].related.push_back(other);
    }
  }
  // A line's conferenced calls belong to its conference call: the one the provider made as a
  // conference (the connected one first), or else, for a conference the PBX formed around a
  // call of the line, the line's connected call that has no connection of its own.
  for (const auto& [deviceId, calls] : byLine) {
    std::vector<const Entry*> legs;
    for (const Entry* e : calls) {
      if (stateOf(e) == LINECALLSTATE_CONFERENCED) legs.push_back(e);
    }
    const Entry* conference = nullptr;
    for (const Entry* e : calls) {
      if (e->origin != LINECALLORIGIN_CONFERENCE) continue;
      if (conference == nullptr || (stateOf(e) == LINECALLSTATE_CONNECTED &&
                                    stateOf(conference) != LINECALLSTATE_CONNECTED)) {
        conference = e;
      }
    }
    if (conference == nullptr && !legs.empty()) {
      const auto found = std::find_if(calls.begin(), calls.end(), [&](const Entry* e) {
        return stateOf(e) == LINECALLSTATE_CONNECTED && e->relatedCallId == 0;
      });
      if (found != calls.end()) conference = *found;
    }
    if (conference == nullptr) continue;
    for (const Entry* leg : legs) {
      relations[leg->id].conference = conference->id;
      relations[conference->id].parties.push_back(leg->id);
    }
  }
  return relations;
}

Json CallView::Summary(const Entry& entry, const Relations& relations) {
  Json call = {{"callId", entry.id},
               {"connectionId", entry.connectionId != 0 ? Json(entry.connectionId) : Json(nullptr)},
               {"line", entry.lineName},
               // Null before its first LINE_CALLSTATE: states follow the events in order.
               {"state", StateName(entry.state)},
               {"previousState", StateName(entry.previousState)},
               {"mode", host::CallStateModeName(entry.state, entry.mode)}};
  for (const auto& [key, value] : entry.summary.items()) call[key] = value;
  call["related"] = relations.related;
  call["conference"] = relations.conference ? Json(*relations.conference) : Json(nullptr);
  call["parties"] = relations.parties;
  call["started"] = entry.started;
  return call;
}

Json CallView::Calls(std::optional<uint32_t> deviceId) const {
  std::lock_guard guard(mutex_);
  const std::map<uint64_t, Relations> relations = RelationsOf();
  std::vector<const Entry*> entries;
  for (const auto& [handle, entry] : calls_) {
    if (!deviceId || entry.deviceId == *deviceId) entries.push_back(&entry);
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry* a, const Entry* b) { return a->id < b->id; });
  Json list = Json::array();
  for (const Entry* entry : entries) list.push_back(Summary(*entry, relations.at(entry->id)));
  return list;
}

std::optional<Json> CallView::Call(uint64_t id) const {
  std::lock_guard guard(mutex_);
  for (const auto& [handle, entry] : calls_) {
    if (entry.id != id) continue;
    Json call = Summary(entry, RelationsOf().at(id));
    call["info"] = entry.info;
    call["status"] = entry.status;
    return call;
  }
  return std::nullopt;
}

size_t CallView::Size() const {
  std::lock_guard guard(mutex_);
  return calls_.size();
}

std::optional<uint64_t> CallView::ConnectionOf(const AccountedCall& call) const {
  std::lock_guard guard(mutex_);
  return ended_.Match(call, platform::CurrentClock().NowMs());
}

}  // namespace qrvn::service
