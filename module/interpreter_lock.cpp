#include "module/interpreter_lock.hpp"

#include "core/runtime/diagnostics.hpp"

#include <Python.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace libtavo {

void ParkForExit() noexcept {
  AbandonDelivery();
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  for (;;) pause();
}

void RunWithoutInterpreterLock(const std::function<void()>& block) {
  PyThreadState* state = PyEval_SaveThread();
  // Taking the lock back is where Python ends a thread once it finalizes.
  auto take_back = [state] { CallPython([state] { PyEval_RestoreThread(state); }); };
  try {
    block();
  } catch (...) {
    take_back();
    throw;
  }
  take_back();
}

}  // namespace libtavo
