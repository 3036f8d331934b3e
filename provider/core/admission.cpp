// The one admission protocol of an instance.
#include "provider/core/admission.h"

#include <utility>

#include "provider/core/cvn2448_driver.h"
#include "provider/core/process.h"

namespace qrvn::provider {
namespace {

constexpr uint32_t kBusyPollMs = 10;

}  // namespace

InstanceHold::InstanceHold(InstanceHold&& other) noexcept
    : instance_(std::exchange(other.instance_, nullptr)),
      semaphoreHeld_(std::exchange(other.semaphoreHeld_, false)) {}

InstanceHold& InstanceHold::operator=(InstanceHold&& other) noexcept {
  if (this != &other) {
    Release();
    instance_ = std::exchange(other.instance_, nullptr);
    semaphoreHeld_ = std::exchange(other.semaphoreHeld_, false);
  }
  return *this;
}

bool InstanceHold::TakeSemaphore(uint32_t timeoutMs) {
  if (instance_ == nullptr || semaphoreHeld_) return semaphoreHeld_;
  platform::BinarySemaphore* semaphore = instance_->admission.providerSemaphore.get();
  semaphoreHeld_ = semaphore != nullptr && semaphore->Wait(timeoutMs);
  return semaphoreHeld_;
}

void InstanceHold::Release() {
  CVN2448Driver* instance = std::exchange(instance_, nullptr);
  if (instance == nullptr) return;
  if (std::exchange(semaphoreHeld_, false)) instance->admission.providerSemaphore->Release();
  instance->admission.providerBusy = 0;
}

LONG Admit(const AdmissionChecks& checks, const AdmissionWait& wait, InstanceHold& hold) {
  hold.Release();
  platform::BinarySemaphore& global = Process().globalSemaphore;
  platform::ManualResetEvent ownPause;
  platform::ManualResetEvent& pause = wait.pause != nullptr ? *wait.pause : ownPause;
  for (;;) {
    if (!global.Wait(wait.globalWaitMs)) {
      if (!wait.keepTrying || !wait.keepTrying()) return LINEERR_OPERATIONFAILED;
      continue;
    }
    CVN2448Driver* instance = nullptr;
    LONG result = checks.find(instance);
    if (result == 0 && instance == nullptr) result = LINEERR_OPERATIONFAILED;
    if (result != 0) {
      global.Release();
      return result;
    }
    if (instance->admission.providerBusy.load() != 0) {
      global.Release();
      pause.Reset();
      if (wait.keepTrying && !wait.keepTrying()) return LINEERR_OPERATIONFAILED;
      pause.Wait(kBusyPollMs);
      // An instance that stays busy must not keep a stopping thread from ending.
      if (wait.keepTrying && !wait.keepTrying()) return LINEERR_OPERATIONFAILED;
      continue;
    }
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
