#include "net/interruptible.hpp"

#include "core/runtime/fork_safety.hpp"
#include "core/runtime/interrupt.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace libtavo {
namespace {

int active_interruptible_calls = 0;
// The disposition that OnSigint replaced; only while `bridging`.
struct sigaction saved_sigint_handler;
// Whether the running calls carry SIGINT to their waits: the disposition that the first of them
// found was a handler function. SIG_IGN and SIG_DFL are left in place: the user chose no interrupt.
bool bridging = false;
// The calls of this thread among them, and those it began as the main thread.
thread_local int t_interruptible_calls = 0;
thread_local int t_main_thread_calls = 0;

// The previous handler, for OnSigint to hand a SIGINT on (set before OnSigint is installed).
std::atomic<void (*)(int)> handed_on_plain{nullptr};
std::atomic<void (*)(int, siginfo_t*, void*)> handed_on_info{nullptr};

std::atomic<bool> main_thread_named{false};
std::atomic<pthread_t> main_thread{};
std::atomic<bool (*)() noexcept> holds_interpreter_lock{nullptr};
std::atomic<void (*)(const std::function<void()>&)> without_interpreter_lock{nullptr};

static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "the SIGINT counts are raised in a signal handler");
static_assert(std::atomic<std::int64_t>::is_always_lock_free, "the SIGINT times are set in a signal handler");
static_assert(std::atomic<int>::is_always_lock_free, "the counts of calls are read in a signal handler");
// The main thread's calls that are open now (read by OnSigint).
std::atomic<int> main_thread_calls{0};
// SIGINTs that came during the main thread's calls, and up to which those calls have taken them.
std::atomic<std::uint64_t> main_sigints{0};
std::atomic<std::uint64_t> main_sigints_taken{0};
// The main thread's turn: for this long after a SIGINT, the waits of other threads give the
// interpreter lock up, so that the main thread runs what the SIGINT starts (the program's handler,
// Python's own handling of KeyboardInterrupt, which may sleep, as Popen.wait does, and the program's
// `except`) without waiting for them; a main thread that does not take the lock by then waits for
// something else.
constexpr std::chrono::seconds kMainThreadTurn{1};
// When the last SIGINT came (steady clock ticks), and never.
constexpr std::int64_t kNever = INT64_MIN;
std::atomic<std::int64_t> last_sigint{kNever};
// OnSigint invocations under way.
std::atomic<int> sigint_handlers_running{0};

void RaiseTo(std::atomic<std::uint64_t>& count, std::uint64_t value) noexcept {
  std::uint64_t seen = count.load();
  while (seen < value && !count.compare_exchange_weak(seen, value)) {
  }
}

std::int64_t Now() noexcept { return std::chrono::steady_clock::now().time_since_epoch().count(); }

// Async-signal-safe: atomics, and the clock through clock_gettime.
extern "C" void OnSigint(int signal, siginfo_t* info, void* context) {
  sigint_handlers_running.fetch_add(1);
  last_sigint.store(Now());
  if (main_thread_calls.load() > 0) {
    main_sigints.fetch_add(1);
  } else {
    const int saved_errno = errno;
    if (auto* handler = handed_on_info.load()) {
      handler(signal, info, context);
    } else if (auto* plain = handed_on_plain.load()) {
      plain(signal);
    }
    errno = saved_errno;
  }
  sigint_handlers_running.fetch_sub(1);
}

bool IsHandlerFunction(const struct sigaction& action) noexcept {
  if ((action.sa_flags & SA_SIGINFO) != 0) return true;
  return action.sa_handler != SIG_IGN && action.sa_handler != SIG_DFL;
}

bool OnSigintInstalled() noexcept {
  struct sigaction current {};
  return sigaction(SIGINT, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) != 0 &&
         current.sa_sigaction == OnSigint;
}

// Puts the saved disposition back, unless the disposition was changed meanwhile (signal.signal in a
// call's Python log handler, or on the main thread while a call of another thread waits): the
// user's latest choice stays. Whether it was put back.
bool StopBridging() noexcept {
  if (!bridging) return false;
  bridging = false;
  if (!OnSigintInstalled()) return false;
  return sigaction(SIGINT, &saved_sigint_handler, nullptr) == 0;
}

// OnSigint in place of `current`, with its flags (SA_RESTART or not, as the program chose).
bool StartBridging(const struct sigaction& current) noexcept {
  if ((current.sa_flags & SA_SIGINFO) != 0) {
    handed_on_info.store(current.sa_sigaction);
    handed_on_plain.store(nullptr);
  } else {
    handed_on_info.store(nullptr);
    handed_on_plain.store(current.sa_handler);
  }
  struct sigaction action {};
  action.sa_sigaction = OnSigint;
  action.sa_mask = current.sa_mask;
  action.sa_flags = (current.sa_flags & ~SA_RESETHAND) | SA_SIGINFO;
  return sigaction(SIGINT, &action, &saved_sigint_handler) == 0;
}

