#include "core/runtime/diagnostics.hpp"

#include "core/runtime/fork_safety.hpp"
#include "core/runtime/interrupt.hpp"
#include "core/runtime/thread_stack.hpp"
#include "core/runtime/utf8.hpp"

#include <fmt/core.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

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

// How many MessageHold scopes this thread is in.
thread_local int t_holds = 0;

bool EveryThreadDelivers() { return true; }

std::atomic<DeliveringThreadCheck> delivering_thread{EveryThreadDelivers};

bool NeverFinal() { return false; }

std::atomic<FinalOutputsCheck> final_outputs{NeverFinal};

bool OutputsFinal() { return final_outputs.load(std::memory_order_acquire)(); }

// Once the outputs are final, how long a thread waits at most for a delivery begun since then (a write
// to standard error) before it takes the queue over.
constexpr std::chrono::milliseconds kFinalDeliveryWait{200};

// The output of a channel; its mutex is taken after a queue's.
template <class Kind>
struct Output {
  std::mutex mutex;
  std::function<bool(Kind, std::string)> deliver;
};

// Never destroyed: pool workers may queue messages while static destructors run at exit.
Output<LogLevel>& LogOutput() {
  static auto* output = new Output<LogLevel>{{}, ConsoleLog};
  return *output;
}

Output<WarnCategory>& WarningOutput() {
  static auto* output = new Output<WarnCategory>{{}, ConsoleWarning};
  return *output;
}

Output<LogLevel>& OutputOf(LogLevel) { return LogOutput(); }
Output<WarnCategory>& OutputOf(WarnCategory) { return WarningOutput(); }

}  // namespace

namespace detail {

// The messages of one channel in a queue, and who delivers them now.
template <class Kind>
struct Pending {
  std::deque<std::pair<Kind, std::string>> messages;
  std::thread::id deliverer;
  // Whether the deliverer's output call under way began once the outputs were final (it ends at once).
  bool final_delivery = false;
};

// The messages of one owner: a thread that delivers them (owner), or the shared queue of messages
// without an owner (no owner). The mutex guards the queue only; no output runs under it.
struct MessageQueue {
  MessageQueue(std::thread::id owner, MessageRoute next) : owner(owner), next(std::move(next)) {}

  std::mutex mutex;
  std::condition_variable idle;
  const std::thread::id owner;
  // Where messages go once this queue has ended: the queue of the delivery around a nested one; null
  // (a thread's own queue): the shared queue.
  const MessageRoute next;
  // The owner (or the output call of a nested queue) has ended: what comes goes on to `next`.
  bool ended = false;
  Pending<LogLevel> logs;
  Pending<WarnCategory> warnings;

  Pending<LogLevel>& Of(LogLevel) { return logs; }
  Pending<WarnCategory>& Of(WarnCategory) { return warnings; }
};

}  // namespace detail

namespace {

using detail::MessageQueue;
using detail::Pending;

// Never destroyed, as the outputs.
const MessageRoute& SharedRoute() {
  static const auto* route = new MessageRoute(std::make_shared<MessageQueue>(std::thread::id(), nullptr));
  return *route;
}

MessageQueue& SharedQueue() { return *SharedRoute(); }

// The queues that threads own, for a flush once the outputs are final and for fork; `held` has room
// for each of them, so that the fork handler keeps them without allocating.
struct QueueList {
  std::mutex mutex;
  std::vector<std::weak_ptr<MessageQueue>> queues;
  std::vector<MessageRoute> held;
};

QueueList& Queues() {
  static auto* list = new QueueList;
  return *list;
}

template <class Messages>
void MoveMessages(Messages& from, Messages& to) {
  for (auto& message : from) to.push_back(std::move(message));
  from.clear();
}

// One output call of this thread under way. The module calls that it makes (a log handler that
// calls the module) send their messages to a queue of their own, made on first use, which goes out
// at once, nested, as logging delivers the record a handler's own call makes: the messages that
// wait behind the one in delivery stay for the delivery around.
struct Nesting {
  Nesting* const around;
  // The queue and channel of the message in the output, for AbandonDelivery.
  MessageQueue& delivered;
  const bool logs;
  // The thread's route outside the output call.
  MessageRoute saved_route;
  MessageRoute queue;
};

// The innermost output call of this thread (trivially destructible: AbandonDelivery reads it while
// the thread parks).
thread_local Nesting* t_nesting = nullptr;

// This thread's queue (made on first use on a thread that delivers) and route. When the thread ends,
// what its queue still holds, and what its calls' workers send after, has no owner.
struct ThreadMessages {
  MessageRoute own;
  MessageRoute route;

