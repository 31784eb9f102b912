#include "net/interruptible.hpp"

#include <atomic>
#include <csignal>
#include <mutex>

namespace libtavo::detail {
namespace {

std::mutex interrupt_mutex;
int active_interruptible_calls = 0;
struct sigaction saved_sigint_handler;
bool sigint_handler_saved = false;

static_assert(std::atomic<bool>::is_always_lock_free, "the SIGINT flag is set from a signal handler");
std::atomic<bool> sigint_received{false};

extern "C" void OnSigint(int) { sigint_received.store(true, std::memory_order_relaxed); }

}  // namespace

SigintHandlerGuard::SigintHandlerGuard() {
  std::lock_guard<std::mutex> lock(interrupt_mutex);
  if (active_interruptible_calls == 0) {
    struct sigaction action {};
    action.sa_handler = OnSigint;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigint_handler_saved = sigaction(SIGINT, &action, &saved_sigint_handler) == 0;
  }
  ++active_interruptible_calls;
}

SigintHandlerGuard::~SigintHandlerGuard() {
  std::unique_lock<std::mutex> lock(interrupt_mutex, std::defer_lock);
  try {
    lock.lock();
  } catch (...) {
    return;  // the handler stays installed rather than racing another call
  }
  if (--active_interruptible_calls == 0) {
    sigint_received.store(false, std::memory_order_relaxed);
    if (sigint_handler_saved) sigaction(SIGINT, &saved_sigint_handler, nullptr);
    sigint_handler_saved = false;
  }
}

bool SigintReceived() { return sigint_received.load(std::memory_order_relaxed); }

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
