// Runs a blocking step on a worker thread of its own while the calling thread waits in wait passes
// (SigintWait), delivers queued log records and warnings, and ends the wait on Ctrl-C.
#pragma once

#include "core/runtime/diagnostics.hpp"
#include "core/runtime/interrupt.hpp"
#include "core/runtime/module_thread.hpp"
#include "core/runtime/sigint.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

namespace libtavo {

// Once Python has finalized (the module's exit hook), before the static destructors of the libraries
// that runner workers use: begins the module's exit (BeginModuleExit: from then on no runner call
// starts a worker, it ends with KeyboardInterrupt), abandons every runner call whose worker still runs
// (that of a daemon thread that Python ended while it waited, or one abandoned on Ctrl-C that has not
// ended yet) and waits up to `bound` for those workers to end. Whether none runs any more.
bool EndRunnerWorkers(std::chrono::milliseconds bound) noexcept;
// Whether a runner call's worker runs now.
bool RunnerWorkersRun() noexcept;

namespace detail {

// Shared by a runner call and its worker. When the call is abandoned (Ctrl-C, or the end of the
// process), the blocking step the worker is in is cut short through the cut that step registered (an
// exchange closes its own connection), so the worker ends at once instead of at a time-out.
class Abandonment : public std::enable_shared_from_this<Abandonment> {
 public:
  // Made by the call, on its thread.
  Abandonment() noexcept : for_main_thread_(WorkForMainThread()) {}
  // Marks the call abandoned and runs the registered cut, if any (errors are dropped).
  void Abandon() noexcept;
  bool abandoned() const noexcept { return abandoned_.load(); }
  // Whether the call is for one of the main thread's (see WorkForMainThread).
  bool for_main_thread() const noexcept { return for_main_thread_; }
  // Registers the cut of the step that begins; false, registering nothing, when already abandoned.
  bool Enter(std::function<void()> cut);
  // The step has ended: its cut is dropped (after a cut in progress has finished).
  void Leave() noexcept;
  // Sleeps for `duration` unless the call is abandoned first; false then.
  bool SleepFor(std::chrono::steady_clock::duration duration);

 private:
  const bool for_main_thread_;
  std::atomic<bool> abandoned_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::function<void()> cut_;
  // Its place among the calls whose workers run (RunningWorker).
  Abandonment* previous_running_ = nullptr;
  Abandonment* next_running_ = nullptr;
  friend class RunningWorker;
  friend bool libtavo::EndRunnerWorkers(std::chrono::milliseconds bound) noexcept;
};

// Counts a runner call's worker as running, from before its thread starts until End() (or the
// destructor, when the thread never started): the calls of the workers that still run when the
// process ends are abandoned then (EndRunnerWorkers).
class RunningWorker {
 public:
  explicit RunningWorker(std::shared_ptr<Abandonment> abandonment);
  RunningWorker(RunningWorker&& other) noexcept : abandonment_(std::move(other.abandonment_)) {}
  RunningWorker& operator=(RunningWorker&&) = delete;
  ~RunningWorker() { End(); }
  void End() noexcept;

 private:
  std::shared_ptr<Abandonment> abandonment_;
};

// The abandonment of the runner call whose worker this thread is; null on other threads.
Abandonment* CurrentAbandonment() noexcept;

// Makes `a` the current abandonment of this thread while it lives, and the thread's work that of a's
// call.
class WorkerScope {
 public:
  explicit WorkerScope(Abandonment* a) noexcept;
  ~WorkerScope();
  WorkerScope(const WorkerScope&) = delete;
  WorkerScope& operator=(const WorkerScope&) = delete;

 private:
  Abandonment* saved_;
  WorkOwnerScope owner_;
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
// call is abandoned already, or the exit ends this thread's work (ExitEndsThisWork). Registers
// nothing outside a runner's worker.
class AbandonCut {
 public:
  explicit AbandonCut(std::function<void()> cut);
  ~AbandonCut();
  AbandonCut(const AbandonCut&) = delete;
  AbandonCut& operator=(const AbandonCut&) = delete;

 private:
  detail::Abandonment* abandonment_;
};

// Whether nobody waits for this thread's work any more: it is the worker of an abandoned runner call,
// or the exit ends the thread's work (ExitEndsThisWork: a pool task or a runner's worker of a call
// nobody waits for).
bool WorkAbandoned() noexcept;
// Throws KeyboardInterrupt where WorkAbandoned().
void ThrowIfAbandoned();
// Sleeps; ends at once with KeyboardInterrupt where ThrowIfAbandoned would throw meanwhile. Off a
// runner's worker it sleeps in wait passes (SigintWait).
void SleepUnlessAbandoned(std::chrono::steady_clock::duration duration);

// Runs `task` (a callable without arguments) on a new thread and returns its value or rethrows
// its exception. Ctrl-C ends a call of the main thread with KeyboardInterrupt as SigintHandlerGuard
// says (also when the task has just finished); a worker still running is abandoned: the blocking
// step it is in is cut short (see AbandonCut) and the worker is left to end on its own (detached).
// The task must own, by value or shared ownership, everything it reads. Not inlined, so that the
// check of the module's waits (tests/test_object_code.py) finds its own waits under its name.
template <class Task>
[[gnu::noinline]] std::invoke_result_t<Task&> RunInterruptible(Task task) {
  using T = std::invoke_result_t<Task&>;
  detail::SigintHandlerGuard guard;
  guard.Check();  // a call that Ctrl-C ends at once sends nothing
  std::promise<T> promise;
  std::future<T> future = promise.get_future();
  auto abandonment = std::make_shared<detail::Abandonment>();
  detail::RunningWorker running(abandonment);
  std::thread worker = StartModuleThread([task = std::move(task), promise = std::move(promise), abandonment,
                                          running = std::move(running), route = CurrentMessageRoute()]() mutable {
    {
      // What the task holds is let go of in here, before the worker stops counting as running.
      Task owned = std::move(task);
      std::promise<T> answer = std::move(promise);
      MessageRouteScope routed(std::move(route));  // its records go out through the calling thread
      detail::WorkerScope scope(abandonment.get());
      try {
        if constexpr (std::is_void_v<T>) {
          owned();
          answer.set_value();
        } else {
          answer.set_value(owned());
        }
      } catch (...) {
        answer.set_exception(std::current_exception());
      }
    }
    running.End();
  });
  detail::AbandonOnExit abandon{worker, *abandonment};
  for (;;) {
    try {
      guard.Check();
    } catch (...) {
      abandonment->Abandon();
      worker.detach();
      flush_pending_messages();
      throw;
    }
    if (guard.WaitPass(future)) {
      worker.join();
      flush_pending_messages();
      guard.CheckAfterWork();
      return future.get();
    }
    flush_pending_messages();
  }
}

}  // namespace libtavo
