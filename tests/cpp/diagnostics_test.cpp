// Log channels among threads: each thread delivers its own records and never waits for another's
// delivery; records of pool tasks and of a runner's worker go out through the calling thread, in
// order; records without an owner go out through the next thread that delivers; what an output's own
// call logs goes out at once, nested, until too little of the thread's C stack is left for one more
// level; once the outputs are final, a delivery that may never end is taken over.
#include "core/runtime/diagnostics.hpp"
#include "core/runtime/thread_pool.hpp"
#include "core/runtime/thread_stack.hpp"
#include "net/interruptible.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <stdexcept>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace libtavo;
using namespace std::chrono_literals;

namespace {

struct Record {
  std::thread::id thread;
  std::string text;
  bool operator==(const Record&) const = default;
};

std::mutex delivered_mutex;
std::vector<Record> delivered;
std::atomic<bool> stuck_entered{false};
std::shared_future<void> stuck_ends;
std::atomic<bool> outputs_final{false};
// A thread whose output refuses its records (as the Python outputs do without the interpreter lock),
// and one that cannot deliver at all (as a thread that Python does not know).
thread_local bool t_refuses = false;
thread_local bool t_foreign = false;
// What the output does after it has recorded a delivery (a log handler that calls the module).
std::function<void(const std::string&)> on_delivery;

// Records each delivery with its thread; "stuck" waits until released, "fails" throws.
bool RecordingOutput(LogLevel, std::string message) {
  if (t_refuses) return false;
  if (message == "stuck") {
    stuck_entered = true;
    stuck_ends.wait();
  }
  if (message == "fails") throw std::runtime_error("output failed");
  {
    std::lock_guard lock(delivered_mutex);
    delivered.push_back({std::this_thread::get_id(), message});
  }
  if (on_delivery) on_delivery(message);
  return true;
}

bool Final() { return outputs_final.load(); }
bool NotForeign() { return !t_foreign; }

std::vector<Record> Delivered() {
  std::lock_guard lock(delivered_mutex);
  return delivered;
}

// The texts delivered so far that start with `prefix`, in order, and whether all went out on `thread`.
std::vector<std::string> DeliveredOn(std::thread::id thread, const std::string& prefix) {
  std::vector<std::string> texts;
  for (const Record& r : Delivered()) {
    if (r.text.rfind(prefix, 0) != 0) continue;
    EXPECT_EQ(r.thread, thread) << r.text;
    texts.push_back(r.text);
  }
  return texts;
}

std::vector<std::string> Numbered(const std::string& prefix, int count) {
  std::vector<std::string> texts;
  for (int i = 0; i < count; ++i) texts.push_back(prefix + std::to_string(i));
  return texts;
}

std::vector<std::string> Texts() {
  std::vector<std::string> texts;
  for (const Record& r : Delivered()) texts.push_back(r.text);
  return texts;
}

// Emits each text as a pool task, one task after the other (tasks side by side would queue their
// records in any order).
void LogInPoolTasks(const std::vector<std::string>& texts) {
  for (const std::string& text : texts)
    global_thread_pool().submit_task([text] { log_message(LogLevel::Warning, text); }).get();
}

class LogChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard lock(delivered_mutex);
      delivered.clear();
    }
    stuck_entered = false;
    SetLoggingOutput(RecordingOutput);
  }
  void TearDown() override {
    on_delivery = nullptr;
    EXPECT_TRUE(flush_pending_messages());
    EXPECT_EQ(pending_log_count(), 0u);
    SetDeliveringThreadCheck(nullptr);
    SetFinalOutputsCheck(nullptr);
    outputs_final = false;
    SetLoggingOutput(ConsoleLoggingOutput());
  }
};

}  // namespace

