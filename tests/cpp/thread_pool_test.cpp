#include "core/runtime/thread_pool.hpp"
#include "core/runtime/thread_scratch.hpp"
#include "tests/cpp/in_child.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <numeric>
#include <stdexcept>
#include <thread>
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

namespace {

// Holds every worker of `pool` in a task of another thread's call until released.
struct BusyWorkers {
  explicit BusyWorkers(ThreadPool& pool) {
    const auto count = pool.get_thread_count();
    std::shared_future<void> ends = release.get_future().share();
    std::thread([&] {
      for (std::uint32_t i = 0; i < count; ++i)
        pool.detach_task([ends, this] {
          ++busy;
          ends.wait();
        });
    }).join();
    while (busy.load() < static_cast<int>(count)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~BusyWorkers() { Release(); }
  void Release() {
    if (!released) release.set_value();
    released = true;
  }
  std::promise<void> release;
  std::atomic<int> busy{0};
  bool released = false;
};

}  // namespace

// A resize waits for no task: the workers it adds take queued tasks at once, and those it takes
// away end after the task they run.
TEST(ThreadPool, ResizesWaitForNoTaskAndLoseNone) {
  ThreadPool pool(1);
  {
    BusyWorkers busy(pool);
    std::atomic<bool> ran{false};
    pool.detach_task([&] { ran = true; });  // queued behind the busy worker
    pool.set_user_thread_count(2);
    EXPECT_EQ(pool.get_thread_count(), 2u);
    for (int i = 0; i < 5000 && !ran.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(ran.load());
    pool.reset(1);  // the busy worker is of the former crew: it ends once released
    EXPECT_EQ(pool.get_thread_count(), 1u);
    EXPECT_EQ(pool.submit_task([] { return 7; }).get(), 7);
  }
  std::atomic<int> finished{0};
  for (int i = 0; i < 20; ++i) {
    pool.detach_task([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      finished++;
    });
    pool.set_user_thread_count(1 + i % 4);
  }
  pool.wait();
  EXPECT_EQ(finished.load(), 20);
  pool.reset(0);
  EXPECT_EQ(pool.get_thread_count(), ThreadPool::default_thread_count());
}

namespace {

// Voluntary context switches of every thread of the process but this one, by thread id.
std::map<std::string, long> VoluntarySwitches() {
  std::map<std::string, long> switches;
  const std::string self = std::to_string(gettid());
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    const std::string id = task.path().filename();
    if (id == self) continue;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) switches[id] = std::stol(line.substr(24));
    }
  }
  return switches;
}

// The switches that the threads present at both readings made in between.
long SwitchesSince(const std::map<std::string, long>& before) {
  long total = 0;
  for (const auto& [id, count] : VoluntarySwitches()) {
    if (const auto seen = before.find(id); seen != before.end()) total += count - seen->second;
  }
  return total;
}

}  // namespace

// A resize to the count the pool has wakes no worker, and a smaller one only those that end.
TEST(ThreadPool, AResizeWakesOnlyTheWorkersItTakesAway) {
  ThreadPool pool(8);
  pool.wait();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // every worker asleep
  auto before = VoluntarySwitches();
  for (int i = 0; i < 200; ++i) {
    pool.set_user_thread_count(8);
    pool.drop_size_request(pool.add_size_request(2, true));
  }
  EXPECT_LT(SwitchesSince(before), 16);  // up to 8 a resize when every idle worker woke
  long woken = 0;
  for (int i = 0; i < 20; ++i) {
    pool.set_user_thread_count(8);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    before = VoluntarySwitches();
    pool.set_user_thread_count(7);  // the one that ends is gone by the second reading
    woken += SwitchesSince(before);
  }
  EXPECT_LT(woken, 16);  // up to 7 a resize when every idle worker woke
  EXPECT_EQ(pool.submit_task([] { return 7; }).get(), 7);
}

