/*
 * Keeps one client's outgoing queue and subscriptions under one mutex, for a transport that
 * derives from it. Producers call SendAnswer or SendEvent on any thread; ScheduleLocked sets
 * scheduled_ so that only the first message since the last empty take calls Wake, and always
 * outside the lock. The transport then calls TakeQueued until it gets None, which clears
 * scheduled_, or Ended, and reports sent answers through AnswersSent, which frees room for
 * WaitForRoom. EndRequests drains the queue and then ends; MarkClosed drops it at once.
 */
#include "host/service/client_state.h"

#include <algorithm>
#include <utility>

#include "host/lib/telephony_host.h"

namespace qrvn::service {

void ClientState::ScheduleLocked(bool& schedule) {
  // Three SendAnswer calls before the transport's next take make one Wake, since scheduled_ stays
  // true until TakeQueued returns None.
  schedule = !closed_ && !std::exchange(scheduled_, true);
}

ClientState::Taken ClientState::TakeQueued(std::deque<Outgoing>& out) {
  out.clear();
  std::lock_guard guard(mutex_);
  if (closed_) return Taken::Ended;
  // A pending notice alone makes out non-empty, so the take returns Some even when queue_ is
  // empty.
  if (droppedSinceNotice_ > 0) {
    // The notice stands where the lost events stood: before those that are left.
    out.push_back({std::make_shared<const std::string>(NotificationLine(
                       "overflow", Json{{"dropped", std::exchange(droppedSinceNotice_, 0)}})),
                   true});
    if (overflowNotices_ != nullptr) overflowNotices_->fetch_add(1, std::memory_order_relaxed);
  }
  // scheduled_ is cleared only here, under the lock, so a message queued after this empty take
  // schedules a new turn and none is lost between take and turn.
  if (out.empty() && queue_.empty()) {
    // A draining client ends only once nothing is queued and no overflow notice is pending.
    if (drainThenEnd_) return Taken::Ended;  // drained, and the end was asked for
    scheduled_ = false;
    return Taken::None;
  }
  for (Outgoing& message : queue_) out.push_back(std::move(message));
  queue_.clear();
  queuedEvents_ = 0;
  return Taken::Some;
}

void ClientState::CountOverflowsIn(std::atomic<uint64_t>* counter) {
  std::lock_guard guard(mutex_);
  overflowNotices_ = counter;
}

bool ClientState::HasQueued() const {
  std::lock_guard guard(mutex_);
  return !queue_.empty() || droppedSinceNotice_ > 0;
}

void ClientState::AnswersSent(size_t count) {
  if (count == 0) return;
  {
    std::lock_guard guard(mutex_);
    // Clamped at zero because MarkClosed may already have reset the count.
    unsentAnswers_ -= std::min(count, unsentAnswers_);
  }
  cv_.notify_all();  // a reader waiting for room in the answers
}

bool ClientState::RoomForRequests() const {
  std::lock_guard guard(mutex_);
  return unsentAnswers_ < limits_.maxAnswers;
}

bool ClientState::WaitForRoom() {
  // A client that sends requests without reading the answers waits here, alone.
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [this] { return closed_ || unsentAnswers_ < limits_.maxAnswers; });
  // The predicate includes closed_, so a closed session never blocks here; once EndRequests has
  // run it returns false too.
  return !closed_ && !drainThenEnd_;
}

void ClientState::EndRequests() {
  bool schedule = false;
  {
    std::lock_guard guard(mutex_);
    drainThenEnd_ = true;
    // With no filters Wants is false from now on, and SendEvent refuses events once drainThenEnd_
    // is set.
    filters_.clear();
    ScheduleLocked(schedule);
  }
  if (schedule) Wake();
}

bool ClientState::MarkClosed() {
  bool first = false;
  {
    std::lock_guard guard(mutex_);
    first = !std::exchange(closed_, true);
    queue_.clear();
    queuedEvents_ = unsentAnswers_ = 0;
  }
  // Wakes a reader blocked in WaitForRoom, which then returns false.
  cv_.notify_all();
  return first;
}

bool ClientState::Closed() const {
  std::lock_guard guard(mutex_);
  return closed_;
}

