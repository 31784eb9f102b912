// Ctrl-C in the module's calls and waits. Ctrl-C belongs to the main thread, as in Python: a SIGINT
// during its module call ends that call; any other goes to the program's handler. For a second after
// a SIGINT (the main thread's turn), each pass of another thread's wait that holds the interpreter
// lock runs without it, so that the main thread runs what the SIGINT starts (the program's handler,
// Python's handling of KeyboardInterrupt, the program's `except`); that wait then goes on for its own
// answer, and no call of another thread fails for the SIGINT.
#pragma once

#include <pthread.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <stdexcept>

namespace libtavo {

// Thrown when Ctrl-C ends a call of the main thread (SigintHandlerGuard), or a runner call that is
// abandoned.
class KeyboardInterrupt : public std::runtime_error {
 public:
  KeyboardInterrupt() : std::runtime_error("KeyboardInterrupt") {}
};

// The binding layer names the main thread and hooks the interpreter in; the C++ tests run without (the
// main thread is then the process's first one, and no thread holds an interpreter lock).
struct SigintHooks {
  // Whether this thread holds the interpreter lock: its wait keeps the main thread from running.
  bool (*holds_interpreter_lock)() noexcept = nullptr;
  // Runs the block without the interpreter lock, which this thread holds, and takes the lock back.
  void (*without_interpreter_lock)(const std::function<void()>& block) = nullptr;
};
void SetSigintHooks(pthread_t main_thread, SigintHooks hooks) noexcept;
// Whether this thread is the main thread (the one SetSigintHooks named, else the process's first).
bool OnMainThread() noexcept;

// Scope of a wait of the module that may hold the interpreter lock, on any thread; its passes
// (WaitPass) are the one way such a wait waits. While one is open anywhere and the program's SIGINT
// disposition is a handler function (Python's or a user's), the module's own handler is in its place:
// it notes when each SIGINT came, for the main thread's turn, and hands it on at once unless a call
// of the main thread keeps it (SigintHandlerGuard). SIG_IGN and SIG_DFL are left as they are: SIGINT
// is ignored, or ends the process. A disposition that the program sets while scopes are open (inside a
// handler, or while another thread waits) takes effect at once: each scope that begins and each pass
// that holds the interpreter lock puts the module's handler back in front of a new handler function,
// and leaves SIG_IGN or SIG_DFL in place. The last scope to end puts the program's latest handler back
// (a setting it changed after the last pass stays as it is). A handler that hands each SIGINT on to
// the one it replaced (faulthandler's chain=True, a native library's), set while the module's is in
// place, gets each SIGINT once, and through it the handler before it, during the scopes and after.
class SigintWait {
 public:
  SigintWait();
  ~SigintWait();
  SigintWait(const SigintWait&) = delete;
  SigintWait& operator=(const SigintWait&) = delete;

  // One pass of the wait: up to 16 ms for `future` (std::future, std::shared_future); whether it is
  // ready. During the main thread's turn, a pass of another thread runs without the interpreter lock,
  // and so does a pass of any thread while its work backs off (WaitGivesLockUp, interrupt.hpp).
  template <class Future>
  bool WaitPass(const Future& future) {
    return Pass([&future] { return future.wait_for(std::chrono::milliseconds(16)) == std::future_status::ready; });
  }
  // One pass of a sleep until `until`: whether it is over.
  bool SleepPass(std::chrono::steady_clock::time_point until);

 protected:
  bool main_;

 private:
  // `wait` waits a few milliseconds at most and tells whether the wait is over.
  bool Pass(const std::function<bool()>& wait);
};

namespace detail {

// Scope of one call that Ctrl-C ends, and a wait (SigintWait). The module's handler keeps a SIGINT
// that comes while the main thread is in such a call for that call: it ends it, and a SIGINT that came
// after the call's last check goes on to the previous handler as the call ends, so that none is lost.
// A call of another thread never ends for a SIGINT.
class SigintHandlerGuard : public SigintWait {
 public:
  SigintHandlerGuard();
  ~SigintHandlerGuard();

  // Whether Ctrl-C ends this call, a call of the main thread (see above; the SIGINT is then taken).
  // Once true, it stays true.
  bool Interrupted() noexcept;
  // A check in a pass of the call's wait: KeyboardInterrupt when Interrupted(), the pool tasks of the
  // thread's call stopped with it; else InterruptCheck(): the program's handlers of a SIGINT that went
  // to them before the call began (main thread), the end of the call a pool task works for.
  void Check();
  // Once the call's work is done: KeyboardInterrupt when Ctrl-C ended the call or came during it (on
  // the main thread).
  void CheckAfterWork();

 private:
  bool interrupted_ = false;
  std::uint64_t start_ = 0;  // the main thread's SIGINTs before the call
};

}  // namespace detail
}  // namespace libtavo
