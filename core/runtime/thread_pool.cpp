#include "core/runtime/thread_pool.hpp"

#include <atomic>
#include <chrono>
#include <exception>

namespace libtavo {

namespace {
thread_local bool t_on_worker = false;

constexpr std::chrono::milliseconds kResizePass{16};

void WaitBackToBack(const std::function<bool()>& pass) {
  while (!pass()) {
  }
}

std::atomic<ThreadPool::ResizeWait> resize_wait{WaitBackToBack};
}  // namespace

void ThreadPool::SetResizeWait(ResizeWait wait) noexcept {
  resize_wait.store(wait != nullptr ? wait : WaitBackToBack, std::memory_order_release);
}

bool ThreadPool::on_worker_thread() noexcept { return t_on_worker; }

std::uint32_t ThreadPool::hardware_threads() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1u : static_cast<std::uint32_t>(n);
}

ThreadPool::ThreadPool(std::uint32_t num_threads) {
  std::exception_ptr error;
  threads_ = StartWorkers(num_threads, generation_, error);
  if (threads_.empty() && error) std::rethrow_exception(error);
}

ThreadPool::~ThreadPool() {
  wait();
  stop();
}

std::uint32_t ThreadPool::get_thread_count() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::uint32_t>(threads_.size());
}

std::vector<std::thread> ThreadPool::StartWorkers(std::uint32_t num_threads, std::uint64_t id,
                                                  std::exception_ptr& error) {
  if (num_threads == 0) num_threads = hardware_threads();
  std::vector<std::thread> threads;
  try {
    threads.reserve(num_threads);
    for (std::uint32_t i = 0; i < num_threads; ++i) threads.emplace_back([this, id] { worker(id); });
  } catch (...) {
    error = std::current_exception();
  }
  return threads;
}

void ThreadPool::stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    threads.swap(threads_);
  }
  task_available_.notify_all();
  for (auto& t : threads) t.join();
}

void ThreadPool::wait() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return tasks_.empty() && running_ == 0; });
}

void ThreadPool::reset(std::uint32_t num_threads) {
  const ResizeWait wait = resize_wait.load(std::memory_order_acquire);
  wait([this] {
    std::unique_lock lock(mutex_);
    if (!idle_.wait_for(lock, kResizePass, [this] { return !resizing_; })) return false;
    resizing_ = true;
    return true;
  });
  std::uint64_t id;
  {
    std::lock_guard lock(mutex_);
    id = pending_ = ++issued_;
  }
  // The new workers wait until they are switched in; the old ones serve the queue meanwhile.
  std::exception_ptr error;
  std::vector<std::thread> fresh = StartWorkers(num_threads, id, error);
  std::vector<std::thread> old;
  if (!error) {
    try {
      wait([this, &fresh, &old] {
        std::unique_lock lock(mutex_);
        if (!idle_.wait_for(lock, kResizePass, [this] { return tasks_.empty() && running_ == 0; })) return false;
        generation_ = pending_;
        old.swap(threads_);
        threads_.swap(fresh);
        return true;
      });
    } catch (...) {
      error = std::current_exception();
    }
  }
  {
    std::lock_guard lock(mutex_);
    pending_ = 0;  // the workers that were not switched in end
    resizing_ = false;
  }
  task_available_.notify_all();
  idle_.notify_all();
  // The old workers were idle when retired: they end at once.
  for (auto& t : old) t.join();
  for (auto& t : fresh) t.join();
  if (error) std::rethrow_exception(error);
}

void ThreadPool::detach_task(std::function<void()> task) {
  Enqueue([control = detail::CurrentCallControl(), task = std::move(task)]() mutable { detail::RunTaskOf(control, task); });
}

void ThreadPool::Enqueue(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  task_available_.notify_one();
}

void ThreadPool::worker(std::uint64_t id) {
  t_on_worker = true;
  std::unique_lock lock(mutex_);
  for (;;) {
    task_available_.wait(lock, [this, id] {
      return Retired(id) || (id == generation_ && (stopping_ || !tasks_.empty()));
    });
    if (Retired(id) || tasks_.empty()) return;  // retired, or stopping with nothing left
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    ++running_;
    lock.unlock();
    try {
      task();
    } catch (...) {
      // Detached tasks own their errors; submit_task routes them into its future.
    }
    task = nullptr;
    lock.lock();
    --running_;
    if (tasks_.empty() && running_ == 0) idle_.notify_all();
  }
}

ThreadPool& global_thread_pool() {
  static ThreadPool pool(ThreadPool::hardware_threads());
  return pool;
}

void WaitAll(std::vector<std::future<void>>& futures) {
  constexpr std::chrono::milliseconds kStep{5};
  std::exception_ptr first;
  for (auto& f : futures) {
    while (!first && f.wait_for(kStep) != std::future_status::ready) {
      try {
        InterruptCheck();
      } catch (...) {
        first = std::current_exception();
      }
    }
    try {
      f.get();
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

}  // namespace libtavo
