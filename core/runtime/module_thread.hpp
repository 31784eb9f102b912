// The one place where the module starts threads (tests/test_object_code.py checks the built objects
// for any other).
//
// A thread of the module blocks every signal that comes from outside the process, so that the kernel
// hands a Ctrl-C, a SIGTERM or a timer's SIGALRM to a thread of Python's, whose sleep or wait it ends
// and whose handlers Python runs on the main thread. The signals are blocked on the starting thread
// around the start (the new thread inherits the mask, so no signal reaches it before it could block
// it) and the starter's mask is restored. The threads that a module thread starts in turn (the
// threads of minorminer's parallel search, a solver library's) inherit the mask as well.
//
// Blocked: every signal but those the kernel sends to the thread that caused them, which stay open so
// that a fault ends the process as it would (with Python's fault handler's report): SIGSEGV, SIGBUS,
// SIGFPE, SIGILL, SIGTRAP and SIGSYS. So SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM,
// SIGVTALRM, SIGPROF, SIGCHLD, SIGWINCH, SIGTSTP, SIGTTIN, SIGTTOU, SIGURG, SIGIO, SIGXCPU and the
// real-time signals go to Python's threads. Of the others:
// - SIGPIPE and SIGXFSZ, raised on the writing thread: its write to a closed pipe or socket, or past
//   the file size limit, fails with EPIPE or EFBIG, whatever the program's disposition;
// - SIGABRT: abort() unblocks it before it raises it;
// - SIGCONT continues a stopped process whatever the masks; only a handler of it waits for a thread
//   of Python's;
// - SIGKILL and SIGSTOP cannot be blocked, and the C library keeps its own signals (thread
//   cancellation, setuid across threads) out of every mask.
#pragma once

#include <cstddef>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>

namespace libtavo {

// Whether this thread blocks every signal that a module thread blocks: a module thread, a thread
// started from one, or a thread whose program blocked them. Threads started from here take no
// signal from outside either.
bool BlocksOutsideSignals() noexcept;

namespace detail {

class ThreadBody {
 public:
  virtual ~ThreadBody() = default;
  virtual void Run() = 0;
};

template <class F>
class ThreadBodyOf final : public ThreadBody {
 public:
  explicit ThreadBodyOf(F fn) : fn_(std::move(fn)) {}
  void Run() override { fn_(); }

 private:
  F fn_;
};

// The one start of a joinable module thread; the body is destroyed on that thread once it has run.
std::thread StartThread(std::unique_ptr<ThreadBody> body);

}  // namespace detail

// Starts `fn` (a callable without arguments, moved or copied in) on a new thread of the module;
// throws std::system_error as std::thread does when it cannot be made.
template <class F>
std::thread StartModuleThread(F&& fn) {
  return detail::StartThread(std::make_unique<detail::ThreadBodyOf<std::decay_t<F>>>(std::forward<F>(fn)));
}

// Starts body(arg) on a detached thread of the module with a stack of `stack_size` bytes (at least
// PTHREAD_STACK_MIN); whether it started. Nothing runs on the new thread but `body`: it may keep
// clear of malloc and thread-local storage. Never joined, so exit does not wait for it.
bool StartDetachedModuleThread(void* (*body)(void*), void* arg, std::size_t stack_size) noexcept;

}  // namespace libtavo
