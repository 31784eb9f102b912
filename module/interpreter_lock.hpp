// Giving up the interpreter lock during a wait, safely at interpreter exit.
//
// A daemon thread that takes the lock back once Python has begun to finalize is ended by Python on
// the spot; ended inside the module's frames, it would abort the process. So the module's waits
// give up the lock only through RunWithoutInterpreterLock, and the exit handler (installed at
// import, run before Python finalizes) lets every thread that gave it up take it back first.
#pragma once

#include <functional>

namespace libtavo {

// Runs `block` without the interpreter lock, which the calling thread holds, and takes the lock back.
// Returns false without running `block` once the interpreter is exiting.
bool RunWithoutInterpreterLock(const std::function<void()>& block);

// Registers the exit handler with Python's atexit; the interpreter lock held.
void InstallInterpreterExitGuard();

}  // namespace libtavo
