#include "core/runtime/module_thread.hpp"

#include <pthread.h>

#include <algorithm>
#include <csignal>

namespace libtavo {
namespace {

// Raised on the thread that caused them: open on every thread.
constexpr int kSynchronousSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS};

const sigset_t& OutsideSignals() noexcept {
  static const sigset_t set = [] {
    sigset_t s;
    sigfillset(&s);  // without the C library's own signals
    for (int signal : kSynchronousSignals) sigdelset(&s, signal);
    sigdelset(&s, SIGKILL);  // never blocked: left out so that the set is the mask a thread gets
    sigdelset(&s, SIGSTOP);
    return s;
  }();
  return set;
}

// Blocks the outside signals on this thread while it lives, for a thread it starts to inherit them.
class OutsideSignalsBlocked {
 public:
  OutsideSignalsBlocked() noexcept { pthread_sigmask(SIG_BLOCK, &OutsideSignals(), &saved_); }
  ~OutsideSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  OutsideSignalsBlocked(const OutsideSignalsBlocked&) = delete;
  OutsideSignalsBlocked& operator=(const OutsideSignalsBlocked&) = delete;

 private:
  sigset_t saved_;
};

}  // namespace

bool BlocksOutsideSignals() noexcept {
  sigset_t mask;
  if (pthread_sigmask(SIG_BLOCK, nullptr, &mask) != 0) return false;
  for (int signal = 1; signal < NSIG; ++signal) {
    if (sigismember(&OutsideSignals(), signal) == 1 && sigismember(&mask, signal) != 1) return false;
  }
  return true;
}

namespace detail {

std::thread StartThread(std::unique_ptr<ThreadBody> body) {
  OutsideSignalsBlocked blocked;
  return std::thread([body = std::move(body)] { body->Run(); });
}

}  // namespace detail

bool StartDetachedModuleThread(void* (*body)(void*), void* arg, std::size_t stack_size) noexcept {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, std::max<std::size_t>(stack_size, PTHREAD_STACK_MIN));
  pthread_t thread;
  bool started;
  {
    OutsideSignalsBlocked blocked;
    started = pthread_create(&thread, &attr, body, arg) == 0;
  }
  pthread_attr_destroy(&attr);
  return started;
}

}  // namespace libtavo
