/*
 * Counts the frame-task threads still running so that the exit can wait for them. Each
 * RunningFrameTask adds one under a fork-held lock, its End takes one off and wakes the waiters,
 * and WaitForFrameTasksAtExit waits on `ended` for a count of zero. A forked child sets the count
 * back to zero.
 */
#include "core/runtime/frame_task.hpp"

#include "core/runtime/fork_safety.hpp"

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace libtavo {
namespace {

// The frame tasks whose threads run. A forked child has none of the parent's threads.
struct RunningFrameTasks {
  std::size_t count = 0;
  ForkHeldMutex mutex{[]() noexcept { Get().count = 0; }};
  // This is a condition_variable_any because `mutex` is a ForkHeldMutex, a Lockable rather than a
  // std::mutex.
  std::condition_variable_any ended;

  static RunningFrameTasks& Get() {
    // The object is allocated and never deleted, so threads that end late in the exit can still
    // reach it.
    static auto* const running = new RunningFrameTasks;
    return *running;
  }
};

}  // namespace

namespace detail {

RunningFrameTask::RunningFrameTask() : counted_(true) {
  RunningFrameTasks& running = RunningFrameTasks::Get();
  std::lock_guard lock(running.mutex);
  ++running.count;
}

void RunningFrameTask::End() noexcept {
  // The exchange makes End count down at most once, whether it runs again from the destructor or
  // on a moved-from object.
  if (!std::exchange(counted_, false)) return;
  RunningFrameTasks& running = RunningFrameTasks::Get();
  {
    std::lock_guard lock(running.mutex);
    --running.count;
  }
  running.ended.notify_all();
}

}  // namespace detail

bool WaitForFrameTasksAtExit(std::chrono::steady_clock::time_point deadline) noexcept {
  RunningFrameTasks& running = RunningFrameTasks::Get();
  try {
    std::unique_lock lock(running.mutex);
    return running.ended.wait_until(lock, deadline, [&running] { return running.count == 0; });
  } catch (...) {
    // A throwing wait or lock gives false, as the function is noexcept.
    return false;
  }
}

}  // namespace libtavo
