#include "core/runtime/sigint.hpp"

#include "core/runtime/fork_safety.hpp"
#include "core/runtime/interrupt.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace libtavo {
namespace {

// The waits open now (SigintWait), of any thread.
int active_waits = 0;
// The waits of this thread among them, and the calls it began as the main thread.
thread_local int t_waits = 0;
thread_local int t_main_thread_calls = 0;

// The module's handler stands in front of the program's handler function in one of kLevels entries
// (OnSigintAt<level>), one for each handler it has stood in front of, which hands each SIGINT on to
// that handler and no other. A handler that the program or a library sets while an entry is in
// place may hand each SIGINT on to that entry (faulthandler's chain=True, a native library's
// sigaction(SIGINT, &mine, &previous)): it gets a level above every one used so far, and so any
// chain of entries and handlers goes down the levels and ends, never back to the handler it began
// at. The same handler set again (Python's own, which every signal.signal installs; a library's that
// puts itself back after handing a SIGINT on) takes its level back.
constexpr int kLevels = 16;
struct Level {
  // The handler, read by its entry in the signal handler.
  std::atomic<void (*)(int)> plain{nullptr};
  std::atomic<void (*)(int, siginfo_t*, void*)> info{nullptr};
  // Its whole disposition, under SigintMutex: put back when the last wait ends.
  struct sigaction action {};
};
Level levels[kLevels];
// Levels handed out so far, under SigintMutex; they are never reused for another handler, since a
// library may still hold the entry of any of them.
int levels_used = 0;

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

// The module's handler in front of the handler of `level`. Async-signal-safe: atomics, and the clock
// through clock_gettime. Reached again through that handler (which hands the SIGINT on to the entry
// it replaced), an entry of a lower level notes the SIGINT once more, which changes nothing: it is
// counted for a call only where it is kept, and then handed on to none.
void OnSigint(int level, int signal, siginfo_t* info, void* context) noexcept {
  sigint_handlers_running.fetch_add(1);
  last_sigint.store(Now());
  if (main_thread_calls.load() > 0) {
    main_sigints.fetch_add(1);
  } else {
    const int saved_errno = errno;
    if (auto* handler = levels[level].info.load()) {
      handler(signal, info, context);
    } else if (auto* plain = levels[level].plain.load()) {
      plain(signal);
    }
    errno = saved_errno;
  }
  sigint_handlers_running.fetch_sub(1);
}

template <int Level>
void OnSigintAt(int signal, siginfo_t* info, void* context) noexcept {
  OnSigint(Level, signal, info, context);
}

using SigintEntry = void (*)(int, siginfo_t*, void*);
constexpr auto kEntries = []<std::size_t... L>(std::index_sequence<L...>) {
  return std::array<SigintEntry, kLevels>{&OnSigintAt<static_cast<int>(L)>...};
}(std::make_index_sequence<kLevels>{});

bool IsHandlerFunction(const struct sigaction& action) noexcept {
  if ((action.sa_flags & SA_SIGINFO) != 0) return true;
  return action.sa_handler != SIG_IGN && action.sa_handler != SIG_DFL;
}

// The level of the module's entry that `action` installs; -1 for any other disposition.
int EntryLevel(const struct sigaction& action) noexcept {
  if ((action.sa_flags & SA_SIGINFO) == 0) return -1;
  const auto* entry = std::find(kEntries.begin(), kEntries.end(), action.sa_sigaction);
  return entry == kEntries.end() ? -1 : static_cast<int>(entry - kEntries.begin());
}

// The level of the module's entry installed now; -1 where the disposition is another.
int InstalledLevel() noexcept {
  struct sigaction current {};
  return sigaction(SIGINT, nullptr, &current) == 0 ? EntryLevel(current) : -1;
}

bool SameHandler(const struct sigaction& a, const struct sigaction& b) noexcept {
  if ((a.sa_flags & SA_SIGINFO) != (b.sa_flags & SA_SIGINFO)) return false;
  return (a.sa_flags & SA_SIGINFO) != 0 ? a.sa_sigaction == b.sa_sigaction : a.sa_handler == b.sa_handler;
}

// Caller holds SigintMutex. Puts back the handler that the installed entry stands in front of, unless
// the disposition was changed meanwhile (signal.signal in a call's Python log handler, or on the main
// thread while a call of another thread waits): the user's latest choice stays. A library's handler
// in place now keeps handing each SIGINT on to the entry it replaced, which still hands it on.
void StopBridging() noexcept {
  const int level = InstalledLevel();
  if (level >= 0) sigaction(SIGINT, &levels[level].action, nullptr);
}

// Caller holds SigintMutex. The module's entry in front of the handler function `current`, with its
// mask and flags (SA_RESTART or not, as the program chose). Its flags cannot make a loop: where they
// say SA_NODEFER (faulthandler's), a SIGINT that the handler raises again or hands on reaches the
// entry of a lower level, which hands it on down, never back to this handler.
void StartBridging(const struct sigaction& current) noexcept {
  int level = levels_used;
  for (int i = levels_used - 1; i >= 0; --i) {
    if (SameHandler(levels[i].action, current)) {
      level = i;
      break;
    }
  }
  // Once every level is used, another handler stays in place without the module's in front of it.
  if (level == kLevels) return;
  Level& slot = levels[level];
  slot.action = current;
  if ((current.sa_flags & SA_SIGINFO) != 0) {
    slot.info.store(current.sa_sigaction);
    slot.plain.store(nullptr);
  } else {
    slot.plain.store(current.sa_handler);
    slot.info.store(nullptr);
  }
  struct sigaction action {};
  action.sa_sigaction = kEntries[static_cast<std::size_t>(level)];
  action.sa_mask = current.sa_mask;
  action.sa_flags = (current.sa_flags & ~SA_RESETHAND) | SA_SIGINFO;
  if (sigaction(SIGINT, &action, nullptr) == 0 && level == levels_used) ++levels_used;
}

// Whether no other thread can run signal.signal meanwhile: this thread holds the interpreter lock, or
// there is no interpreter (the C++ tests).
bool HoldsLockOrNoInterpreter() noexcept {
  bool (*holds)() noexcept = holds_interpreter_lock.load();
  return holds == nullptr || holds();
}

// Caller holds SigintMutex, and this thread the interpreter lock where there is one, so that
// signal.signal cannot change the disposition between the read and the write. A disposition that the
// program set while waits were open (signal.signal in a handler, or on the main thread while another
// thread's wait gives the lock up) is the program's from now on: a handler function gets the module's
// entry of its level in front of it, and SIG_IGN or SIG_DFL stays in place (ignored; or the process
// ends).
void FollowProgramsSetting() noexcept {
  struct sigaction current {};
  if (sigaction(SIGINT, nullptr, &current) != 0) return;
  if (EntryLevel(current) < 0 && IsHandlerFunction(current)) StartBridging(current);
}

// Whether it is the main thread's turn (kMainThreadTurn).
bool MainThreadsTurn() noexcept {
  const std::int64_t last = last_sigint.load();
  return last != kNever && std::chrono::steady_clock::duration(Now() - last) < kMainThreadTurn;
}

// In a forked child only the forking thread's waits and calls go on, and it is the main thread: once
// none of them is open, SIGINT goes back to the handler of before.
void KeepOnlyThisThreadsCalls() noexcept {
  active_waits = t_waits;
  if (active_waits == 0) StopBridging();
  main_thread.store(pthread_self());
  main_thread_named.store(true);
  main_thread_calls.store(t_main_thread_calls);
  main_sigints_taken.store(main_sigints.load());
  last_sigint.store(kNever);
}

// Guards the counts and the saved handler.
ForkHeldMutex& SigintMutex() {
  static auto* const mutex = new ForkHeldMutex(&KeepOnlyThisThreadsCalls);
  return *mutex;
}

}  // namespace

