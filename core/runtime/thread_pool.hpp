// The module's worker pool: a fixed set of workers over one FIFO queue of tasks.
#pragma once

#include "core/runtime/diagnostics.hpp"
#include "core/runtime/interrupt.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace libtavo {

namespace detail {
class ComputeState;
}  // namespace detail

// A computation's pool task (ThreadPool::submit_compute): run once, by a worker that takes it from
// the queue or by the submitting thread, whichever claims it first. Dropping the handle drops the
// task if nobody began it, and otherwise waits for it to end: no task outlives what it reads.
class ComputeTask {
 public:
  ComputeTask() noexcept = default;
  explicit ComputeTask(std::shared_ptr<detail::ComputeState> state) noexcept : state_(std::move(state)) {}
  ComputeTask(ComputeTask&& other) noexcept = default;
  ComputeTask& operator=(ComputeTask&& other) noexcept;
  ~ComputeTask() { Abandon(); }

  bool valid() const noexcept { return state_ != nullptr; }
  // On the thread that submitted the task: runs it here, unless it was claimed already; whether it
  // ran here (its error, if any, is kept for error()). Elsewhere: false.
  bool RunHere() noexcept;
  // Claims the task so that it never runs (it ends with Interrupted); false once it was claimed.
  bool Drop() noexcept;
  // Waits up to `timeout` for the task to end (run, failed or dropped); whether it has.
  bool WaitFor(std::chrono::milliseconds timeout) const;
  // What the task threw, once it has ended; null when it ran through.
  std::exception_ptr error() const;

 private:
  // Drops the task, or waits until it ends where it was claimed; then lets it go.
  void Abandon() noexcept;

  std::shared_ptr<detail::ComputeState> state_;
};

