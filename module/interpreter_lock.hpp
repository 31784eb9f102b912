// The module's threads at interpreter exit.
//
// Once Python finalizes, it ends a daemon thread that would take the interpreter lock back by
// unwinding its stack (pthread_exit). Unwound through the module's frames, that thread would abort
// the process. So a thread of the module that Python ends parks for good instead, where Python
// ended it: at the module's own retake of the lock (RunWithoutInterpreterLock), or right around a
// call into Python code (CallPython), before any frame of the module is unwound. The process then
// exits as Python's shutdown decides, and no exit waits for a parked thread.
#pragma once

#include <Python.h>
#include <cxxabi.h>

#include <functional>
#include <utility>

namespace libtavo {

// Blocks the calling thread for good, all signals blocked, after giving up the log or warning
// delivery it had under way (so that no other thread waits for it).
[[noreturn]] void ParkForExit() noexcept;

// Runs `block` without the interpreter lock, which the calling thread holds, and takes the lock back
// (also when `block` throws). A thread that Python ends as it takes the lock back parks there.
void RunWithoutInterpreterLock(const std::function<void()>& block);

// Runs `call`, which runs Python code (the interpreter lock held): a thread that Python ends inside
// it parks there, before the module's frames are unwound.
template <class F>
decltype(auto) CallPython(F&& call) {
  try {
    return std::forward<F>(call)();
  } catch (abi::__forced_unwind&) {
    ParkForExit();
  }
}

// PyFloat_AsDouble, whose __float__ or __index__ may be Python code.
inline double PythonFloatValue(PyObject* o) {
  return CallPython([o] { return PyFloat_AsDouble(o); });
}

}  // namespace libtavo
