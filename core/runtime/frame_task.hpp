// A task beside the frame that waits for it: the frame starts it (StartFrameTask) on a module thread of
// its own, which begins at once whatever the worker pool holds, and waits for it (AwaitFrameTask) in
// wait passes on every path, so the task may read the frame by reference.
#pragma once

#include "core/runtime/diagnostics.hpp"
#include "core/runtime/interrupt.hpp"
#include "core/runtime/module_thread.hpp"
#include "core/runtime/sigint.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

namespace libtavo {

// A started frame task: its answer and its thread, which AwaitFrameTask joins.
template <class T>
struct FrameTask {
  std::future<T> answer;
  std::thread thread;
};

namespace detail {

// Counts a frame task's thread as running, from before it starts until its body has ended (or the
// destructor, when it never started), for the exit (WaitForFrameTasksAtExit).
class RunningFrameTask {
 public:
  RunningFrameTask();
  RunningFrameTask(RunningFrameTask&& other) noexcept : counted_(std::exchange(other.counted_, false)) {}
  RunningFrameTask& operator=(RunningFrameTask&&) = delete;
  ~RunningFrameTask() { End(); }
  void End() noexcept;

 private:
  bool counted_;
};

}  // namespace detail

// Starts fn() (a callable without arguments, moved or copied in) at once on a module thread of its own
// (StartModuleThread), as a pool task of this thread's call runs: its checks (InterruptCheck) follow
// the call's pause and stop and the exit, and its log records and warnings go out through this thread.
// Await it with AwaitFrameTask. Throws std::system_error when the thread cannot be made.
template <class F, class T = std::invoke_result_t<std::decay_t<F>&>>
FrameTask<T> StartFrameTask(F&& fn) {
  std::promise<T> promise;
  FrameTask<T> task{promise.get_future(), {}};
  task.thread = StartModuleThread([fn = std::forward<F>(fn), promise = std::move(promise),
                                   control = detail::CurrentCallControl(), route = CurrentMessageRoute(),
                                   running = detail::RunningFrameTask()]() mutable {
    {
      // What the task holds is let go of in here, before the thread stops counting as running.
      std::decay_t<F> owned = std::move(fn);
      std::promise<T> answer = std::move(promise);
      MessageRouteScope routed(std::move(route));
      try {
        if constexpr (std::is_void_v<T>) {
          detail::RunTaskOf(control, owned);
          answer.set_value();
        } else {
          std::optional<T> value;
          auto call = [&] { value.emplace(owned()); };
          detail::RunTaskOf(control, call);
          answer.set_value(std::move(*value));
        }
      } catch (...) {
        answer.set_exception(std::current_exception());
      }
    }
    running.End();
  });
  return task;
}

// Runs `meanwhile` on this thread beside `task` (StartFrameTask), then waits for the task in passes of
// `wait`, running `between` after each (a Ctrl-C check); the task's answer. The task is awaited on
// every path, and its thread joined once a pass found the answer ready: on an error of `meanwhile` or
// `between`, `stop` (the task's cancel flag) is set and the task waited for before the error leaves.
// Not inlined, so that the check of the module's waits (tests/test_object_code.py) finds its waits
// under its name.
template <class T, class Meanwhile, class Between>
[[gnu::noinline]] T AwaitFrameTask(SigintWait& wait, FrameTask<T>& task, std::atomic<bool>& stop,
                                   Meanwhile&& meanwhile, Between&& between) {
  try {
    meanwhile();
    while (!wait.WaitPass(task.answer)) between();
  } catch (...) {
    stop.store(true, std::memory_order_relaxed);
    while (!wait.WaitPass(task.answer)) {
    }
    task.thread.join();
    throw;
  }
  task.thread.join();
  return task.answer.get();
}

// Once the module's exit has begun (BeginModuleExit): waits until no frame task's thread runs any more,
// or `deadline` passes (a task ends at its next check); whether none runs.
bool WaitForFrameTasksAtExit(std::chrono::steady_clock::time_point deadline) noexcept;

}  // namespace libtavo
