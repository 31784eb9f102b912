// Log channels at interpreter exit: a flush with nothing queued waits for no delivery, and once the
// outputs are final no thread waits for a delivery begun before (a thread stuck in a Python handler):
// it takes the channel over.
#include "core/runtime/diagnostics.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace libtavo;

namespace {

std::mutex delivered_mutex;
std::vector<std::string> delivered;
std::atomic<bool> stuck_entered{false};
std::shared_future<void> stuck_ends;
std::atomic<bool> outputs_final{false};

bool RecordingOutput(LogLevel, std::string message) {
  if (message == "stuck") {
    stuck_entered = true;
    stuck_ends.wait();
  }
  std::lock_guard lock(delivered_mutex);
  delivered.push_back(std::move(message));
  return true;
}

bool Final() { return outputs_final.load(); }

std::vector<std::string> Delivered() {
  std::lock_guard lock(delivered_mutex);
  return delivered;
}

}  // namespace

TEST(LogChannel, NoThreadWaitsForADeliveryThatMayNeverEnd) {
  std::promise<void> release;
  stuck_ends = release.get_future().share();
  SetLoggingOutput(RecordingOutput);
  SetFinalOutputsCheck(&Final);
  std::thread deliverer([] { EXPECT_TRUE(log_message(LogLevel::Warning, "stuck")); });
  while (!stuck_entered.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  // Nothing queued: nothing to wait for.
  EXPECT_TRUE(flush_pending_messages());
  // Once the outputs are final, this thread delivers its record itself.
  outputs_final = true;
  EXPECT_TRUE(log_message(LogLevel::Warning, "after"));
  EXPECT_EQ(Delivered(), std::vector<std::string>{"after"});
  EXPECT_TRUE(flush_pending_messages());

  // The stuck deliverer, were it to come back, leaves the channel as it is.
  release.set_value();
  deliverer.join();
  EXPECT_EQ(Delivered(), (std::vector<std::string>{"after", "stuck"}));
  EXPECT_TRUE(log_message(LogLevel::Warning, "later"));
  EXPECT_EQ(pending_log_count(), 0u);

  SetFinalOutputsCheck(nullptr);
  SetLoggingOutput(ConsoleLoggingOutput());
}
