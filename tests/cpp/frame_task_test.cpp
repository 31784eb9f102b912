#include "core/runtime/frame_task.hpp"
#include "core/runtime/interrupt.hpp"
#include "core/runtime/module_thread.hpp"
#include "core/runtime/sigint.hpp"
#include "core/runtime/thread_pool.hpp"
#include "tests/cpp/pool_size.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <utility>
#include <vector>

using namespace libtavo;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Every worker of the pool is busy and tasks wait behind them: the frame task still begins at once, on
// a thread that takes no signal from outside.
TEST(FrameTask, BeginsAtOnceBesideABusyPool) {
  PoolSize pool(2);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  bool freed = false;
  auto free_pool = [&] {
    if (!std::exchange(freed, true)) release.set_value();
  };
  std::vector<std::future<void>> busy;
  for (int i = 0; i < 6; ++i) busy.push_back(global_thread_pool().submit_task([released] { released.wait(); }));

  const auto start = Clock::now();
  SigintWait wait;
  std::atomic<bool> stop{false};
  FrameTask<bool> task = StartFrameTask([] { return BlocksOutsideSignals(); });
  // A task queued on the pool would begin only once the pool is freed, 2 s on.
  const bool blocks = AwaitFrameTask(wait, task, stop, [] {}, [&] {
    if (Clock::now() - start > 2s) free_pool();
  });
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_TRUE(blocks);
  free_pool();
  for (auto& f : busy) f.get();
}

// The task's checks follow the call of the thread that started it: a stop of that call ends it at its
// next check. Its thread counts as running for the exit until it has ended.
TEST(FrameTask, FollowsTheCallersStopAndCountsWhileItRuns) {
  SigintWait wait;
  std::atomic<bool> stop{false};
  FrameTask<int> task = StartFrameTask([] {
    for (const auto until = Clock::now() + 10s; Clock::now() < until;) {
      InterruptCheck();
      std::this_thread::sleep_for(1ms);
    }
    return 0;
  });
  EXPECT_FALSE(WaitForFrameTasksAtExit(Clock::now() + 50ms));
  detail::StopCallTasks();
  const auto start = Clock::now();
  EXPECT_THROW(AwaitFrameTask(wait, task, stop, [] {}, [] {}), Interrupted);
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_TRUE(WaitForFrameTasksAtExit(Clock::now()));
}