TEST_F(LogChannel, AnEmitNeverWaitsForAnotherThreadsDelivery) {
  std::promise<void> release;
  stuck_ends = release.get_future().share();
  std::thread deliverer([] { EXPECT_TRUE(log_message(LogLevel::Warning, "stuck")); });
  while (!stuck_entered.load()) std::this_thread::sleep_for(1ms);

  auto mine = std::async(std::launch::async, [] { return log_message(LogLevel::Warning, "mine"); });
  const bool returned = mine.wait_for(5s) == std::future_status::ready;
  release.set_value();
  deliverer.join();
  ASSERT_TRUE(returned);
  EXPECT_TRUE(mine.get());
  EXPECT_EQ(Delivered().front().text, "mine");
}

TEST_F(LogChannel, RecordsOfPoolTasksGoOutThroughTheSubmittingThreadInOrder) {
  // Another thread emits and flushes all the while: it delivers none of them.
  ThreadPool pool(4);
  std::atomic<bool> done{false};
  std::thread other([&] {
    for (int i = 0; !done.load(); ++i) {
      log_message(LogLevel::Warning, "other " + std::to_string(i));
      flush_pending_messages();
    }
  });
  std::thread::id submitter;
  std::thread caller([&] {
    submitter = std::this_thread::get_id();
    std::vector<std::future<void>> futures;
    for (int k = 0; k < 4; ++k) {
      futures.push_back(pool.submit_task([k] {
        for (int i = 0; i < 50; ++i) log_message(LogLevel::Warning, "task " + std::to_string(k) + " " + std::to_string(i));
      }));
    }
    for (auto& f : futures) f.get();
    EXPECT_EQ(pending_log_count(), 200u);
    EXPECT_TRUE(flush_pending_messages());
  });
  caller.join();
  done = true;
  other.join();
  for (int k = 0; k < 4; ++k) {
    const std::string prefix = "task " + std::to_string(k) + " ";
    EXPECT_EQ(DeliveredOn(submitter, prefix), Numbered(prefix, 50));
  }
}

TEST_F(LogChannel, RecordsOfARunnersWorkerGoOutThroughTheWaitingThreadInOrder) {
  RunInterruptible([] {
    for (int i = 0; i < 20; ++i) {
      log_message(LogLevel::Warning, "worker " + std::to_string(i));
      std::this_thread::sleep_for(1ms);
    }
  });
  EXPECT_EQ(DeliveredOn(std::this_thread::get_id(), "worker "), Numbered("worker ", 20));
}

TEST_F(LogChannel, AHeldThreadAndItsTasksOnlyQueueUntilTheOutermostHoldEnds) {
  {
    MessageHold outer;
    log_message(LogLevel::Warning, "held 0");
    {
      MessageHold inner;
      global_thread_pool().submit_task([] { log_message(LogLevel::Warning, "held 1"); }).get();
      EXPECT_FALSE(inner.Release());
    }
    EXPECT_FALSE(log_message(LogLevel::Warning, "held 2"));
    EXPECT_TRUE(Delivered().empty());
    EXPECT_TRUE(outer.Release());
  }
  EXPECT_EQ(DeliveredOn(std::this_thread::get_id(), "held "), Numbered("held ", 3));
}

TEST_F(LogChannel, RecordsWithoutAnOwnerGoOutThroughTheNextThreadThatDelivers) {
  SetDeliveringThreadCheck(&NotForeign);
  // A thread that cannot deliver, and one whose output refused its records until it ended.
  std::thread([] {
    t_foreign = true;
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(log_message(LogLevel::Warning, "orphan " + std::to_string(i)));
  }).join();
  std::thread([] {
    t_refuses = true;
    for (int i = 3; i < 5; ++i) EXPECT_FALSE(log_message(LogLevel::Warning, "orphan " + std::to_string(i)));
  }).join();
  EXPECT_TRUE(Delivered().empty());
  EXPECT_EQ(pending_log_count(), 5u);
  EXPECT_TRUE(log_message(LogLevel::Warning, "mine"));
  auto expected = Numbered("orphan ", 5);
  expected.push_back("mine");
  std::vector<std::string> texts;
  for (const Record& r : Delivered()) texts.push_back(r.text);
  EXPECT_EQ(texts, expected);
  EXPECT_EQ(DeliveredOn(std::this_thread::get_id(), ""), expected);
}

