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

#include "host/service/client_writer.h"
#include "host/service/json_rpc.h"
#include "platform/local_socket.h"

namespace qrvn::service {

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

  // writer sends what the session queues; it must outlive the session's connection.
  ClientSession(std::unique_ptr<platform::LocalStream> stream, uint64_t number, Limits limits,
                ClientWriter& writer);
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

  // Subscriptions: all lines, or a set of device IDs.
  // Adds lines (nullopt: every line) to the subscription; returns the subscription now.
  Json Subscribe(const std::optional<std::set<uint32_t>>& lines);
  // Removes lines (nullopt: every subscription); returns the subscription now.
  Json Unsubscribe(const std::optional<std::set<uint32_t>>& lines);
  // The subscription now: {"lines": "all"} or {"lines": [device IDs]}.
  Json Subscription() const;
  // True when the client wants the events of deviceId.
  bool WantsLine(uint32_t deviceId) const;
  // True when the client has subscribed to anything (it then gets provider notifications).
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
  Json SubscriptionLocked() const;

  std::unique_ptr<platform::LocalStream> stream_;
  const uint64_t number_;
  const Limits limits_;
  ClientWriter& writer_;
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
  bool allLines_ = false;
  std::set<uint32_t> lines_;
};

}  // namespace qrvn::service
