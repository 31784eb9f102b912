/*
 * Checks for Ctrl-C and pauses or stops a call's pool tasks. Thread-local state says whether the
 * thread runs a pool task and which CallControl it follows. A task's poll checks the exit and that
 * control. A calling thread's poll asks the binding hooks, at most every 5 ms, then pauses the
 * call's tasks, runs the handlers, and resumes or stops them. CallControl counts active and parked
 * tasks under its mutex, so Pause can wait until every active task has parked. Leave wakes the
 * tasks and runs the noted callbacks outside the lock.
 */
#include "core/runtime/interrupt.hpp"

#include "core/runtime/diagnostics.hpp"
#include "core/runtime/fork_safety.hpp"
#include "core/runtime/sigint.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <utility>

namespace libtavo {
namespace {

// A null hook means none is installed, and the check then returns at once. The release stores pair
// with the acquire loads.
std::atomic<bool (*)()> take_pending_hook{nullptr};
std::atomic<bool (*)()> deliver_hook{nullptr};

// The calling thread asks the hooks at most this often.
constexpr std::chrono::milliseconds kCheckInterval{5};

std::atomic<bool> module_exit{false};
std::atomic<bool (*)() noexcept> finalizing_check{nullptr};

// The call state of this thread: its call's control (made on first use), its back-off and its refusal
// of side effects.
thread_local detail::CallState t_call;
thread_local bool t_in_task = false;
// Whom the work on this thread is for, outside pool tasks (WorkOwnerScope): 1 a call of the main
// thread, 0 one of another thread, -1 this thread's own calls.
thread_local signed char t_work_for_main = -1;
// Starting at the clock's epoch, the first PollSlow on a thread always checks.
thread_local std::chrono::steady_clock::time_point t_last_check{};
thread_local detail::ParkNotice t_park_notice = nullptr;

// A forked child's first call gets a control of its own: the parent's workers may have held the old
// one's mutex.
[[maybe_unused]] const bool control_forgotten_at_fork =
    (SetForkHandlers(ForkParty::kCallControl, {nullptr, nullptr, []() noexcept { t_call.control.reset(); }}), true);

// Calling thread: parks the call's tasks, runs the handlers, and ends the call when one raised.
void CheckCallingThread() {
  bool (*take_pending)() = take_pending_hook.load(std::memory_order_acquire);
  if (!take_pending || !take_pending()) return;
  bool (*deliver)() = deliver_hook.load(std::memory_order_acquire);
  // The local copy is needed because OutsideCallScope swaps t_call out while the handlers run.
  // Without it, the control could not be resumed afterwards.
  std::shared_ptr<detail::CallControl> control = t_call.control;
  if (control) control->Pause();
  bool raised = false;
  try {
    // The handlers' own calls see the thread as outside this call.
    OutsideCallScope outside;
    raised = deliver && deliver();
  } catch (...) {
    // The tasks are resumed before the error leaves, so none stay parked.
    if (control) control->Resume();
    throw;
  }
  if (!raised) {
    if (control) control->Resume();
    return;
  }
  // The tasks end at their next check, and the dropped control gives the thread's next call a
  // fresh one.
  detail::StopCallTasks();
  throw Interrupted();
}

}  // namespace

void SetInterruptHooks(InterruptHooks hooks) noexcept {
  take_pending_hook.store(hooks.take_pending, std::memory_order_release);
  deliver_hook.store(hooks.deliver, std::memory_order_release);
}

namespace detail {

thread_local int t_poll_countdown = kPollStride;

CallControl::CallControl() : for_main_thread_(WorkForMainThread()) {}

void SetThreadParkNotice(ParkNotice notice) noexcept { t_park_notice = notice; }

void CallControl::ParkWhilePaused(std::unique_lock<std::mutex>& lock) {
  if (state_.load(std::memory_order_relaxed) != kPause) return;
  if (t_park_notice != nullptr) {
    // Without this call's mutex: the pool may start a worker.
    lock.unlock();
    t_park_notice();
    lock.lock();
  }
  // The state may change while the lock is released for the notice, so it is read again here. Each
  // parking task raises parked_ and notifies, so that Pause can see parked_ reach active_: with 3
  // active tasks, it waits for the third to park.
  while (state_.load(std::memory_order_relaxed) == kPause) {
    ++parked_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return state_.load(std::memory_order_relaxed) != kPause; });
    --parked_;
  }
}

