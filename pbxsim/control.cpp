#include "pbxsim/control.h"

#include <algorithm>

namespace qrvn::pbxsim {

namespace {

// How often a waiting thread looks at the stop flag (real milliseconds).
constexpr uint32_t kPollMs = 200;
// A client waits this long for the simulator's answer, which comes at once when it runs.
constexpr uint32_t kAnswerWaitMs = 10000;

std::string Trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t\r");
  return s.substr(a, b - a + 1);
}

}  // namespace

std::string AnswerLine(const Outcome& o) {
  if (!o.ok) return "error: " + o.text;
  return o.text.empty() ? "ok" : "ok " + o.text;
}

std::unique_ptr<ControlServer> ControlServer::Start(const std::string& path, Handler handler,
                                                    std::string* error) {
  auto listener = platform::LocalListener::Listen(path, error);
  if (!listener) return nullptr;
  std::unique_ptr<ControlServer> server(new ControlServer(std::move(listener), std::move(handler)));
  if (!server->acceptor_.Start([s = server.get()] { s->AcceptLoop(); })) {
    if (error) *error = "cannot start the control thread";
    return nullptr;
  }
  return server;
}

ControlServer::~ControlServer() {
  stop_ = true;
  listener_->WakeUp();
  acceptor_.Join();
  std::lock_guard lock(mutex_);
  for (auto& client : clients_) client->Join();
}

void ControlServer::AcceptLoop() {
  while (!stop_) {
    std::shared_ptr<platform::LocalStream> stream = listener_->Accept(platform::kInfinite);
    std::lock_guard lock(mutex_);
    // Threads of clients that have gone are joined here, so that they do not pile up.
    std::erase_if(clients_, [](const std::unique_ptr<platform::Thread>& t) {
      if (t->IsRunning()) return false;
      t->Join();
      return true;
    });
    if (!stream || stop_) continue;
    auto thread = std::make_unique<platform::Thread>();
    if (thread->Start([this, stream] { Serve(*stream); })) clients_.push_back(std::move(thread));
  }
}

void ControlServer::Serve(platform::LocalStream& stream) {
  constexpr size_t kMaxLine = platform::LocalStream::kMaxLine;
  std::string line;
  while (!stop_) {
    // One byte more than allowed tells an overlong line from one of the largest size.
    auto r = stream.ReadLine(line, kPollMs, kMaxLine + 1);
    if (r == platform::LocalStream::ReadResult::Timeout) continue;
    if (r != platform::LocalStream::ReadResult::Line) return;
    if (line.size() > kMaxLine) {
      // Its rest cannot be told from the next action, and must not run as one: answer, end.
      const Outcome tooLong{
          false, "line longer than " + std::to_string(kMaxLine) + " bytes; closing the connection"};
      stream.Write(AnswerLine(tooLong) + "\n");
      return;
    }
    // Every line is answered, an empty one too, so that a client never waits in vain.
    if (!stream.Write(AnswerLine(handler_(Trim(line))) + "\n")) return;
  }
}

bool SendActions(const std::string& path, const std::vector<std::string>& actions,
                 std::vector<std::string>& answers, std::string* error) {
  auto stream = platform::LocalStream::Connect(path, error);
  if (!stream) return false;
  for (const std::string& action : actions) {
    if (!stream->Write(action + "\n")) {
      if (error) *error = path + ": the simulator closed the connection";
      return false;
    }
    std::string answer;
    auto r = stream->ReadLine(answer, kAnswerWaitMs);
    if (r != platform::LocalStream::ReadResult::Line) {
      if (error) {
        *error = path + (r == platform::LocalStream::ReadResult::Timeout
                             ? ": no answer from the simulator"
                             : ": the simulator closed the connection");
      }
      return false;
    }
    answers.push_back(answer);
  }
  return true;
}

}  // namespace qrvn::pbxsim