TEST(ThreadPool, SizeRequestsAddUpThenTheUsersCount) {
  ThreadPool pool(2);
  EXPECT_EQ(pool.user_thread_count(), 2u);
  const auto fixed = pool.add_size_request(5, false);
  EXPECT_EQ(pool.get_thread_count(), 5u);
  const auto at_least_user = pool.add_size_request(3, true);
  EXPECT_EQ(pool.get_thread_count(), 8u);
  pool.drop_size_request(fixed);
  EXPECT_EQ(pool.get_thread_count(), 3u);
  pool.set_user_thread_count(4);  // while a request is held
  EXPECT_EQ(pool.get_thread_count(), 4u);
  const auto fewer = pool.add_size_request(1, false);
  EXPECT_EQ(pool.get_thread_count(), 4u);
  pool.drop_size_request(at_least_user);
  EXPECT_EQ(pool.get_thread_count(), 1u);
  pool.drop_size_request(fewer);
  EXPECT_EQ(pool.get_thread_count(), 4u);
  EXPECT_EQ(pool.user_thread_count(), 4u);
}

// A group's tasks run at most `limit` at once, in the order given, and one beyond the limit starts
// as one of the group ends, never behind other calls' tasks.
TEST(ThreadPool, TaskGroupRunsAtMostItsLimitAtOnce) {
  ThreadPool pool(4);
  std::atomic<int> running{0}, most{0};
  std::mutex order_mutex;
  std::vector<int> order;
  std::vector<std::future<int>> futures;
  {
    libtavo::TaskGroup group(pool, 2);
    for (int i = 0; i < 8; ++i) {
      futures.push_back(group.submit_task([&, i] {
        const int now = ++running;
        for (int seen = most.load(); seen < now && !most.compare_exchange_weak(seen, now);) {
        }
        {
          std::lock_guard lock(order_mutex);
          order.push_back(i);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        --running;
        return i;
      }));
    }
  }  // the group may go before its tasks
  for (int i = 0; i < 8; ++i) EXPECT_EQ(futures[i].get(), i);
  EXPECT_EQ(most.load(), 2);
  EXPECT_EQ(order[0] + order[1], 1);
  EXPECT_EQ(std::vector<int>(order.begin() + 2, order.end()), (std::vector<int>{2, 3, 4, 5, 6, 7}));

  // The waiting task runs on the worker of the group's task that ended, not behind the queue.
  BusyWorkers busy(pool);  // all four workers
  pool.set_user_thread_count(5);
  std::promise<void> first_may_end;
  libtavo::TaskGroup group(pool, 1);
  auto first = group.submit_task([ends = first_may_end.get_future().share()] { ends.wait(); });
  auto second = group.submit_task([] {});
  std::promise<void> others_may_end;  // other work queued meanwhile, which holds the worker it gets
  pool.detach_task([ends = others_may_end.get_future().share()] { ends.wait(); });
  first_may_end.set_value();
  first.get();
  EXPECT_EQ(second.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  others_may_end.set_value();
  busy.Release();
}

namespace {

// A fake cgroup mount: files given by path relative to the root, with their text.
std::filesystem::path CgroupTree(const std::string& name,
                                 std::initializer_list<std::pair<std::string, std::string>> files) {
  const auto root = std::filesystem::temp_directory_path() / ("zandrel-cgroup-" + name + "-" + std::to_string(getpid()));
  std::filesystem::remove_all(root);
  for (const auto& [path, text] : files) {
    std::filesystem::create_directories((root / path).parent_path());
    std::ofstream(root / path) << text;
  }
  return root;
}

}  // namespace

TEST(ThreadPool, CgroupQuotaLimitsTheDefaultCount) {
  using libtavo::detail::CgroupCpuLimit;
  // Version 2: the smallest quota on the way up, rounded up; "max" sets none.
  const auto v2 = CgroupTree("v2", {{"cpu.max", "max 100000\n"},
                                    {"a/cpu.max", "350000 100000\n"},
                                    {"a/b/cpu.max", "150000 100000\n"},
                                    {"c/cpu.max", "max 100000\n"},
                                    {"d/cpu.max", "1000 100000\n"}});
  EXPECT_EQ(CgroupCpuLimit(v2, "0::/a/b\n"), 2u);
  EXPECT_EQ(CgroupCpuLimit(v2, "0::/a\n"), 4u);
  EXPECT_EQ(CgroupCpuLimit(v2, "0::/c\n"), std::nullopt);
  EXPECT_EQ(CgroupCpuLimit(v2, "0::/d\n"), 1u);  // a tenth of a CPU still runs one worker
  EXPECT_EQ(CgroupCpuLimit(v2, "0::/\n"), std::nullopt);
  EXPECT_EQ(CgroupCpuLimit(v2, "0::/elsewhere/x\n"), std::nullopt);  // not below the mount: read at its top
  // Version 1: the cpu controller's hierarchy, in whichever mount holds it; -1 sets none.
  const auto v1 = CgroupTree("v1", {{"cpu,cpuacct/cpu.cfs_quota_us", "-1\n"},
                                    {"cpu,cpuacct/cpu.cfs_period_us", "100000\n"},
                                    {"cpu,cpuacct/job/cpu.cfs_quota_us", "250000\n"},
                                    {"cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"},
                                    {"memory/job/cpu.cfs_quota_us", "100000\n"}});
  EXPECT_EQ(CgroupCpuLimit(v1, "5:memory:/job\n4:cpu,cpuacct:/job\n0::/\n"), 3u);
  EXPECT_EQ(CgroupCpuLimit(v1, "4:cpu,cpuacct:/\n"), std::nullopt);
  EXPECT_EQ(CgroupCpuLimit(v1, "5:memory:/job\n"), std::nullopt);
  std::filesystem::remove_all(v2);
  std::filesystem::remove_all(v1);
}

TEST(ThreadPool, DefaultCountFollowsTheAffinityMask) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  int first = 0;
  while (!CPU_ISSET(first, &saved)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  const std::uint32_t n = ThreadPool::default_thread_count();
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(n, 1u);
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

// A computation never waits for workers held by other work: its tasks run on the waiting thread.
TEST(ThreadPool, ComputeTasksRunOnTheWaitingThreadWhenNoWorkerIsFree) {
  ThreadPool pool(2);
  BusyWorkers busy(pool);
  std::vector<std::thread::id> ran(6);
  auto tasks = pool.submit_blocks<std::size_t>(0, ran.size(), [&](std::size_t b, std::size_t) {
    ran[b] = std::this_thread::get_id();
  }, ran.size());
  libtavo::WaitAll(tasks);
  for (const auto& id : ran) EXPECT_EQ(id, std::this_thread::get_id());

  // Only the submitting thread runs a task itself; a task dropped or claimed never runs again.
  std::atomic<int> runs{0};
  libtavo::ComputeTask task = pool.submit_compute([&] { ++runs; });
  std::thread([&] { EXPECT_FALSE(task.RunHere()); }).join();
  EXPECT_TRUE(task.RunHere());
  EXPECT_FALSE(task.RunHere());
  EXPECT_FALSE(task.Drop());
  libtavo::ComputeTask dropped = pool.submit_compute([&] { ++runs; });
  EXPECT_TRUE(dropped.Drop());
  EXPECT_TRUE(dropped.WaitFor(std::chrono::milliseconds(0)));
  EXPECT_THROW(std::rethrow_exception(dropped.error()), libtavo::Interrupted);
  { libtavo::ComputeTask abandoned = pool.submit_compute([&] { ++runs; }); }
  busy.Release();
  pool.wait();
  EXPECT_EQ(runs.load(), 1);
}

// Dropping the handle of a task that a worker runs waits until it ends.
TEST(ThreadPool, ADroppedHandleWaitsForItsRunningTask) {
  ThreadPool pool(1);
  std::atomic<bool> began{false}, ended{false};
  {
    libtavo::ComputeTask task = pool.submit_compute([&] {
      began = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ended = true;
    });
    while (!began.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(ended.load());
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

namespace {

// A stand-in for the binding layer's hooks: a Ctrl-C arrives after `pending_after` checks, and then
// every `every` checks where that is set; the handler raises or not; while it runs, no task of the
// call may be running.
struct FakeSignals {
  static inline std::atomic<int> checks{0};
  static inline int pending_after = 0;
  static inline int every = 0;
  static inline bool raise = true;
  static inline std::atomic<int> running{0};
  static inline std::atomic<int> delivered{0};
  static inline bool ran_alone = true;

  // What the handler does besides (a handler's own module calls).
  static inline std::function<void()> in_handler;

  static bool TakePending() {
    const int check = ++checks;
    return check == pending_after || (every > 0 && check > pending_after && (check - pending_after) % every == 0);
  }
  static bool Deliver() {
    ran_alone = ran_alone && running.load() == 0;
    ++delivered;
    if (in_handler) in_handler();
    return raise;
  }
};

struct HooksInstalled {
  HooksInstalled(int pending_after, bool raise, int every = 0) {
    FakeSignals::checks = 0;
    FakeSignals::pending_after = pending_after;
    FakeSignals::every = every;
    FakeSignals::raise = raise;
    FakeSignals::delivered = 0;
    FakeSignals::ran_alone = true;
    libtavo::SetInterruptHooks({&FakeSignals::TakePending, &FakeSignals::Deliver});
  }
  ~HooksInstalled() {
    libtavo::SetInterruptHooks({});
    FakeSignals::in_handler = nullptr;
  }
};

// Each index works for a while between polls, counting itself as running while it works.
void BusyIndex(std::atomic<int>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
  for (bool more = true; more;) {
    ++FakeSignals::running;
    more = std::chrono::steady_clock::now() < until;
    --FakeSignals::running;
    libtavo::InterruptPoll();
  }
  ++done;
}

}  // namespace

TEST(Interrupt, HandlerThatRaisesStopsTheTasksAfterParkingThem) {
  if (libtavo::global_thread_pool().get_thread_count() < 2) GTEST_SKIP();
  HooksInstalled hooks(3, true);
  std::atomic<int> done{0};
  constexpr std::size_t kCount = 5000;
  EXPECT_THROW(libtavo::ParallelFor(kCount, [&](std::size_t) { BusyIndex(done); }), libtavo::Interrupted);
  EXPECT_EQ(FakeSignals::delivered.load(), 1);
  EXPECT_TRUE(FakeSignals::ran_alone);
  EXPECT_EQ(FakeSignals::running.load(), 0);
  EXPECT_LT(done.load(), static_cast<int>(kCount));

  // The next call starts afresh.
  FakeSignals::pending_after = -1;
  done = 0;
  libtavo::ParallelFor(64, [&](std::size_t) { BusyIndex(done); });
  EXPECT_EQ(done.load(), 64);
}

// A Ctrl-C ends a computation whose tasks no worker can take: those not begun never run.
TEST(Interrupt, CtrlCEndsAComputationBesideBusyWorkers) {
  ThreadPool& pool = libtavo::global_thread_pool();
  BusyWorkers busy(pool);
  HooksInstalled hooks(3, true);
  std::atomic<int> done{0};
  auto tasks = pool.submit_blocks(0, 40, [&](int first, int last) {
    for (int i = first; i < last; ++i) BusyIndex(done);
  }, 20);
  EXPECT_THROW(libtavo::WaitAll(tasks), libtavo::Interrupted);
  EXPECT_EQ(FakeSignals::delivered.load(), 1);
  const int after = done.load();
  EXPECT_LT(after, 40);
  busy.Release();
  pool.wait();
  EXPECT_EQ(done.load(), after);
}

TEST(Interrupt, HandlerThatReturnsLetsTheCallFinish) {
  if (libtavo::global_thread_pool().get_thread_count() < 2) GTEST_SKIP();
  HooksInstalled hooks(3, false);
  std::atomic<int> done{0};
  auto futures = libtavo::global_thread_pool().submit_blocks(0, 400, [&](int first, int last) {
    for (int i = first; i < last; ++i) BusyIndex(done);
  });
  libtavo::WaitAll(futures);
  EXPECT_EQ(done.load(), 400);
  EXPECT_EQ(FakeSignals::delivered.load(), 1);
  EXPECT_TRUE(FakeSignals::ran_alone);
}

// A handler's tasks start while the call it interrupts holds every worker parked, also when the
// handler asks for fewer workers than the pool has: a parked worker serves no more, and another
// serves in its place; the call's tasks not begun stay queued, and take no worker meanwhile.
TEST(Interrupt, AHandlersTasksStartBesideTheWorkersItsCallHoldsParked) {
  const auto threads = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator());
  };
  ThreadPool pool(2);
  HooksInstalled hooks(3, false);
  std::future_status handlers_task = std::future_status::deferred;
  std::ptrdiff_t started = -1;
  const auto before = threads();
  FakeSignals::in_handler = [&] {
    const auto request = pool.add_size_request(1, false);
    handlers_task = pool.submit_task([] { return 1; }).wait_for(std::chrono::seconds(5));
    started = threads() - before;
    pool.drop_size_request(request);
  };
  std::atomic<int> done{0};
  auto tasks = pool.submit_blocks(0, 400, [&](int first, int last) {
    for (int i = first; i < last; ++i) BusyIndex(done);
  }, 20);  // two on the workers, one on this thread, the others queued
  libtavo::WaitAll(tasks);
  EXPECT_EQ(FakeSignals::delivered.load(), 1);
  EXPECT_TRUE(FakeSignals::ran_alone);
  EXPECT_EQ(handlers_task, std::future_status::ready);
  EXPECT_LE(started, 2);  // in place of the two parked workers
  EXPECT_EQ(done.load(), 400);
  EXPECT_EQ(pool.get_thread_count(), 2u);
  EXPECT_EQ(pool.submit_task([] { return 7; }).get(), 7);
}

// A resize that waits for the idle workers it takes away ends when a worker whose task parks for a
// pause is set aside meanwhile, which leaves fewer (or none) beyond the count: here a handler's size
// request, which waits for that resize, runs inside the pause that parks the task. Another thread adds
// and drops a request in a loop while the handlers run every seventh check of a computation.
TEST(Interrupt, AResizeEndsWhenAWorkerIsSetAsideMeanwhile) {
  EXPECT_TRUE(InChild([] {
    ThreadPool pool(3);
    HooksInstalled hooks(7, false, 7);
    std::atomic<int> handled{0};
    FakeSignals::in_handler = [&] {
      const auto request = pool.add_size_request(1, false);
      pool.submit_task([] { return 1; }).get();
      pool.drop_size_request(request);
      ++handled;
    };
    std::atomic<bool> stop{false};
    std::thread resizing([&] {
      while (!stop.load()) pool.drop_size_request(pool.add_size_request(2, false));
    });
    std::atomic<int> done{0};
    int rounds = 0;
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
         std::chrono::steady_clock::now() < until; ++rounds) {
      auto tasks = pool.submit_blocks(0, 40, [&](int first, int last) {
        for (int i = first; i < last; ++i) BusyIndex(done);
      }, 8);
      libtavo::WaitAll(tasks);
    }
    stop = true;
    resizing.join();
    return done.load() == 40 * rounds && handled.load() > 0 && pool.get_thread_count() == 3;
  }, 20));
}

// Python code run inside a call (OutsideCallScope) sees none of the call's state, which comes back
// as it was once that code returns; a refusal nested in another restores the one around, and what a
// refusal stops never leaves it.
TEST(Interrupt, CodeRunInsideACallSeesTheThreadAsOutsideIt) {
  using libtavo::AllowSideEffects;
  using libtavo::RunRefusingSideEffects;
  using libtavo::SideEffectsRefused;
  EXPECT_FALSE(SideEffectsRefused());
  EXPECT_NO_THROW(AllowSideEffects());
  int effects = 0;
  const bool ran = RunRefusingSideEffects([&] {
    libtavo::BackOffScope backing_off;
    libtavo::MessageHold hold;
    EXPECT_TRUE(SideEffectsRefused() && libtavo::WaitGivesLockUp() && libtavo::MessagesHeld());
    {
      libtavo::OutsideCallScope outside;
      EXPECT_FALSE(SideEffectsRefused() || libtavo::WaitGivesLockUp() || libtavo::MessagesHeld());
      AllowSideEffects();
      ++effects;
      EXPECT_FALSE(RunRefusingSideEffects([] { AllowSideEffects(); }));
      EXPECT_FALSE(SideEffectsRefused());
    }
    EXPECT_TRUE(SideEffectsRefused() && libtavo::WaitGivesLockUp() && libtavo::MessagesHeld());
    EXPECT_TRUE(RunRefusingSideEffects([] {}));
    EXPECT_FALSE(RunRefusingSideEffects([] { AllowSideEffects(); }));
    EXPECT_TRUE(SideEffectsRefused());
    AllowSideEffects();
    ++effects;
  });
  EXPECT_FALSE(ran);
  EXPECT_EQ(effects, 1);
  EXPECT_FALSE(SideEffectsRefused() || libtavo::WaitGivesLockUp());
  // Other errors pass through, and the refusal ends with them.
  EXPECT_THROW(RunRefusingSideEffects([] { throw std::runtime_error("failed"); }), std::runtime_error);
  EXPECT_FALSE(SideEffectsRefused());
  EXPECT_NO_THROW(AllowSideEffects());
}

// A call's waits give the lock up while every task of it that runs backs off, not while one waits on
// its own work.
TEST(Interrupt, AWaitGivesTheLockUpWhileEveryRunningTaskOfItsCallBacksOff) {
  ThreadPool pool(2);
  std::promise<void> backs_off, waits, end;
  std::shared_future<void> ends = end.get_future().share();
  auto a = pool.submit_task([&backs_off, ends] {
    libtavo::BackOffScope backing_off;
    backs_off.set_value();
    ends.wait();
  });
  backs_off.get_future().wait();
  EXPECT_TRUE(libtavo::WaitGivesLockUp());
  auto b = pool.submit_task([&waits, ends] {
    waits.set_value();
    ends.wait();
  });
  waits.get_future().wait();
  EXPECT_FALSE(libtavo::WaitGivesLockUp());  // one task waits on its own work
  end.set_value();
  a.get();
  b.get();
  EXPECT_FALSE(libtavo::WaitGivesLockUp());
}

// A buffer kept per thread goes to one user at a time: a user nested inside another gets its own.
TEST(ThreadScratch, ANestedLeaseGetsABufferOfItsOwn) {
  std::vector<int>* kept = nullptr;
  {
    libtavo::ScratchLease<std::vector<int>> outer;
    outer->assign(3, 7);
    kept = &*outer;
    {
      libtavo::ScratchLease<std::vector<int>> nested;
      EXPECT_NE(&*nested, kept);
      EXPECT_TRUE(nested->empty());
      nested->assign(100, 1);
    }
    EXPECT_EQ(*outer, std::vector<int>(3, 7));
  }
  libtavo::ScratchLease<std::vector<int>> again;
  EXPECT_EQ(&*again, kept);  // kept for the next user
}