void CallControl::Begin() {
  std::unique_lock lock(mutex_);
  // The task counts as active before it parks, so a Pause under way waits for it too.
  ++active_;
  ParkWhilePaused(lock);
  if (state_.load(std::memory_order_relaxed) == kStop || ExitEndsThisWork()) {
    // A task refused here never runs. Taking it off again and notifying lets a waiting Pause check
    // its condition anew.
    --active_;
    changed_.notify_all();
    throw Interrupted();
  }
}

void CallControl::End() noexcept {
  std::lock_guard lock(mutex_);
  --active_;
  changed_.notify_all();
}

void CallControl::Check() {
  // This lock-free path is taken while the call runs, and the acquire load pairs with the release
  // stores in Pause and Leave.
  if (state_.load(std::memory_order_acquire) == kRun) return;
  std::unique_lock lock(mutex_);
  ParkWhilePaused(lock);
  if (state_.load(std::memory_order_relaxed) == kStop) throw Interrupted();
}

void CallControl::Pause() {
  std::unique_lock lock(mutex_);
  // A second Pause, or a Pause on a stopped call, returns at once. With no active task, parked_ ==
  // active_ (0 == 0) holds at once.
  if (state_.load(std::memory_order_relaxed) != kRun) return;
  state_.store(kPause, std::memory_order_release);
  changed_.wait(lock, [this] { return parked_ == active_; });
}

void CallControl::Resume() noexcept { Leave(kRun); }

void CallControl::Stop() noexcept { Leave(kStop); }

void CallControl::Leave(State next) noexcept {
  std::vector<std::pair<Wake, void*>> wakes;
  {
    std::lock_guard lock(mutex_);
    // A Resume of a running or stopped call leaves the state as it is: a stopped call stays
    // stopped. It still notifies and runs the noted wakes.
    if (next == kStop || state_.load(std::memory_order_relaxed) == kPause) {
      state_.store(next, std::memory_order_release);
    }
    changed_.notify_all();
    // Swapping the wakes out runs each of them once, outside the mutex.
    wakes.swap(wakes_);
  }
  for (const auto& [wake, arg] : wakes) wake(arg);
}

bool CallControl::WakeWhenOn(Wake wake, void* arg) noexcept {
  std::lock_guard lock(mutex_);
  if (state_.load(std::memory_order_relaxed) != kPause) return false;
  const std::pair<Wake, void*> note{wake, arg};
  // A note already kept is not added twice, and the call still reports true.
  if (std::find(wakes_.begin(), wakes_.end(), note) != wakes_.end()) return true;
  try {
    wakes_.push_back(note);
  } catch (...) {
    return false;
  }
  return true;
}

void CallControl::BeginBackOff() noexcept {
  std::lock_guard lock(mutex_);
  ++backing_off_;
}

void CallControl::EndBackOff() noexcept {
  std::lock_guard lock(mutex_);
  --backing_off_;
}

bool CallControl::TasksBackOff() const noexcept {
  std::lock_guard lock(mutex_);
  // Without active_ > 0, a call with no running task would count as backing off (0 == 0).
  return active_ > 0 && backing_off_ == active_;
}

const std::shared_ptr<CallControl>& CurrentCallControl() {
  // The control is made lazily, and again after StopCallTasks has dropped it.
  if (!t_call.control) t_call.control = std::make_shared<CallControl>();
  return t_call.control;
}

void StopCallTasks() noexcept {
  // On a worker this does nothing, and so does a thread without a control.
  if (t_in_task || !t_call.control) return;
  t_call.control->Stop();
  t_call.control = nullptr;  // the next call starts afresh
}

