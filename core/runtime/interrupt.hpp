// Ctrl-C in long calls. Long loops call InterruptPoll(); every so many calls it checks, on the
// calling thread, for a pending Ctrl-C through hooks the binding layer installs, and on a pool worker
// whether the call that submitted the task is pausing or stopping.
//
// When a Ctrl-C is pending, the calling thread first parks the pool tasks of its call (no signal
// handler runs while they read the call's operands), then runs the handlers. A handler that raises
// stops the tasks and the call ends with Interrupted (the binding layer restores the handler's
// error); otherwise the tasks resume and the call goes on.
#pragma once

#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace libtavo {

// Thrown when a signal handler ended a long call.
class Interrupted : public std::exception {
 public:
  const char* what() const noexcept override { return "KeyboardInterrupt"; }
};

// Installed by the binding layer; called on a thread that is not a pool worker.
struct InterruptHooks {
  // Whether a Ctrl-C is pending on this thread; takes it, runs nothing.
  bool (*take_pending)() = nullptr;
  // Runs the signal handlers for a taken Ctrl-C; true when one raised (the error is kept).
  bool (*deliver)() = nullptr;
};
void SetInterruptHooks(InterruptHooks hooks) noexcept;

namespace detail {

// The pause and stop state of one call, shared by the pool tasks it submitted.
class CallControl {
 public:
  enum State { kRun, kPause, kStop };

  // Made for the call of the thread that submits (see WorkForMainThread).
  CallControl();
  // Whether the call is one of the main thread's.
  bool for_main_thread() const noexcept { return for_main_thread_; }

  // A task of this call starts or ends on a worker; Begin parks or throws as the state says.
  void Begin();
  void End() noexcept;
  // Worker side of a poll: parks while paused, throws Interrupted once stopped.
  void Check();
  // Calling thread: parks every running task of the call (waits until each one polls or ends).
  void Pause();
  void Resume() noexcept;
  void Stop() noexcept;

  // Whether the call pauses now: its tasks that have not begun wait, and a pool passes them by.
  bool Paused() const noexcept { return state_.load(std::memory_order_acquire) == kPause; }
  // While the call pauses: wake(arg) is called once it resumes or stops, then forgotten. False, and
  // nothing kept, when the call no longer pauses (or the note cannot be kept).
  using Wake = void (*)(void* arg) noexcept;
  bool WakeWhenOn(Wake wake, void* arg) noexcept;

  // A running task of the call begins or ends to back off (BackOffScope).
  void BeginBackOff() noexcept;
  void EndBackOff() noexcept;
  // Whether tasks of the call run on workers and every one of them backs off.
  bool TasksBackOff() const noexcept;

 private:
  void ParkWhilePaused(std::unique_lock<std::mutex>& lock);
  // Resume (kRun: only from a pause) or Stop (kStop), then the wake-ups noted during the pause.
  void Leave(State next) noexcept;

  const bool for_main_thread_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::atomic<State> state_{kRun};
  int active_ = 0;
  int parked_ = 0;
  int backing_off_ = 0;
  std::vector<std::pair<Wake, void*>> wakes_;
};

// Called on a pool worker whose task parks for its call's pause, before it parks (set by the pool on
// its workers): the pool lets another worker serve in its place, so that the tasks of other calls,
// those of the handlers that the pause runs among them, start whatever the paused call holds.
using ParkNotice = void (*)() noexcept;
void SetThreadParkNotice(ParkNotice notice) noexcept;

// The control that tasks submitted from this thread capture (made on first use).
const std::shared_ptr<CallControl>& CurrentCallControl();
// The call on this thread ends (Ctrl-C): the pool tasks it submitted end at their next check, and the
// thread's next call gets a control of its own. Nothing on a pool worker.
void StopCallTasks() noexcept;

// Runs a task of `control` on a worker: the worker's polls follow that control meanwhile.
class TaskScope {
 public:
  explicit TaskScope(std::shared_ptr<CallControl> control);
  ~TaskScope();
  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;

 private:
  std::shared_ptr<CallControl> saved_;
  bool saved_in_task_;
};

// Whether the work on this thread is for a call of the main thread: a pool task's call, the call a
// runner's worker works for (WorkOwnerScope), else this thread's own calls.
bool WorkForMainThread() noexcept;

// While it lives, the work on this thread is for a call of the main thread, or of another thread.
class WorkOwnerScope {
 public:
  explicit WorkOwnerScope(bool for_main_thread) noexcept;
  ~WorkOwnerScope();
  WorkOwnerScope(const WorkOwnerScope&) = delete;
  WorkOwnerScope& operator=(const WorkOwnerScope&) = delete;

