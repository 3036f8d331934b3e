// The model lock: one mutex for the blocks of every instance. Its sections are copies of a
// few hundred bytes, so the instances gain nothing from a lock of their own.
#include "provider/core/model_lock.h"

#include <cassert>

namespace qrvn::provider {
namespace {

thread_local bool t_holding = false;

ModelMutex& TheModelMutex() {
  static ModelMutex mutex;
  return mutex;
}

}  // namespace

void ModelMutex::lock() {
  assert(!t_holding && "the model lock is taken twice on one thread");
  mutex_.lock();
  t_holding = true;
}

void ModelMutex::unlock() {
  t_holding = false;
  mutex_.unlock();
}

ModelLock::ModelLock() : lock_(TheModelMutex()) {}

}  // namespace qrvn::provider
