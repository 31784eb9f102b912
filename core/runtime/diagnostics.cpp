#include "core/runtime/diagnostics.hpp"

#include "core/runtime/fork_safety.hpp"
#include "core/runtime/utf8.hpp"

#include <fmt/core.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <thread>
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

// How many channels this thread is delivering on (its own message, or one queued), and how many
// MessageHold scopes it is in.
thread_local int t_delivering = 0;
thread_local int t_holds = 0;

bool WaitPlainly(const std::function<void()>& block) {
  block();
  return true;
}

std::atomic<ChannelWait> channel_wait{WaitPlainly};

bool NeverFinal() { return false; }

std::atomic<FinalOutputsCheck> final_outputs{NeverFinal};

bool OutputsFinal() { return final_outputs.load(std::memory_order_acquire)(); }

// Once the outputs are final, how long a thread waits at most for a delivery begun since then (a write
// to standard error) before it takes the channel over.
constexpr std::chrono::milliseconds kFinalDeliveryWait{200};

// The mutex guards the queue and the deliverer's identity only; no output runs under it. One thread
// at a time delivers, in queue order. A thread that is delivering (on any channel) or holding never
// waits for another deliverer: it queues, and the message goes out after the one in delivery. Once
// the outputs are final (see FinalOutputsCheck), no thread waits for another's delivery without a
// bound: it takes the channel over, and a deliverer that comes back after that leaves the rest of
// the queue to the new one.
template <class Kind>
struct Channel {
  std::mutex mutex;
  std::condition_variable idle;
  std::function<bool(Kind, std::string)> output;
  std::deque<std::pair<Kind, std::string>> pending;
  std::optional<std::thread::id> deliverer;
  // Whether the deliverer's output call under way began once the outputs were final (it ends at once).
  bool final_delivery = false;

  // Delivers the queue in order on this thread; false when a message must wait (the output refused
  // it, or this thread holds its messages, or another thread delivers and this one may not wait).
  // `flush`: the caller queued nothing itself, and with nothing queued there is nothing to do.
  bool Drain(bool flush) {
    std::unique_lock lock(mutex);
    if (t_holds > 0 || (flush && pending.empty())) return pending.empty();
    const std::thread::id self = std::this_thread::get_id();
    while (deliverer) {
      if (*deliverer == self || t_delivering > 0) return pending.empty();
      if (OutputsFinal()) {
        // A delivery begun before may never end; one begun since is a write to standard error, waited
        // for a moment at most.
        if (final_delivery && idle.wait_for(lock, kFinalDeliveryWait, [this] { return !deliverer; })) continue;
        if (pending.empty()) return true;
        break;  // this thread takes the channel over
      }
      // Waits without the mutex held around the wait hook (it may take the interpreter lock back).
      lock.unlock();
      const bool waited = channel_wait.load(std::memory_order_acquire)([this] {
        std::unique_lock inner(mutex);
        idle.wait(inner, [this] { return !deliverer; });
      });
      lock.lock();
      // This thread could not deliver: the deliverer, which drains the whole queue, sends the message.
      if (!waited) return pending.empty();
    }
    deliverer = self;
    ++t_delivering;
    struct Done {
      Channel& channel;
      std::unique_lock<std::mutex>& lock;
      std::thread::id self;
      ~Done() {
        if (!lock.owns_lock()) lock.lock();
        --t_delivering;
        if (channel.deliverer != self) return;  // taken over meanwhile
        channel.deliverer.reset();
        channel.idle.notify_all();
      }
    } done{*this, lock, self};
    while (!pending.empty()) {
      auto message = std::move(pending.front());
      pending.pop_front();
      auto out = output;
      final_delivery = OutputsFinal();
      lock.unlock();
      bool delivered = false;
      try {
        delivered = out(message.first, message.second);
      } catch (...) {
        lock.lock();
        throw;  // the message is dropped, the rest stays queued
      }
      lock.lock();
      if (deliverer != self) {
        // Taken over meanwhile (the outputs are final): a message this thread could not send goes back
        // first; the new deliverer sends the rest or, when it is done already, this thread does.
        if (!delivered) pending.push_front(std::move(message));
        if (deliverer) return pending.empty();
        deliverer = self;
        continue;
      }
      if (!delivered) {
        pending.push_front(std::move(message));
        return false;
      }
    }
    return true;
  }

