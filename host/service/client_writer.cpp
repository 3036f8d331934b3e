/*
 * Runs one thread that waits in the WriteWaiter for a wake-up or a drained socket, takes the
 * scheduled sessions plus the waiting ones whose sockets are ready, and calls each one's Flush,
 * filing it by the result. Schedule is the way in from other threads; Stop joins the thread before
 * it ends what is still scheduled.
 */
#include "host/service/client_writer.h"

#include <algorithm>
#include <utility>

#include "host/service/client_session.h"

namespace qrvn::service {

ClientWriter::~ClientWriter() {
  Stop();
}

bool ClientWriter::Start(std::string* error) {
  waiter_ = platform::WriteWaiter::Create(error);
  if (!waiter_) return false;
  {
    std::lock_guard guard(mutex_);
    // Cleared so a Start after Stop runs again.
    stopping_ = false;
  }
  if (!thread_.Start([this] { Run(); })) {
    if (error) *error = "no thread can be had for the client writer";
    waiter_.reset();
    return false;
  }
  return true;
}

void ClientWriter::Stop() {
  if (!waiter_) return;
  {
    std::lock_guard guard(mutex_);
    // Set before WakeUp, so Run sees it when its Wait returns, and later Schedules only park their
    // session for Stop.
    stopping_ = true;
  }
  waiter_->WakeUp();
  thread_.Join();
  // Sessions scheduled after the thread ended are ended here.
  std::vector<std::shared_ptr<ClientSession>> left;
  {
    std::lock_guard guard(mutex_);
    left.swap(scheduled_);
  }
  for (auto& session : left) session->End();
  waiter_.reset();
}

void ClientWriter::Schedule(std::shared_ptr<ClientSession> session) {
  bool wake = false;
  {
    std::lock_guard guard(mutex_);
    if (stopping_) {
      // Too late for a turn; Stop ends the session.
      scheduled_.push_back(std::move(session));
      return;
    }
    scheduled_.push_back(std::move(session));
    // woken_ stays true until Run swaps the list out, so ten Schedules in between make one WakeUp.
    wake = !std::exchange(woken_, true);
  }
  if (wake) waiter_->WakeUp();
}

void ClientWriter::Run() {
  std::vector<std::shared_ptr<ClientSession>> waiting;  // for their clients to read
  std::vector<std::shared_ptr<ClientSession>> turns;
  std::vector<platform::LocalStream*> streams;
  std::vector<bool> ready;
  for (;;) {
    streams.clear();
    for (const auto& session : waiting) streams.push_back(session->stream_.get());
    // ready[i] answers for waiting[i]; waiting must not change until the loop below has read
    // ready.
    waiter_->Wait(streams, ready);
    {
      std::lock_guard guard(mutex_);
      if (stopping_) break;
      turns.swap(scheduled_);
      woken_ = false;
    }
    // Sessions whose clients have read take a turn too; the others wait on.
    size_t kept = 0;
    for (size_t i = 0; i < waiting.size(); ++i) {
      if (ready[i]) {
        waiting[i]->waitingForSocket_ = false;
        turns.push_back(std::move(waiting[i]));
      } else {
        waiting[kept++] = std::move(waiting[i]);
      }
    }
    waiting.resize(kept);
    for (auto& session : turns) {
      switch (session->Flush()) {
        case ClientSession::Flushed::Idle:
          break;
        case ClientSession::Flushed::Full:
          // A session scheduled while already waiting can return Full again; the flag keeps it in
          // waiting once.
          if (!std::exchange(session->waitingForSocket_, true)) waiting.push_back(session);
          break;
        case ClientSession::Flushed::More:
          // Goes behind sessions scheduled meanwhile, and since woken_ was cleared this calls
          // WakeUp for the next loop.
          Schedule(session);  // after the others' turns
          break;
        case ClientSession::Flushed::Ended:
          if (session->waitingForSocket_) {
            session->waitingForSocket_ = false;
            // Its stream is no longer passed to Wait once the connection is over.
            std::erase(waiting, session);
          }
          break;
      }
    }
    turns.clear();
  }
  // Scheduled sessions left at the break are ended by Stop.
  for (auto& session : waiting) session->End();
  for (auto& session : turns) session->End();
}

}  // namespace qrvn::service
