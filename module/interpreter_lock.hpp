// Waits without the interpreter lock, and a lock held across Python calls.
//
// A thread gives the interpreter lock up in the module only through RunWithoutInterpreterLock (and
// inside the Python code it calls). Once Python finalizes, a daemon thread that gave it up stops for
// good where it would take it back (module/interpreter_exit.hpp): what it holds at that moment must be
// nothing that another thread or the exit path waits for, or something a later caller can take over.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <functional>

namespace libtavo {

// Runs `block` without the interpreter lock, which the calling thread holds, and takes the lock back
// (also when `block` throws).
void RunWithoutInterpreterLock(const std::function<void()>& block);

// A lock held across a Python call, such as one around a vendor package's call that two threads must
// not make at once (BasicLockable; taken and released with the interpreter lock held, which guards its
// state). A thread waits for it in short passes without the interpreter lock. Its holder is inside
// Python code, which may give the interpreter lock up anywhere: once Python finalizes, a holder that
// did never comes back to release it, and the next caller takes the lock over instead of waiting.
// The holder may take it again (a finalizer that runs inside the call). A forked child finds it free,
// unless the forking thread holds it.
class PythonCallLock {
 public:
  PythonCallLock() = default;
  PythonCallLock(const PythonCallLock&) = delete;
  PythonCallLock& operator=(const PythonCallLock&) = delete;

  void lock();
  void unlock() noexcept;

 private:
  bool HeldByAnother() const noexcept;
  void Take() noexcept;

  int depth_ = 0;
  // The holder, and the process it holds the lock in (a forked child does not have the parent's
  // other threads).
  pthread_t holder_{};
  pid_t holder_process_ = 0;
};

}  // namespace libtavo
