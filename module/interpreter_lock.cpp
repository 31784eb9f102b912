#include "module/interpreter_lock.hpp"

#include "core/runtime/diagnostics.hpp"

#include <Python.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <exception>

namespace libtavo {
namespace {

void TakeBack(PyThreadState* state) {
  try {
    PyEval_RestoreThread(state);
  } catch (abi::__forced_unwind&) {
    ParkForExit();
  }
}

}  // namespace

void ParkForExit() noexcept {
  AbandonDelivery();
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  for (;;) pause();
}

void RunWithoutInterpreterLock(const std::function<void()>& block) {
  PyThreadState* state = PyEval_SaveThread();
  try {
    block();
  } catch (...) {
    TakeBack(state);
    throw;
  }
  TakeBack(state);
}

}  // namespace libtavo
