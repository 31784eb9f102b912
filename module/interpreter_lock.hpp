// The module's threads at interpreter exit.
//
// Once Python finalizes, it ends a daemon thread that would take the interpreter lock back by
// unwinding its stack (pthread_exit). Unwound through the module's frames, that thread would abort
// the process or drop references without the lock. Every C++ frame linked into this module asks
// the module's own personality routine (interpreter_lock.cpp) what to do in it while it unwinds, and
// that routine parks such a thread for good at the first frame of the module it reaches, before
// any of them runs a cleanup: whatever Python code ran below (a call, an attribute probe, the number
// protocol, a finalizer, NumPy or nanobind internals). Nothing at a call site has to remember it.
#pragma once

#include <functional>

namespace libtavo {

// Blocks the calling thread for good, all signals blocked, after giving up the log or warning
// delivery it had under way (so that no other thread waits for it).
[[noreturn]] void ParkForExit() noexcept;

// Runs `block` without the interpreter lock, which the calling thread holds, and takes the lock back
// (also when `block` throws).
void RunWithoutInterpreterLock(const std::function<void()>& block);

}  // namespace libtavo