bool IsMainThread() noexcept {
  if (main_thread_named.load()) return pthread_equal(pthread_self(), main_thread.load()) != 0;
  return gettid() == getpid();
}

// Whether it is the main thread's turn (kMainThreadTurn).
bool MainThreadsTurn() noexcept {
  const std::int64_t last = last_sigint.load();
  return last != kNever && std::chrono::steady_clock::duration(Now() - last) < kMainThreadTurn;
}

// In a forked child only the forking thread's calls go on, and it is the main thread: once none of
// its calls is open, SIGINT goes back to the handler of before.
void KeepOnlyThisThreadsCalls() noexcept {
  active_interruptible_calls = t_interruptible_calls;
  if (active_interruptible_calls == 0) StopBridging();
  main_thread.store(pthread_self());
  main_thread_named.store(true);
  main_thread_calls.store(t_main_thread_calls);
  main_sigints_taken.store(main_sigints.load());
  last_sigint.store(kNever);
}

// Guards the call counts and the saved handler.
ForkHeldMutex& InterruptMutex() {
  static auto* const mutex = new ForkHeldMutex(&KeepOnlyThisThreadsCalls);
  return *mutex;
}

}  // namespace

void SetSigintHooks(pthread_t main, SigintHooks hooks) noexcept {
  holds_interpreter_lock.store(hooks.holds_interpreter_lock);
  without_interpreter_lock.store(hooks.without_interpreter_lock);
  main_thread.store(main);
  main_thread_named.store(true);
}

}  // namespace libtavo

namespace libtavo::detail {

// The disposition is read once per run of overlapping calls, by the first. In the module that call
// holds the interpreter lock (a Python call, or parallel_solve before it queues its pool tasks), as
// does the last to end, so signal.signal cannot change the disposition between a read and a write.
SigintHandlerGuard::SigintHandlerGuard() : main_(IsMainThread()) {
  std::lock_guard lock(InterruptMutex());
  if (active_interruptible_calls == 0) {
    struct sigaction current {};
    if (sigaction(SIGINT, nullptr, &current) == 0 && IsHandlerFunction(current)) bridging = StartBridging(current);
  }
  ++active_interruptible_calls;
  ++t_interruptible_calls;
  if (main_) {
    // A SIGINT before the count is raised goes on to the program's handler (Check sees it there).
    start_ = main_sigints.load();
    if (t_main_thread_calls++ == 0) main_sigints_taken.store(start_);
    main_thread_calls.fetch_add(1);
  }
}

SigintHandlerGuard::~SigintHandlerGuard() {
  std::unique_lock lock(InterruptMutex(), std::defer_lock);
  try {
    lock.lock();
  } catch (...) {
    return;  // the handler stays installed rather than racing another call
  }
  --t_interruptible_calls;
  bool untaken = false;
  if (main_) {
    main_thread_calls.fetch_sub(1);
    if (--t_main_thread_calls == 0) {
      // A SIGINT that came after the calls' last checks ended none: it goes on to the handler of
      // before, as if the calls had not been there (once OnSigint, if another thread's call keeps it
      // installed, has stopped counting it for them).
      while (sigint_handlers_running.load() != 0) std::this_thread::yield();
      const std::uint64_t caught = main_sigints.load();
      untaken = main_sigints_taken.exchange(caught) != caught;
    }
  }
  const bool last = --active_interruptible_calls == 0;
  const bool restored = last && StopBridging();
  const bool hand_on = untaken && (restored || OnSigintInstalled());
  lock.unlock();
  if (hand_on) std::raise(SIGINT);
}

bool SigintHandlerGuard::Interrupted() noexcept {
  if (interrupted_ || !main_) return interrupted_;
  const std::uint64_t caught = main_sigints.load();
  if (caught != start_) {
    RaiseTo(main_sigints_taken, caught);
    interrupted_ = true;
  }
  return interrupted_;
}

bool SigintHandlerGuard::Pass(const std::function<bool()>& wait) noexcept {
  if (main_ || !MainThreadsTurn()) return wait();
  bool (*holds)() noexcept = holds_interpreter_lock.load();
  void (*without)(const std::function<void()>&) = without_interpreter_lock.load();
  if (holds == nullptr || without == nullptr || !holds()) return wait();
  bool done = false;
  without([&] { done = wait(); });
  return done;
}

void SigintHandlerGuard::Check() {
  if (Interrupted()) {
    StopCallTasks();
    throw KeyboardInterrupt();
  }
  InterruptCheck();
}

void SigintHandlerGuard::CheckAfterWork() {
  if (main_) Interrupted();
  if (interrupted_) throw KeyboardInterrupt();
}

namespace {
thread_local Abandonment* t_abandonment = nullptr;

// The calls whose workers run: a list through the calls' abandonments. A forked child has none of
// the parent's workers.
struct RunningWorkers {
  Abandonment* first = nullptr;
  ForkHeldMutex mutex{[]() noexcept { Running().first = nullptr; }};
  std::condition_variable_any ended;

