// Locks across fork: a child forked while another thread holds one of the module's locks finds it
// free, with what a held-across-fork lock guards whole; a lock the forking thread holds itself stays
// its own in the child; the fork handlers take the locks in the order the module's threads do.
#include "core/runtime/fork_safety.hpp"

#include "core/runtime/block_memory.hpp"
#include "core/runtime/diagnostics.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

using namespace libtavo;
using namespace std::chrono_literals;

namespace {

// Runs `body` in a forked child that an alarm ends after 10 s; true when it returned true there.
template <class Body>
bool InChild(Body body) {
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(10);
    _exit(body() ? 0 : 1);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Whether another thread can take `mutex` now.
template <class Mutex>
bool FreeForOthers(Mutex& mutex) {
  return std::async(std::launch::async, [&mutex] {
           if (!mutex.try_lock()) return false;
           mutex.unlock();
           return true;
         }).get();
}

}  // namespace

TEST(ForkSafety, HeldMutexGivesTheChildWhatItGuardsWhole) {
  // Another thread changes two counts under the lock with a pause between them, almost always
  // holding it; the forks come anywhere in that loop.
  ForkHeldMutex mutex;
  long first = 0;
  long second = 0;
  std::atomic<bool> stop{false};
  std::thread changer([&] {
    while (!stop.load()) {
      std::lock_guard lock(mutex);
      ++first;
      std::this_thread::sleep_for(200us);
      ++second;
    }
  });
  int whole = 0;
  while (whole < 20 && InChild([&] {
           std::lock_guard lock(mutex);
           return first == second;
         })) {
    ++whole;
    std::this_thread::sleep_for(1ms);
  }
  stop = true;
  changer.join();
  EXPECT_EQ(whole, 20);
}

TEST(ForkSafety, RenewedMutexIsFreeInTheChild) {
  ForkRenewedMutex mutex;
  std::promise<void> held;
  std::promise<void> release;
  std::thread holder([&] {
    std::lock_guard lock(mutex);
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  EXPECT_TRUE(InChild([&] {
    std::lock_guard lock(mutex);
    return true;
  }));
  release.set_value();
  holder.join();
}

TEST(ForkSafety, LocksOfTheForkingThreadStayItsOwnInTheChild) {
  // In a child of its own, so that a fork waiting for its own thread ends at the alarm.
  EXPECT_TRUE(InChild([] {
    ForkHeldMutex held;
    ForkRenewedMutex renewed;
    std::lock_guard keep_held(held);
    std::lock_guard keep_renewed(renewed);
    return InChild([&] {
      if (FreeForOthers(held) || FreeForOthers(renewed)) return false;
      held.unlock();
      renewed.unlock();
      const bool free = FreeForOthers(held) && FreeForOthers(renewed);
      held.lock();  // for the guards, which unlock them
      renewed.lock();
      return free;
    });
  }));
}

TEST(ForkSafety, ForkTakesALockWhoseHolderQueuesRecordsAndTakesBlocks) {
  // The holder of a held-across-fork lock takes a log channel's lock and the block cache's while it
  // holds it (it logs and takes a block): the fork takes them after it (ForkParty's order), or it
  // would wait for the holder while the holder waits for it. A watchdog ends the test in that case.
  std::mutex watch_mutex;
  std::condition_variable watch_changed;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock lock(watch_mutex);
    if (!watch_changed.wait_for(lock, 60s, [&] { return done; })) {
      std::fprintf(stderr, "the forks waited for good\n");
      std::abort();
    }
  });
  ForkHeldMutex mutex;
  std::atomic<bool> stop{false};
  std::thread holder([&] {
    while (!stop.load()) {
      std::lock_guard lock(mutex);
      log_message(LogLevel::Debug, "under the lock");  // below the console's threshold: not printed
      FreeBlock(AllocateBlock(kMappedFrom));
    }
  });
  int children = 0;
  while (children < 20 && InChild([&] {
           std::lock_guard lock(mutex);
           FreeBlock(AllocateBlock(kMappedFrom));
           return log_message(LogLevel::Debug, "in the child");
         })) {
    ++children;
  }
  stop = true;
  holder.join();
  {
    std::lock_guard lock(watch_mutex);
    done = true;
  }
  watch_changed.notify_all();
  watchdog.join();
  EXPECT_EQ(children, 20);
}