TEST_F(LogChannel, OnceFinalNoThreadWaitsForADeliveryThatMayNeverEnd) {
  // A thread stuck in its delivery, with a record of its pool task queued behind.
  std::promise<void> release;
  stuck_ends = release.get_future().share();
  std::promise<void> task_may_log;
  std::future<void> task;
  std::thread deliverer([&] {
    task = global_thread_pool().submit_task([may_log = task_may_log.get_future().share()] {
      may_log.wait();
      EXPECT_FALSE(log_message(LogLevel::Warning, "task"));
    });
    EXPECT_TRUE(log_message(LogLevel::Warning, "stuck"));
  });
  while (!stuck_entered.load()) std::this_thread::sleep_for(1ms);
  task_may_log.set_value();
  task.get();
  SetFinalOutputsCheck(&Final);

  // Before the outputs are final, the stuck thread's queue is its own to deliver.
  EXPECT_TRUE(flush_pending_messages());
  EXPECT_TRUE(Delivered().empty());
  // Once they are, a flush sends every queue, the stuck thread's taken over.
  outputs_final = true;
  EXPECT_TRUE(flush_pending_messages());
  EXPECT_EQ(DeliveredOn(std::this_thread::get_id(), "task"), std::vector<std::string>{"task"});

  // The stuck deliverer, were it to come back, leaves the queue as it is.
  release.set_value();
  deliverer.join();
  std::vector<std::string> texts;
  for (const Record& r : Delivered()) texts.push_back(r.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"task", "stuck"}));
  EXPECT_TRUE(log_message(LogLevel::Warning, "later"));
}

TEST_F(LogChannel, WhatAnOutputsOwnCallLogsGoesOutAtOnceNestedAndTheRecordsBehindWait) {
  // The output of "outer 0" calls code that logs: a record, its pool tasks' records (flushed), its
  // runner worker's, a record held for a moment, and, one level deeper, the same again.
  on_delivery = [](const std::string& text) {
    if (text != "outer 0" && text != "nested 5") return;
    const std::string prefix = text == "outer 0" ? "nested " : "deeper ";
    EXPECT_TRUE(log_message(LogLevel::Warning, prefix + "0"));
    LogInPoolTasks({prefix + "1", prefix + "2"});
    EXPECT_EQ(pending_log_count(), 2u);  // this call's own; the records behind "outer 0" are not its
    EXPECT_TRUE(flush_pending_messages());
    RunInterruptible([&] { log_message(LogLevel::Warning, prefix + "3"); });
    MessageHold hold;
    EXPECT_FALSE(log_message(LogLevel::Warning, prefix + "4"));
    EXPECT_TRUE(hold.Release());
    EXPECT_TRUE(log_message(LogLevel::Warning, prefix + "5"));
  };
  MessageHold hold;
  for (int i = 0; i < 3; ++i) log_message(LogLevel::Warning, "outer " + std::to_string(i));
  EXPECT_TRUE(hold.Release());
  std::vector<std::string> expected{"outer 0"};
  for (const std::string& text : Numbered("nested ", 6)) expected.push_back(text);
  for (const std::string& text : Numbered("deeper ", 6)) expected.push_back(text);
  expected.insert(expected.end(), {"outer 1", "outer 2"});
  EXPECT_EQ(DeliveredOn(std::this_thread::get_id(), ""), expected);
  EXPECT_TRUE(log_message(LogLevel::Warning, "after"));
  EXPECT_EQ(Texts().back(), "after");
}

TEST_F(LogChannel, WhatANestedCallLeavesQueuedGoesOutWithTheDeliveryAround) {
  // The nested call's first record fails in the output: the records behind it, and one that its
  // task logs after the call has returned, go out after the records of the delivery around.
  std::promise<void> call_returned;
  std::future<void> late;
  on_delivery = [&](const std::string& text) {
    if (text != "outer 0") return;
    MessageHold hold;
    log_message(LogLevel::Warning, "fails");
    LogInPoolTasks({"left 0", "left 1"});
    late = global_thread_pool().submit_task([returned = call_returned.get_future().share()] {
      returned.wait();
      log_message(LogLevel::Warning, "left 2");
    });
    EXPECT_THROW(hold.Release(), std::runtime_error);
  };
  MessageHold hold;
  for (int i = 0; i < 2; ++i) log_message(LogLevel::Warning, "outer " + std::to_string(i));
  EXPECT_TRUE(hold.Release());
  call_returned.set_value();
  late.get();
  EXPECT_EQ(pending_log_count(), 1u);
  EXPECT_TRUE(flush_pending_messages());
  EXPECT_EQ(DeliveredOn(std::this_thread::get_id(), ""),
            (std::vector<std::string>{"outer 0", "outer 1", "left 0", "left 1", "left 2"}));
}

