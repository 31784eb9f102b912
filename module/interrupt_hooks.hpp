// Ctrl-C in long calls, the Python side: the hooks of core/runtime/interrupt.hpp, the translator
// that turns Interrupted back into the signal handler's error, and how a resize of the worker pool
// waits (without the interpreter lock, Ctrl-C checked between passes).
#pragma once

namespace libtavo {

void InstallInterruptHooks();

}  // namespace libtavo
