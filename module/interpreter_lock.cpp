#include "module/interpreter_lock.hpp"

#include "module/interpreter_exit.hpp"

#include <Python.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace libtavo {

void RunWithoutInterpreterLock(const std::function<void()>& block) {
  PyThreadState* state = PyEval_SaveThread();
  try {
    block();
  } catch (...) {
    PyEval_RestoreThread(state);
    throw;
  }
  PyEval_RestoreThread(state);
}

namespace {
// How long a waiter for a PythonCallLock lets Python run between two looks.
constexpr std::chrono::milliseconds kPythonCallLockPass{2};
}  // namespace

bool PythonCallLock::HeldByAnother() const noexcept {
  if (depth_ == 0 || pthread_equal(holder_, pthread_self())) return false;
  // A lock that a thread of the parent process held is free in a forked child.
  return holder_process_ == getpid();
}

void PythonCallLock::Take() noexcept {
  if (depth_ > 0 && pthread_equal(holder_, pthread_self())) {
    ++depth_;
    return;
  }
  depth_ = 1;
  holder_ = pthread_self();
  holder_process_ = getpid();
}

void PythonCallLock::lock() {
  // Once Python finalizes, the holder is inside its Python call for good: taken over.
  while (HeldByAnother() && !PythonFinalizes()) {
    RunWithoutInterpreterLock([] { std::this_thread::sleep_for(kPythonCallLockPass); });
  }
  Take();
}

void PythonCallLock::unlock() noexcept {
  // A holder whose lock was taken over after it stopped never gets here.
  if (depth_ > 0 && pthread_equal(holder_, pthread_self())) --depth_;
}

}  // namespace libtavo