class ThreadPool {
 public:
  // Starts num_threads workers (0: default_thread_count()), or as many as could be made when the
  // system refuses more; throws when not even one could be made.
  explicit ThreadPool(std::uint32_t num_threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  std::uint32_t get_thread_count() const;

  // Waits until the queue is empty and no task runs.
  void wait();
  // Waits until no task runs (tasks may stay queued) or `deadline` passes; whether none runs.
  bool WaitUntilNoTaskRuns(std::chrono::steady_clock::time_point deadline);
  // Starts num_threads new workers (0: default_thread_count()), waits for the pool to go idle
  // (queue empty, no task running) and switches to them at that moment; the old workers end. The
  // wait goes through the resize wait (see SetResizeWait). Resizes of several threads may overlap:
  // each waits with workers of its own, and they switch in one at a time, each at a moment the pool
  // is idle. A resize holds nothing of the pool's while it waits (its new workers are its own), so
  // one whose thread stops for good there (a thread that gave up the interpreter lock, once Python
  // finalizes) holds up no other. When the new workers cannot all be made, or the wait throws, the
  // pool keeps the workers it had and the error propagates.
  void reset(std::uint32_t num_threads);

  // How a resize waits: `pass` waits a few milliseconds at most and tells whether the wait is over;
  // the resize wait calls it until then. The default runs the passes back to back; the binding layer
  // installs one that lets Python run during each pass and checks for Ctrl-C between them (a resize
  // waits for every task in the pool, also those of other threads' calls, which may need the
  // interpreter). Null restores the default.
  using ResizeWait = void (*)(const std::function<bool()>& pass);
  static void SetResizeWait(ResizeWait wait) noexcept;

  // The worker count the user chose: set_user_thread_count, at first the count the pool was made
  // with. Calls may ask for another count for a while (add_size_request): while requests are held
  // the pool has the largest count they ask for, and the user's count once the last is dropped.
  // Each change resizes the pool (reset) until it has the count then due; errors of the resize
  // propagate.
  std::uint32_t user_thread_count() const;
  // Sets the user's count (0: default_thread_count()); when the resize fails, the count stays.
  void set_user_thread_count(std::uint32_t num_threads);
  // A request for num_threads workers, or with `or_user_count` for at least the user's count too;
  // returns its id for drop_size_request. When the resize fails, the request is not kept.
  std::uint64_t add_size_request(std::uint32_t num_threads, bool or_user_count);
  void drop_size_request(std::uint64_t id);

  // Tasks belong to the call of the submitting thread (see interrupt.hpp): they park while it
  // pauses, and once it stopped, those not yet started end at once (submit_task: with Interrupted).
  // Their log records and warnings go out through that thread (see diagnostics.hpp).
  void detach_task(std::function<void()> task);

  template <class F, class R = std::invoke_result_t<std::decay_t<F>>>
  std::future<R> submit_task(F&& f) {
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    Enqueue([control = detail::CurrentCallControl(), route = CurrentMessageRoute(), promise,
             fn = std::forward<F>(f)]() mutable {
      MessageRouteScope routed(std::move(route));
      try {
        if constexpr (std::is_void_v<R>) {
          detail::RunTaskOf(control, fn);
          promise->set_value();
        } else {
          std::optional<R> value;
          auto call = [&] { value.emplace(fn()); };
          detail::RunTaskOf(control, call);
          promise->set_value(std::move(*value));
        }
      } catch (...) {
        promise->set_exception(std::current_exception());
      }
    });
    return future;
  }

  // A task of a computation on the call's own operands: a worker runs it, unless the thread that
  // submitted it claims it first (ComputeTask::RunHere, as WaitAll does), so that the computation
  // never waits for a worker to come free from other threads' work. It belongs to the submitting
  // thread's call as submit_task's tasks do.
  template <class F>
  ComputeTask submit_compute(F&& f) {
    return SubmitCompute(std::function<void()>(std::forward<F>(f)));
  }

  // Splits [first, last) into at most num_blocks contiguous blocks and submits block(begin, end)
  // for each as a computation's task; the tasks come back in block order. num_blocks 0 means the
  // worker count.
  template <class T, class F>
  std::vector<ComputeTask> submit_blocks(T first, T last, F block, std::size_t num_blocks = 0) {
    std::vector<ComputeTask> tasks;
    if (!(first < last)) return tasks;
    const std::size_t total = static_cast<std::size_t>(last - first);
    if (num_blocks == 0) num_blocks = get_thread_count();
    num_blocks = std::max<std::size_t>(1, std::min(num_blocks, total));
    const std::size_t base = total / num_blocks, extra = total % num_blocks;
    tasks.reserve(num_blocks);
    T begin = first;
    for (std::size_t i = 0; i < num_blocks; ++i) {
      const T end = static_cast<T>(begin + static_cast<T>(base + (i < extra ? 1 : 0)));
      tasks.push_back(submit_compute([block, begin, end] { block(begin, end); }));
      begin = end;
    }
    return tasks;
  }

  // The worker count of a pool made or reset with 0: the CPUs this process may use (its affinity
  // mask), capped by a cgroup CPU quota where one is set (rounded up), at least one.
  static std::uint32_t default_thread_count();

  // True on a worker thread of any pool: work started there runs inline, so a task never waits for
  // tasks queued behind it.
  static bool on_worker_thread() noexcept;

 private:
  void Enqueue(std::function<void()> task);
  ComputeTask SubmitCompute(std::function<void()> body);
  // Starts workers of generation `id` until num_threads run or one cannot be made; returns them.
  std::vector<std::thread> StartWorkers(std::uint32_t num_threads, std::uint64_t id, std::exception_ptr& error);
  void stop();
  void worker(std::uint64_t id);
  // Caller holds the mutex: whether a worker of generation `id` is to end (a worker of the serving
  // generation answers at the first comparison).
  bool Retired(std::uint64_t id) const noexcept {
    return id != generation_ && std::find(pending_.begin(), pending_.end(), id) == pending_.end();
  }
  // Caller holds size_mutex_: the count that the user's count and the requests call for.
  std::uint32_t DueThreadCount() const;
  // Resizes until the pool has the due count, also where another thread's resize came between.
  void Settle();

  mutable std::mutex mutex_;
  // Only workers of the serving generation wait here, so that a task's one wake-up reaches a worker
  // that can take it; those of a pending generation wait on switched_ until they serve or end.
  std::condition_variable task_available_;
  std::condition_variable switched_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
  std::size_t running_ = 0;
  bool stopping_ = false;
  // Workers serve the current generation; those of the generations in `pending_` (one per resize
  // under way) wait to be switched in by their reset.
  std::uint64_t generation_ = 1;
  std::vector<std::uint64_t> pending_;
  std::uint64_t issued_ = 1;

  struct SizeRequest {
    std::uint64_t id;
    std::uint32_t num_threads;
    bool or_user_count;
  };
  // Held only to read or change the counts, never during a resize.
  mutable std::mutex size_mutex_;
  std::uint32_t user_count_ = 0;
  std::vector<SizeRequest> size_requests_;
  std::uint64_t requests_issued_ = 0;
};

// The global pool, created on first use (the module's initialisation) with default_thread_count().
// It is never destroyed, so that exit neither waits for its tasks nor ends a thread that still uses
// it. A child forked from this process makes a pool of its own on first use, with the user's worker
// count of the parent's: the parent's workers, locks, condition variables and size requests are not
// the child's.
ThreadPool& global_thread_pool();
// Once the module's exit has begun (BeginModuleExit): waits until no task of the global pool runs any
// more, or `deadline` passes (tasks end at their next check, and none starts); a pool never made is
// not made. Whether none runs.
bool WaitForGlobalPoolTasksAtExit(std::chrono::steady_clock::time_point deadline) noexcept;

namespace detail {

// The CPU limit that a cgroup quota sets: `membership` is the text of /proc/self/cgroup, `root` where
// the cgroup file systems are mounted (/sys/fs/cgroup). Version 2: cpu.max ("<quota> <period>" or
// "max ...") of the process's cgroup and its ancestors; version 1: cpu.cfs_quota_us and
// cpu.cfs_period_us (quota -1: none) in the cpu controller's hierarchy. The smallest limit,
// quota / period rounded up and at least 1; empty when none is set.
std::optional<std::uint32_t> CgroupCpuLimit(const std::filesystem::path& root, const std::string& membership);

}  // namespace detail

// Waits for a computation's tasks, then rethrows the first error. The tasks that no worker has begun
// run on this thread (the calling thread submitted them), so the wait never depends on a worker
// coming free from other threads' work; it then waits for those that workers run, checking for
// Ctrl-C (InterruptCheck) meanwhile. Once the call ends with Interrupted, the tasks not begun are
// dropped and the wait is only for those running, which end at their next check.
void WaitAll(std::vector<ComputeTask>& tasks);

// Calls fn(i) for every i in [0, count), the calling thread and up to the worker count of the global
// pool taking the next index in turn; returns when all are done and rethrows the first error (the
// indices not yet taken are then skipped). On a worker thread, or with one index, runs inline. Kept
// out of line: inlined into a caller, it changed the caller's code enough to make the term sums of a
// single thread some 5% slower.
template <class F>
[[gnu::noinline]] void ParallelFor(std::size_t count, F&& fn) {
  if (count == 0) return;
  ThreadPool& pool = global_thread_pool();
  const std::size_t helpers =
      count == 1 || ThreadPool::on_worker_thread() ? 0 : std::min<std::size_t>(pool.get_thread_count(), count) - 1;
  if (helpers == 0) {
    for (std::size_t i = 0; i < count; ++i) {
      InterruptPoll();
      fn(i);
    }
    return;
  }
  MessageHold hold;  // no Python code on this thread while the helpers read the operands
  std::atomic<std::size_t> next{0};
  auto run = [&] {
    try {
      for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) {
        InterruptPoll();
        fn(i);
      }
    } catch (...) {
      next.store(count, std::memory_order_relaxed);
      throw;
    }
  };
  std::vector<ComputeTask> tasks;
  tasks.reserve(helpers);
  for (std::size_t w = 0; w < helpers; ++w) tasks.push_back(pool.submit_compute(run));
  std::exception_ptr error;
  try {
    run();
  } catch (...) {
    error = std::current_exception();
  }
  WaitAll(tasks);
  if (error) std::rethrow_exception(error);
  hold.Release();
}

}  // namespace libtavo