void ClientState::SendAnswer(std::string line) {
  bool schedule = false;
  {
    std::lock_guard guard(mutex_);
    // Unlike SendEvent, this does not check drainThenEnd_, so answers to requests already read
    // still go out while draining.
    if (closed_) return;
    queue_.push_back({std::make_shared<const std::string>(std::move(line)), false});
    ++unsentAnswers_;
    ScheduleLocked(schedule);
  }
  if (schedule) Wake();
}

void ClientState::SendEvent(const std::shared_ptr<const std::string>& line, bool sendNow) {
  bool schedule = false;
  {
    std::lock_guard guard(mutex_);
    if (closed_ || drainThenEnd_) return;
    // With maxEvents 4 and four events queued, the fifth erases the first event in the queue
    // (answers are skipped), counts it as dropped and is appended, leaving four.
    if (queuedEvents_ >= limits_.maxEvents) {
      auto oldest =
          std::find_if(queue_.begin(), queue_.end(), [](const Outgoing& o) { return o.event; });
      if (oldest != queue_.end()) {
        queue_.erase(oldest);
        --queuedEvents_;
        ++droppedSinceNotice_;
        ++droppedTotal_;
      }
    }
    queue_.push_back({line, true});
    ++queuedEvents_;
    // A long burst is not held until its end: the queue's limit would drop its first events.
    if (sendNow || queuedEvents_ * 4 >= limits_.maxEvents) {
      ScheduleLocked(schedule);
    } else {
      held_ = true;
    }
  }
  if (schedule) Wake();
}

void ClientState::SendHeld() {
  bool schedule = false;
  {
    std::lock_guard guard(mutex_);
    // The exchange makes repeated SendHeld calls after one burst schedule at most once.
    if (std::exchange(held_, false)) ScheduleLocked(schedule);
  }
  if (schedule) Wake();
}

uint64_t ClientState::DroppedEvents() const {
  std::lock_guard guard(mutex_);
  return droppedTotal_;
}

bool Passes(const EventFilter& filter, const EventRoute& route) {
  // The type filter applies to every event, including notices of no line, which skip the line and
  // extension filters.
  if (filter.types && !filter.types->contains(std::string(route.type))) return false;
  if (route.deviceId == host::HostEvent::kNoDevice) return true;  // a notice of no line
  if (filter.lines && !filter.lines->contains(route.deviceId)) return false;
  return !filter.extensions || filter.extensions->contains(std::string(route.number));
}

void ClientState::Subscribe(const EventFilter& filter, std::optional<bool> raw) {
  std::lock_guard guard(mutex_);
  if (raw) raw_ = *raw;
  for (EventFilter& held : filters_) {
    // Only subscriptions with the same types and extensions merge; a new one of every line widens
    // the held one, and lines added to one already of every line change nothing.
    if (held.types != filter.types || held.extensions != filter.extensions) continue;
    if (!filter.lines) {
      held.lines.reset();
    } else if (held.lines) {
      held.lines->insert(filter.lines->begin(), filter.lines->end());
    }
    return;
  }
  filters_.push_back(filter);
}

void ClientState::Unsubscribe(const std::optional<std::set<uint32_t>>& lines,
                              const std::set<uint32_t>& allLines) {
  std::lock_guard guard(mutex_);
  if (!lines) {
    filters_.clear();
    return;
  }
  for (EventFilter& held : filters_) {
    // Some lines out of all of them: what is left is every other line.
    if (!held.lines) held.lines = allLines;
    for (uint32_t id : *lines) held.lines->erase(id);
  }
  std::erase_if(filters_, [](const EventFilter& f) { return f.lines && f.lines->empty(); });
}

std::vector<EventFilter> ClientState::Subscriptions(bool* raw) const {
  std::lock_guard guard(mutex_);
  if (raw) *raw = raw_;
  return filters_;
}

bool ClientState::Wants(const EventRoute& route, bool* raw) const {
  std::lock_guard guard(mutex_);
  if (raw) *raw = raw_;
  // One passing subscription is enough; with none, nothing is wanted.
  return std::any_of(filters_.begin(), filters_.end(),
                     [&](const EventFilter& f) { return Passes(f, route); });
}

bool ClientState::Subscribed() const {
  std::lock_guard guard(mutex_);
  return !filters_.empty();
}

}  // namespace qrvn::service
