// Locks across fork. A forked child has only the thread that forked: a lock that another thread held
// at that moment would stay held there for good, and what it guards could be half changed. Every lock
// that the module's threads share is one of the two kinds below or belongs to a part with fork
// handlers of its own (the worker pool, the log channels, the block cache, the call controls of
// Ctrl-C); all of them run under one registration (ForkParty), in a fixed order.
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

// The parts of the module with fork handlers, in the order their handlers run: before the fork from
// the first to the last, after it (in the parent and in the child) from the last to the first. A part
// takes its locks before the fork after those of every part whose lock holders may take its own, so
// that the forking thread takes them in the order the module's threads do; in the child, a part
// starts anew only once the parts after it (which its handler may use) are free.
enum class ForkParty : int {
  // The worker pool reads the user's worker count (which a child's pool gets); in the child the
  // parent's pool is forgotten. Holds nothing across the fork.
  kWorkerPool,
  // ForkHeldMutex and ForkRenewedMutex (below). Their holders may take a log channel's lock (to queue
  // a record) and the block cache's (to take or free a block).
  kForkSafeLocks,
  // The log and warning channels' locks (held to queue a message; a holder takes no other lock).
  kLogChannels,
  // The block cache's locks (a holder takes no other lock and calls nothing that logs).
  kBlockCache,
  // In the child only: the forking thread's Ctrl-C call control is made anew (the parent's workers
  // may have held its lock).
  kCallControl,
};
inline constexpr int kForkParties = 5;

struct ForkPartyHandlers {
  void (*prepare)() noexcept = nullptr;
  void (*in_parent)() noexcept = nullptr;
  void (*in_child)() noexcept = nullptr;
};

// Sets the handlers of `party` (once, when the part is first used); the one pthread_atfork
// registration of the module, made with the first of them, runs them in the order above.
void SetForkHandlers(ForkParty party, ForkPartyHandlers handlers) noexcept;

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
