/*
 * Generates random call traffic against the call model. Run repeatedly calls Advance with the
 * clock time. Advance starts calls at exponentially spaced arrival times and moves each call's
 * Script through ringing, talking and clearing. Before each step the script is checked against the
 * model's current device states, so a call changed outside the generator is counted as
 * interrupted, not driven further. Scripts and figures are guarded by mutex_. Stop wakes Run
 * through waitMutex_, and Run then calls Finish to hang up the calls still in progress.
 */
#include "pbxsim/traffic.h"

#include <algorithm>
#include <cmath>

#include "platform/clock.h"

namespace qrvn::pbxsim {

namespace {

// With nothing due, the generator looks again after this long.
constexpr uint64_t kIdleWaitMs = 60000;

// Only verb and device are set; the other CallAction fields keep their defaults.
CallAction Act(CallAction::Verb verb, int device) {
  CallAction a;
  a.verb = verb;
  a.device = device;
  return a;
}

}  // namespace

std::string TrafficRateProblem(double callsPerMinute) {
  if (callsPerMinute <= kMaxCallsPerMinute) return "";
  return "at most " + std::to_string(kMaxCallsPerMinute) + " calls a minute: the fastest link (" +
         std::to_string(kFastestLinkBaud) + " baud) carries " +
         std::to_string(kFastestLinkBaud / 10) + " bytes a second, and a call's events take " +
         std::to_string(kMinCallEventBytes) + " or more";
}

TrafficGenerator::TrafficGenerator(CallModel& calls, TrafficOptions options,
                                   std::function<void(const std::string&)> log)
    : calls_(calls), options_(options), log_(std::move(log)), random_(options.seed) {
  // Reversed bounds such as ringMin 3000 and ringMax 1000 become 3000 and 3000, so Between always
  // gets low <= high.
  options_.ringMaxMs = std::max(options_.ringMaxMs, options_.ringMinMs);
  options_.talkMaxMs = std::max(options_.talkMaxMs, options_.talkMinMs);
}

uint64_t TrafficGenerator::Below(uint64_t n) {
  // n == 0 returns 0 instead of taking a modulo by zero.
  return n == 0 ? 0 : random_() % n;
}

uint64_t TrafficGenerator::Between(uint64_t low, uint64_t high) {
  // Inclusive range: Between(1, 9) is 1 plus Below(9), that is 1 to 9.
  return low + Below(high - low + 1);
}

uint64_t TrafficGenerator::NextGap() {
  // Exponential gaps: calls arrive independently of each other at the mean rate.
  double mean = 60000.0 / std::max(options_.callsPerMinute, 0.001);
  // The +0.5 keeps u above zero, so the log is finite. At 30 calls a minute the mean is 2000 ms,
  // and u = 0.5 gives a gap of about 1386 ms.
  double u = (static_cast<double>(random_() >> 11) + 0.5) / 9007199254740992.0;
  // A gap of at least 1 ms always moves the next arrival forward.
  return std::max<uint64_t>(1, static_cast<uint64_t>(-std::log(u) * mean));
}

bool TrafficGenerator::ArrivalsOpen() const {
  // maxCalls 0 means no limit.
  return !finishing_ && (options_.maxCalls == 0 || stats_.attempts < options_.maxCalls);
}

int TrafficGenerator::Pick(const std::vector<int>& from) {
  return from.empty() ? -1 : from[Below(from.size())];
}

std::string TrafficGenerator::Digits(size_t count) {
  std::string s;
  for (size_t i = 0; i < count; ++i) {
    // No leading 0: an outside number does not start with a trunk code of its own.
    s += static_cast<char>('0' + (i == 0 ? Between(1, 9) : Below(10)));
  }
  return s;
}

bool TrafficGenerator::Is(int device, LineState state, int peer) {
  DeviceView v = calls_.View(device);
  // A peer of -2 skips the peer check.
  return v.state == state && (peer == -2 || v.peer == peer);
}

bool TrafficGenerator::HangUp(int device) {
  return calls_.Apply(Act(CallAction::Verb::HangUp, device)).ok;
}

void TrafficGenerator::Schedule(Script s, uint64_t due) {
  s.due = due;
  // order_ breaks ties, so scripts due at the same time run in the order they were scheduled.
  s.order = order_++;
  scripts_.push_back(s);
}

uint64_t TrafficGenerator::Advance(uint64_t nowMs) {
  std::lock_guard lock(mutex_);
  if (!started_) {
    started_ = true;
    // The first call arrives one gap after the first Advance.
    nextArrival_ = nowMs + NextGap();
  }
  for (;;) {
    auto next =
        std::min_element(scripts_.begin(), scripts_.end(), [](const Script& a, const Script& b) {
          return a.due != b.due ? a.due < b.due : a.order < b.order;
        });
    uint64_t scriptDue = next == scripts_.end() ? kNever : next->due;
    uint64_t arrival = ArrivalsOpen() ? nextArrival_ : kNever;
    uint64_t due = std::min(scriptDue, arrival);
    if (due == kNever || due > nowMs) return due;
    // An arrival wins a tie: with both due at 5000, the call starts first.
    if (arrival <= scriptDue) {
      StartCall(arrival);
      // The next arrival counts from the planned arrival, not from nowMs. A late Advance therefore
      // starts every missed call in this loop, which keeps the mean rate.
      nextArrival_ = arrival + NextGap();
    } else {
      // The script is copied before erase invalidates next.
      Script s = *next;
      scripts_.erase(next);
      Step(s, s.due);
    }
  }
}

void TrafficGenerator::StartCall(uint64_t now) {
  // Attempts count even when no device is free, so maxCalls caps attempts, not completed calls.
  ++stats_.attempts;
  std::vector<int> freeExtensions, extensions, freeTrunks;
  for (int i = 0; i < calls_.DeviceCount(); ++i) {
    DeviceView v = calls_.View(i);
    if (v.kind == DeviceKind::Extension && v.usable) {
      extensions.push_back(i);
      if (v.state == LineState::Idle) freeExtensions.push_back(i);
    }
    if (v.kind == DeviceKind::Trunk && v.state == LineState::Idle) freeTrunks.push_back(i);
  }
  // Four in ten calls are internal, three incoming, three outgoing (when the PBX has trunks).
  uint64_t kind = Below(10);
  bool haveTrunks = false;
  for (int i = 0; i < calls_.DeviceCount() && !haveTrunks; ++i) {
    haveTrunks = calls_.View(i).kind == DeviceKind::Trunk;
  }
  // Draws 0–3 are internal, 4–6 incoming and 7–9 outgoing. Without a trunk or a trunk code, every
  // call becomes internal.
  if (!haveTrunks || calls_.TrunkCode().empty()) kind = 0;
  Script s;
  CallAction a;
  if (kind < 4 || kind >= 7) {
    s.caller = Pick(freeExtensions);
    if (s.caller < 0) {
      ++stats_.noDevice;
      return;
    }
    a.verb = CallAction::Verb::Dial;
    a.device = s.caller;
    if (kind < 4) {
      std::vector<int> others;
      std::copy_if(extensions.begin(), extensions.end(), std::back_inserter(others),
                   [&](int e) { return e != s.caller; });
      if (others.empty()) {
        ++stats_.noDevice;
        return;
      }
      // The target is any other usable extension, idle or not.
      a.number = calls_.NumberOf(Pick(others));
      ++stats_.internal;
    } else {
      a.number = calls_.TrunkCode() + Digits(7);
      ++stats_.outgoing;
    }
  } else {
    s.caller = Pick(freeTrunks);
    if (s.caller < 0 || extensions.empty()) {
      ++stats_.noDevice;
      return;
    }
    a.verb = CallAction::Verb::Incoming;
    a.device = s.caller;
    // Any usable extension may be the target, whether idle or not.
    a.target = Pick(extensions);
    a.number = "0" + Digits(9);
    ++stats_.incoming;
  }
  if (log_) {
    log_("traffic: " + calls_.View(s.caller).name + " calls " +
         (a.verb == CallAction::Verb::Incoming ? calls_.View(a.target).name : a.number));
  }
  calls_.Apply(a);
  DeviceView caller = calls_.View(s.caller);
  // After Apply, the caller's state decides the follow-up: Ringback leads to answer or
  // abandonment, Failed to a later hang-up.
  if (caller.state == LineState::Ringback) {
    s.phase = Script::Phase::Ringing;
    s.called = caller.peer;
    // Most calls are answered; the others ring until their caller gives up.
    s.willAnswer = Below(100) < 80;
    Schedule(s, now + Between(options_.ringMinMs, options_.ringMaxMs));
  } else if (caller.state == LineState::Failed) {
    ++stats_.failed;
    s.phase = Script::Phase::Failed;
    s.last = s.caller;
    Schedule(s, now + Between(1000, 4000));
  } else {
    // An incoming call that failed has released its trunk already.
    ++stats_.failed;
  }
}

void TrafficGenerator::Step(Script& s, uint64_t now) {
  switch (s.phase) {
    case Script::Phase::Ringing:
      // Both sides must still be ringing with each other; otherwise the call changed outside this
      // script.
      if (!Is(s.caller, LineState::Ringback, s.called) || !Is(s.called, LineState::Ringing)) {
        ++stats_.interrupted;
        return;
      }
      if (!s.willAnswer) {
        ++stats_.abandoned;
        HangUp(s.caller);
        return;
      }
      calls_.Apply(Act(CallAction::Verb::Answer, s.called));
      ++stats_.answered;
      s.phase = Script::Phase::Talking;
      Schedule(s, now + Between(options_.talkMinMs, options_.talkMaxMs));
      return;
    case Script::Phase::Talking: {
      if (!Is(s.caller, LineState::Connected, s.called)) {
        ++stats_.interrupted;
        return;
      }
      bool callerFirst = Below(2) == 0;
      int first = callerFirst ? s.caller : s.called;
      int second = callerFirst ? s.called : s.caller;
      // A coin flip decides who hangs up first. The other side gets a later hang-up only if it is
      // left Cleared.
      HangUp(first);
      // An extension left on the line hangs up a little later; a trunk is released at once.
      if (Is(second, LineState::Cleared)) {
        s.phase = Script::Phase::Clearing;
        s.last = second;
        Schedule(s, now + Between(500, 3000));
      }
      return;
    }
    case Script::Phase::Failed:
    case Script::Phase::Clearing:
      // The Failed phase expects the device to be Failed, and the Clearing phase expects Cleared.
      if (!Is(s.last, s.phase == Script::Phase::Failed ? LineState::Failed : LineState::Cleared)) {
        ++stats_.interrupted;
        return;
      }
      HangUp(s.last);
      return;
  }
}

void TrafficGenerator::Finish() {
  std::lock_guard lock(mutex_);
  // finishing_ closes arrivals. Swapping empties scripts_, so Done becomes true.
  finishing_ = true;
  std::vector<Script> scripts;
  scripts.swap(scripts_);
  for (const Script& s : scripts) {
    switch (s.phase) {
      case Script::Phase::Ringing:
        if (Is(s.caller, LineState::Ringback, s.called)) HangUp(s.caller);
        break;
      case Script::Phase::Talking:
        if (Is(s.caller, LineState::Connected, s.called)) {
          HangUp(s.caller);
          // The called side, left Cleared by the caller's hang-up, is hung up as well.
          if (Is(s.called, LineState::Cleared)) HangUp(s.called);
        }
        break;
      case Script::Phase::Failed:
      case Script::Phase::Clearing: {
        DeviceView v = calls_.View(s.last);
        if (v.state == LineState::Failed || v.state == LineState::Cleared) HangUp(s.last);
        break;
      }
    }
  }
}

bool TrafficGenerator::Done() {
  std::lock_guard lock(mutex_);
  // True when no scripts remain and either Stop was called or maxCalls is reached.
  return scripts_.empty() &&
         (finishing_ || (options_.maxCalls != 0 && stats_.attempts >= options_.maxCalls));
}

TrafficStats TrafficGenerator::Stats() {
  std::lock_guard lock(mutex_);
  return stats_;
}

void TrafficGenerator::Run() {
  platform::Clock& clock = platform::CurrentClock();
  for (;;) {
    uint64_t now = clock.NowMs();
    // Advance runs before Done so the last due steps are carried out.
    uint64_t next = Advance(now);
    if (Done()) return;
    std::unique_lock lock(waitMutex_);
    // Woken by the clock at the next step, or by Stop.
    clock.WaitUntil(lock, waitCv_, std::min(next, now + kIdleWaitMs),
                    [this] { return stopRequested_; });
    if (stopRequested_) break;
  }
  // Finish is reached only through Stop; a run that is Done has no scripts left for it.
  Finish();
}

void TrafficGenerator::Stop() {
  {
    std::lock_guard lock(waitMutex_);
    // The flag is set under waitMutex_ so the wait's predicate cannot miss it.
    stopRequested_ = true;
  }
  waitCv_.notify_all();
}

}  // namespace qrvn::pbxsim
