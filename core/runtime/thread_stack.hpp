// The C stack of the calling thread: how much of it is left below the current frame.
#pragma once

#include <cstddef>

namespace libtavo {

// Bytes between the caller's frame and the lowest address this thread's stack may reach: for a
// thread that pthread_create made, the end of its block above the guard pages; for the main thread,
// as far as the kernel grows its stack (RLIMIT_STACK, and the guard gap above the mapping below).
// The bounds are read on a thread's first call and kept for it. SIZE_MAX where they cannot be read,
// and for a frame outside them (on a stack of its own, such as a coroutine's).
std::size_t ThreadStackLeft() noexcept;

}  // namespace libtavo