  void Abandon() noexcept {
    std::lock_guard lock(mutex);
    if (deliverer != std::this_thread::get_id()) return;
    deliverer.reset();
    idle.notify_all();
  }

  // Fork: the queue goes whole into the child; a delivery another thread had under way, and the
  // threads waiting for it, do not exist there.
  void LockForFork() noexcept { mutex.lock(); }
  void UnlockInParent() noexcept { mutex.unlock(); }
  void ResetInChild() noexcept {
    if (deliverer && *deliverer != std::this_thread::get_id()) deliverer.reset();
    new (&idle) std::condition_variable();
    mutex.unlock();
  }

  // Queues the message, then delivers the queue; true when it went out.
  bool Deliver(Kind kind, std::string message) {
    {
      std::lock_guard lock(mutex);
      pending.emplace_back(kind, std::move(message));
    }
    return Drain(false);
  }
};

// Never destroyed: pool workers may queue messages while static destructors run at exit.
Channel<LogLevel>& LogChannel() {
  static auto* channel = new Channel<LogLevel>{{}, {}, ConsoleLog, {}, {}};
  return *channel;
}

Channel<WarnCategory>& WarningChannel() {
  static auto* channel = new Channel<WarnCategory>{{}, {}, ConsoleWarning, {}, {}};
  return *channel;
}

// Every message is valid UTF-8 from here on, so that an output never fails on its text.
template <class Kind>
bool Emit(Channel<Kind>& channel, Kind kind, std::string message) {
  if (!IsValidUtf8(message)) message = EscapeInvalidUtf8(message);
  return channel.Deliver(kind, std::move(message));
}

}  // namespace

namespace detail {

void LockChannelsForFork() noexcept {
  LogChannel().LockForFork();
  WarningChannel().LockForFork();
}
void UnlockChannelsInParent() noexcept {
  WarningChannel().UnlockInParent();
  LogChannel().UnlockInParent();
}
void ResetChannelsInChild() noexcept {
  WarningChannel().ResetInChild();
  LogChannel().ResetInChild();
}

}  // namespace detail

// Constructed at load, before import replaces the console outputs.
[[maybe_unused]] static const bool channels_ready =
    (LogChannel(), WarningChannel(),
     SetForkHandlers(ForkParty::kLogChannels,
                     {&detail::LockChannelsForFork, &detail::UnlockChannelsInParent, &detail::ResetChannelsInChild}),
     true);

void SetChannelWait(ChannelWait wait) {
  channel_wait.store(wait != nullptr ? wait : WaitPlainly, std::memory_order_release);
}

void SetFinalOutputsCheck(FinalOutputsCheck check) {
  final_outputs.store(check != nullptr ? check : NeverFinal, std::memory_order_release);
}

void SetLoggingOutput(LogOutputFn output) {
  auto& channel = LogChannel();
  std::lock_guard lock(channel.mutex);
  channel.output = std::move(output);
}

void SetWarningOutput(WarningOutputFn output) {
  auto& channel = WarningChannel();
  std::lock_guard lock(channel.mutex);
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
  const bool logs_done = LogChannel().Drain(true);
  const bool warnings_done = WarningChannel().Drain(true);
  return logs_done && warnings_done;
}

std::size_t pending_log_count() {
  std::lock_guard lock(LogChannel().mutex);
  return LogChannel().pending.size();
}

std::size_t pending_warning_count() {
  std::lock_guard lock(WarningChannel().mutex);
  return WarningChannel().pending.size();
}

MessageHold::MessageHold() noexcept { ++t_holds; }

MessageHold::~MessageHold() {
  if (!held_) return;
  held_ = false;
  if (--t_holds > 0) return;
  try {
    flush_pending_messages();
  } catch (...) {
    // Unwinding from another error, which wins; what could not go out stays queued.
  }
}

bool MessageHold::Release() {
  if (!held_) return true;
  held_ = false;
  if (--t_holds > 0) return false;
  return flush_pending_messages();
}

bool MessagesHeld() noexcept { return t_holds > 0; }

void AbandonDelivery() noexcept {
  LogChannel().Abandon();
  WarningChannel().Abandon();
}

}  // namespace libtavo
