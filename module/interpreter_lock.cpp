#include "module/interpreter_lock.hpp"

#include <nanobind/nanobind.h>
#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <new>

namespace nb = nanobind;

namespace libtavo {
namespace {

struct ExitGuard {
  std::mutex mutex;
  std::condition_variable returned;
  bool exiting = false;
  int released = 0;  // threads between giving up the lock and having it back
};

// Never destroyed: daemon threads may still be waiting when static destructors run.
ExitGuard& Guard() {
  static ExitGuard* guard = new ExitGuard();
  return *guard;
}

// The threads that had given up the lock, and a thread waiting for them at exit, do not exist in a
// forked child.
void LockForFork() noexcept { Guard().mutex.lock(); }
void UnlockInParent() noexcept { Guard().mutex.unlock(); }
void ResetInChild() noexcept {
  ExitGuard& guard = Guard();
  guard.released = 0;
  new (&guard.returned) std::condition_variable();
  guard.mutex.unlock();
}

// Runs at exit before Python finalizes: from now on no thread gives the lock up, and those that did
// take it back while finalizing has not begun.
void HoldExitForReleasedThreads() {
  ExitGuard& guard = Guard();
  {
    std::lock_guard lock(guard.mutex);
    guard.exiting = true;
    if (guard.released == 0) return;
  }
  PyThreadState* state = PyEval_SaveThread();
  {
    std::unique_lock lock(guard.mutex);
    guard.returned.wait(lock, [&] { return guard.released == 0; });
  }
  PyEval_RestoreThread(state);
}

}  // namespace

bool RunWithoutInterpreterLock(const std::function<void()>& block) {
  ExitGuard& guard = Guard();
  {
    std::lock_guard lock(guard.mutex);
    if (guard.exiting) return false;
    ++guard.released;
  }
  struct Retake {
    ExitGuard& guard;
    PyThreadState* state = PyEval_SaveThread();
    ~Retake() {
      PyEval_RestoreThread(state);
      std::lock_guard lock(guard.mutex);
      --guard.released;
      guard.returned.notify_all();
    }
  } retake{guard};
  block();
  return true;
}

void InstallInterpreterExitGuard() {
  [[maybe_unused]] static const int registered = pthread_atfork(&LockForFork, &UnlockInParent, &ResetInChild);
  nb::module_::import_("atexit").attr("register")(nb::cpp_function(&HoldExitForReleasedThreads));
}

}  // namespace libtavo
