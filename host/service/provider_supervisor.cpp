/*
 * Runs every provider start and stop on one thread under one mutex. Start queues the entries as
 * down and due at once. RequestRestart and Stop set flags and bump a wakeup counter so that a
 * sleeping Run notices them. Run repeatedly takes the first provider that wants a restart or is
 * down and due; otherwise it sleeps until the earliest due start or the next wakeup. It releases
 * the lock around each host call and each callback, so Describe and new requests are not held up
 * meanwhile.
 */
#include "host/service/provider_supervisor.h"

#include <algorithm>
#include <limits>

#include "host/service/json_forms.h"
#include "host/service/provider_instance.h"
#include "platform/clock.h"

namespace qrvn::service {
namespace {

// A failed start's reason: what failed, then what the provider and its link driver said.
std::string StartFailure(const host::ProviderStatus& status) {
  std::string reason = status.error;
  // Each extra reason follows a semicolon: error "no answer" with reasons {"link down"} gives "no
  // answer; link down".
  for (const std::string& r : status.reasons) reason += "; " + r;
  return reason;
}

}  // namespace

ProviderSupervisor::ProviderSupervisor(host::TelephonyHost& host, OnStarted onStarted,
                                       OnChange onChange)
    : host_(host), onStarted_(std::move(onStarted)), onChange_(std::move(onChange)) {}

ProviderSupervisor::~ProviderSupervisor() {
  // This waits without limit, so destruction blocks until a start or stop in progress ends; the
  // thread uses the members being destroyed.
  Stop(platform::kInfinite);
}

bool ProviderSupervisor::Start(std::vector<host::ProviderEntry> entries) {
  {
    std::lock_guard guard(mutex_);
    const uint64_t now = platform::CurrentClock().NowMs();
    for (host::ProviderEntry& entry : entries) {
      Supervised p;
      p.entry = std::move(entry);
      // The status carries the entry from the outset, so Describe has it before any start has
      // returned.
      p.status.entry = p.entry;
      p.nextStartMs = now;  // the first start is at once
      p.reason = "not started yet";
      providers_.push_back(std::move(p));
    }
  }
  // The entries are queued before the thread starts, so Run's first pass sees all of them.
  return thread_.Start([this] { Run(); });
}

void ProviderSupervisor::RequestRestart(uint32_t permanentId, std::string reason) {
  {
    std::lock_guard guard(mutex_);
    for (Supervised& p : providers_) {
      // A provider posts REINIT on each of its lines: one restart is enough.
      if (p.entry.permanentId != permanentId || p.state != State::Up || p.restartWanted) continue;
      p.restartWanted = true;
      p.restartReason = std::move(reason);
      // Every request changes the counter under the lock, so a Run that sampled it earlier sees a
      // different value and does not sleep through the request.
      ++wakeups_;
      break;  // permanent IDs are unique
    }
  }
  cv_.notify_all();
}

bool ProviderSupervisor::Stop(uint32_t timeoutMs) {
  {
    std::lock_guard guard(mutex_);
    stopping_ = true;
    ++wakeups_;
  }
  cv_.notify_all();
  // Join returns false on timeout; stopping_ is checked on every pass, so the thread still ends
  // after its current step.
  return thread_.Join(timeoutMs);
}

void ProviderSupervisor::Run() {
  platform::Clock& clock = platform::CurrentClock();
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    const uint64_t now = clock.NowMs();
    Supervised* due = nullptr;
    uint64_t next = std::numeric_limits<uint64_t>::max();
    for (Supervised& p : providers_) {
      // Providers are served in list order, so an earlier provider's restart or due start goes
      // before later ones.
      if (p.restartWanted || (p.state == State::Down && p.nextStartMs <= now)) {
        due = &p;
        break;
      }
      // Only down providers not yet due set the wake time; up and starting ones wake Run only
      // through a request.
      if (p.state == State::Down) next = std::min(next, p.nextStartMs);
    }
    if (due == nullptr) {
      // The counter is sampled while the lock is held, so a request made after this point, even
      // before the wait begins, makes the predicate true.
      const uint64_t seen = wakeups_;
      auto changed = [&] { return stopping_ || wakeups_ != seen; };
      // With no pending start there is no deadline, so Run waits only for a request or for Stop.
      if (next == std::numeric_limits<uint64_t>::max()) {
        cv_.wait(lock, changed);
      } else {
        clock.WaitUntil(lock, cv_, next, changed);
      }
      continue;
    }

    if (due->restartWanted) {
      // Shut down now; the next start waits for the pause.
      due->restartWanted = false;
      due->state = State::Down;
      due->reason = due->restartReason;
      due->nextStartMs = now + due->pauseMs;
      Change change;
      change.status = due->status;
      change.reason = due->reason;
      change.retryInMs = due->pauseMs;
      change.lineBase = due->status.lineBase;
      change.numLines = due->status.numLines;
      // The pause doubles for the next time and is capped: 1000, 2000, 4000 … 32000, then 60000
      // rather than 64000.
      due->pauseMs = std::min(due->pauseMs * 2, kLongestPauseMs);
      const uint32_t id = due->entry.permanentId;
      // The lock is dropped for the slow host call, taken again to store the reasons, then dropped
      // for the callback, so onChange_ never runs under the mutex.
      lock.unlock();
      host_.StopProvider(id);
      // What the provider and its link driver said about the loss, and on the way down.
      change.status.reasons = host_.TakeLooseReasons();
      lock.lock();
      due->status.reasons = change.status.reasons;
      lock.unlock();
      onChange_(change);
      lock.lock();
      continue;
    }

    // Starting is what Describe shows while the lock is released; the entry is copied so the host
    // call reads no shared state.
    due->state = State::Starting;
    ++due->starts;
    const host::ProviderEntry entry = due->entry;
    lock.unlock();
    host_.TakeLooseReasons();  // from before this start: told already, or not this provider's
    host::ProviderStatus status = host_.StartProvider(entry);
    // onStarted_ runs before the state turns to up and before onChange_ is called.
    if (status.result == 0 && onStarted_) onStarted_(status);
    lock.lock();
    due->status = status;
    Change change;
    change.status = status;
    if (status.result == 0) {
      due->state = State::Up;
      // A successful start resets the backoff, so a later restart waits only 1 s.
      due->pauseMs = kFirstPauseMs;
      due->reason.clear();
      change.up = true;
    } else {
      due->state = State::Down;
      due->reason = StartFailure(status);
      // The pause counts from the clock after the failed start returned, not from when it began.
      due->nextStartMs = clock.NowMs() + due->pauseMs;
      change.reason = due->reason;
      change.retryInMs = due->pauseMs;
      due->pauseMs = std::min(due->pauseMs * 2, kLongestPauseMs);
    }
    lock.unlock();
    onChange_(change);
    lock.lock();
  }
}

Json ProviderSupervisor::Describe() const {
  const uint64_t now = platform::CurrentClock().NowMs();
  std::lock_guard guard(mutex_);
  Json list = Json::array();
  for (const Supervised& p : providers_) {
    Json item = ProviderStatusJson(p.status);
    item["started"] = p.state == State::Up;
    item["state"] = p.state == State::Up ? "up" : p.state == State::Starting ? "starting" : "down";
    item["starts"] = p.starts;
    // Only a down provider gets a reason, a log hint and a retry time: 1500 ms left gives retryInS
    // 2, and 1000 ms gives 1.
    if (p.state == State::Down) {
      item["reason"] = p.reason;
      item["log"] = ProviderLogHint(p.entry.permanentId);
      Json reasons = Json::array();
      for (const std::string& r : p.status.reasons) reasons.push_back(r);
      item["reasons"] = reasons;
      // Whole seconds, rounded up: a health check says "in 1 s", never "in 0 s", before it.
      item["retryInS"] = p.nextStartMs > now ? (p.nextStartMs - now + 999) / 1000 : 0;
    }
    list.push_back(std::move(item));
  }
  return list;
}

}  // namespace qrvn::service