  ~ThreadMessages() {
    if (!own) return;
    std::lock_guard lock(own->mutex);
    own->ended = true;
    MessageQueue& shared = SharedQueue();
    std::lock_guard shared_lock(shared.mutex);
    MoveMessages(own->logs.messages, shared.logs.messages);
    MoveMessages(own->warnings.messages, shared.warnings.messages);
  }
};

thread_local ThreadMessages t_messages;

bool ThisThreadDelivers() { return delivering_thread.load(std::memory_order_acquire)(); }

// Whether this thread delivers what has no owner: one that delivers its own, works for no call and
// is in no output call (a nested delivery sends its own call's messages only).
bool DeliversShared() {
  return !t_messages.route && t_nesting == nullptr && (t_messages.own || ThisThreadDelivers());
}

// The queue this thread's messages go to when it has one: its call's route, the queue of the output
// call it is in (once made), else its own queue.
MessageQueue* QueueOfThisThread() {
  const ThreadMessages& t = t_messages;
  if (t.route) return t.route.get();
  return t_nesting != nullptr ? t_nesting->queue.get() : t.own.get();
}

MessageRoute NewQueue(MessageRoute next) {
  auto queue = std::make_shared<MessageQueue>(std::this_thread::get_id(), std::move(next));
  QueueList& list = Queues();
  std::lock_guard lock(list.mutex);
  std::erase_if(list.queues, [](const std::weak_ptr<MessageQueue>& listed) { return listed.expired(); });
  list.queues.push_back(queue);
  list.held.reserve(list.queues.capacity());
  return queue;
}

// The route of this thread's messages under the route scope `route`, inside the output call `level`
// (null: in none), each made on first use.
const MessageRoute& RouteIn(const MessageRoute& route, Nesting* level) {
  if (route) return route;
  if (level != nullptr) {
    if (!level->queue) {
      MessageRoute around = RouteIn(level->saved_route, level->around);
      level->queue = NewQueue(std::move(around));
    }
    return level->queue;
  }
  ThreadMessages& t = t_messages;
  if (t.own) return t.own;
  if (!ThisThreadDelivers()) return SharedRoute();
  t.own = NewQueue(nullptr);
  return t.own;
}

const MessageRoute& RouteOfThisThread() { return RouteIn(t_messages.route, t_nesting); }

MessageQueue& Route() { return *RouteOfThisThread(); }

// Queues the message on `route`, or on the queue its messages go on to once it has ended (in the end
// the shared queue, which never ends); returns the queue it went to.
template <class Kind>
MessageQueue& Queue(MessageQueue& route, Kind kind, std::string& message) {
  for (MessageQueue* queue = &route;;) {
    {
      std::lock_guard lock(queue->mutex);
      if (!queue->ended) {
        queue->Of(kind).messages.emplace_back(kind, std::move(message));
        return *queue;
      }
    }
    queue = queue->next ? queue->next.get() : &SharedQueue();  // `next` never changes
  }
}

// The output call of a nested queue has returned: what its module calls left there (an output error
// came first) goes on to the route around, and so does what their tasks send from now on. The two
// locks are taken together (std::scoped_lock), whatever order the fork handler takes them in.
void EndNesting(MessageQueue& nested) noexcept {
  for (MessageQueue* around = nested.next.get();;) {
    std::scoped_lock locks(around->mutex, nested.mutex);
    if (!around->ended) {
      nested.ended = true;
      try {
        MoveMessages(nested.logs.messages, around->logs.messages);
        MoveMessages(nested.warnings.messages, around->warnings.messages);
      } catch (...) {
        // Out of memory: what is left is dropped.
      }
      return;
    }
    around = around->next ? around->next.get() : &SharedQueue();
  }
}

// While it lives, this thread is in an output call (see Nesting).
class NestingScope {
 public:
  template <class Kind>
  NestingScope(MessageQueue& delivered, Kind)
      : level_{t_nesting, delivered, std::is_same_v<Kind, LogLevel>, std::exchange(t_messages.route, nullptr),
               nullptr} {
    t_nesting = &level_;
  }
  ~NestingScope() {
    t_nesting = level_.around;
    t_messages.route = std::move(level_.saved_route);
    if (level_.queue) EndNesting(*level_.queue);
  }
  NestingScope(const NestingScope&) = delete;
  NestingScope& operator=(const NestingScope&) = delete;

