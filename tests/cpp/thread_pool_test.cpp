#include "core/runtime/thread_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <numeric>
#include <stdexcept>
#include <vector>

using libtavo::ThreadPool;

TEST(ThreadPool, SubmitReturnsValuesAndErrors) {
  ThreadPool pool(2);
  auto ok = pool.submit_task([] { return 41 + 1; });
  auto bad = pool.submit_task([]() -> int { throw std::runtime_error("task failed"); });
  EXPECT_EQ(ok.get(), 42);
  EXPECT_THROW(bad.get(), std::runtime_error);
}

TEST(ThreadPool, BlocksCoverRangeOnce) {
  ThreadPool pool(3);
  std::vector<std::atomic<int>> hits(1001);
  auto futures = pool.submit_blocks<std::size_t>(0, hits.size(), [&](std::size_t b, std::size_t e) {
    for (auto i = b; i < e; ++i) hits[i]++;
  }, 7);
  EXPECT_EQ(futures.size(), 7u);
  libtavo::WaitAll(futures);
  for (auto& h : hits) EXPECT_EQ(h.load(), 1);
  EXPECT_TRUE(pool.submit_blocks<int>(5, 5, [](int, int) {}).empty());
  EXPECT_EQ(pool.submit_blocks<int>(0, 2, [](int, int) {}, 10).size(), 2u);
}

TEST(ThreadPool, ResetWaitsForQueuedAndRunningTasks) {
  ThreadPool pool(1);
  std::atomic<int> finished{0};
  for (int i = 0; i < 3; ++i) {
    pool.detach_task([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      finished++;
    });
  }
  pool.reset(4);
  EXPECT_EQ(finished.load(), 3);
  EXPECT_EQ(pool.get_thread_count(), 4u);
  pool.reset(0);
  EXPECT_EQ(pool.get_thread_count(), ThreadPool::hardware_threads());
}

TEST(ThreadPool, WaitAllRethrowsFirstErrorAfterAllFinish) {
  ThreadPool pool(2);
  std::atomic<int> finished{0};
  auto futures = pool.submit_blocks<int>(0, 4, [&](int b, int) {
    if (b == 0) throw std::invalid_argument("first");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    finished++;
  }, 4);
  EXPECT_THROW(libtavo::WaitAll(futures), std::invalid_argument);
  EXPECT_EQ(finished.load(), 3);
}

TEST(ThreadPool, ParallelForTakesEveryIndexOnceAndNestsInline) {
  constexpr std::size_t kCount = 1000;
  std::vector<std::atomic<int>> hits(kCount);
  libtavo::ParallelFor(kCount, [&](std::size_t i) { hits[i].fetch_add(1); });
  for (const auto& h : hits) EXPECT_EQ(h.load(), 1);

  // Called from tasks of the same pool, every call runs inline: no task waits for queued ones.
  std::atomic<int> inner{0};
  libtavo::ParallelFor(64, [&](std::size_t) {
    libtavo::ParallelFor(16, [&](std::size_t) { inner.fetch_add(1); });
  });
  EXPECT_EQ(inner.load(), 64 * 16);

  std::atomic<int> ran{0};
  EXPECT_THROW(libtavo::ParallelFor(kCount,
                                    [&](std::size_t i) {
                                      ran.fetch_add(1);
                                      if (i == 10) throw std::runtime_error("index failed");
                                    }),
               std::runtime_error);
  EXPECT_LE(ran.load(), static_cast<int>(kCount));
}
