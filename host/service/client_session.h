// One client of the telephony service on its local socket: a reader thread that hands each
// request line to the service, and a queue of answers and events that the service's one
// ClientWriter sends. Events are bounded: a client that does not read loses the oldest ones
// and is told how many with an `overflow` notification; nothing that queues a message ever
// waits for the client.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "host/service/client_writer.h"
#include "host/service/json_rpc.h"
#include "platform/local_socket.h"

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

// Counts running threads so that their owner can wait until none is left.
class ThreadCount {
 public:
  // A thread starts.
  void Enter();
  // A thread ends.
  void Leave();
  // Waits until every thread has left.
  void WaitForNone();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int running_ = 0;
};

class ClientSession final : public RpcPeer, public std::enable_shared_from_this<ClientSession> {
 public:
  struct Limits {
    size_t maxEvents = 1024;  // queued notifications; beyond, the oldest are dropped
    size_t maxAnswers = 64;   // unsent answers before the session stops reading requests
  };
  // Receives each request line (at most kMaxMessageBytes) on the reader thread.
  using LineHandler = std::function<void(ClientSession& session, std::string_view line)>;
  // Runs once on the reader thread when the client has gone or the session was closed.
  using EndHandler = std::function<void(ClientSession& session)>;

  // writer sends what the session queues; it must outlive the session's connection. who is
  // the client (the machine's own user unless told otherwise).
  ClientSession(std::unique_ptr<platform::LocalStream> stream, uint64_t number, Limits limits,
                ClientWriter& writer, Principal who = {});
  ~ClientSession() override;
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;

  // Starts the reader thread, counted in threads until it ends. False when no thread can be
  // had (the session is then closed).
  bool Start(LineHandler onLine, EndHandler onEnd, ThreadCount& threads);
  // Ends the connection now; queued messages are dropped (any thread).
  void Close();

  // Queues an answer; never dropped, never waits.
  void SendAnswer(std::string line) override;
  // Who the client is.
  const Principal& Who() const override { return who_; }
  // Queues a notification; when maxEvents are queued the oldest one is dropped. With
  // sendNow false it waits for SendHeld (or any other turn of the writer, or a quarter of
  // maxEvents queued), so that a burst goes out in one write.
  void SendEvent(const std::shared_ptr<const std::string>& line, bool sendNow = true);
  // Gives the writer a turn for the notifications that SendEvent held back.
  void SendHeld();

  // The session's number, for the log.
  uint64_t Number() const { return number_; }
  // Events dropped so far because the client did not read.
  uint64_t DroppedEvents() const;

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

 private:
  friend class ClientWriter;
  struct Outgoing {
    std::shared_ptr<const std::string> line;
    bool event;
  };
  enum class Flushed {
    Idle,   // everything is written
    Full,   // the socket takes no more until the client reads
    More,   // more was queued meanwhile: another turn, after the other clients'
    Ended,  // the connection is over
  };
  void ReadLoop(const LineHandler& onLine);
  // Gives the writer a turn for this session unless it has one already.
  void ScheduleLocked(bool& schedule);
  // The writer's turn: writes what is queued, without waiting (writer thread only).
  Flushed Flush();
  // Ends the connection and drops what is unsent (writer thread, or its owner after it).
  Flushed End();

  std::unique_ptr<platform::LocalStream> stream_;
  const uint64_t number_;
  const Limits limits_;
  ClientWriter& writer_;
  const Principal who_;
  // The writer's alone: the bytes taken from the queue and how many of them are written.
  std::string out_;
  size_t outDone_ = 0;
  size_t outAnswers_ = 0;          // answers in out_
  bool waitingForSocket_ = false;  // in the writer's list of full sockets
  mutable std::mutex mutex_;       // everything below
  std::condition_variable cv_;     // a reader waiting for room in the answers
  std::deque<Outgoing> queue_;
  size_t queuedEvents_ = 0;
  bool held_ = false;         // notifications queued without a turn of the writer
  size_t unsentAnswers_ = 0;  // queued or in out_
  bool scheduled_ = false;    // the writer has the session in hand
  uint64_t droppedSinceNotice_ = 0;
  uint64_t droppedTotal_ = 0;
  bool closed_ = false;        // nothing more is sent
  bool drainThenEnd_ = false;  // send what is queued, then end the connection
  std::vector<EventFilter> filters_;
  bool raw_ = false;
};

}  // namespace qrvn::service
