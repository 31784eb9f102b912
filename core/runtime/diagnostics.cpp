#include "core/runtime/diagnostics.hpp"

#include <fmt/core.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace libtavo {
namespace {

constexpr int console_log_threshold = static_cast<int>(LogLevel::Warning);

bool ConsoleLog(LogLevel level, std::string message) {
  const int lv = static_cast<int>(level);
  if (lv < console_log_threshold) return true;
  const char* format = nullptr;
  switch (level) {
    case LogLevel::Warning: format = "[WARNING]: {}\n"; break;
    case LogLevel::Error: format = "[ERROR]: {}\n"; break;
    case LogLevel::Critical: format = "[CRITICAL]: {}\n"; break;
    default: throw std::invalid_argument("invalid argument");
  }
  fmt::print(stdout, fmt::runtime(format), message);
  std::fflush(stdout);
  return true;
}

bool ConsoleWarning(WarnCategory category, std::string message) {
  const char* format = "WARNING: {}\n";
  switch (category) {
    case WarnCategory::Deprecation: format = "DeprecationWarning: {}\n"; break;
    case WarnCategory::Future: format = "FutureWarning: {}\n"; break;
    case WarnCategory::PendingDeprecation: format = "PendingDeprecationWarning: {}\n"; break;
    default: break;
  }
  fmt::print(stderr, fmt::runtime(format), message);
  return true;
}

template <class Kind>
struct Channel {
  std::mutex mutex;
  std::function<bool(Kind, std::string)> output;
  std::deque<std::pair<Kind, std::string>> pending;

  // Caller holds the mutex.
  bool Flush() {
    while (!pending.empty()) {
      auto& front = pending.front();
      if (!output(front.first, front.second)) return false;
      pending.pop_front();
    }
    return true;
  }

  // Caller holds the mutex.
  bool Deliver(Kind kind, std::string message) {
    if (!Flush()) {
      pending.emplace_back(kind, std::move(message));
      return false;
    }
    if (output(kind, message)) return true;
    pending.emplace_back(kind, std::move(message));
    return false;
  }
};

Channel<LogLevel>& LogChannel() {
  static Channel<LogLevel> channel{{}, ConsoleLog, {}};
  return channel;
}

Channel<WarnCategory>& WarningChannel() {
  static Channel<WarnCategory> channel{{}, ConsoleWarning, {}};
  return channel;
}

void WaitPlainly(std::unique_lock<std::mutex>& lock) { lock.lock(); }

std::atomic<ChannelLockWait> channel_lock_wait{WaitPlainly};

std::unique_lock<std::mutex> LockChannel(std::mutex& mutex) {
  std::unique_lock<std::mutex> lock(mutex, std::try_to_lock);
  if (!lock.owns_lock()) channel_lock_wait.load(std::memory_order_acquire)(lock);
  return lock;
}

template <class Kind>
bool Emit(Channel<Kind>& channel, Kind kind, std::string message) {
  auto lock = LockChannel(channel.mutex);
  return channel.Deliver(kind, std::move(message));
}

}  // namespace

// Constructed at load, before import replaces the console outputs.
[[maybe_unused]] static const bool channels_ready = (LogChannel(), WarningChannel(), true);

void SetChannelLockWait(ChannelLockWait wait) {
  channel_lock_wait.store(wait != nullptr ? wait : WaitPlainly, std::memory_order_release);
}

void SetLoggingOutput(LogOutputFn output) {
  auto& channel = LogChannel();
  auto lock = LockChannel(channel.mutex);
  channel.output = std::move(output);
}

void SetWarningOutput(WarningOutputFn output) {
  auto& channel = WarningChannel();
  auto lock = LockChannel(channel.mutex);
  channel.output = std::move(output);
}

LogOutputFn ConsoleLoggingOutput() { return ConsoleLog; }
WarningOutputFn ConsoleWarningOutput() { return ConsoleWarning; }

bool log_message(LogLevel level, std::string message) {
  return Emit(LogChannel(), level, std::move(message));
}
bool warn(std::string message) {
  return Emit(WarningChannel(), WarnCategory::General, std::move(message));
}
bool warn_deprecated(std::string message) {
  return Emit(WarningChannel(), WarnCategory::Deprecation, std::move(message));
}
bool warn_future(std::string message) {
  return Emit(WarningChannel(), WarnCategory::Future, std::move(message));
}

bool flush_pending_messages() {
  bool logs_done;
  {
    auto lock = LockChannel(LogChannel().mutex);
    logs_done = LogChannel().Flush();
  }
  bool warnings_done;
  {
    auto lock = LockChannel(WarningChannel().mutex);
    warnings_done = WarningChannel().Flush();
  }
  return logs_done && warnings_done;
}

std::size_t pending_log_count() {
  auto lock = LockChannel(LogChannel().mutex);
  return LogChannel().pending.size();
}

std::size_t pending_warning_count() {
  auto lock = LockChannel(WarningChannel().mutex);
  return WarningChannel().pending.size();
}

}  // namespace libtavo
