// Runs a piece of code so that a processor fault inside it (a bad memory access, a bad
// instruction, a division by zero) ends that piece instead of the process, and reports the
// processor state at the fault. The objects of the abandoned frames are not destroyed: use it
// only around code whose state the caller can give up (an event handler whose event is
// dropped).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace qrvn::platform {

struct FaultContext {
  int signal = 0;  // the fault's signal number; 0 when there was no fault
  // The general registers at the fault, in the order ax bx cx dx si di ip sp bp (zero where
  // the processor has no such register).
  uint64_t registers[9] = {};
  uint8_t code[30] = {};  // the code bytes at the fault address
  size_t codeBytes = 0;   // how many of them could be read
};

// Runs body on the calling thread; true when it ran to its end, false after a fault, with
// *fault filled. A C++ exception from body passes through unchanged. Before it returns false
// it runs the undo of every FaultRelease that the abandoned frames left armed, newest first.
bool RunGuarded(const std::function<void()>& body, FaultContext* fault);

// While armed, an undo that a fault abandoning the innermost guarded body runs for its holder:
// the frames of the body are left without their destructors, so a lock they hold would stay
// locked for ever and turn a logged fault into a deadlock. Armed and disarmed in strict
// nesting order on one thread (it is a scoped object, never moved).
class FaultRelease {
 public:
  using Undo = void (*)(void* object);

  FaultRelease() = default;
  ~FaultRelease() { Disarm(); }
  FaultRelease(const FaultRelease&) = delete;
  FaultRelease& operator=(const FaultRelease&) = delete;

  // Registers undo(object) on the calling thread.
  void Arm(Undo undo, void* object) noexcept;
  // Takes the registration back (the holder gave back what it took).
  void Disarm() noexcept;

 private:
  int index_ = -1;  // the registration's place on the thread's list, -1 when not armed
};

// A scoped lock of a lockable (lock/unlock) that a fault in a guarded body gives back: the way
// every lock of ours is taken on a path that an event handler may run.
template <typename Lockable>
class GuardedLock {
 public:
  explicit GuardedLock(Lockable& lockable) : lockable_(lockable) {
    lockable_.lock();
    release_.Arm([](void* object) { static_cast<Lockable*>(object)->unlock(); }, &lockable_);
  }
  ~GuardedLock() {
    release_.Disarm();
    lockable_.unlock();
  }
  GuardedLock(const GuardedLock&) = delete;
  GuardedLock& operator=(const GuardedLock&) = delete;

 private:
  Lockable& lockable_;
  FaultRelease release_;
};

// Suspends the calling thread's guard for a scope: code of another module called from a guarded
// body (a callback into the program that loaded us) holds locks that no FaultRelease of ours
// knows, so a fault there must not be jumped over; it is handled as if no guard were active.
class GuardPause {
 public:
  GuardPause() noexcept;
  ~GuardPause();
  GuardPause(const GuardPause&) = delete;
  GuardPause& operator=(const GuardPause&) = delete;

 private:
  void* saved_;
};

}  // namespace qrvn::platform