bool WorkForMainThread() noexcept {
  // The owner comes from the task's control first, then from a WorkOwnerScope (a value of -1 means
  // none), and otherwise from whether this is the main thread.
  if (t_in_task && t_call.control) return t_call.control->for_main_thread();
  if (t_work_for_main >= 0) return t_work_for_main == 1;
  return OnMainThread();
}

WorkOwnerScope::WorkOwnerScope(bool for_main_thread) noexcept
    : saved_(std::exchange(t_work_for_main, static_cast<signed char>(for_main_thread ? 1 : 0))) {}

WorkOwnerScope::~WorkOwnerScope() { t_work_for_main = saved_; }

TaskScope::TaskScope(std::shared_ptr<CallControl> control)
    : saved_(std::exchange(t_call.control, std::move(control))), saved_in_task_(std::exchange(t_in_task, true)) {}

TaskScope::~TaskScope() {
  t_call.control = std::move(saved_);
  t_in_task = saved_in_task_;
}

namespace {
// A pool task's check: its call's pause and stop, and the exit (ExitEndsThisWork).
void CheckTask() {
  // The exit is checked first, so a task ends even when it has no control.
  if (ExitEndsThisWork()) throw Interrupted();
  if (t_call.control) t_call.control->Check();
}
}  // namespace

void PollSlow() {
  t_poll_countdown = kPollStride;
  if (t_in_task) {
    CheckTask();
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  // This limits the hook calls to one per kCheckInterval: a poll 3 ms after the last check returns
  // without asking.
  if (now - t_last_check < kCheckInterval) return;
  t_last_check = now;
  CheckCallingThread();
}

}  // namespace detail

void InterruptCheck() {
  detail::t_poll_countdown = detail::kPollStride;
  if (t_in_task) {
    detail::CheckTask();
    return;
  }
  // The check runs without the rate limit, and recording the time delays the next PollSlow check
  // by the full interval.
  t_last_check = std::chrono::steady_clock::now();
  CheckCallingThread();
}

OutsideCallScope::OutsideCallScope() noexcept
    : saved_(std::exchange(t_call, detail::CallState{})), saved_holds_(detail::SetMessageHolds(0)) {}

OutsideCallScope::~OutsideCallScope() {
  detail::SetMessageHolds(saved_holds_);
  t_call = std::move(saved_);
}

bool detail::SetSideEffectsRefused(bool refused) noexcept {
  return std::exchange(t_call.side_effects_refused, refused);
}

bool SideEffectsRefused() noexcept { return t_call.side_effects_refused; }

BackOffScope::BackOffScope() noexcept {
  // On a task, the back-off is counted on the shared control, and otherwise on the thread. The
  // destructor decides by task_call_, so it undoes the same counter even if t_call has changed
  // meanwhile.
  if (t_in_task && t_call.control) {
    task_call_ = t_call.control;
    task_call_->BeginBackOff();
  } else {
    ++t_call.backing_off;
  }
}

BackOffScope::~BackOffScope() {
  if (task_call_) {
    task_call_->EndBackOff();
  } else {
    --t_call.backing_off;
  }
}

bool WaitGivesLockUp() noexcept {
  // A pool worker never gives the lock up for its own waits.
  if (t_in_task) return false;
  return t_call.backing_off > 0 || (t_call.control && t_call.control->TasksBackOff());
}

void BeginModuleExit() noexcept { module_exit.store(true); }

bool ModuleExitBegun() noexcept { return module_exit.load(); }

void SetFinalizingCheck(bool (*finalizing)() noexcept) noexcept { finalizing_check.store(finalizing); }

bool ExitBegun() noexcept {
  if (module_exit.load(std::memory_order_relaxed)) return true;
  bool (*finalizing)() noexcept = finalizing_check.load(std::memory_order_relaxed);
  return finalizing != nullptr && finalizing();
}

bool ExitEndsThisWork() noexcept {
  // The module's exit ends all work, while the interpreter's finalizing ends only work that is not
  // for the main thread's calls.
  return module_exit.load(std::memory_order_relaxed) || (ExitBegun() && !detail::WorkForMainThread());
}

}  // namespace libtavo