  static RunningWorkers& Running() {
    static auto* const running = new RunningWorkers;
    return *running;
  }
};
}  // namespace

RunningWorker::RunningWorker(std::shared_ptr<Abandonment> abandonment) : abandonment_(std::move(abandonment)) {
  RunningWorkers& running = RunningWorkers::Running();
  std::lock_guard lock(running.mutex);
  abandonment_->next_running_ = running.first;
  if (running.first != nullptr) running.first->previous_running_ = abandonment_.get();
  running.first = abandonment_.get();
}

void RunningWorker::End() noexcept {
  if (!abandonment_) return;
  RunningWorkers& running = RunningWorkers::Running();
  {
    std::lock_guard lock(running.mutex);
    Abandonment& a = *abandonment_;
    if (a.previous_running_ != nullptr) {
      a.previous_running_->next_running_ = a.next_running_;
    } else if (running.first == &a) {
      running.first = a.next_running_;
    }
    if (a.next_running_ != nullptr) a.next_running_->previous_running_ = a.previous_running_;
    a.previous_running_ = a.next_running_ = nullptr;
  }
  running.ended.notify_all();
  abandonment_.reset();
}

void Abandonment::Abandon() noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  if (abandoned_.exchange(true)) return;
  changed_.notify_all();
  // Under the mutex: the step cannot leave, so what the cut touches is still there.
  if (cut_) {
    try {
      cut_();
    } catch (...) {
    }
  }
}

bool Abandonment::Enter(std::function<void()> cut) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (abandoned_.load()) return false;
  cut_ = std::move(cut);
  return true;
}

void Abandonment::Leave() noexcept {
  std::function<void()> cut;
  std::lock_guard<std::mutex> lock(mutex_);
  cut.swap(cut_);
}

bool Abandonment::SleepFor(std::chrono::steady_clock::duration duration) {
  std::unique_lock<std::mutex> lock(mutex_);
  return !changed_.wait_for(lock, duration, [this] { return abandoned_.load(); });
}

Abandonment* CurrentAbandonment() noexcept { return t_abandonment; }

WorkerScope::WorkerScope(Abandonment* a) noexcept : saved_(t_abandonment) { t_abandonment = a; }

WorkerScope::~WorkerScope() { t_abandonment = saved_; }

}  // namespace libtavo::detail

namespace libtavo {

bool EndRunnerWorkers(std::chrono::milliseconds bound) noexcept {
  detail::RunningWorkers& running = detail::RunningWorkers::Running();
  std::unique_lock lock(running.mutex);
  try {
    std::vector<std::shared_ptr<detail::Abandonment>> calls;
    for (detail::Abandonment* a = running.first; a != nullptr; a = a->next_running_) {
      calls.push_back(a->shared_from_this());
    }
    lock.unlock();
    for (const auto& call : calls) call->Abandon();
    lock.lock();
  } catch (...) {
    // No memory to list them: the wait below still lets those that end by themselves end.
    if (!lock.owns_lock()) lock.lock();
  }
  return running.ended.wait_for(lock, bound, [&running] { return running.first == nullptr; });
}

bool RunnerWorkersRun() noexcept {
  detail::RunningWorkers& running = detail::RunningWorkers::Running();
  std::lock_guard lock(running.mutex);
  return running.first != nullptr;
}

AbandonCut::AbandonCut(std::function<void()> cut) : abandonment_(detail::CurrentAbandonment()) {
  if (abandonment_ != nullptr && !abandonment_->Enter(std::move(cut))) throw KeyboardInterrupt();
}

AbandonCut::~AbandonCut() {
  if (abandonment_ != nullptr) abandonment_->Leave();
}

void ThrowIfAbandoned() {
  if (const detail::Abandonment* a = detail::CurrentAbandonment(); a != nullptr && a->abandoned()) {
    throw KeyboardInterrupt();
  }
}

void SleepUnlessAbandoned(std::chrono::steady_clock::duration duration) {
  detail::Abandonment* a = detail::CurrentAbandonment();
  if (a == nullptr) {
    std::this_thread::sleep_for(duration);
  } else if (!a->SleepFor(duration)) {
    throw KeyboardInterrupt();
  }
}

}  // namespace libtavo
