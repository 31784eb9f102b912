// Ctrl-C in long calls, the Python side: the hooks of core/runtime/interrupt.hpp and the translator
// that turns Interrupted back into the signal handler's error.
#pragma once

namespace libtavo {

void InstallInterruptHooks();

}  // namespace libtavo
