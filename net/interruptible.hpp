// Runs a blocking step on a worker thread of its own while the calling thread waits in 16 ms
// passes, delivers queued log records and warnings, and ends the wait on Ctrl-C.
#pragma once

#include "core/runtime/diagnostics.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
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

// Scope of one interruptible call. When the first of the overlapping calls finds a handler function
// for SIGINT (Python's or a user's), it installs the runner's own; the last one to end puts the
// previous handler back (unless the disposition was changed meanwhile), and hands it a SIGINT that no
// call took (one that came after the calls' last checks), so that no Ctrl-C is lost. SIG_IGN and
// SIG_DFL are left as they are: SIGINT is ignored, or ends the process.
class SigintHandlerGuard {
 public:
  SigintHandlerGuard();
  ~SigintHandlerGuard();
  SigintHandlerGuard(const SigintHandlerGuard&) = delete;
  SigintHandlerGuard& operator=(const SigintHandlerGuard&) = delete;
};

// Whether a SIGINT came since the first of the overlapping calls began: every one of them is to end.
bool SigintReceived();
// For a call that ends with KeyboardInterrupt when a SIGINT came: true then, and the SIGINT counts
// as taken (it is not handed on).
bool TakeSigint() noexcept;
// Throws KeyboardInterrupt when a SIGINT came (taking it).
void ThrowOnSigint();

// Shared by a runner call and its worker. When the call is abandoned (Ctrl-C), the blocking step the
// worker is in is cut short through the cut that step registered (an exchange closes its own
// connection), so the worker ends at once instead of at a time-out.
class Abandonment {
 public:
  // Marks the call abandoned and runs the registered cut, if any (errors are dropped).
  void Abandon() noexcept;
  bool abandoned() const noexcept { return abandoned_.load(); }
  // Registers the cut of the step that begins; false, registering nothing, when already abandoned.
  bool Enter(std::function<void()> cut);
  // The step has ended: its cut is dropped (after a cut in progress has finished).
  void Leave() noexcept;
  // Sleeps for `duration` unless the call is abandoned first; false then.
  bool SleepFor(std::chrono::steady_clock::duration duration);

 private:
  std::atomic<bool> abandoned_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::function<void()> cut_;
};

// The abandonment of the runner call whose worker this thread is; null on other threads.
Abandonment* CurrentAbandonment() noexcept;

// Makes `a` the current abandonment of this thread while it lives.
class WorkerScope {
 public:
  explicit WorkerScope(Abandonment* a) noexcept;
  ~WorkerScope();
  WorkerScope(const WorkerScope&) = delete;
  WorkerScope& operator=(const WorkerScope&) = delete;

 private:
  Abandonment* saved_;
};

// A worker still joinable when the call is left (Ctrl-C, or an error of the waiting loop) is
// abandoned and detached.
struct AbandonOnExit {
  std::thread& thread;
  Abandonment& abandonment;
  ~AbandonOnExit() {
    if (!thread.joinable()) return;
    abandonment.Abandon();
    thread.detach();
  }
};

}  // namespace detail

// For the owner of a blocking step (an HTTP exchange): while it lives, the abandonment of the runner
// call this thread works for runs `cut` (on the waiting thread), which must make the step return at
// once, for instance by shutting the step's own connection down. Throws KeyboardInterrupt when the
// call is abandoned already. Does nothing outside a runner's worker.
class AbandonCut {
 public:
  explicit AbandonCut(std::function<void()> cut);
  ~AbandonCut();
  AbandonCut(const AbandonCut&) = delete;
  AbandonCut& operator=(const AbandonCut&) = delete;

 private:
  detail::Abandonment* abandonment_;
};

// On the worker of an abandoned runner call, throws KeyboardInterrupt.
void ThrowIfAbandoned();
// Sleeps; on the worker of a runner call that is abandoned meanwhile, ends at once with
// KeyboardInterrupt.
void SleepUnlessAbandoned(std::chrono::steady_clock::duration duration);

// Runs `task` (a callable without arguments) on a new thread and returns its value or rethrows
// its exception. A Ctrl-C before the call returns ends it with KeyboardInterrupt, also when the task
// has just finished; a worker still running is abandoned: the blocking step it is in is cut short
// (see AbandonCut) and the worker is left to end on its own (detached). The task must own, by value
// or shared ownership, everything it reads.
template <class Task>
std::invoke_result_t<Task&> RunInterruptible(Task task) {
  using T = std::invoke_result_t<Task&>;
  detail::SigintHandlerGuard guard;
  std::promise<T> promise;
  std::future<T> future = promise.get_future();
  auto abandonment = std::make_shared<detail::Abandonment>();
  std::thread worker([task = std::move(task), promise = std::move(promise), abandonment,
                      route = CurrentMessageRoute()]() mutable {
    MessageRouteScope routed(std::move(route));  // its records go out through the calling thread
    detail::WorkerScope scope(abandonment.get());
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
  detail::AbandonOnExit abandon{worker, *abandonment};
  for (;;) {
    if (detail::TakeSigint()) {
      abandonment->Abandon();
      worker.detach();
      flush_pending_messages();
      throw KeyboardInterrupt();
    }
    if (future.wait_for(std::chrono::milliseconds(16)) == std::future_status::ready) {
      worker.join();
      flush_pending_messages();
      // A Ctrl-C during the call ends it, also when the task finished meanwhile.
      detail::ThrowOnSigint();
      return future.get();
    }
    flush_pending_messages();
  }
}

}  // namespace libtavo
