// Log and warning channels: emit from any thread; messages that cannot reach Python now wait in
// their channel's queue and are delivered in order later.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace libtavo {

enum class LogLevel : std::int32_t { Debug = 0, Info = 1, Warning = 2, Error = 3, Critical = 4 };
enum class WarnCategory : std::int32_t { General = 0, Deprecation = 1, Future = 2, PendingDeprecation = 3 };

// Replaceable outputs: return true when the message was delivered (or is to be dropped), false
// when it must wait in the queue.
using LogOutputFn = std::function<bool(LogLevel, std::string)>;
using WarningOutputFn = std::function<bool(WarnCategory, std::string)>;

// Swap the outputs (under their channel locks). The console outputs are in place at load.
void SetLoggingOutput(LogOutputFn output);
void SetWarningOutput(WarningOutputFn output);
LogOutputFn ConsoleLoggingOutput();
WarningOutputFn ConsoleWarningOutput();

// How a thread waits while another thread delivers on a channel: block() waits; the result tells
// whether it waited. The binding layer installs one that lets the interpreter run meanwhile (the
// deliverer may be inside a Python call that needs it), and that does not wait at all on a thread
// that could not deliver (no interpreter lock): its message stays queued, and the deliverer sends it
// in order. So a thread without the lock never waits for one that needs it. Null restores the plain
// wait.
using ChannelWait = bool (*)(const std::function<void()>& block);
void SetChannelWait(ChannelWait wait);

// Whether the outputs have become final: from then on an output call returns at once (once Python
// finalizes, the Python outputs write to standard error). A delivery begun before may never end: its
// thread waits in a Python handler for good, or stops where it takes the interpreter lock back (it
// parks and gives the delivery up, AbandonDelivery). So once the outputs are final no thread waits
// for another's delivery: a thread that would wait for one begun before takes the channel over and
// delivers the queue itself; one begun since is waited for a moment at most (it is a write to
// standard error), then taken over too. The binding layer installs the check; null: never final.
using FinalOutputsCheck = bool (*)();
void SetFinalOutputsCheck(FinalOutputsCheck check);

// Emitting: a message goes out at once on a thread that can deliver (the output accepts it), after
// every message queued before it. A thread already delivering (a hook that warns or logs again) or
// holding its messages queues the new one instead: it goes out after the message in delivery, or
// when the hold ends. Errors of the output propagate (the message is dropped). Bytes of a message
// that are not UTF-8 are queued escaped ("\xHH").
bool log_message(LogLevel level, std::string message);
bool warn(std::string message);
bool warn_deprecated(std::string message);
bool warn_future(std::string message);
// Delivers the queued messages as above; true when none is left. With none queued it returns at once,
// whatever another thread is delivering.
bool flush_pending_messages();

// Number of queued messages (log, warning), for diagnostics and tests.
std::size_t pending_log_count();
std::size_t pending_warning_count();

// While a MessageHold lives, messages emitted on its thread only queue, so no Python code runs
// there (pool tasks may be reading objects that Python code could change). The outermost hold
// delivers the queue when it ends: Release() reports errors, the destructor (an error path)
// swallows them.
class MessageHold {
 public:
  MessageHold() noexcept;
  ~MessageHold();
  MessageHold(const MessageHold&) = delete;
  MessageHold& operator=(const MessageHold&) = delete;
  // Ends the hold; the outermost delivers the queue (what flush_pending_messages returns).
  bool Release();

 private:
  bool held_ = true;
};

// Whether this thread holds its messages.
bool MessagesHeld() noexcept;

// For a thread that will never return from the output it is in (it parks for good at interpreter
// exit): the channels it delivers on are free for other threads; the message in delivery is dropped.
void AbandonDelivery() noexcept;

namespace detail {
// The channels' fork handlers (see fork_safety.hpp): the queues go whole into the child; a delivery
// that another thread had under way, and the threads waiting for it, do not exist there.
void LockChannelsForFork() noexcept;
void UnlockChannelsInParent() noexcept;
void ResetChannelsInChild() noexcept;
}  // namespace detail

}  // namespace libtavo
