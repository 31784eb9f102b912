#include "core/runtime/thread_stack.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace libtavo {
namespace {

// The addresses a thread's frames may take: from `low` (the lowest it may reach) up to `high`.
struct StackBounds {
  std::uintptr_t low = 0;
  std::uintptr_t high = 0;  // 0: unknown
};

// The kernel keeps a growing stack this far (stack_guard_gap: 256 pages) above the mapping below it.
std::uintptr_t StackGuardGap() {
  const long page = sysconf(_SC_PAGESIZE);
  return 256 * static_cast<std::uintptr_t>(page > 0 ? page : 4096);
}

// The main thread's stack is the one mapping that the kernel grows on demand ("[stack]"), while
// its size stays within RLIMIT_STACK (read now, as the kernel reads it at each fault) and it stays the
// guard gap above the mapping below. Unknown where `frame` is on another stack (a forked child of
// another thread is its process's main thread on that thread's block).
StackBounds GrowingStack(std::uintptr_t frame) {
  rlimit limit{};
  if (getrlimit(RLIMIT_STACK, &limit) != 0) return {};
  std::FILE* maps = std::fopen("/proc/self/maps", "re");
  if (maps == nullptr) return {};
  StackBounds bounds;
  std::uintptr_t below = 0;  // the end of the mapping before
  char* line = nullptr;
  std::size_t capacity = 0;
  ssize_t length;
  while ((length = getline(&line, &capacity, maps)) > 0) {
    unsigned long from = 0;
    unsigned long to = 0;
    if (std::sscanf(line, "%lx-%lx", &from, &to) != 2) break;
    if (from <= frame && frame < to) {
      if (std::string_view(line, static_cast<std::size_t>(length)).ends_with(" [stack]\n")) {
        bounds = {below + StackGuardGap(), to};
        if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < to) {
          bounds.low = std::max<std::uintptr_t>(bounds.low, to - limit.rlim_cur);
        }
      }
      break;
    }
    below = to;
  }
  std::free(line);
  std::fclose(maps);
  return bounds;
}

// A thread made by pthread_create: its block, less the guard pages, as the library reports it.
StackBounds ThreadBlock() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return {};
  void* addr = nullptr;
  std::size_t size = 0;
  const bool read = pthread_attr_getstack(&attr, &addr, &size) == 0;
  pthread_attr_destroy(&attr);
  if (!read) return {};
  const auto low = reinterpret_cast<std::uintptr_t>(addr);
  return {low, low + size};
}

StackBounds ReadBounds(std::uintptr_t frame) {
  StackBounds bounds;
  if (getpid() == gettid()) bounds = GrowingStack(frame);
  if (bounds.high == 0) bounds = ThreadBlock();
  return bounds;
}

thread_local bool t_read = false;
thread_local StackBounds t_bounds;

}  // namespace

std::size_t ThreadStackLeft() noexcept {
  const auto frame = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  if (!t_read) {
    t_bounds = ReadBounds(frame);
    t_read = true;
  }
  // A frame outside the bounds runs on a stack of their own (a coroutine's), which they do not describe.
  if (frame < t_bounds.low || frame >= t_bounds.high) return SIZE_MAX;
  return frame - t_bounds.low;
}

}  // namespace libtavo
