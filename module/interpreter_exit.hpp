// The module's threads at interpreter exit.
//
// Once Python finalizes, it ends a daemon thread that would take the interpreter lock back, by
// unwinding its stack (pthread_exit) up to Python 3.13; from Python 3.14 on the interpreter parks
// such a thread itself, for good, where it would take the lock back. Unwound through the module's
// frames, that thread would abort the process or drop references without the lock. Every C++ frame
// linked into this module asks the module's own personality routine (interpreter_exit.cpp) what to do
// in it while it unwinds, and that routine parks such a thread for good at the first frame of the
// module it reaches, before any of them runs a cleanup: whatever Python code ran below (a call, an
// attribute probe, the number protocol, a finalizer, NumPy or nanobind internals). Nothing at a call
// site has to remember it.
//
// Either way the thread stops where it gave the interpreter lock up, holding whatever it held then.
// So nothing the module's threads share is held across that point unless a later caller can take it
// over once Python finalizes (the log channels' delivery, PythonCallLock), and nothing on the exit
// path (the Py_AtExit hook, finalizers that Python's shutdown runs, static destructors) waits for
// another thread without a bound.
#pragma once

namespace libtavo {

// Whether Python finalizes or has finalized: from then on no thread but the finalizing one gets the
// interpreter lock back once it gave it up, and Python runs no more log handlers.
bool PythonFinalizes() noexcept;

// Blocks the calling thread for good, all signals blocked, after giving up the log or warning
// delivery it had under way (so that no other thread waits for it).
[[noreturn]] void ParkForExit() noexcept;

}  // namespace libtavo
