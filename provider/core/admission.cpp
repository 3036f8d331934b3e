// The one admission protocol of an instance.
#include "provider/core/admission.h"

#include <utility>

#include "platform/clock.h"
#include "platform/never_destroyed.h"
#include "provider/core/cvn2448_driver.h"
#include "provider/core/process.h"
#include "provider/core/request_failure.h"

namespace qrvn::provider {
namespace {

// The longest pause before an admission looks at a busy instance again.
constexpr uint32_t kBusyPollMs = 10;

}  // namespace

// The source is emptied so its destructor gives nothing back.
InstanceHold::InstanceHold(InstanceHold&& other) noexcept
    : instance_(std::exchange(other.instance_, nullptr)),
      semaphoreHeld_(std::exchange(other.semaphoreHeld_, false)) {}

// Any instance this hold already has is given back before it takes the other's.
InstanceHold& InstanceHold::operator=(InstanceHold&& other) noexcept {
  if (this != &other) {
    Release();
    instance_ = std::exchange(other.instance_, nullptr);
    semaphoreHeld_ = std::exchange(other.semaphoreHeld_, false);
  }
  return *this;
}

bool InstanceHold::TakeSemaphore(uint32_t timeoutMs) {
  // Once taken, the semaphore is not waited for again; a hold with no instance never takes it.
  if (instance_ == nullptr || semaphoreHeld_) return semaphoreHeld_;
  platform::BinarySemaphore* semaphore = instance_->admission.providerSemaphore.get();
  semaphoreHeld_ = semaphore != nullptr && semaphore->Wait(timeoutMs);
  return semaphoreHeld_;
}

uint64_t BusyRelease::Generation() {
  std::lock_guard lock(mutex_);
  return generation_;
}

// The count is raised under the mutex and the waiters are woken after it is let go.
void BusyRelease::Notify() {
  {
    std::lock_guard lock(mutex_);
    ++generation_;
  }
  released_.notify_all();
}

bool BusyRelease::WaitPast(uint64_t generation, uint32_t ms) {
  std::unique_lock lock(mutex_);
  platform::Clock& clock = platform::CurrentClock();
  // The wait compares with the generation read before the busy test. A release that came in
  // between ends the wait at once, with no 10 ms pause.
  return clock.WaitUntil(lock, released_, clock.NowMs() + ms,
                         [&] { return generation_ != generation; });
}

BusyRelease& InstanceReleases() {
  // A thread of the module may still wait on it while the process exits.
  static platform::NeverDestroyed<BusyRelease> releases;
  return releases.Get();
}

void InstanceHold::Release() {
  // Emptied first, so a second Release, or the destructor after one, does nothing.
  CVN2448Driver* instance = std::exchange(instance_, nullptr);
  if (instance == nullptr) return;
  if (std::exchange(semaphoreHeld_, false)) instance->admission.providerSemaphore->Release();
  instance->admission.providerBusy = 0;
  InstanceReleases().Notify();
}

LONG Admit(const AdmissionChecks& checks, const AdmissionWait& wait, InstanceHold& hold) {
  // Any instance this hold already had is given back before the new admission starts.
  hold.Release();
  platform::BinarySemaphore& global = Process().globalSemaphore;
  for (;;) {
    if (!global.Wait(wait.globalWaitMs)) {
      if (!wait.keepTrying || !wait.keepTrying()) {
        NoteRequestFailure("the provider stayed busy too long");
        return LINEERR_OPERATIONFAILED;
      }
      continue;
    }
    CVN2448Driver* instance = nullptr;
    LONG result = checks.find(instance);
    // A find that reports success but names no instance still fails.
    if (result == 0 && instance == nullptr) result = LINEERR_OPERATIONFAILED;
    if (result != 0) {
      global.Release();
      return result;
    }
    // Read before ProviderBusy, so that a release right after the test still ends the wait.
    const uint64_t releases = InstanceReleases().Generation();
    // A busy instance is not waited for under the GlobalSemaphore. It is let go, and the loop
    // starts again with new checks.
    if (instance->admission.providerBusy.load() != 0) {
      global.Release();
      if (wait.keepTrying && !wait.keepTrying()) return LINEERR_OPERATIONFAILED;
      InstanceReleases().WaitPast(releases, kBusyPollMs);
      // An instance that stays busy must not keep a stopping thread from ending.
      if (wait.keepTrying && !wait.keepTrying()) return LINEERR_OPERATIONFAILED;
      continue;
    }
    // The claim runs under the GlobalSemaphore before ProviderBusy is set. A failed claim leaves
    // the instance free.
    if (checks.claim) result = checks.claim();
    if (result == 0) {
      instance->admission.providerBusy = 1;
      hold.instance_ = instance;
    }
    global.Release();
    return result;
  }
}

}  // namespace qrvn::provider
