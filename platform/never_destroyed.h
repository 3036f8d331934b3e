// An object that lives until the process ends (or its module is unloaded) and is never
// destroyed, in static storage rather than on the heap.
#pragma once

#include <new>
#include <utility>

namespace qrvn::platform {

// Holds a T built in place and never runs its destructor: threads may still use it while the
// process exits, after ordinary statics are gone. Declared as a function-local static, it
// takes no heap memory, so a module that is unloaded and loaded again leaves nothing behind.
template <class T>
class NeverDestroyed {
 public:
  template <class... Args>
  explicit NeverDestroyed(Args&&... args) {
    new (storage_) T(std::forward<Args>(args)...);
  }
  NeverDestroyed(const NeverDestroyed&) = delete;
  NeverDestroyed& operator=(const NeverDestroyed&) = delete;
  ~NeverDestroyed() = default;

  // The object.
  T& Get() { return *std::launder(reinterpret_cast<T*>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace qrvn::platform
