// The lock of the line model's prepared blocks. The line and address queries copy a line's
// LINEDEVCAPS, LINEDEVSTATUS, LINEADDRESSCAPS and LINEADDRESSSTATUS, and the pool lists its
// status area names, on the telephony service's threads without taking the instance, while
// event handlers and requests change them. Every change of those blocks and lists, and every
// copy made without the instance, holds this lock for just that change or copy.
//
// It is the innermost lock of the provider: under it only the memory pool's own locks are
// taken; nothing that posts an event, talks to the PBX, writes a log or takes the instance
// runs under it, and one thread never takes it twice. Code that holds the instance reads the
// blocks without it: every writer holds the instance as well, except TSPI_lineSetStatusMessages,
// whose two words only the capability queries read.
#pragma once

#include <mutex>

#include "platform/fault_guard.h"

namespace qrvn::provider {

// The process's model mutex; it notes on the thread that holds it, so that taking it twice
// fails an assertion instead of waiting for ever.
class ModelMutex {
 public:
  void lock();
  void unlock();

 private:
  std::mutex mutex_;
};

// Holds the model lock for a scope. A guarded lock: an event handler that faults while holding
// it gives it back.
class ModelLock {
 public:
  ModelLock();
  ModelLock(const ModelLock&) = delete;
  ModelLock& operator=(const ModelLock&) = delete;

 private:
  platform::GuardedLock<ModelMutex> lock_;
};

}  // namespace qrvn::provider
