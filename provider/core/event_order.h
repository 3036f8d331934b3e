// The order of the PBX's events against the replies to the commands of calls that requests
// make. The PBX answers a command before it reports what the command did, and it reports in the
// order it acts: an event that came in before a command's reply happened before the PBX took
// the command, also when it was still on its way when the command went out. A made call is
// therefore paired with the events from its reply on, and the ones before concern the device's
// earlier calls.
//
// The link driver hands replies to their requester and events to the receive callback, but it
// writes a reply into the requester's buffer as it arrives, before it hands on anything that
// follows it; so the receive callback finds out where a reply fell by looking at the buffer of
// each reply it watches.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace qrvn::provider {

class EventOrder {
 public:
  // A watch of one reply.
  using Watch = uint64_t;

  // Numbers an event from the link (on the receive thread): its arrival number, from 1. A
  // watched reply that is in by now gets it as its place.
  uint64_t Arrive();
  // Starts watching the reply that the link driver will write to reply (its kind byte, never 0
  // in a reply, is cleared here). The buffer must stay until End.
  Watch Begin(uint8_t* reply);
  // Ends a watch once its exchange is over: the arrival number of the first event that came
  // after the reply (the next one to come when none has come yet).
  uint64_t End(Watch watch);

  // The arrival number of the event being dispatched, 0 between events (requests, which see
  // every call): set by the event thread around each dispatch, read by the call table.
  void SetDispatching(uint64_t arrival) { dispatching_ = arrival; }
  uint64_t Dispatching() const { return dispatching_.load(); }

 private:
  struct Watched {
    Watch watch;
    const uint8_t* reply;
    uint64_t place;  // 0 while the reply is not in
  };
  std::mutex mutex_;  // every member; the receive thread and the watchers
  uint64_t last_ = 0;
  Watch nextWatch_ = 1;
  std::vector<Watched> watched_;
  std::atomic<uint64_t> dispatching_{0};
};

}  // namespace qrvn::provider
