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

// The kernel keeps a growing stack this far (stack_guard_gap: 256 pages) above the mapping below it.
std::uintptr_t StackGuardGap() {
  const long page = sysconf(_SC_PAGESIZE);
  return 256 * static_cast<std::uintptr_t>(page > 0 ? page : 4096);
}

// The main thread's stack is the one mapping that the kernel grows on demand ("[stack]"), while
// its size stays within RLIMIT_STACK (read now, as the kernel reads it at each fault) and it stays the
// guard gap above the mapping below. 0: `frame` is on another stack (a forked child of another thread
// is its process's main thread on that thread's block).
std::uintptr_t GrowingStackLow(std::uintptr_t frame) {
  rlimit limit{};
  if (getrlimit(RLIMIT_STACK, &limit) != 0) return 0;
  std::FILE* maps = std::fopen("/proc/self/maps", "re");
  if (maps == nullptr) return 0;
  std::uintptr_t low = 0;
  std::uintptr_t below = 0;  // the end of the mapping before
  char* line = nullptr;
  std::size_t capacity = 0;
  ssize_t length;
  while ((length = getline(&line, &capacity, maps)) > 0) {
    unsigned long from = 0;
    unsigned long to = 0;
    if (std::sscanf(line, "%lx-%lx", &from, &to) != 2) break;
    if (from <= frame && frame < to) {
      const std::string_view text(line, static_cast<std::size_t>(length));
      if (text.ends_with(" [stack]\n")) {
        low = below + StackGuardGap();
        if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < to) {
          low = std::max<std::uintptr_t>(low, to - limit.rlim_cur);
        }
      }
      break;
    }
    below = to;
  }
  std::free(line);
  std::fclose(maps);
  return low;
}

// A thread made by pthread_create: its block, less the guard pages, as the library reports it.
std::uintptr_t ThreadStackLow() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  void* addr = nullptr;
  std::size_t size = 0;
  const bool read = pthread_attr_getstack(&attr, &addr, &size) == 0;
  pthread_attr_destroy(&attr);
  return read ? reinterpret_cast<std::uintptr_t>(addr) : 0;
}

struct StackBounds {
  bool read = false;
  std::uintptr_t low = 0;  // 0: unknown
};

thread_local StackBounds t_stack;

}  // namespace

std::size_t ThreadStackLeft() noexcept {
  const auto frame = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  StackBounds& bounds = t_stack;
  if (!bounds.read) {
    if (getpid() == gettid()) bounds.low = GrowingStackLow(frame);
    if (bounds.low == 0) bounds.low = ThreadStackLow();
    bounds.read = true;
  }
  if (bounds.low == 0) return SIZE_MAX;
  return frame > bounds.low ? frame - bounds.low : 0;
}

}  // namespace libtavo
