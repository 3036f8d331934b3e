// The service's live view of calls: every call the providers reported, with its line, state
// and parties, and the provider's LINECALLINFO and LINECALLSTATUS answers read again after
// each event of the call. It is fed on the host's dispatch thread and read by client threads.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host/lib/telephony_host.h"

namespace qrvn::service {

using Json = nlohmann::ordered_json;

// A call's data as people and programs read it: null when the call has none, {"text": ...}
// when the bytes are UTF-8 without control characters, else {"hex": "00ff..."}.
Json CallDataJson(std::span<const uint8_t> data);

class CallView {
 public:
  explicit CallView(host::TelephonyHost& host) : host_(host) {}

  // Takes in one event (on the dispatch thread, before the host deallocates a call that went
  // idle); returns the service's ID of the call it concerns, or 0. A call that went idle
  // leaves the view.
  uint64_t Apply(const host::HostEvent& event, const std::string& lineName);
  // Takes in a call that a request of the service made (before any event of it may have
  // arrived); returns its ID (the one it already has when an event came first). A call the
  // host no longer has (hdCall null) is not taken in: its ID names no call.
  uint64_t Adopt(HTAPICALL call, uint32_t deviceId, HDRVCALL hdCall, const std::string& lineName);
  // Reads a known call's answers from the provider again (after a request that may have
  // changed them without an event); nothing for a call the view does not have.
  void RefreshCall(HTAPICALL call);
  // What a call-control request needs of a call: its line and both handles.
  struct Target {
    uint32_t deviceId = 0;
    HTAPICALL call = nullptr;
    HDRVCALL hdCall = nullptr;
  };
  // The call with this ID, or nullopt.
  std::optional<Target> TargetOf(uint64_t id) const;
  // Forgets the calls of device IDs [first, first + count): their provider has gone.
  void ForgetLines(uint32_t first, uint32_t count);
  // The calls (of one line, or all), each as {id, line, name, state, mode, origin, reason,
  // caller, callerName, called, calledName, connected, connectedName, callData, relatedCallId,
  // related, conference, parties, started}: callData as CallDataJson gives it, related lists
  // the calls with the same related call ID (the other end of one connection), conference
  // names the conference call that a conferenced call belongs to, parties the conferenced
  // calls of a conference call.
  Json Calls(std::optional<uint32_t> deviceId) const;
  // One call's summary with "info" (LINECALLINFO) and "status" (LINECALLSTATUS) decoded;
  // nullopt when no call has that ID.
  std::optional<Json> Call(uint64_t id) const;
  // Number of calls in the view.
  size_t Size() const;

 private:
  struct Entry {
    uint64_t id = 0;
    uint32_t deviceId = 0;
    std::string lineName;
    HDRVCALL hdCall = nullptr;
    DWORD state = 0;
    DWORD mode = 0;
    DWORD queriedState = 0;   // dwCallState of the last LINECALLSTATUS answer
    DWORD origin = 0;         // dwOrigin of the last LINECALLINFO answer
    DWORD relatedCallId = 0;  // dwRelatedCallID of the last LINECALLINFO answer
    std::string started;      // local time the call was first seen
    Json summary;             // what Calls lists besides id, line, state, mode and started
    Json info;                // decoded LINECALLINFO, or {"error": ...}
    Json status;              // decoded LINECALLSTATUS, or {"error": ...}
  };
  // How a call stands to the others (by call ID): the calls of the same connection, its
  // conference call, and the conferenced calls of a conference call.
  struct Relations {
    std::vector<uint64_t> related;
    std::optional<uint64_t> conference;
    std::vector<uint64_t> parties;
  };
  // The relations of every call in the view (mutex_ held).
  std::map<uint64_t, Relations> RelationsOf() const;
  static Json Summary(const Entry& entry, const Relations& relations);
  // Reads the call's answers from the provider into entry (no lock held).
  void Refresh(Entry& entry) const;

  host::TelephonyHost& host_;
  mutable std::mutex mutex_;          // calls_, nextId_
  std::map<HTAPICALL, Entry> calls_;  // by the host's call handle
  uint64_t nextId_ = 1;
};

}  // namespace qrvn::service
