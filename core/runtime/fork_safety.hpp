// Locks across fork. A forked child has only the thread that forked: a lock that another thread held
// at that moment would stay held there for good, and what it guards could be half changed. Every lock
// that the module's threads share is one of the two kinds below (the worker pool, the block cache and
// the log channels have fork handlers of their own); one set of fork handlers treats them all.
//
// - ForkHeldMutex: the forking thread takes it just before the fork and releases it on both sides
//   after, so that the child gets what it guards whole: a state between two changes, a library
//   between two calls (HDF5 with its own global lock, Gurobi's environment setup). Only for a lock
//   whose holder waits for nothing that the forking thread may hold: no Python, no message to deliver,
//   no other lock of the module (nor making or dropping one of these), or the fork never happens.
// - ForkRenewedMutex: the child gets it free, as new. For a lock held across such waits (a Python
//   call, a log message) or for long (a file write), where what it guards is outside the process.
//
// Either kind is left as it is when the forking thread holds it itself: that thread goes on in the
// child and releases it there.
#pragma once

#include <pthread.h>

#include <atomic>
#include <mutex>

namespace libtavo {

namespace detail {

// A mutex (Lockable) on the list of locks that the fork handlers walk.
class ForkAwareMutex {
 public:
  ForkAwareMutex(const ForkAwareMutex&) = delete;
  ForkAwareMutex& operator=(const ForkAwareMutex&) = delete;

  void lock() {
    mutex_.lock();
    owner_.store(pthread_self(), std::memory_order_relaxed);
  }
  bool try_lock() {
    if (!mutex_.try_lock()) return false;
    owner_.store(pthread_self(), std::memory_order_relaxed);
    return true;
  }
  void unlock() {
    owner_.store(pthread_t{}, std::memory_order_relaxed);
    mutex_.unlock();
  }

 protected:
  enum class Kind { kHeld, kRenewed };
  ForkAwareMutex(Kind kind, void (*in_child)() noexcept);
  ~ForkAwareMutex();

 private:
  friend struct ForkHandlers;

  std::mutex mutex_;
  // The thread that holds it, for the forking thread to know its own locks.
  std::atomic<pthread_t> owner_{};
  const Kind kind_;
  void (*const in_child_)() noexcept;
  bool held_for_fork_ = false;
  ForkAwareMutex* previous_ = nullptr;
  ForkAwareMutex* next_ = nullptr;
};

}  // namespace detail

// Held across fork (see above). `in_child`, if given, runs in the child once the lock is free again,
// for what the lock guards that belonged to the parent's other threads.
class ForkHeldMutex : public detail::ForkAwareMutex {
 public:
  explicit ForkHeldMutex(void (*in_child)() noexcept = nullptr) : ForkAwareMutex(Kind::kHeld, in_child) {}
};

// Free in a forked child (see above).
class ForkRenewedMutex : public detail::ForkAwareMutex {
 public:
  ForkRenewedMutex() : ForkAwareMutex(Kind::kRenewed, nullptr) {}
};

}  // namespace libtavo
