// Runs a blocking step on a worker thread of its own while the calling thread waits in 16 ms
// passes, delivers queued log records and warnings, and ends the wait on Ctrl-C.
#pragma once

#include "core/runtime/diagnostics.hpp"

#include <chrono>
#include <exception>
#include <future>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>

namespace libtavo {

// Thrown by RunInterruptible when Ctrl-C arrives during the wait.
class KeyboardInterrupt : public std::runtime_error {
 public:
  KeyboardInterrupt() : std::runtime_error("KeyboardInterrupt") {}
};

namespace detail {

// Scope of one interruptible call. The first of the overlapping calls installs the SIGINT
// handler; the last one to end clears the flag and puts the previous handler back.
class SigintHandlerGuard {
 public:
  SigintHandlerGuard();
  ~SigintHandlerGuard();
  SigintHandlerGuard(const SigintHandlerGuard&) = delete;
  SigintHandlerGuard& operator=(const SigintHandlerGuard&) = delete;
};

bool SigintReceived();

// Detaches a thread that is still joinable when the scope is left by an exception.
struct DetachOnExit {
  std::thread& thread;
  ~DetachOnExit() {
    if (thread.joinable()) thread.detach();
  }
};

}  // namespace detail

// Runs `task` (a callable without arguments) on a new thread and returns its value or rethrows
// its exception. On Ctrl-C the worker is left to finish on its own (detached) and KeyboardInterrupt
// is thrown: the task must own, by value or shared ownership, everything it reads.
template <class Task>
std::invoke_result_t<Task&> RunInterruptible(Task task) {
  using T = std::invoke_result_t<Task&>;
  detail::SigintHandlerGuard guard;
  std::promise<T> promise;
  std::future<T> future = promise.get_future();
  std::thread worker([task = std::move(task), promise = std::move(promise)]() mutable {
    try {
      if constexpr (std::is_void_v<T>) {
        task();
        promise.set_value();
      } else {
        promise.set_value(task());
      }
    } catch (...) {
      promise.set_exception(std::current_exception());
    }
  });
  detail::DetachOnExit detach{worker};
  for (;;) {
    if (detail::SigintReceived()) {
      worker.detach();
      flush_pending_messages();
      throw KeyboardInterrupt();
    }
    if (future.wait_for(std::chrono::milliseconds(16)) == std::future_status::ready) {
      worker.join();
      flush_pending_messages();
      return future.get();
    }
    flush_pending_messages();
  }
}

}  // namespace libtavo
