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

 private:
  void ParkWhilePaused(std::unique_lock<std::mutex>& lock);

  const bool for_main_thread_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::atomic<State> state_{kRun};
  int active_ = 0;
  int parked_ = 0;
};

// The control that tasks submitted from this thread capture (made on first use).
std::shared_ptr<CallControl> CurrentCallControl();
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

inline constexpr int kPollStride = 256;
extern thread_local int t_poll_countdown;
void PollSlow();

}  // namespace detail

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