TEST_F(LogChannel, ANestedRecordGoesOutBeforeTheRecordsWithoutAnOwnerThatWait) {
  SetDeliveringThreadCheck(&NotForeign);
  std::thread([] {
    t_foreign = true;
    for (int i = 0; i < 3; ++i) log_message(LogLevel::Warning, "orphan " + std::to_string(i));
  }).join();
  on_delivery = [](const std::string& text) {
    if (text == "orphan 0") {
      EXPECT_TRUE(log_message(LogLevel::Warning, "nested"));
    }
  };
  EXPECT_TRUE(log_message(LogLevel::Warning, "mine"));
  EXPECT_EQ(DeliveredOn(std::this_thread::get_id(), ""),
            (std::vector<std::string>{"orphan 0", "nested", "orphan 1", "orphan 2", "mine"}));
}

namespace {

// Runs `body` on a thread of its own with a stack of `size` bytes.
void RunWithStack(std::size_t size, const std::function<void()>& body) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, size), 0);
  pthread_t thread;
  const int made = pthread_create(
      &thread, &attr,
      [](void* call) -> void* {
        (*static_cast<const std::function<void()>*>(call))();
        return nullptr;
      },
      const_cast<std::function<void()>*>(&body));
  pthread_attr_destroy(&attr);
  ASSERT_EQ(made, 0);
  pthread_join(thread, nullptr);
}

}  // namespace

TEST(ThreadStack, TheMainThreadsStackEndsWhereItsRlimitEnds) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_STACK, &limit), 0);
  if (limit.rlim_cur == RLIM_INFINITY) GTEST_SKIP() << "no stack limit";
  const std::size_t left = ThreadStackLeft();
  EXPECT_LE(left, limit.rlim_cur);
  EXPECT_GT(left + (1 << 20), limit.rlim_cur);
}

TEST_F(LogChannel, AnOutputThatLogsAgainEndsWhereTooLittleStackIsLeftAndItsRecordIsDropped) {
  // Unguarded: every delivery of "again" logs "again". The emit that finds less than the margin left
  // throws, within one level of the margin; nothing of the recursion stays queued.
  for (const std::size_t stack : {std::size_t{256} << 10, std::size_t{8} << 20}) {
    std::vector<std::size_t> left;
    on_delivery = [&left](const std::string& text) {
      if (text != "again") return;
      left.push_back(ThreadStackLeft());
      log_message(LogLevel::Warning, "again");
    };
    std::size_t at_start = 0;
    RunWithStack(stack, [&] {
      at_start = ThreadStackLeft();
      EXPECT_THROW(log_message(LogLevel::Warning, "again"), NestedDeliveryTooDeep);
      EXPECT_EQ(pending_log_count(), 0u);
      EXPECT_TRUE(log_message(LogLevel::Warning, "after"));
    });
    on_delivery = nullptr;
    EXPECT_LE(at_start, stack);
    EXPECT_GT(at_start + (64 << 10), stack);
    ASSERT_GE(left.size(), 3u) << stack;
    const std::size_t level = left[1] - left[2];
    EXPECT_LT(left.back(), kNestedDeliveryStack + level) << stack;
    EXPECT_GT(left.back() + level, kNestedDeliveryStack) << stack;
    const std::vector<std::string> texts = Texts();
    EXPECT_EQ(texts.size(), left.size() + 1);
    EXPECT_EQ(texts.back(), "after");
    std::lock_guard lock(delivered_mutex);
    delivered.clear();
  }
}
