#include "module/interrupt_hooks.hpp"

#include "module/interpreter_exit.hpp"
#include "module/interpreter_lock.hpp"

#include "core/runtime/frame_task.hpp"
#include "core/runtime/interrupt.hpp"
#include "core/runtime/thread_pool.hpp"
#include "net/interruptible.hpp"

#include <nanobind/nanobind.h>

#include <chrono>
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

bool HoldsInterpreterLock() noexcept { return PyGILState_GetThisThreadState() != nullptr && PyGILState_Check(); }

// Only the main thread of the interpreter, holding the interpreter lock, sees signals.
bool TakePendingInterrupt() { return HoldsInterpreterLock() && PyOS_InterruptOccurred(); }

bool DeliverInterrupt() {
  PyErr_SetInterruptEx(SIGINT);  // back to pending; runs nothing with SIG_IGN or SIG_DFL in place
  if (PyErr_CheckSignals() == 0) return false;
  t_saved.Drop();
  PyErr_Fetch(&t_saved.type, &t_saved.value, &t_saved.traceback);
  return true;
}

// At the end of the interpreter's shutdown, before the static destructors of the libraries that the
// runner's workers, pool tasks and frame tasks use: the module's exit begins, the calls whose workers
// still run are abandoned, and those workers and the pool and frame tasks still running are waited
// for a moment.
void EndAbandonedWorkAtExit() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  EndRunnerWorkers(std::chrono::seconds(1));
  WaitForGlobalPoolTasksAtExit(deadline);
  WaitForFrameTasksAtExit(deadline);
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
  // Python runs signal handlers on its main thread, which Ctrl-C belongs to.
  const auto main = nb::cast<unsigned long>(nb::module_::import_("threading").attr("main_thread")().attr("ident"));
  SetSigintHooks(static_cast<pthread_t>(main), {&HoldsInterpreterLock, &RunWithoutInterpreterLock});
  // Once Python finalizes, only the main thread's calls are waited for.
  SetFinalizingCheck(&PythonFinalizes);
  // Registered after the outputs' exit hook, so run before it: what the ending workers log is written.
  Py_AtExit(&EndAbandonedWorkAtExit);
}

}  // namespace libtavo
