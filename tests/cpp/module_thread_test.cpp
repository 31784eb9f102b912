#include "core/runtime/module_thread.hpp"
#include "core/runtime/thread_pool.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <csignal>
#include <future>
#include <set>
#include <thread>
#include <vector>

using namespace libtavo;

namespace {

// Signals from outside the process, blocked on module threads, and those a thread raises on itself.
const int kOutside[] = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT,  SIGUSR1,  SIGUSR2,  SIGALRM,
                        SIGCHLD, SIGPIPE, SIGCONT, SIGWINCH, SIGXFSZ,  SIGRTMIN, SIGRTMAX};
const int kSynchronous[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS};

sigset_t CurrentMask() {
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return mask;
}

// The signals of `signals` that `mask` blocks.
template <std::size_t N>
std::set<int> Blocked(const sigset_t& mask, const int (&signals)[N]) {
  std::set<int> blocked;
  for (int signal : signals)
    if (sigismember(&mask, signal) == 1) blocked.insert(signal);
  return blocked;
}

void ExpectModuleMask(const sigset_t& mask) {
  EXPECT_EQ(Blocked(mask, kOutside), std::set<int>(std::begin(kOutside), std::end(kOutside)));
  EXPECT_EQ(Blocked(mask, kSynchronous), std::set<int>());
}

void* RecordMask(void* promise) {
  static_cast<std::promise<sigset_t>*>(promise)->set_value(CurrentMask());
  return nullptr;
}

}  // namespace

// Every way the module starts a thread gives it the mask, and what that thread starts inherits it;
// the starting thread keeps its own.
TEST(ModuleThread, BlocksOutsideSignalsAndKeepsFaultsOpen) {
  sigset_t usr1, before;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, &before);
  const sigset_t starter = CurrentMask();

  sigset_t joined, nested;
  StartModuleThread([&] {
    joined = CurrentMask();
    std::thread([&] { nested = CurrentMask(); }).join();
  }).join();
  ExpectModuleMask(joined);
  ExpectModuleMask(nested);

  std::promise<sigset_t> detached;
  auto detached_mask = detached.get_future();
  ASSERT_TRUE(StartDetachedModuleThread(RecordMask, &detached, 0));
  ExpectModuleMask(detached_mask.get());

  ExpectModuleMask(global_thread_pool().submit_task(CurrentMask).get());
  EXPECT_TRUE(global_thread_pool().submit_task(BlocksOutsideSignals).get());

  const sigset_t after = CurrentMask();
  EXPECT_EQ(Blocked(after, kOutside), Blocked(starter, kOutside));
  EXPECT_EQ(Blocked(after, kOutside), std::set<int>{SIGUSR1});
  EXPECT_FALSE(BlocksOutsideSignals());
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

namespace {
std::atomic<pid_t> handled_on{0};
extern "C" void RecordThread(int) { handled_on = gettid(); }

// Sends SIGUSR2 to the process 50 times while 8 module threads, started from a thread that takes it,
// and then one plain thread wait; the test's own thread blocks it from then on. How many of those the
// plain thread did not handle (the kernel tries the threads in the order they were made).
int SignalsNotTakenByThePlainThread() {
  struct sigaction action {};
  action.sa_handler = RecordThread;
  sigemptyset(&action.sa_mask);
  sigaction(SIGUSR2, &action, nullptr);
  std::promise<void> stop;
  std::shared_future<void> stopped = stop.get_future().share();
  std::vector<std::thread> module_threads;
  for (int i = 0; i < 8; ++i) module_threads.push_back(StartModuleThread([stopped] { stopped.wait(); }));
  std::promise<pid_t> taker_id;
  std::future<pid_t> taker = taker_id.get_future();
  std::thread plain([&] {
    taker_id.set_value(gettid());
    stopped.wait();
  });
  const pid_t expected = taker.get();
  sigset_t usr2;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &usr2, nullptr);
  int missed = 0;
  for (int i = 0; i < 50; ++i) {
    handled_on = 0;
    kill(getpid(), SIGUSR2);
    for (int k = 0; k < 1000 && handled_on == 0; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (handled_on != expected) ++missed;
  }
  stop.set_value();
  for (auto& t : module_threads) t.join();
  plain.join();
  return missed;
}
}  // namespace

// A signal sent to the process goes to a thread that is not the module's, every time. In a process of
// its own, so that no thread of another test takes it.
TEST(ModuleThreadDeathTest, ASignalToTheProcessSkipsModuleThreads) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(SignalsNotTakenByThePlainThread()), testing::ExitedWithCode(0), "");
}
