#include "core/runtime/fork_safety.hpp"

#include <new>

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
  [[maybe_unused]] static const int registered =
      pthread_atfork(&ForkHandlers::Prepare, &ForkHandlers::InParent, &ForkHandlers::InChild);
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
