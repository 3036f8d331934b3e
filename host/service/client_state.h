// What the telephony service keeps of one client, whatever carries its messages (the local
// socket, a WebSocket): its queue of answers and events, its subscriptions, and the events it
// lost. Events are bounded: a client that does not read loses the oldest ones and is told how
// many with an `overflow` notification; nothing that queues a message ever waits for the
// client. A transport derives from it, takes the queued messages in its turn (Wake) and sends
// them its own way.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/service/json_rpc.h"

namespace qrvn::service {

// One subscription of a client: the events that pass every filter it has (nullopt: no filter
// of that kind).
struct EventFilter {
  std::optional<std::set<uint32_t>> lines;          // device IDs
  std::optional<std::set<std::string>> types;       // "call", "line", ...
  std::optional<std::set<std::string>> extensions;  // the numbers of the lines
  bool operator==(const EventFilter&) const = default;
};

// What a notification is about, for the filters: its line (kNoDevice for notices of no line,
// which the line and extension filters let through), its type and its line's number.
struct EventRoute {
  uint32_t deviceId;
  std::string_view type;
  std::string_view number;
};

// True when the event passes every filter of the subscription.
bool Passes(const EventFilter& filter, const EventRoute& route);

class ClientState : public RpcPeer, public std::enable_shared_from_this<ClientState> {
 public:
  struct Limits {
    size_t maxEvents = 1024;  // queued notifications; beyond, the oldest are dropped
    size_t maxAnswers = 64;   // unsent answers before the transport stops reading requests
  };
  // One queued message: an answer or an event.
  struct Outgoing {
    std::shared_ptr<const std::string> line;
    bool event;
  };

  // who is the client: the machine's own user, with every right, unless told otherwise.
  ClientState(uint64_t number, Limits limits, Principal who = {})
      : number_(number), limits_(limits), who_(std::move(who)) {}
  ClientState(const ClientState&) = delete;
  ClientState& operator=(const ClientState&) = delete;

  // Ends the connection now; queued messages are dropped (any thread).
  virtual void Close() = 0;

  // Queues an answer; never dropped, never waits.
  void SendAnswer(std::string line) override;
  // Who the client is.
  const Principal& Who() const override { return who_; }
  // Queues a notification; when maxEvents are queued the oldest one is dropped. With
  // sendNow false it waits for SendHeld (or any other turn of the transport, or a quarter of
  // maxEvents queued), so that a burst goes out in one write.
  void SendEvent(const std::shared_ptr<const std::string>& line, bool sendNow = true);
  // Gives the transport a turn for the notifications that SendEvent held back.
  void SendHeld();

  // The client's number, for the log.
  uint64_t Number() const { return number_; }
  // Events dropped so far because the client did not read.
  uint64_t DroppedEvents() const;
  // Counts each overflow notice sent to the client in counter too (which must outlive it).
  void CountOverflowsIn(std::atomic<uint64_t>* counter);

  // Subscriptions: the client gets an event that passes any one of its subscriptions.
  // Adds a subscription (one that differs from another only by its lines joins it); raw, when
  // given, says whether events carry the provider's raw message.
  void Subscribe(const EventFilter& filter, std::optional<bool> raw);
  // Removes lines from every subscription (one that keeps no line ends); allLines are the
  // lines that a subscription of every line stands for. nullopt: ends every subscription.
  void Unsubscribe(const std::optional<std::set<uint32_t>>& lines,
                   const std::set<uint32_t>& allLines);
  // The subscriptions now, and whether events carry the raw message.
  std::vector<EventFilter> Subscriptions(bool* raw) const;
  // True when the client wants the event: its subscriptions let it through. *raw tells whether
  // it wants the raw message with it.
  bool Wants(const EventRoute& route, bool* raw) const;
  // True when the client has subscribed to anything.
  bool Subscribed() const;

 protected:
  // The transport's turn: something is queued and the transport has no turn yet. Runs on the
  // thread that queued (never under the state's lock) and must not wait for the client.
  virtual void Wake() = 0;

  // What TakeQueued found.
  enum class Taken {
    Some,   // messages to send; the transport keeps its turn and asks again when they are out
    None,   // nothing queued: the turn ends (the next message gives a new one)
    Ended,  // closed, or drained after the client stopped sending: end the connection
  };
  // Moves every queued message into out (emptied first), after an `overflow` notice when
  // events were lost since the last one.
  Taken TakeQueued(std::deque<Outgoing>& out);
  // True when something waits for a turn (a queued message or an overflow notice).
  bool HasQueued() const;
  // The transport has sent count answers: their room is free again.
  void AnswersSent(size_t count);
  // True while the client may send another request: fewer than maxAnswers answers unsent.
  bool RoomForRequests() const;
  // Waits until the client may send another request; false when the connection is closed or
  // ends (a transport with a thread per client).
  bool WaitForRoom();
  // The client sends no more: what is queued still goes out, then Taken::Ended; its
  // subscriptions end.
  void EndRequests();
  // Nothing more is sent: the queue is dropped. True the first time.
  bool MarkClosed();
  // True once the connection is closed.
  bool Closed() const;

 private:
  // Gives the transport a turn unless it has one already.
  void ScheduleLocked(bool& schedule);

  const uint64_t number_;
  const Limits limits_;
  const Principal who_;
  mutable std::mutex mutex_;    // everything below
  std::condition_variable cv_;  // a reader waiting for room in the answers
  std::deque<Outgoing> queue_;
  size_t queuedEvents_ = 0;
  bool held_ = false;         // notifications queued without a turn of the transport
  size_t unsentAnswers_ = 0;  // queued or being sent
  bool scheduled_ = false;    // the transport has the client in hand
  uint64_t droppedSinceNotice_ = 0;
  uint64_t droppedTotal_ = 0;
  bool closed_ = false;        // nothing more is sent
  bool drainThenEnd_ = false;  // send what is queued, then end the connection
  std::vector<EventFilter> filters_;
  bool raw_ = false;
  std::atomic<uint64_t>* overflowNotices_ = nullptr;  // the service's count, if any
};

}  // namespace qrvn::service
