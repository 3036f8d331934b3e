// Spawn attributes under which a child program gets the stop signals as it would from a shell
// or a service manager, whatever the test runner blocks or ignores.
#pragma once

#include <signal.h>
#include <spawn.h>

namespace qrvn::testing {

class ShellSignals {
 public:
  ShellSignals() {
    posix_spawnattr_init(&attributes_);
    sigset_t none;
    sigset_t stops;
    sigemptyset(&none);
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    posix_spawnattr_setsigmask(&attributes_, &none);
    posix_spawnattr_setsigdefault(&attributes_, &stops);
    posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~ShellSignals() { posix_spawnattr_destroy(&attributes_); }
  ShellSignals(const ShellSignals&) = delete;
  ShellSignals& operator=(const ShellSignals&) = delete;

  // The attributes, for posix_spawn.
  const posix_spawnattr_t* Get() const { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

}  // namespace qrvn::testing
