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

}  // namespace libtavo::detail
