#include "core/runtime/fork_safety.hpp"

#include <new>

namespace libtavo {
namespace {

// The handlers of each part, set once; `ready` is set after them.
struct PartySlot {
  std::atomic<void (*)() noexcept> prepare{nullptr};
  std::atomic<void (*)() noexcept> in_parent{nullptr};
  std::atomic<void (*)() noexcept> in_child{nullptr};
  std::atomic<bool> ready{false};
};
constinit PartySlot slots[kForkParties];

// The handlers of the fork under way, as they were when it began: a part set up meanwhile takes part
// from the next fork on. The C library runs the handlers of one fork at a time.
ForkPartyHandlers this_fork[kForkParties];

void PrepareAll() noexcept {
  for (int party = 0; party < kForkParties; ++party) {
    const PartySlot& slot = slots[party];
    ForkPartyHandlers& handlers = this_fork[party];
    handlers = {};
    if (!slot.ready.load(std::memory_order_acquire)) continue;
    handlers = {slot.prepare.load(std::memory_order_relaxed), slot.in_parent.load(std::memory_order_relaxed),
                slot.in_child.load(std::memory_order_relaxed)};
    if (handlers.prepare != nullptr) handlers.prepare();
  }
}
void InParentAll() noexcept {
  for (int party = kForkParties - 1; party >= 0; --party) {
    if (this_fork[party].in_parent != nullptr) this_fork[party].in_parent();
  }
}
void InChildAll() noexcept {
  for (int party = kForkParties - 1; party >= 0; --party) {
    if (this_fork[party].in_child != nullptr) this_fork[party].in_child();
  }
}

}  // namespace

void SetForkHandlers(ForkParty party, ForkPartyHandlers handlers) noexcept {
  [[maybe_unused]] static const int registered = pthread_atfork(&PrepareAll, &InParentAll, &InChildAll);
  PartySlot& slot = slots[static_cast<int>(party)];
  slot.prepare.store(handlers.prepare, std::memory_order_relaxed);
  slot.in_parent.store(handlers.in_parent, std::memory_order_relaxed);
  slot.in_child.store(handlers.in_child, std::memory_order_relaxed);
  slot.ready.store(true, std::memory_order_release);
}

}  // namespace libtavo

namespace libtavo::detail {

static_assert(std::atomic<pthread_t>::is_always_lock_free);

namespace {

// Guards the list; held by the forking thread from before the fork until after it.
constinit std::mutex list_mutex;
constinit ForkAwareMutex* first = nullptr;

}  // namespace

struct ForkHandlers {
  static void Prepare() noexcept {
    list_mutex.lock();
    const pthread_t self = pthread_self();
    for (ForkAwareMutex* m = first; m != nullptr; m = m->next_) {
      if (m->kind_ != ForkAwareMutex::Kind::kHeld || pthread_equal(m->owner_.load(std::memory_order_relaxed), self)) {
        continue;
      }
      m->mutex_.lock();
      m->held_for_fork_ = true;
    }
  }

  static void InParent() noexcept {
    for (ForkAwareMutex* m = first; m != nullptr; m = m->next_) {
      if (!m->held_for_fork_) continue;
      m->held_for_fork_ = false;
      m->mutex_.unlock();
    }
    list_mutex.unlock();
  }

  // The child has one thread: nothing here races.
  static void InChild() noexcept {
    const pthread_t self = pthread_self();
    for (ForkAwareMutex* m = first; m != nullptr; m = m->next_) {
      if (m->held_for_fork_) {
        m->held_for_fork_ = false;
        m->mutex_.unlock();
        if (m->in_child_ != nullptr) m->in_child_();
      } else if (m->kind_ == ForkAwareMutex::Kind::kRenewed &&
                 !pthread_equal(m->owner_.load(std::memory_order_relaxed), self)) {
        // The parent's holder, if any, is not in the child.
        new (&m->mutex_) std::mutex();
        m->owner_.store(pthread_t{}, std::memory_order_relaxed);
      }
    }
    list_mutex.unlock();
  }
};

ForkAwareMutex::ForkAwareMutex(Kind kind, void (*in_child)() noexcept) : kind_(kind), in_child_(in_child) {
  [[maybe_unused]] static const bool registered =
      (SetForkHandlers(ForkParty::kForkSafeLocks,
                       {&ForkHandlers::Prepare, &ForkHandlers::InParent, &ForkHandlers::InChild}),
       true);
  std::lock_guard lock(list_mutex);
  next_ = first;
  if (first != nullptr) first->previous_ = this;
  first = this;
}

ForkAwareMutex::~ForkAwareMutex() {
  std::lock_guard lock(list_mutex);
  if (previous_ != nullptr) {
    previous_->next_ = next_;
  } else {
    first = next_;
  }
  if (next_ != nullptr) next_->previous_ = previous_;
}

}  // namespace libtavo::detail
