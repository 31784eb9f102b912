// Ctrl-C in long calls, the Python side: the hooks of core/runtime/interrupt.hpp, the translator
// that turns Interrupted back into the signal handler's error, how a resize of the worker pool
// waits (without the interpreter lock, Ctrl-C checked between passes), and the main thread with the
// interpreter lock for the runner's SIGINT handler (net/interruptible.hpp).
#pragma once

namespace libtavo {

void InstallInterruptHooks();

}  // namespace libtavo
