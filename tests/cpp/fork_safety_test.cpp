// Locks across fork: a child forked while another thread holds one of the module's locks finds it
// free, with what a held-across-fork lock guards whole; a lock the forking thread holds itself stays
// its own in the child; the fork handlers take the locks in the order the module's threads do.
#include "core/runtime/fork_safety.hpp"

#include "core/runtime/block_memory.hpp"
#include "core/runtime/diagnostics.hpp"
#include "core/runtime/thread_pool.hpp"
#include "tests/cpp/in_child.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace libtavo;
using namespace std::chrono_literals;

namespace {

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

namespace {

std::mutex delivered_mutex;
std::vector<std::string> child_delivered;
std::atomic<bool> parent_stuck{false};
std::shared_future<void> parent_released;
thread_local bool t_cannot_deliver = false;

// Records what goes out; "stuck" waits until released (in the parent).
bool OutputStuckOnce(LogLevel, std::string message) {
  if (message == "stuck") {
    parent_stuck = true;
    parent_released.wait();
    return true;
  }
  std::lock_guard lock(delivered_mutex);
  child_delivered.push_back(std::move(message));
  return true;
}

bool CanDeliver() { return !t_cannot_deliver; }

}  // namespace

TEST(ForkSafety, AChildDeliversItsOwnRecordsAndNoneOfItsParentsThreads) {
  // Forked while another thread is stuck in its delivery with its pool task's record queued behind,
  // and a record without an owner is queued: the child delivers its own at once, and none of those,
  // which are the parent's to deliver.
  std::promise<void> release;
  parent_released = release.get_future().share();
  SetLoggingOutput(OutputStuckOnce);
  SetDeliveringThreadCheck(&CanDeliver);
  std::atomic<bool> queued_behind{false};
  std::thread deliverer([&] {
    auto task = global_thread_pool().submit_task([&] {
      while (!parent_stuck.load()) std::this_thread::sleep_for(1ms);
      log_message(LogLevel::Warning, "behind");
      queued_behind = true;
    });
    log_message(LogLevel::Warning, "stuck");
    task.get();
  });
  while (!queued_behind.load()) std::this_thread::sleep_for(1ms);
  std::thread([] {
    t_cannot_deliver = true;
    log_message(LogLevel::Warning, "without an owner");
  }).join();
  EXPECT_TRUE(InChild([] {
    return log_message(LogLevel::Warning, "in the child") && flush_pending_messages() &&
           pending_log_count() == 0 && child_delivered == std::vector<std::string>{"in the child"};
  }));
  release.set_value();
  deliverer.join();
  EXPECT_TRUE(flush_pending_messages());  // the record without an owner
  std::sort(child_delivered.begin(), child_delivered.end());
  EXPECT_EQ(child_delivered, (std::vector<std::string>{"behind", "without an owner"}));
  SetDeliveringThreadCheck(nullptr);
  SetLoggingOutput(ConsoleLoggingOutput());
}
