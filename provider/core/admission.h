// Admission of one activity at a time to a provider instance: a request, an event, a
// keep-alive poll. The admitting thread takes the instance's ProviderBusy under the process's
// GlobalSemaphore (held only for that test-and-set and the handle checks), then its
// ProviderSemaphore for the PBX exchange; it gives back the ProviderSemaphore first and then
// ProviderBusy. InstanceHold is that protocol, written once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/sync.h"
#include "tapi/tspi.h"

namespace qrvn::provider {

class CVN2448Driver;
struct AdmissionChecks;
struct AdmissionWait;

// The per-instance state that admission works on.
struct AdmissionState {
  std::atomic<uint32_t> providerBusy{0};        // 1 while an admitted activity runs
  std::atomic<uint32_t> eventDispatchHold{0};   // 1 while a call-creating command is on its way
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
  // Asked after a GlobalSemaphore wait that timed out and around each pause on a busy
  // instance: false ends the admission (a thread told to stop). Without it a timed-out wait
  // fails the admission and a busy instance is polled for as long as it stays busy.
  std::function<bool()> keepTrying;
  // The event the 10 ms pauses wait on, so that a stop request can cut them short.
  platform::ManualResetEvent* pause = nullptr;
};

// Admits an activity: 0 with hold holding the instance, or the error of a check
// (LINEERR_OPERATIONFAILED when the wait timed out or was told to stop).
[[nodiscard]] LONG Admit(const AdmissionChecks& checks, const AdmissionWait& wait,
                         InstanceHold& hold);

}  // namespace qrvn::provider
