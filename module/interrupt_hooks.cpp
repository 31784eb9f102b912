#include "module/interrupt_hooks.hpp"

#include "module/interpreter_lock.hpp"

#include "core/runtime/interrupt.hpp"
#include "core/runtime/thread_pool.hpp"

#include <nanobind/nanobind.h>

#include <csignal>
#include <exception>
#include <functional>

namespace nb = nanobind;

namespace libtavo {
namespace {

// The error a signal handler raised during a long call on this thread, until the call ends.
struct SavedError {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;

  void Drop() noexcept {
    Py_CLEAR(type);
    Py_CLEAR(value);
    Py_CLEAR(traceback);
  }
};
thread_local SavedError t_saved;

// Only the main thread of the interpreter, holding the interpreter lock, sees signals.
bool TakePendingInterrupt() { return PyGILState_Check() && PyOS_InterruptOccurred(); }

bool DeliverInterrupt() {
  PyErr_SetInterruptEx(SIGINT);  // back to pending; runs nothing with SIG_IGN or SIG_DFL in place
  if (PyErr_CheckSignals() == 0) return false;
  t_saved.Drop();
  PyErr_Fetch(&t_saved.type, &t_saved.value, &t_saved.traceback);
  return true;
}

// A resize of the pool waits for tasks of every thread, some of which may need the interpreter (a
// task parked while its call runs a signal handler, a call that delivers messages): the lock is
// given up during each pass and taken back between passes, where Ctrl-C is checked.
void WaitForPoolLettingPythonRun(const std::function<bool()>& pass) {
  if (!Py_IsInitialized() || !PyGILState_Check()) {
    while (!pass()) {
    }
    return;
  }
  for (;;) {
    bool done = false;
    RunWithoutInterpreterLock([&] { done = pass(); });
    if (done) return;
    InterruptCheck();
  }
}

void TranslateInterrupted(const std::exception_ptr& error, void*) {
  try {
    std::rethrow_exception(error);
  } catch (const Interrupted&) {
    if (t_saved.type) {
      PyErr_Restore(t_saved.type, t_saved.value, t_saved.traceback);
      t_saved = SavedError{};
    } else {
      PyErr_SetNone(PyExc_KeyboardInterrupt);
    }
  }
}

}  // namespace

void InstallInterruptHooks() {
  nb::register_exception_translator(&TranslateInterrupted);
  SetInterruptHooks({&TakePendingInterrupt, &DeliverInterrupt});
  ThreadPool::SetResizeWait(&WaitForPoolLettingPythonRun);
}

}  // namespace libtavo
