#include "module/interpreter_exit.hpp"

#include "core/runtime/diagnostics.hpp"

#include <Python.h>
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#include <unwind.h>

#include <atomic>
#include <cstdlib>

namespace libtavo {

bool PythonFinalizes() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return !Py_IsInitialized() || Py_IsFinalizing();
#else
  return !Py_IsInitialized() || _Py_IsFinalizing();
#endif
}

void ParkForExit() noexcept {
  AbandonDelivery();
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  for (;;) pause();
}

}  // namespace libtavo

// The personality routine of every C++ frame linked into this module (the module's own code,
// nanobind's, the templates instantiated here): the unwinder asks it what to do in each such
// frame. A forced unwinding (pthread_exit) that reaches one while Python finalizes is Python (up to
// 3.13) ending a daemon thread as it takes the interpreter lock back, somewhere below that frame: the
// thread parks there, before any frame of the module runs a cleanup, a catch or a noexcept stop.
// Everything else goes to the C++ runtime's own routine. Hidden, so that only this module's frames
// bind to it.
namespace {

using Personality = _Unwind_Reason_Code (*)(int, _Unwind_Action, _Unwind_Exception_Class,
                                            _Unwind_Exception*, _Unwind_Context*);

std::atomic<Personality> runtime_personality{nullptr};

Personality RuntimePersonality() noexcept {
  Personality found = runtime_personality.load(std::memory_order_acquire);
  if (found == nullptr) {
    found = reinterpret_cast<Personality>(dlsym(RTLD_NEXT, "__gxx_personality_v0"));
    if (found == nullptr) std::abort();  // no C++ runtime after this module: cannot happen when linked
    runtime_personality.store(found, std::memory_order_release);
  }
  return found;
}

}  // namespace

extern "C" __attribute__((visibility("hidden"))) _Unwind_Reason_Code __gxx_personality_v0(
    int version, _Unwind_Action actions, _Unwind_Exception_Class exception_class,
    _Unwind_Exception* exception, _Unwind_Context* context) {
  if ((actions & _UA_FORCE_UNWIND) != 0 && libtavo::PythonFinalizes()) libtavo::ParkForExit();
  return RuntimePersonality()(version, actions, exception_class, exception, context);
}