 private:
  Nesting level_;
};

// Delivers up to `most` messages of the channel of `queue` in order on this thread; false when one
// must wait (the output refused it, this thread holds its messages, delivers the queue's channel in
// an output call around, or another thread delivers it). Until the outputs are final only the owner
// delivers a queue, and the shared queue a thread that takes from it, none waiting for another's
// delivery. `flush`: the caller queued nothing itself, and with nothing queued there is nothing to do.
template <class Kind>
bool Drain(MessageQueue& queue, bool flush, std::size_t most = SIZE_MAX) {
  std::unique_lock lock(queue.mutex);
  Pending<Kind>& pending = queue.Of(Kind{});
  const std::thread::id self = std::this_thread::get_id();
  if (t_holds > 0 || pending.deliverer == self || (flush && pending.messages.empty())) {
    return pending.messages.empty();
  }
  if (!OutputsFinal()) {
    if (queue.owner != std::thread::id() ? queue.owner != self : !DeliversShared()) return pending.messages.empty();
    if (pending.deliverer != std::thread::id()) return pending.messages.empty();
  }
  while (pending.deliverer != std::thread::id()) {
    // A delivery begun before the outputs were final may never end; one begun since is a write to
    // standard error, waited for a moment at most.
    if (pending.final_delivery &&
        queue.idle.wait_for(lock, kFinalDeliveryWait, [&] { return pending.deliverer == std::thread::id(); })) {
      continue;
    }
    if (pending.messages.empty()) return true;
    break;  // this thread takes the queue over
  }
  pending.deliverer = self;
  struct Done {
    MessageQueue& queue;
    Pending<Kind>& pending;
    std::unique_lock<std::mutex>& lock;
    std::thread::id self;
    ~Done() {
      if (!lock.owns_lock()) lock.lock();
      if (pending.deliverer != self) return;  // taken over meanwhile
      pending.deliverer = std::thread::id();
      queue.idle.notify_all();
    }
  } done{queue, pending, lock, self};
  Output<Kind>& output = OutputOf(Kind{});
  for (std::size_t sent = 0; sent < most && !pending.messages.empty(); ++sent) {
    auto message = std::move(pending.messages.front());
    pending.messages.pop_front();
    std::function<bool(Kind, std::string)> out;
    {
      std::lock_guard output_lock(output.mutex);
      out = output.deliver;
    }
    pending.final_delivery = OutputsFinal();
    lock.unlock();
    bool delivered = false;
    try {
      if (t_nesting != nullptr && ThreadStackLeft() < kNestedDeliveryStack) throw NestedDeliveryTooDeep();
      NestingScope nesting(queue, Kind{});
      OutsideCallScope outside;  // the handlers' own calls see the thread as outside its call
      delivered = out(message.first, message.second);
    } catch (...) {
      lock.lock();
      throw;  // the message is dropped, the rest stays queued
    }
    lock.lock();
    if (pending.deliverer != self) {
      // Taken over meanwhile (the outputs are final): a message this thread could not send goes back
      // first; the new deliverer sends the rest or, when it is done already, this thread does.
      if (!delivered) pending.messages.push_front(std::move(message));
      if (pending.deliverer != std::thread::id()) return pending.messages.empty();
      pending.deliverer = self;
      continue;
    }
    if (!delivered) {
      pending.messages.push_front(std::move(message));
      return false;
    }
  }
  return pending.messages.empty();
}

// The messages without an owner that are there now, on a thread that delivers them.
template <class Kind>
bool DrainShared() {
  if (!DeliversShared()) return true;
  MessageQueue& shared = SharedQueue();
  std::size_t most;
  {
    std::lock_guard lock(shared.mutex);
    most = shared.Of(Kind{}).messages.size();
  }
  return most == 0 || Drain<Kind>(shared, true, most);
}

bool DrainBoth(MessageQueue& queue) {
  const bool logs_done = Drain<LogLevel>(queue, true);
  const bool warnings_done = Drain<WarnCategory>(queue, true);
  return logs_done && warnings_done;
}

// Once the outputs are final: every queue, each taken over where another thread delivers it.
bool DrainEveryQueue() {
  std::vector<MessageRoute> queues;
  {
    QueueList& list = Queues();
    std::lock_guard lock(list.mutex);
    for (const auto& queue : list.queues) {
      if (MessageRoute held = queue.lock()) queues.push_back(std::move(held));
    }
  }
  bool done = DrainBoth(SharedQueue());
  for (const MessageRoute& queue : queues) done = DrainBoth(*queue) && done;
  return done;
}

// Every message is valid UTF-8 from here on, so that an output never fails on its text.
template <class Kind>
bool Emit(Kind kind, std::string message) {
  if (!IsValidUtf8(message)) message = EscapeInvalidUtf8(message);
  MessageQueue& route = Route();
  DrainShared<Kind>();
  return Drain<Kind>(Queue(route, kind, message), false);
}

template <class Kind>
std::size_t PendingCount() {
  std::size_t count = 0;
  if (MessageQueue* mine = QueueOfThisThread()) {
    std::lock_guard lock(mine->mutex);
    count += mine->Of(Kind{}).messages.size();
  }
  MessageQueue& shared = SharedQueue();
  std::lock_guard lock(shared.mutex);
  return count + shared.Of(Kind{}).messages.size();
}

template <class Kind>
void Abandon(MessageQueue& queue) noexcept {
  std::lock_guard lock(queue.mutex);
  Pending<Kind>& pending = queue.Of(Kind{});
  if (pending.deliverer != std::this_thread::get_id()) return;
  pending.deliverer = std::thread::id();
  queue.idle.notify_all();
}

// In a forked child: a delivery of another thread does not exist, and nobody waits on the condition
// variable.
void ForgetOtherDeliveries(MessageQueue& queue, std::thread::id self) noexcept {
  if (queue.logs.deliverer != self) queue.logs.deliverer = std::thread::id();
  if (queue.warnings.deliverer != self) queue.warnings.deliverer = std::thread::id();
  new (&queue.idle) std::condition_variable();
}

void ClearMessages(MessageQueue& queue) noexcept {
  queue.logs.messages.clear();
  queue.warnings.messages.clear();
}

}  // namespace