bool OnMainThread() noexcept {
  if (main_thread_named.load()) return pthread_equal(pthread_self(), main_thread.load()) != 0;
  return gettid() == getpid();
}

void SetSigintHooks(pthread_t main, SigintHooks hooks) noexcept {
  holds_interpreter_lock.store(hooks.holds_interpreter_lock);
  without_interpreter_lock.store(hooks.without_interpreter_lock);
  main_thread.store(main);
  main_thread_named.store(true);
}

// The disposition is read by each wait that begins and by each pass that holds the interpreter lock
// (FollowProgramsSetting). In the module the thread of a wait that begins holds the interpreter lock
// (a Python call, or parallel_solve before it queues its pool tasks), as does the last to end, so
// signal.signal cannot change the disposition between a read and a write.
SigintWait::SigintWait() : main_(OnMainThread()) {
  std::lock_guard lock(SigintMutex());
  // A wait of a pool task or a runner's worker, without the lock, is never the first.
  if (active_waits == 0 || HoldsLockOrNoInterpreter()) FollowProgramsSetting();
  ++active_waits;
  ++t_waits;
}

SigintWait::~SigintWait() {
  std::unique_lock lock(SigintMutex(), std::defer_lock);
  try {
    lock.lock();
  } catch (...) {
    return;  // the handler stays installed rather than racing another wait
  }
  --t_waits;
  if (--active_waits == 0) StopBridging();
}

bool SigintWait::Pass(const std::function<bool()>& wait) {
  bool (*holds)() noexcept = holds_interpreter_lock.load();
  const bool holding = holds != nullptr && holds();
  if (holding || holds == nullptr) {  // as HoldsLockOrNoInterpreter()
    std::lock_guard lock(SigintMutex());
    FollowProgramsSetting();
  }
  // A back-off gives the lock up on any thread; the main thread's turn is for the others' waits.
  if (!WaitGivesLockUp() && (main_ || !MainThreadsTurn())) return wait();
  void (*without)(const std::function<void()>&) = without_interpreter_lock.load();
  if (!holding || without == nullptr) return wait();
  bool done = false;
  without([&] { done = wait(); });
  return done;
}

bool SigintWait::SleepPass(std::chrono::steady_clock::time_point until) {
  return Pass([until] {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(16)));
    return std::chrono::steady_clock::now() >= until;
  });
}

}  // namespace libtavo

namespace libtavo::detail {

SigintHandlerGuard::SigintHandlerGuard() {
  if (!main_) return;
  std::lock_guard lock(SigintMutex());
  // A SIGINT before the count is raised goes on to the program's handler (Check sees it there).
  start_ = main_sigints.load();
  if (t_main_thread_calls++ == 0) main_sigints_taken.store(start_);
  main_thread_calls.fetch_add(1);
}

SigintHandlerGuard::~SigintHandlerGuard() {
  if (!main_) return;
  std::unique_lock lock(SigintMutex(), std::defer_lock);
  try {
    lock.lock();
  } catch (...) {
    return;
  }
  main_thread_calls.fetch_sub(1);
  if (--t_main_thread_calls != 0) return;
  // A SIGINT that came after the calls' last checks ended none: it goes on to the handler of before,
  // as if the calls had not been there. The module's entry, still in place while this wait is open,
  // hands it on now that it counts no call of the main thread (once it has stopped counting it for
  // them).
  while (sigint_handlers_running.load() != 0) std::this_thread::yield();
  const std::uint64_t caught = main_sigints.load();
  const bool untaken = main_sigints_taken.exchange(caught) != caught;
  const bool hand_on = untaken && InstalledLevel() >= 0;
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

}  // namespace libtavo::detail
