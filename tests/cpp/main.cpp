// The test binary's main: once the last test has run, no thread but the main one holds anything when
// the binary exits.
//
// LeakSanitizer skips a live thread whose id an ended thread of the process had before ("not found
// in registry"), so what only that thread's stack or thread-local storage refers to shows as leaked.
// Ids come round again quickly on a busy machine (pid_max 32768), and an idle pool worker's
// thread-local records (from __cxa_thread_atexit_impl) were reported that way. So the work that tests
// leave to end on its own (a runner's worker abandoned on Ctrl-C, a frame task, a pool task) is waited
// for, the pool's workers are swapped for fresh ones that never ran a task (and hold nothing), and the
// threads on their way out are waited for. Whatever is still busy after the bound fails the run.
#include "core/runtime/frame_task.hpp"
#include "core/runtime/thread_pool.hpp"
#include "net/interruptible.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kBound = 15s;
Clock::time_point deadline;

// The other threads of the process by id, with their state letter from /proc (R, S, D, ...).
std::map<std::string, char> OtherThreads() {
  const std::string self = std::to_string(gettid());
  std::map<std::string, char> threads;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    const std::string id = task.path().filename();
    if (id == self) continue;
    std::ifstream stat(task.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;  // ended meanwhile
    const auto name_end = line.rfind(')');
    threads[id] = name_end != std::string::npos && name_end + 2 < line.size() ? line[name_end + 2] : '?';
  }
  return threads;
}

bool AllAsleep(const std::map<std::string, char>& threads) {
  for (const auto& [id, state] : threads)
    if (state != 'S') return false;
  return true;
}

std::string Listed(const std::map<std::string, char>& threads) {
  std::ostringstream out;
  for (const auto& [id, state] : threads) out << ' ' << id << ':' << state;
  return out.str();
}

class NothingRunsAtExit : public testing::Environment {
 public:
  void TearDown() override {
    deadline = Clock::now() + kBound;
    while (libtavo::RunnerWorkersRun() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(libtavo::RunnerWorkersRun()) << "a runner's worker still runs after the last test";
    EXPECT_TRUE(libtavo::WaitForFrameTasksAtExit(deadline)) << "a frame task still runs after the last test";
    if (!libtavo::WaitForGlobalPoolTasksAtExit(deadline)) {
      ADD_FAILURE() << "a pool task still runs after the last test";
      return;
    }
    libtavo::ThreadPool& pool = libtavo::global_thread_pool();
    try {
      pool.reset(pool.get_thread_count());  // the former workers, all idle, end at once
    } catch (const std::exception& e) {
      ADD_FAILURE() << "the pool's workers were not replaced: " << e.what();
    }

    // Left: the fresh workers and the block cache's releaser, asleep. A thread that no longer counts
    // as running may still be in its thread-local destructors: the same threads must sleep in two
    // looks in a row.
    const std::size_t most = pool.get_thread_count() + 1;
    std::map<std::string, char> before = OtherThreads();
    for (;;) {
      std::this_thread::sleep_for(10ms);
      std::map<std::string, char> now = OtherThreads();
      if (AllAsleep(now) && now == before && now.size() <= most) return;
      if (Clock::now() >= deadline) {
        ADD_FAILURE() << "after the last test, threads still busy or more than the pool's " << most - 1
                      << " workers and the releaser (id:state):" << Listed(now);
        return;
      }
      before = std::move(now);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  testing::AddGlobalTestEnvironment(new NothingRunsAtExit);
  return RUN_ALL_TESTS();
}