namespace detail {

// Lock order: the list, each queue, the shared queue, the outputs.
void LockChannelsForFork() noexcept {
  QueueList& list = Queues();
  list.mutex.lock();
  for (const auto& queue : list.queues) {
    if (MessageRoute held = queue.lock()) list.held.push_back(std::move(held));  // room reserved
  }
  for (const MessageRoute& queue : list.held) queue->mutex.lock();
  SharedQueue().mutex.lock();
  LogOutput().mutex.lock();
  WarningOutput().mutex.lock();
}

void UnlockChannelsInParent() noexcept {
  QueueList& list = Queues();
  WarningOutput().mutex.unlock();
  LogOutput().mutex.unlock();
  SharedQueue().mutex.unlock();
  for (const MessageRoute& queue : list.held) queue->mutex.unlock();
  list.held.clear();
  list.mutex.unlock();
}

// The forking thread keeps its queue; the parent delivers the others' and those without an owner.
void ResetChannelsInChild() noexcept {
  QueueList& list = Queues();
  const std::thread::id self = std::this_thread::get_id();
  WarningOutput().mutex.unlock();
  LogOutput().mutex.unlock();
  MessageQueue& shared = SharedQueue();
  ClearMessages(shared);
  ForgetOtherDeliveries(shared, self);
  shared.mutex.unlock();
  for (const MessageRoute& queue : list.held) {
    if (queue->owner != self) {
      ClearMessages(*queue);
      queue->ended = true;
    }
    ForgetOtherDeliveries(*queue, self);
    queue->mutex.unlock();
  }
  std::erase_if(list.queues, [self](const std::weak_ptr<MessageQueue>& queue) {
    const MessageRoute held = queue.lock();
    return !held || held->owner != self;
  });
  list.held.clear();
  list.mutex.unlock();
}

}  // namespace detail

