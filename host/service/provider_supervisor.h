// Keeps the installed providers running. Each one is started; one whose start fails, or that
// asks for re-initialisation (LINEDEVSTATE_REINIT: the link to its PBX was lost), is shut down
// and started again after a pause of 1 s that doubles up to 60 s (on the process clock), while
// the other providers run on. One thread does every start and stop, one at a time, as the
// host requires; a start can take as long as the PBX start-up.
#pragma once

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "host/lib/telephony_host.h"
#include "platform/thread.h"

namespace qrvn::service {

using Json = nlohmann::ordered_json;

class ProviderSupervisor {
 public:
  // A provider came up or went down.
  struct Change {
    bool up = false;
    host::ProviderStatus status;  // up: its lines; down: the failure, if a start failed
    std::string reason;           // down: why, for people and programs
    uint32_t retryInMs = 0;       // down: the pause before the next start
    uint32_t lineBase = 0;        // down: the lines it served until now (none: 0 lines)
    uint32_t numLines = 0;
  };
  // Runs on the supervising thread after a successful start, before the change is told.
  using OnStarted = std::function<void(const host::ProviderStatus& status)>;
  // Runs on the supervising thread for each change.
  using OnChange = std::function<void(const Change& change)>;

  static constexpr uint32_t kFirstPauseMs = 1000;
  static constexpr uint32_t kLongestPauseMs = 60000;

  ProviderSupervisor(host::TelephonyHost& host, OnStarted onStarted, OnChange onChange);
  // Stops and waits for the supervising thread.
  ~ProviderSupervisor();
  ProviderSupervisor(const ProviderSupervisor&) = delete;
  ProviderSupervisor& operator=(const ProviderSupervisor&) = delete;

  // Starts supervising these providers (in order); false when no thread can be had.
  bool Start(std::vector<host::ProviderEntry> entries);
  // Asks for a running provider to be shut down and started again; reason says why.
  void RequestRestart(uint32_t permanentId, std::string reason);
  // Ends supervising: no start begins any more. Waits up to timeoutMs for a start or stop in
  // progress; false when one is still running (the thread then ends after it).
  bool Stop(uint32_t timeoutMs);
  // Every provider as the `providers` method lists it: id, file, state ("starting", "up",
  // "down"), lines, restarts, and for a provider that is down its reason, reasons and the
  // seconds until its next start (retryInS).
  Json Describe() const;

 private:
  enum class State { Starting, Up, Down };
  struct Supervised {
    host::ProviderEntry entry;
    State state = State::Down;
    uint64_t nextStartMs = 0;
    uint32_t pauseMs = kFirstPauseMs;
    bool restartWanted = false;
    std::string restartReason;
    host::ProviderStatus status;  // of the last start
    std::string reason;           // why it is down
    uint32_t starts = 0;
  };
  void Run();

  host::TelephonyHost& host_;
  OnStarted onStarted_;
  OnChange onChange_;
  mutable std::mutex mutex_;  // everything below
  std::condition_variable cv_;
  std::vector<Supervised> providers_;
  bool stopping_ = false;
  uint64_t wakeups_ = 0;  // bumped by every request, so that a wait notices it
  platform::Thread thread_;
};

}  // namespace qrvn::service
