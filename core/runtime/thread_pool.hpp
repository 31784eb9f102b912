// The module's worker pool: a set of workers over one FIFO queue of tasks.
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
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace libtavo {

namespace detail {
class ComputeState;

// A task of the submitting thread's call (see ThreadPool::submit_task) and the future of its value.
template <class R, class F>
std::pair<std::function<void()>, std::future<R>> CallTask(F&& f) {
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  std::function<void()> task = [control = CurrentCallControl(), route = CurrentMessageRoute(), promise,
                                fn = std::forward<F>(f)]() mutable {
    MessageRouteScope routed(std::move(route));
    try {
      if constexpr (std::is_void_v<R>) {
        RunTaskOf(control, fn);
        promise->set_value();
      } else {
        std::optional<R> value;
        auto call = [&] { value.emplace(fn()); };
        RunTaskOf(control, call);
        promise->set_value(std::move(*value));
      }
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  };
  return {std::move(task), std::move(future)};
}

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

namespace detail {
class TaskGroupState;
}  // namespace detail

class ThreadPool {
 public:
  // Starts num_threads workers (0: default_thread_count()), or as many as could be made when the
  // system refuses more; throws when not even one could be made.
  explicit ThreadPool(std::uint32_t num_threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // The worker count: the count due now (see user_thread_count). Workers beyond it that still run a
  // task end once it is done.
  std::uint32_t get_thread_count() const;

  // Waits until the queue is empty and no task runs.
  void wait();
  // Waits until no task runs (tasks may stay queued) or `deadline` passes; whether none runs.
  bool WaitUntilNoTaskRuns(std::chrono::steady_clock::time_point deadline);

  // A change of the worker count waits for no task: the workers it adds start at once, and those it
  // takes away end once the task they run, if any, is done (a worker beyond the count takes no task);
  // it wakes and waits only for those that were idle (or had not begun) to end, which they do at once.
  // A resize to the count the pool has does nothing. So a resize of any thread, at any moment, loses
  // no task and holds up no call, also a resize inside a call whose own tasks are parked (a signal
  // handler's). When new workers cannot be made, the count stays as it was and the error propagates.
  //
  // A worker whose task parks for its call's pause (interrupt.hpp) no longer serves: another one is
  // started in its place, so that the tasks of other calls, a signal handler's among them, find the
  // workers that are due; the parked one ends once its task is done.

  // The worker count the user chose: set_user_thread_count, at first the count the pool was made
  // with. Calls may ask for workers of their own for a while (add_size_request): while requests are
  // held the pool has the sum of the counts they ask for, at least the user's count where a request
  // asks for that too, and the user's count once the last is dropped.
  std::uint32_t user_thread_count() const;
  // Sets the user's count (0: default_thread_count()); when the resize fails, the count stays.
  void set_user_thread_count(std::uint32_t num_threads);
  // Sets the user's count as set_user_thread_count does and replaces every worker by a fresh one;
  // the former workers end once idle.
  void reset(std::uint32_t num_threads);
  // A request for num_threads workers, or with `or_user_count` for at least the user's count too;
  // returns its id for drop_size_request. When the resize fails, the request is not kept.
  std::uint64_t add_size_request(std::uint32_t num_threads, bool or_user_count);
  void drop_size_request(std::uint64_t id) noexcept;

  // Tasks belong to the call of the submitting thread (see interrupt.hpp): while it pauses, those
  // not yet begun stay queued (the workers take the tasks of other calls) and those running park; once
  // it stopped, those not yet started end at once (submit_task: with Interrupted).
  // Their log records and warnings go out through that thread (see diagnostics.hpp).
  void detach_task(std::function<void()> task);

  template <class F, class R = std::invoke_result_t<std::decay_t<F>>>
  std::future<R> submit_task(F&& f) {
    auto [task, future] = detail::CallTask<R>(std::forward<F>(f));
    Enqueue(std::move(task));
    return std::move(future);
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
  friend class detail::TaskGroupState;

  // Queues a task of the submitting thread's call (which the task holds).
  void Enqueue(std::function<void()> task);
  ComputeTask SubmitCompute(std::function<void()> body);
  struct Queued {
    // Held here too: a computation's task lets its control go once it ran on the submitting thread.
    std::shared_ptr<detail::CallControl> call;
    std::function<void()> run;
  };
  // Caller holds mutex_: the first queued task whose call does not pause; the tasks of calls that
  // pause stay queued, and their calls wake the workers once they go on.
  std::deque<Queued>::iterator NextRunnable() noexcept;
  static void WakeWorkers(void* pool) noexcept;
  struct Worker {
    std::thread thread;
    std::uint64_t crew;
    bool idle = true;       // takes no task: waits for one, or has not begun its loop
    bool set_aside = false;  // its task parked for a pause: serves no more, and ends once the task is done
    bool ended = false;     // has left its loop: joined at the next resize
  };

  // Caller holds mutex_: starts workers of the serving crew until `count` serve; throws when one
  // cannot be made (those started serve).
  void StartWorkers(std::uint32_t count);
  void worker(Worker* self);
  // Caller holds mutex_: whether the worker is to end rather than take a task.
  bool Leaving(const Worker& w) const noexcept { return w.crew != crew_ || w.set_aside || serving_ > count_; }
  // Caller holds mutex_: a worker of the serving crew serves no more (it ended, or was set aside).
  // Fewer workers may then be beyond the count, which can end a resize's wait (JoinLeavers): the one
  // change of serving_ downwards, and it tells that wait.
  void ServeOneLess() noexcept;
  // On a worker of this pool whose task parks (detail::ParkNotice): another worker serves in its place.
  static void WorkerParks() noexcept;
  void SetAside(Worker& self) noexcept;
  // Caller holds mutex_ (in `lock`): wakes the idle workers that are to end (all of them with
  // `wake_all`, after a change of crew; else as many as are beyond the count), waits until they have
  // ended, then joins the workers that ended.
  void JoinLeavers(std::unique_lock<std::mutex>& lock, bool wake_all);
  // Caller holds mutex_: joins the workers that have left their loop (at once: they are ending).
  void JoinEnded();
  // Caller holds size_mutex_: the count that the user's count and the requests call for.
  std::uint32_t DueThreadCount() const;
  // Caller holds size_mutex_: gives the pool the due count (see above); `renew` replaces every worker.
  void Apply(bool renew);
  // set_user_thread_count, and reset with `renew`.
  void SetUserCount(std::uint32_t num_threads, bool renew);

  mutable std::mutex mutex_;
  std::condition_variable task_available_;
  std::condition_variable idle_;
  // A worker ended or serves no more: JoinLeavers' condition may hold now.
  std::condition_variable gone_;
  std::deque<Queued> tasks_;
  std::size_t running_ = 0;
  bool stopping_ = false;
  // The worker count (get_thread_count), the workers of the serving crew that have not begun to end,
  // and every worker not yet joined. A reset makes a new crew: the workers of the former ones end
  // once idle.
  std::uint32_t count_ = 0;
  std::uint32_t serving_ = 0;
  std::list<Worker> workers_;
  std::uint64_t crew_ = 1;
  std::uint64_t crews_issued_ = 1;

  struct SizeRequest {
    std::uint64_t id;
    std::uint32_t num_threads;
    bool or_user_count;
  };
  // Held to read or change the counts and while they are applied (which waits for nothing); taken
  // before mutex_.
  mutable std::mutex size_mutex_;
  std::uint32_t user_count_ = 0;
  std::vector<SizeRequest> size_requests_;
  std::uint64_t requests_issued_ = 0;
};

// Tasks of one call on a pool, of which at most `limit` are in the pool at once: a task beyond the
// limit waits in the group and runs, in the order submitted, on the worker of a task of the group that
// ends, so that it never queues behind other calls' tasks. Tasks belong to the submitting thread's
// call as submit_task's do. The group may be dropped before its tasks end.
class TaskGroup {
 public:
  TaskGroup(ThreadPool& pool, std::size_t limit);

  template <class F, class R = std::invoke_result_t<std::decay_t<F>>>
  std::future<R> submit_task(F&& f) {
    auto [task, future] = detail::CallTask<R>(std::forward<F>(f));
    Submit(std::move(task));
    return std::move(future);
  }

 private:
  void Submit(std::function<void()> task);

  std::shared_ptr<detail::TaskGroupState> state_;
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
