// Admission of one activity at a time to a provider instance: a request, an event, a
// keep-alive poll. The admitting thread takes the instance's ProviderBusy under the process's
// GlobalSemaphore (held only for that test-and-set and the handle checks), then its
// ProviderSemaphore for the PBX exchange; it gives back the ProviderSemaphore first and then
// ProviderBusy. InstanceHold is that protocol, written once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/sync.h"
#include "tapi/tspi.h"

namespace qrvn::provider {

class CVN2448Driver;
struct AdmissionChecks;
struct AdmissionWait;

// Wakes the admissions that wait for a busy instance as soon as any instance is given back,
// instead of at the end of their 10 ms pause. Process-wide, so that a waiter never touches an
// instance after it let go of the GlobalSemaphore.
class BusyRelease {
 public:
  // The number of releases so far; read before looking at ProviderBusy.
  uint64_t Generation();
  // Counts one release and wakes every waiter.
  void Notify();
  // Waits up to ms (process clock) for a release after generation; false on time-out.
  bool WaitPast(uint64_t generation, uint32_t ms);

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  uint64_t generation_ = 0;
};

// The process's BusyRelease.
BusyRelease& InstanceReleases();

// The per-instance state that admission works on.
struct AdmissionState {
  std::atomic<uint32_t> providerBusy{0};  // 1 while an admitted activity runs
  // The call-creating commands on their way: no event is dispatched while there is one.
  std::atomic<uint32_t> eventDispatchHold{0};
  std::atomic<uint32_t> activeRequestCount{0};  // completions the instance must outlive
  // Present from TSPI_providerInit to shutdown; an instance without it admits nothing.
  std::unique_ptr<platform::BinarySemaphore> providerSemaphore;
};

// The instance taken by one admitted activity. It gives the instance back when it goes, in the
// fixed order (ProviderSemaphore, then ProviderBusy), and can be handed on (to the reply job of
// an asynchronous request, which gives it back after the completion).
class InstanceHold {
 public:
  InstanceHold() = default;
  ~InstanceHold() { Release(); }
  InstanceHold(InstanceHold&& other) noexcept;
  InstanceHold& operator=(InstanceHold&& other) noexcept;
  InstanceHold(const InstanceHold&) = delete;
  InstanceHold& operator=(const InstanceHold&) = delete;

  // Waits up to timeoutMs (platform::kInfinite: for ever) for the ProviderSemaphore; false on
  // time-out or without one. The instance stays held either way.
  bool TakeSemaphore(uint32_t timeoutMs);
  // Gives the instance back: the ProviderSemaphore when taken, then ProviderBusy.
  void Release();
  // True while the instance is held.
  bool Held() const { return instance_ != nullptr; }
  // The held instance, or null.
  CVN2448Driver* Instance() const { return instance_; }

 private:
  friend LONG Admit(const AdmissionChecks& checks, const AdmissionWait& wait, InstanceHold& hold);
  CVN2448Driver* instance_ = nullptr;
  bool semaphoreHeld_ = false;
};

// What an admission checks under the GlobalSemaphore, in every round.
struct AdmissionChecks {
  // Names the instance to take after checking the caller's handles: 0, or the error that ends
  // the admission.
  std::function<LONG(CVN2448Driver*& instance)> find;
  // Runs once the instance is free, just before it is taken: 0, or the error that ends the
  // admission (a line that is not open). It claims what the activity counts (requestCount).
  std::function<LONG()> claim;
};

// How an admission waits.
struct AdmissionWait {
  // The longest single wait for the GlobalSemaphore.
  uint32_t globalWaitMs = 50000;
  // Asked after a GlobalSemaphore wait that timed out and around each wait for a busy
  // instance (at most 10 ms, ended early when an instance is given back): false ends the
  // admission (a thread told to stop). Without it a timed-out wait fails the admission and a
  // busy instance is waited for as long as it stays busy.
  std::function<bool()> keepTrying;
};

// Admits an activity: 0 with hold holding the instance, or the error of a check
// (LINEERR_OPERATIONFAILED when the wait timed out or was told to stop).
[[nodiscard]] LONG Admit(const AdmissionChecks& checks, const AdmissionWait& wait,
                         InstanceHold& hold);

}  // namespace qrvn::provider
