// The one thread that writes to every client of the telephony service. A session with
// something to send asks for a turn (Schedule); in its turn the writer takes everything the
// session has queued into one buffer and writes as much of it as the socket takes without
// waiting. A session whose socket is full waits in poll, among all such sessions, until its
// client reads; meanwhile its messages queue up (bounded, see ClientSession), and no other
// client waits for it. One wake-up serves every session that was scheduled since the last.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/local_socket.h"
#include "platform/thread.h"

namespace qrvn::service {

class ClientSession;

class ClientWriter {
 public:
  ClientWriter() = default;
  // Stops the thread.
  ~ClientWriter();
  ClientWriter(const ClientWriter&) = delete;
  ClientWriter& operator=(const ClientWriter&) = delete;

  // Starts the writer thread; false with a one-line reason in *error.
  bool Start(std::string* error);
  // Ends the thread; the connections of the sessions it still serves are ended (their queued
  // messages are dropped). Safe to call again.
  void Stop();
  // Gives session a turn soon (any thread; never waits for a client).
  void Schedule(std::shared_ptr<ClientSession> session);

 private:
  void Run();

  std::unique_ptr<platform::WriteWaiter> waiter_;
  platform::Thread thread_;
  std::mutex mutex_;  // everything below
  std::vector<std::shared_ptr<ClientSession>> scheduled_;
  bool woken_ = false;  // a wake-up is on its way: later Schedules need none
  bool stopping_ = false;
};

}  // namespace qrvn::service
