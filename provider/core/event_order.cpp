/*
 * Numbers each event from the link as it arrives and pins every watched reply to the first event
 * numbered after its reply buffer filled. Begin clears the buffer's kind byte, Arrive stamps each
 * watched buffer whose kind byte has since become nonzero, and End hands back that stamp (or the
 * next number to come) and forgets the watch.
 */
#include "provider/core/event_order.h"

#include <algorithm>

namespace qrvn::provider {
namespace {

// The kind byte of a message: 1 for a request or event, 2 or 3 for a reply.
constexpr size_t kKindByte = 1;

}  // namespace

uint64_t EventOrder::Arrive() {
  std::lock_guard lock(mutex_);
  const uint64_t arrival = ++last_;
  for (Watched& w : watched_) {
    // Only the first arrival after the reply lands is kept; a stamped place is never overwritten.
    if (w.place == 0 && w.reply[kKindByte] != 0) w.place = arrival;
  }
  return arrival;
}

EventOrder::Watch EventOrder::Begin(uint8_t* reply) {
  reply[kKindByte] = 0;
  std::lock_guard lock(mutex_);
  const Watch watch = nextWatch_++;
  watched_.push_back({watch, reply, 0});
  return watch;
}

uint64_t EventOrder::End(Watch watch) {
  std::lock_guard lock(mutex_);
  uint64_t place = last_ + 1;
  const auto it = std::find_if(watched_.begin(), watched_.end(),
                               [watch](const Watched& w) { return w.watch == watch; });
  if (it == watched_.end()) return place;
  if (it->place != 0) place = it->place;
  watched_.erase(it);
  return place;
}

}  // namespace qrvn::provider
