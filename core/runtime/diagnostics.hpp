// Log and warning channels: emit from any thread; each thread's messages go out on the thread whose
// call made them, and those that cannot reach Python now wait in its queue, delivered in order later.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

namespace libtavo {

enum class LogLevel : std::int32_t { Debug = 0, Info = 1, Warning = 2, Error = 3, Critical = 4 };
enum class WarnCategory : std::int32_t { General = 0, Deprecation = 1, Future = 2, PendingDeprecation = 3 };

// Replaceable outputs: return true when the message was delivered (or is to be dropped), false
// when it must wait in the queue.
using LogOutputFn = std::function<bool(LogLevel, std::string)>;
using WarningOutputFn = std::function<bool(WarnCategory, std::string)>;

// Swap the outputs (under their locks). The console outputs are in place at load.
void SetLoggingOutput(LogOutputFn output);
void SetWarningOutput(WarningOutputFn output);
LogOutputFn ConsoleLoggingOutput();
WarningOutputFn ConsoleWarningOutput();

// Every thread's messages go to the queue of their owner, which delivers them on its own thread, so
// no thread waits for another's delivery. A thread that can deliver (with the Python outputs, one
// that Python knows) owns a queue, made on first use, and delivers it as it emits or flushes. Work
// that a call hands to another thread (a pool task, a runner's worker) carries the calling thread's
// route along (MessageRouteScope): its messages go out through that thread, in order. Messages
// without an owner (of a thread that cannot deliver and works for no call, or whose owner has ended)
// wait in a shared queue, which every thread that delivers its own takes from as it emits or flushes
// (what is there when it begins; none waits for another's delivery of it). The binding layer installs
// the check of the calling thread; null: every thread delivers.
using DeliveringThreadCheck = bool (*)();
void SetDeliveringThreadCheck(DeliveringThreadCheck check);

namespace detail {
struct MessageQueue;
}  // namespace detail

// Where this thread's messages go: the route of the call it works for, the queue of the output call
// it is in (see log_message), its own queue, or the shared queue (see above).
using MessageRoute = std::shared_ptr<detail::MessageQueue>;
MessageRoute CurrentMessageRoute();

// While it lives, this thread's messages go to `route` (a pool task's: its submitting call's).
class MessageRouteScope {
 public:
  explicit MessageRouteScope(MessageRoute route) noexcept;
  ~MessageRouteScope();
  MessageRouteScope(const MessageRouteScope&) = delete;
  MessageRouteScope& operator=(const MessageRouteScope&) = delete;

 private:
  MessageRoute saved_;
};

// Whether the outputs have become final: from then on an output call returns at once (once Python
// finalizes, the Python outputs write to standard error), and any thread delivers the queue it
// emits into, and a flush every queue. A delivery begun before may never end: its thread waits in a
// Python handler for good, or stops where it takes the interpreter lock back (it parks and gives the
// delivery up, AbandonDelivery). So a thread that finds one begun before takes the queue over and
// delivers it itself; one begun since is waited for a moment at most (it is a write to standard
// error), then taken over too. The binding layer installs the check; null: never final.
using FinalOutputsCheck = bool (*)();
void SetFinalOutputsCheck(FinalOutputsCheck check);

// The C stack that a nested delivery must find left on its thread. Through the Python outputs one
// level of nesting (from the emit through logging or warnings and a handler back into the module and
// the next emit) takes 2.6 KiB for a log record, 2.9 KiB for a warning; below a handler's frame, a
// stream handler with the module's format takes 4.5 KiB, Handler.handleError printing a traceback
// 8.4 KiB, and raising the error from the emit 2.7 KiB. The rest is room for handlers that do more.
inline constexpr std::size_t kNestedDeliveryStack = 64 * 1024;

// Thrown by an emit whose message would go out nested with less than kNestedDeliveryStack left.
class NestedDeliveryTooDeep : public std::runtime_error {
 public:
  NestedDeliveryTooDeep() : std::runtime_error("maximum recursion depth exceeded while delivering a message") {}
};

// Emitting: a message goes to this thread's route, and on a thread that delivers it goes out at once
// (the output accepts it), after the messages without an owner queued so far and every message of
// its own queue before it. A thread that holds its messages queues the new one instead: it goes out
// when the hold ends. Inside an output call (a log handler or a showwarning hook that calls the
// module), the thread's messages and those of its calls' tasks go to a queue of that output call,
// which the thread delivers at once, nested, as logging and warnings deliver what a handler's own
// call makes: what was queued before waits for the delivery around (the messages behind the one in
// the output, those of the other channel and those without an owner), and what the nested queue still
// holds when the output call returns goes on to the route around. So a handler guarded against
// re-entry sees its call's record while guarded, and an unguarded one recurses until Python's
// recursion limit ends it, or until too little of the thread's C stack is left for one more nested
// delivery: the emit that would go deeper throws NestedDeliveryTooDeep. Errors of the output
// propagate; either way the message is dropped. Bytes of a message that are not UTF-8 are queued
// escaped ("\xHH").
bool log_message(LogLevel level, std::string message);
bool warn(std::string message);
bool warn_deprecated(std::string message);
bool warn_future(std::string message);
// Delivers this thread's queue and the messages without an owner as above (once the outputs are
// final, every queue); true when none is left. With none queued it returns at once, whatever another
// thread is delivering.
bool flush_pending_messages();

// Number of messages queued for this thread to deliver, its own and those without an owner (log,
// warning), for diagnostics and tests.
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

// For a thread that will never return from the output calls it is in (it parks for good at
// interpreter exit): the queues it delivers, at every level of nesting, are free for other threads;
// the messages in delivery are dropped.
void AbandonDelivery() noexcept;

namespace detail {
// Sets how many MessageHold scopes this thread is in, for Python code run inside a call
// (OutsideCallScope); returns the former count.
int SetMessageHolds(int holds) noexcept;

// The channels' fork handlers (see fork_safety.hpp): the forking thread's queue goes whole into the
// child; the other threads' queues and those without an owner stay the parent's to deliver, and a
// delivery that another thread had under way does not exist there.
void LockChannelsForFork() noexcept;
void UnlockChannelsInParent() noexcept;
void ResetChannelsInChild() noexcept;
}  // namespace detail

}  // namespace libtavo