 private:
  signed char saved_;
};

// Runs fn as a task of `control` (on a worker): parks or throws first as the call's state says.
template <class F>
void RunTaskOf(const std::shared_ptr<CallControl>& control, F& fn) {
  TaskScope scope(control);
  control->Begin();
  struct End {
    CallControl& control;
    ~End() { control.End(); }
  } end{*control};
  fn();
}

// State of the call on this thread that Python code run inside the call must not see (OutsideCallScope).
struct CallState {
  std::shared_ptr<CallControl> control;
  int backing_off = 0;
  bool side_effects_refused = false;
};

inline constexpr int kPollStride = 256;
extern thread_local int t_poll_countdown;
void PollSlow();

}  // namespace detail

// While it lives, this thread runs Python code inside one of its module calls (a signal handler at a
// Ctrl-C check, a log or warning handler): the module calls that this code makes see the thread as
// outside any call. They get a call control of their own (a Ctrl-C that ends one of them ends nothing
// of the call around), hold no messages, and neither back off nor refuse side effects for the call
// around. Nested scopes nest.
class OutsideCallScope {
 public:
  OutsideCallScope() noexcept;
  ~OutsideCallScope();
  OutsideCallScope(const OutsideCallScope&) = delete;
  OutsideCallScope& operator=(const OutsideCallScope&) = delete;

 private:
  detail::CallState saved_;
  int saved_holds_;
};

namespace detail {
// What AllowSideEffects throws; only RunRefusingSideEffects catches it.
struct SideEffectRefused {};
// Sets whether work on this thread refuses side effects; returns the former state.
bool SetSideEffectsRefused(bool refused) noexcept;
}  // namespace detail

// Whether work on this thread refuses side effects now.
bool SideEffectsRefused() noexcept;

// Called by work before a side effect beyond its result (a new variable of the user's model, a
// warning): stops the work of the RunRefusingSideEffects around, if any.
inline void AllowSideEffects() {
  if (SideEffectsRefused()) throw detail::SideEffectRefused{};
}

// Runs work() refusing side effects beyond its result: work done ahead of need, out of the order in
// which the user would see them. False when work stopped at one (AllowSideEffects). The refusal is
// only ever set here, and what it throws is caught here, so it never leaves; the previous state comes
// back at the end. Python code run inside the call does not see it (OutsideCallScope).
template <class F>
bool RunRefusingSideEffects(F&& work) {
  struct Restore {
    bool saved;
    ~Restore() { detail::SetSideEffectsRefused(saved); }
  } restore{detail::SetSideEffectsRefused(true)};
  try {
    std::forward<F>(work)();
    return true;
  } catch (const detail::SideEffectRefused&) {
    return false;
  }
}

// While it lives, the work on this thread only waits for room that another solve may hold (a
// service's limit on jobs), not for an answer of its own. So that the solve holding the room gets the
// interpreter lock it may need to free it, the waits of this thread's call give the lock up meanwhile
// (WaitGivesLockUp): on the calling thread, its own; on a pool worker, those of the task's call, while
// every task of that call that runs backs off.
class BackOffScope {
 public:
  BackOffScope() noexcept;
  ~BackOffScope();
  BackOffScope(const BackOffScope&) = delete;
  BackOffScope& operator=(const BackOffScope&) = delete;

 private:
  std::shared_ptr<detail::CallControl> task_call_;
};
// Whether a wait on this thread gives the interpreter lock up for a back-off (see BackOffScope): the
// thread backs off itself, or every running pool task of its call does.
bool WaitGivesLockUp() noexcept;

// Cheap check for long loops: every kPollStride calls, a real check (InterruptCheck).
inline void InterruptPoll() {
  if (--detail::t_poll_countdown <= 0) [[unlikely]]
    detail::PollSlow();
}

// A real check now: throws Interrupted when the call is to end.
void InterruptCheck();

// The module's exit, once Python has finalized (the module's exit hook): no call is waited for any
// more, so the work of every call ends. From then on the pool starts no task, a running task ends at
// its next check (Interrupted), and a runner starts no worker (net/interruptible.hpp).
void BeginModuleExit() noexcept;
bool ModuleExitBegun() noexcept;

// Installed by the binding layer: whether the interpreter has begun to finalize (read without its
// lock). From then on only the thread that finalizes, the main thread, runs Python again.
void SetFinalizingCheck(bool (*finalizing)() noexcept) noexcept;
// Whether the exit has begun: the module's exit, or the interpreter finalizes.
bool ExitBegun() noexcept;
// Whether the exit ends the work on this thread, as nobody waits for it any more: the module's exit
// has begun, or the interpreter finalizes and the work is for a call of another thread than the main
// one. Such work starts no task (Interrupted), and a task's next check ends it.
bool ExitEndsThisWork() noexcept;

}  // namespace libtavo
