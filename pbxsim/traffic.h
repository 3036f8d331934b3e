// A traffic generator: random internal, incoming and outgoing calls placed through the call
// model's actions, with random ring and talk times, from a seed. Callers sometimes give up
// before an answer, called extensions may be busy or on do-not-disturb, either party hangs up
// first. It stops after a number of calls or when told, and then ends every call it started,
// so that every call that starts also ends.
//
// The generator keeps its own time: Advance(now) carries out everything due up to now in the
// order of due times, so that a seed gives the same calls however time is stepped (a test
// steps it; Run steps it by the process clock, which QRVN_TIME_SCALE speeds up).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "pbxsim/call_model.h"

namespace qrvn::pbxsim {

// The traffic a link can carry. The fastest line the link driver runs is 19200 baud, 1920
// bytes a second at 10 bits a byte; a generated call's events take at least 200 framed bytes
// (230 to 300 with the models we ship). A higher rate would queue events faster than any
// link sends them, and the host would see each one later than the one before.
inline constexpr uint32_t kFastestLinkBaud = 19200;
inline constexpr uint32_t kMinCallEventBytes = 200;
inline constexpr uint32_t kMaxCallsPerMinute = kFastestLinkBaud / 10 * 60 / kMinCallEventBytes;

// Empty when the generator may place callsPerMinute calls a minute, else why not (with the
// maximum); the control socket and --traffic both ask it.
std::string TrafficRateProblem(double callsPerMinute);

struct TrafficOptions {
  double callsPerMinute = 6;  // mean rate of new calls
  uint64_t seed = 1;
  uint32_t maxCalls = 0;  // calls to start (also those that find no free device); 0: no end
  uint32_t ringMinMs = 2000, ringMaxMs = 12000;
  uint32_t talkMinMs = 5000, talkMaxMs = 90000;
};

struct TrafficStats {
  uint32_t attempts = 0;  // calls due, including those that found no free device
  uint32_t internal = 0, incoming = 0, outgoing = 0;
  uint32_t answered = 0, abandoned = 0, failed = 0;
  uint32_t noDevice = 0;     // found no free caller or trunk
  uint32_t interrupted = 0;  // changed by somebody else (an action); left alone from then on
};

class TrafficGenerator {
 public:
  // Nothing is due before the first Advance.
  TrafficGenerator(CallModel& calls, TrafficOptions options,
                   std::function<void(const std::string&)> log = {});

  static constexpr uint64_t kNever = UINT64_MAX;

  // Carries out every step due up to nowMs, in time order; the first call starts after a
  // random wait from the first Advance. Returns the time of the next step, or kNever.
  uint64_t Advance(uint64_t nowMs);
  // Starts no more calls and ends the calls in progress at once.
  void Finish();
  // True when no call will start any more and none is in progress.
  bool Done();
  // What happened so far.
  TrafficStats Stats();
  // Runs on the process clock until Done or Stop, then ends what is still in progress.
  void Run();
  // Makes Run end at once (callable from any thread).
  void Stop();

 private:
  struct Script {
    enum class Phase { Ringing, Talking, Failed, Clearing } phase = Phase::Ringing;
    int caller = -1;  // an incoming call's caller is its trunk
    int called = -1;  // an outgoing call's called party is its trunk
    int last = -1;    // the party still to hang up (Failed, Clearing)
    bool willAnswer = true;
    uint64_t due = 0;
    uint64_t order = 0;  // ties of due times keep the order of scheduling
  };

  uint64_t Below(uint64_t n);
  uint64_t Between(uint64_t low, uint64_t high);
  uint64_t NextGap();
  bool ArrivalsOpen() const;
  void StartCall(uint64_t now);
  void Step(Script& s, uint64_t now);
  bool HangUp(int device);
  bool Is(int device, LineState state, int peer = -2);
  void Schedule(Script s, uint64_t due);
  int Pick(const std::vector<int>& from);
  std::string Digits(size_t count);

  CallModel& calls_;
  TrafficOptions options_;
  std::function<void(const std::string&)> log_;
  std::mt19937_64 random_;
  std::mutex mutex_;  // one caller of Advance, Finish and Stats at a time
  bool started_ = false;
  bool finishing_ = false;
  uint64_t nextArrival_ = 0;
  uint64_t order_ = 0;
  std::vector<Script> scripts_;
  TrafficStats stats_;
  std::mutex waitMutex_;  // guards stopRequested_; Run waits on waitCv_ with it
  std::condition_variable waitCv_;
  bool stopRequested_ = false;
};

}  // namespace qrvn::pbxsim
