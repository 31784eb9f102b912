// Static objects that are never destroyed.
//
// Threads of the module may still run while the process exits (a pool task or a runner's worker of a
// call that a daemon thread left behind), so no static object of the module has a destructor that
// exit would run: a function-local or namespace-scope static with a non-trivial destructor is made a
// NeverDestroyed<T> (tests/test_object_code.py checks the built objects for any other).
#pragma once

#include <new>
#include <utility>

namespace libtavo {

template <class T>
class NeverDestroyed {
 public:
  template <class... Args>
  explicit NeverDestroyed(Args&&... args) {
    ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
  }
  NeverDestroyed(const NeverDestroyed&) = delete;
  NeverDestroyed& operator=(const NeverDestroyed&) = delete;

  T& get() noexcept { return *std::launder(reinterpret_cast<T*>(storage_)); }
  const T& get() const noexcept { return *std::launder(reinterpret_cast<const T*>(storage_)); }
  T& operator*() noexcept { return get(); }
  const T& operator*() const noexcept { return get(); }
  T* operator->() noexcept { return &get(); }
  const T* operator->() const noexcept { return &get(); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace libtavo
