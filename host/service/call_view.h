// The service's live view of calls: every call the providers reported, with its line, state
// and parties, and the provider's LINECALLINFO and LINECALLSTATUS answers read again after
// each event of the call; and the connections that ended lately, which accounting records are
// tied to. It is fed on the host's dispatch thread and read by client threads.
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
#include "host/service/call_ids.h"
#include "host/service/recent_connections.h"

namespace qrvn::service {

using Json = nlohmann::ordered_json;

// A call's data as people and programs read it: null when the call has none, {"text": ...}
// when the bytes are UTF-8 without control characters, else {"hex": "00ff..."}.
Json CallDataJson(std::span<const uint8_t> data);

class CallView {
 public:
  // Calls and connections get their IDs from ids, which must outlive the view.
  CallView(host::TelephonyHost& host, IdSource& ids) : host_(host), ids_(ids) {}

  // Takes in one event (on the dispatch thread, before the host deallocates a call that went
  // idle) and returns the call it concerns as `calls` lists it at this event, read from the
  // provider now; null when the event concerns no call. A call that went idle leaves the view;
  // a call the host has let go is not taken in (null), whatever event of it still arrives.
  Json Apply(const host::HostEvent& event, const std::string& lineName);
  // Takes in a call that a request of the service made, on the dispatch thread at its
  // request's LINE_REPLY, so in event order; returns its ID (the one it already has when an
  // event came first). A call the host no longer has is not taken in: its ID names no call.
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
  // The calls (of one line, or all), each as {callId, connectionId, line, state, previousState,
  // mode, origin, reason, trunk, the parties, callData, related, conference, parties, started}:
  // callData as CallDataJson gives it, related lists the other calls of its connection,
  // conference names the conference call that a conferenced call belongs to, parties the
  // conferenced calls of a conference call.
  Json Calls(std::optional<uint32_t> deviceId) const;
  // One call's summary with "info" (LINECALLINFO) and "status" (LINECALLSTATUS) decoded;
  // nullopt when no call has that ID.
  std::optional<Json> Call(uint64_t id) const;
  // Number of calls in the view.
  size_t Size() const;
  // The connection an accounting record's call belongs to, when exactly one connection that
  // ended lately fits it (RecentConnections); nullopt otherwise.
  std::optional<uint64_t> ConnectionOf(const AccountedCall& call) const;

 private:
  struct Entry {
    uint64_t id = 0;
    uint64_t connectionId = 0;  // 0 until the call is joined to another
    uint32_t deviceId = 0;
    uint32_t providerId = 0;
    std::string lineName;
    std::string number;  // the line's address: an extension's number, a trunk's
    HDRVCALL hdCall = nullptr;
    DWORD state = 0;
    DWORD previousState = 0;
    DWORD mode = 0;
    DWORD queriedState = 0;   // dwCallState of the last LINECALLSTATUS answer
    DWORD origin = 0;         // dwOrigin of the last LINECALLINFO answer
    DWORD relatedCallId = 0;  // dwRelatedCallID of the last LINECALLINFO answer: its link
    std::string started;      // when the call was first seen
    Json summary;             // what Calls lists from the provider's answers
    Json info;                // decoded LINECALLINFO, or {"error": ...}
    Json status;              // decoded LINECALLSTATUS, or {"error": ...}
    // dwTrunk of the last LINECALLINFO answer; all bits set while the provider knows none.
    DWORD trunk = 0xFFFFFFFF;
  };
  // How a call stands to the others (by call ID): the calls of the same connection, its
  // conference call, and the conferenced calls of a conference call.
  struct Relations {
    std::vector<uint64_t> related;
    std::optional<uint64_t> conference;
    std::vector<uint64_t> parties;
  };
  // A connection as long as a call holds its ID: what it was until it ended.
  struct Span {
    EndedConnection connection;
    bool ended = false;
  };
  // A provider's link of two calls: its provider and the link's number in dwRelatedCallID.
  using LinkKey = std::pair<uint32_t, DWORD>;
  // The relations of every call in the view (mutex_ held).
  std::map<uint64_t, Relations> RelationsOf() const;
  static Json Summary(const Entry& entry, const Relations& relations);
  // Reads the call's answers from the provider into entry (no lock held).
  void Refresh(Entry& entry) const;
  // Gives entry the connection of its link (mutex_ held).
  void JoinConnection(Entry& entry, uint64_t nowMs);
  // Adds entry's line to its connection's parties, and ends the connection when ending (a leg
  // was disconnected): it is remembered from then on (mutex_ held).
  void TrackConnection(const Entry& entry, bool ending, uint64_t nowMs);
  // Ends a connection that has not ended yet, remembering it (mutex_ held).
  void EndConnection(uint64_t id, uint64_t nowMs);
  // Forgets the links and connections that no call of the view holds any more (mutex_ held).
  void PruneConnections();

  host::TelephonyHost& host_;
  IdSource& ids_;
  // calls_, connections_, spans_, ended_; taken before the host's own lock, never inside it.
  mutable std::mutex mutex_;
  std::map<HTAPICALL, Entry> calls_;         // by the host's call handle
  std::map<LinkKey, uint64_t> connections_;  // connection IDs by link
  std::map<uint64_t, Span> spans_;           // by connection ID
  RecentConnections ended_;
};

}  // namespace qrvn::service
