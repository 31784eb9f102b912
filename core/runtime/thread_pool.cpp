#include "core/runtime/thread_pool.hpp"

#include <exception>

namespace libtavo {

namespace {
thread_local bool t_on_worker = false;
}  // namespace

bool ThreadPool::on_worker_thread() noexcept { return t_on_worker; }

std::uint32_t ThreadPool::hardware_threads() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1u : static_cast<std::uint32_t>(n);
}

ThreadPool::ThreadPool(std::uint32_t num_threads) { start(num_threads); }

ThreadPool::~ThreadPool() {
  wait();
  stop();
}

std::uint32_t ThreadPool::get_thread_count() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::uint32_t>(threads_.size());
}

void ThreadPool::start(std::uint32_t num_threads) {
  if (num_threads == 0) num_threads = hardware_threads();
  std::lock_guard lock(mutex_);
  stopping_ = false;
  threads_.reserve(num_threads);
  for (std::uint32_t i = 0; i < num_threads; ++i) threads_.emplace_back([this] { worker(); });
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
  wait();
  stop();
  start(num_threads);
}

void ThreadPool::detach_task(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  task_available_.notify_one();
}

void ThreadPool::worker() {
  t_on_worker = true;
  std::unique_lock lock(mutex_);
  for (;;) {
    task_available_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
    if (tasks_.empty()) return;  // stopping with nothing left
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

// Start the workers at load.
[[maybe_unused]] static ThreadPool& pool_at_load = global_thread_pool();

void WaitAll(std::vector<std::future<void>>& futures) {
  std::exception_ptr first;
  for (auto& f : futures) {
    try {
      f.get();
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

}  // namespace libtavo
