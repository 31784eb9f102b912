#include "net/interruptible.hpp"

#include "core/runtime/fork_safety.hpp"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <mutex>

namespace libtavo::detail {
namespace {

int active_interruptible_calls = 0;
// The disposition that OnSigint replaced; only while `bridging`.
struct sigaction saved_sigint_handler;
// Whether the running calls carry SIGINT to their waits: the disposition that the first of them
// found was a handler function. SIG_IGN and SIG_DFL are left in place: the user chose no interrupt.
bool bridging = false;
// The calls of this thread among them.
thread_local int t_interruptible_calls = 0;

static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "the SIGINT count is raised in a signal handler");
// SIGINTs caught by the handler so far.
std::atomic<std::uint64_t> sigints_caught{0};
// The count when the current run of overlapping calls began: those after it end the calls.
std::atomic<std::uint64_t> sigints_before{0};
// The count up to which a call has ended with KeyboardInterrupt.
std::atomic<std::uint64_t> sigints_taken{0};

extern "C" void OnSigint(int) { sigints_caught.fetch_add(1, std::memory_order_relaxed); }

bool IsHandlerFunction(const struct sigaction& action) noexcept {
  if ((action.sa_flags & SA_SIGINFO) != 0) return true;
  return action.sa_handler != SIG_IGN && action.sa_handler != SIG_DFL;
}

// Puts the saved disposition back, unless the disposition was changed meanwhile (signal.signal in a
// call's Python log handler, or on the main thread while a call of another thread waits): the
// user's latest choice stays. Whether it was put back.
bool StopBridging() noexcept {
  if (!bridging) return false;
  bridging = false;
  struct sigaction current {};
  if (sigaction(SIGINT, nullptr, &current) != 0) return false;
  if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != OnSigint) return false;
  return sigaction(SIGINT, &saved_sigint_handler, nullptr) == 0;
}

// In a forked child only the forking thread's calls go on: once none does, SIGINT goes back to the
// handler of before.
void KeepOnlyThisThreadsCalls() noexcept {
  active_interruptible_calls = t_interruptible_calls;
  if (active_interruptible_calls == 0) StopBridging();
  sigints_before.store(sigints_caught.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

// Guards the call count and the saved handler.
ForkHeldMutex& InterruptMutex() {
  static auto* const mutex = new ForkHeldMutex(&KeepOnlyThisThreadsCalls);
  return *mutex;
}

}  // namespace

// The disposition is read once per run of overlapping calls, by the first. In the module that call
// holds the interpreter lock (a Python call, or parallel_solve before it queues its pool tasks), as
// does the last to end, so signal.signal cannot change the disposition between a read and a write.
SigintHandlerGuard::SigintHandlerGuard() {
  std::lock_guard lock(InterruptMutex());
  if (active_interruptible_calls == 0) {
    sigints_before.store(sigints_caught.load(std::memory_order_relaxed), std::memory_order_relaxed);
    struct sigaction current {};
    if (sigaction(SIGINT, nullptr, &current) == 0 && IsHandlerFunction(current)) {
      struct sigaction action {};
      action.sa_handler = OnSigint;
      sigemptyset(&action.sa_mask);
      action.sa_flags = SA_RESTART;
      bridging = sigaction(SIGINT, &action, &saved_sigint_handler) == 0;
    }
  }
  ++active_interruptible_calls;
  ++t_interruptible_calls;
}

SigintHandlerGuard::~SigintHandlerGuard() {
  std::unique_lock lock(InterruptMutex(), std::defer_lock);
  try {
    lock.lock();
  } catch (...) {
    return;  // the handler stays installed rather than racing another call
  }
  --t_interruptible_calls;
  if (--active_interruptible_calls != 0) return;
  const bool restored = StopBridging();
  // A SIGINT that came after every call had made its last check ended none: it goes on to the
  // handler of before, as if the calls had not been there.
  const std::uint64_t caught = sigints_caught.load(std::memory_order_relaxed);
  const bool untaken =
      caught > std::max(sigints_before.load(std::memory_order_relaxed), sigints_taken.load(std::memory_order_relaxed));
  sigints_before.store(caught, std::memory_order_relaxed);
  lock.unlock();
  if (untaken && restored) std::raise(SIGINT);
}

bool SigintReceived() {
  return sigints_caught.load(std::memory_order_relaxed) != sigints_before.load(std::memory_order_relaxed);
}

bool TakeSigint() noexcept {
  const std::uint64_t caught = sigints_caught.load(std::memory_order_relaxed);
  if (caught == sigints_before.load(std::memory_order_relaxed)) return false;
  std::uint64_t taken = sigints_taken.load(std::memory_order_relaxed);
  while (taken < caught && !sigints_taken.compare_exchange_weak(taken, caught, std::memory_order_relaxed)) {
  }
  return true;
}

void ThrowOnSigint() {
  if (TakeSigint()) throw KeyboardInterrupt();
}

namespace {
thread_local Abandonment* t_abandonment = nullptr;
}  // namespace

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
