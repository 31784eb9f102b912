// Buffers kept per thread for reuse from one computation to the next.
#pragma once

#include <memory>

namespace libtavo {

// A thread's buffer of type T (default-constructible), lent to one user at a time: the thread's own,
// kept between uses, or, for a user nested inside another on the same thread (a module call that
// Python code makes at a Ctrl-C check of the first), a fresh one of its own, so that neither sees or
// moves the other's contents.
template <class T>
class ScratchLease {
 public:
  ScratchLease() : kept_(Kept()) {
    if (!kept_.lent) {
      kept_.lent = true;
      buffer_ = &kept_.buffer;
    } else {
      own_ = std::make_unique<T>();
      buffer_ = own_.get();
    }
  }
  ~ScratchLease() {
    if (!own_) kept_.lent = false;
  }
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;

  T& operator*() const noexcept { return *buffer_; }
  T* operator->() const noexcept { return buffer_; }

 private:
  struct Slot {
    T buffer;
    bool lent = false;
  };
  // Not inlined: a lookup of a thread-local object in a caller's loop would be made again each time.
  [[gnu::noinline]] static Slot& Kept() {
    thread_local Slot slot;
    return slot;
  }

  Slot& kept_;
  T* buffer_;
  std::unique_ptr<T> own_;
};

}  // namespace libtavo
