#include "module/interrupt_hooks.hpp"

#include "core/runtime/interrupt.hpp"

#include <nanobind/nanobind.h>

#include <csignal>
#include <exception>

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
}

}  // namespace libtavo
