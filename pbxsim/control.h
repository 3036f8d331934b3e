// The simulator's control socket: a local stream socket that takes one action per line and
// answers each (an empty one too) with one line: "ok", "ok TEXT" (what a query reports) or "error:
// REASON". Several clients may be connected at once; each is served on a thread of its own.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pbxsim/call_model.h"
#include "platform/local_socket.h"
#include "platform/thread.h"

namespace qrvn::pbxsim {

// The answer line of an outcome (without its line end).
std::string AnswerLine(const Outcome& outcome);

class ControlServer {
 public:
  using Handler = std::function<Outcome(const std::string& line)>;

  // Listens on path (for the user and group alone: the socket drives the PBX) and answers
  // every line with handler's outcome; nullptr with a one-line reason in *error (the path is
  // in use, or cannot be bound).
  static std::unique_ptr<ControlServer> Start(const std::string& path, Handler handler,
                                              std::string* error);
  // Stops listening, ends every connection, removes the socket file.
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

 private:
  ControlServer(std::unique_ptr<platform::LocalListener> listener, Handler handler)
      : listener_(std::move(listener)), handler_(std::move(handler)) {}
  void AcceptLoop();
  void Serve(platform::LocalStream& stream);

  std::unique_ptr<platform::LocalListener> listener_;
  Handler handler_;
  std::atomic<bool> stop_{false};
  platform::Thread acceptor_;
  std::mutex mutex_;  // guards clients_
  std::vector<std::unique_ptr<platform::Thread>> clients_;
};

// Sends each action as a line to the control socket at path and collects the answer lines
// in order; false with a one-line reason when the socket cannot be reached or does not answer.
bool SendActions(const std::string& path, const std::vector<std::string>& actions,
                 std::vector<std::string>& answers, std::string* error);

}  // namespace qrvn::pbxsim