// Constructed at load, before import replaces the console outputs.
[[maybe_unused]] static const bool channels_ready =
    (LogOutput(), WarningOutput(), SharedRoute(), Queues(),
     SetForkHandlers(ForkParty::kLogChannels,
                     {&detail::LockChannelsForFork, &detail::UnlockChannelsInParent, &detail::ResetChannelsInChild}),
     true);

void SetDeliveringThreadCheck(DeliveringThreadCheck check) {
  delivering_thread.store(check != nullptr ? check : EveryThreadDelivers, std::memory_order_release);
}

void SetFinalOutputsCheck(FinalOutputsCheck check) {
  final_outputs.store(check != nullptr ? check : NeverFinal, std::memory_order_release);
}

MessageRoute CurrentMessageRoute() { return RouteOfThisThread(); }

MessageRouteScope::MessageRouteScope(MessageRoute route) noexcept : saved_(std::exchange(t_messages.route, std::move(route))) {}

MessageRouteScope::~MessageRouteScope() { t_messages.route = std::move(saved_); }

void SetLoggingOutput(LogOutputFn output) {
  std::lock_guard lock(LogOutput().mutex);
  LogOutput().deliver = std::move(output);
}

void SetWarningOutput(WarningOutputFn output) {
  std::lock_guard lock(WarningOutput().mutex);
  WarningOutput().deliver = std::move(output);
}

LogOutputFn ConsoleLoggingOutput() { return ConsoleLog; }
WarningOutputFn ConsoleWarningOutput() { return ConsoleWarning; }

bool log_message(LogLevel level, std::string message) { return Emit(level, std::move(message)); }
bool warn(std::string message) { return Emit(WarnCategory::General, std::move(message)); }
bool warn_deprecated(std::string message) { return Emit(WarnCategory::Deprecation, std::move(message)); }
bool warn_future(std::string message) { return Emit(WarnCategory::Future, std::move(message)); }

bool flush_pending_messages() {
  if (OutputsFinal()) return DrainEveryQueue();
  const bool logs_done = DrainShared<LogLevel>();
  const bool warnings_done = DrainShared<WarnCategory>();
  MessageQueue* mine = QueueOfThisThread();
  return (mine == nullptr || DrainBoth(*mine)) && logs_done && warnings_done;
}

std::size_t pending_log_count() { return PendingCount<LogLevel>(); }
std::size_t pending_warning_count() { return PendingCount<WarnCategory>(); }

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

int detail::SetMessageHolds(int holds) noexcept { return std::exchange(t_holds, holds); }

void AbandonDelivery() noexcept {
  for (const Nesting* level = t_nesting; level != nullptr; level = level->around) {
    if (level->logs) {
      Abandon<LogLevel>(level->delivered);
    } else {
      Abandon<WarnCategory>(level->delivered);
    }
  }
}

}  // namespace libtavo
