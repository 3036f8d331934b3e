// One client of the telephony service on its local socket: a reader thread that hands each
// request line to the service, and the client's queue (ClientState) that the service's one
// ClientWriter sends, one message per line.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "host/service/client_state.h"
#include "host/service/client_writer.h"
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

class ClientSession final : public ClientState {
 public:
  using Limits = ClientState::Limits;
  // Receives each request line (at most kMaxMessageBytes) on the reader thread.
  using LineHandler = std::function<void(ClientSession& session, std::string_view line)>;
  // Runs once on the reader thread when the client has gone or the session was closed.
  using EndHandler = std::function<void(ClientSession& session)>;

  // writer sends what the session queues; it must outlive the session's connection.
  ClientSession(std::unique_ptr<platform::LocalStream> stream, uint64_t number, Limits limits,
                ClientWriter& writer, Principal who = {});
  ~ClientSession() override;

  // Starts the reader thread, counted in threads until it ends. False when no thread can be
  // had (the session is then closed).
  bool Start(LineHandler onLine, EndHandler onEnd, ThreadCount& threads);
  // Ends the connection now; queued messages are dropped (any thread).
  void Close() override;

 private:
  friend class ClientWriter;
  enum class Flushed {
    Idle,   // everything is written
    Full,   // the socket takes no more until the client reads
    More,   // more was queued meanwhile: another turn, after the other clients'
    Ended,  // the connection is over
  };
  // Asks the writer for a turn.
  void Wake() override;
  void ReadLoop(const LineHandler& onLine);
  // The writer's turn: writes what is queued, without waiting (writer thread only).
  Flushed Flush();
  // Ends the connection and drops what is unsent (writer thread, or its owner after it).
  Flushed End();
  std::shared_ptr<ClientSession> Self();

  std::unique_ptr<platform::LocalStream> stream_;
  ClientWriter& writer_;
  // The writer's alone: the bytes taken from the queue and how many of them are written.
  std::deque<Outgoing> taken_;
  std::string out_;
  size_t outDone_ = 0;
  size_t outAnswers_ = 0;          // answers in out_
  bool waitingForSocket_ = false;  // in the writer's list of full sockets
};

}  // namespace qrvn::service
