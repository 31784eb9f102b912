#include "core/runtime/thread_pool.hpp"

#include "core/runtime/fork_safety.hpp"
#include "core/runtime/module_thread.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <exception>
#include <fstream>
#include <limits>
#include <sstream>
#include <utility>

namespace libtavo {

namespace {
thread_local bool t_on_worker = false;
// The pool and the record of the worker on this thread, for ThreadPool::WorkerParks.
thread_local ThreadPool* t_worker_pool = nullptr;
thread_local void* t_worker_record = nullptr;
}  // namespace

bool ThreadPool::on_worker_thread() noexcept { return t_on_worker; }

namespace {

// CPUs in this process's affinity mask; the hardware count when the mask cannot be read.
std::uint32_t AffinityCpuCount() {
  for (int size = 1024; size <= (1 << 16); size *= 4) {
    cpu_set_t* set = CPU_ALLOC(size);
    if (set == nullptr) break;
    const std::size_t bytes = CPU_ALLOC_SIZE(size);
    const bool read = sched_getaffinity(0, bytes, set) == 0;
    const int count = read ? CPU_COUNT_S(bytes, set) : 0;
    CPU_FREE(set);
    if (read) return static_cast<std::uint32_t>(count);
    if (errno != EINVAL) break;  // EINVAL: the mask is larger than the set
  }
  return std::thread::hardware_concurrency();
}

std::optional<std::string> ReadText(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// quota / period rounded up, at least 1; nothing for a quota that is not a positive number.
std::optional<std::uint32_t> QuotaLimit(const std::string& quota, const std::string& period) {
  try {
    const long long q = std::stoll(quota);
    const long long p = std::stoll(period);
    if (q <= 0 || p <= 0) return std::nullopt;
    const long long cpus = (q + p - 1) / p;
    return static_cast<std::uint32_t>(std::clamp<long long>(cpus, 1, std::numeric_limits<std::uint32_t>::max()));
  } catch (const std::exception&) {
    return std::nullopt;  // "max", or not a number
  }
}

// A CPU count limit, unset where none is found.
using CpuLimit = std::optional<std::uint32_t>;

// The smaller of two limits, either of which may be unset.
CpuLimit Smaller(CpuLimit a, CpuLimit b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// The smallest limit that `read(dir)` finds in `dir` and its ancestors up to `top`; a cgroup path
// that is not below `top` (another namespace's view) is read at `top` only.
template <class Read>
std::optional<std::uint32_t> SmallestLimitUp(const std::filesystem::path& top, const std::string& cgroup,
                                             Read read) {
  std::filesystem::path dir = top;
  const std::filesystem::path relative = std::filesystem::path(cgroup).relative_path();
  if (!relative.empty()) {
    std::error_code error;
    if (std::filesystem::is_directory(top / relative, error)) dir = top / relative;
  }
  std::optional<std::uint32_t> limit;
  for (;;) {
    limit = Smaller(limit, read(dir));
    if (dir == top || !dir.has_relative_path()) break;
    dir = dir.parent_path();
  }
  return limit;
}

}  // namespace

namespace detail {

std::optional<std::uint32_t> CgroupCpuLimit(const std::filesystem::path& root, const std::string& membership) {
  std::optional<std::uint32_t> limit;
  std::istringstream lines(membership);
  for (std::string line; std::getline(lines, line);) {
    // "<id>:<controllers>:<path>"
    const auto first = line.find(':');
    const auto second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string cgroup = line.substr(second + 1);
    if (line.compare(0, first, "0") == 0 && controllers.empty()) {
      limit = Smaller(limit, SmallestLimitUp(root, cgroup, [](const std::filesystem::path& dir) -> CpuLimit {
        const auto text = ReadText(dir / "cpu.max");
        if (!text) return std::nullopt;
        std::istringstream fields(*text);
        std::string quota, period;
        fields >> quota >> period;
        return QuotaLimit(quota, period);
      }));
      continue;
    }
    std::istringstream names(controllers);
    bool cpu = false;
    for (std::string name; std::getline(names, name, ',');) cpu = cpu || name == "cpu";
    if (!cpu) continue;
    for (const char* mount : {"cpu,cpuacct", "cpuacct,cpu", "cpu"}) {
      const std::filesystem::path top = root / mount;
      std::error_code error;
      if (!std::filesystem::is_directory(top, error)) continue;
      limit = Smaller(limit, SmallestLimitUp(top, cgroup, [](const std::filesystem::path& dir) -> CpuLimit {
        const auto quota = ReadText(dir / "cpu.cfs_quota_us");
        const auto period = ReadText(dir / "cpu.cfs_period_us");
        if (!quota || !period) return std::nullopt;
        return QuotaLimit(*quota, *period);
      }));
      break;
    }
  }
  return limit;
}

}  // namespace detail

std::uint32_t ThreadPool::default_thread_count() {
  std::uint32_t n = AffinityCpuCount();
  if (const auto membership = ReadText("/proc/self/cgroup")) {
    if (const auto limit = detail::CgroupCpuLimit("/sys/fs/cgroup", *membership); limit && (n == 0 || *limit < n)) {
      n = *limit;
    }
  }
  return std::max<std::uint32_t>(n, 1);
}

ThreadPool::ThreadPool(std::uint32_t num_threads) {
  if (num_threads == 0) num_threads = default_thread_count();
  std::lock_guard lock(mutex_);
  count_ = num_threads;
  try {
    StartWorkers(num_threads);
  } catch (...) {
    if (serving_ == 0) throw;
  }
  count_ = serving_;
  user_count_ = serving_;
}

ThreadPool::~ThreadPool() {
  wait();
  std::list<Worker> workers;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    workers.swap(workers_);
  }
  task_available_.notify_all();
  for (Worker& w : workers) w.thread.join();
}

std::uint32_t ThreadPool::get_thread_count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

void ThreadPool::StartWorkers(std::uint32_t count) {
  while (serving_ < count) {
    Worker& w = workers_.emplace_back();
    w.crew = crew_;
    try {
      // The worker reads its record under the mutex, which this thread holds until the record is done.
      w.thread = StartModuleThread([this, self = &w] { worker(self); });
    } catch (...) {
      workers_.pop_back();
      throw;
    }
    ++serving_;
  }
}

void ThreadPool::JoinLeavers(std::unique_lock<std::mutex>& lock, bool wake_all) {
  if (wake_all) {
    task_available_.notify_all();
  } else if (serving_ > count_) {
    // Each wake-up reaches another waiting worker, which ends; one that had not begun its loop ends
    // as it begins. Busy workers end once their task is done, and the others sleep on.
    std::uint32_t idle = 0;
    for (const Worker& w : workers_) idle += !w.ended && w.idle && w.crew == crew_ && !w.set_aside ? 1 : 0;
    for (std::uint32_t i = std::min(serving_ - count_, idle); i > 0; --i) task_available_.notify_one();
  }
  gone_.wait(lock, [this] {
    return std::none_of(workers_.begin(), workers_.end(),
                        [this](const Worker& w) { return !w.ended && w.idle && Leaving(w); });
  });
  JoinEnded();
}

void ThreadPool::JoinEnded() {
  // Those that ended have left their loop: the joins wait only for their threads' end.
  for (auto w = workers_.begin(); w != workers_.end();) {
    if (w->ended) {
      w->thread.join();
      w = workers_.erase(w);
    } else {
      ++w;
    }
  }
}

void ThreadPool::wait() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return tasks_.empty() && running_ == 0; });
}

bool ThreadPool::WaitUntilNoTaskRuns(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return idle_.wait_until(lock, deadline, [this] { return running_ == 0; });
}

void ThreadPool::Apply(bool renew) {
  const std::uint32_t due = DueThreadCount();
  std::unique_lock lock(mutex_);
  if (!renew && due == count_ && serving_ >= due) {
    // Nothing changes: no worker is started or woken.
    JoinEnded();
    return;
  }
  const std::uint32_t count = count_, serving = serving_;
  const std::uint64_t crew = crew_;
  try {
    if (renew) {
      crew_ = ++crews_issued_;
      serving_ = 0;
    }
    count_ = due;
    // Once the module exits, a worker takes no task (worker): none is started then.
    if (!ModuleExitBegun()) StartWorkers(due);
  } catch (...) {
    // The workers it started are beyond the count restored (or of a crew left), and end.
    count_ = count;
    if (renew) {
      crew_ = crew;
      serving_ = serving;
    }
    JoinLeavers(lock, renew);
    throw;
  }
  // Idle workers beyond the count, and those of a former crew, end now.
  JoinLeavers(lock, renew);
}

std::uint32_t ThreadPool::user_thread_count() const {
  std::lock_guard lock(size_mutex_);
  return user_count_;
}

void ThreadPool::SetUserCount(std::uint32_t num_threads, bool renew) {
  if (num_threads == 0) num_threads = default_thread_count();
  std::lock_guard lock(size_mutex_);
  const std::uint32_t former = std::exchange(user_count_, num_threads);
  try {
    Apply(renew);
  } catch (...) {
    user_count_ = former;
    throw;
  }
}

void ThreadPool::set_user_thread_count(std::uint32_t num_threads) { SetUserCount(num_threads, false); }

void ThreadPool::reset(std::uint32_t num_threads) { SetUserCount(num_threads, true); }

std::uint64_t ThreadPool::add_size_request(std::uint32_t num_threads, bool or_user_count) {
  std::lock_guard lock(size_mutex_);
  const std::uint64_t id = ++requests_issued_;
  size_requests_.push_back({id, num_threads, or_user_count});
  try {
    Apply(false);
  } catch (...) {
    size_requests_.pop_back();
    throw;
  }
  return id;
}

void ThreadPool::drop_size_request(std::uint64_t id) noexcept {
  std::lock_guard lock(size_mutex_);
  std::erase_if(size_requests_, [id](const SizeRequest& r) { return r.id == id; });
  Apply(false);  // a smaller count starts no worker: only a failed join would throw, which ends the process
}

std::uint32_t ThreadPool::DueThreadCount() const {
  if (size_requests_.empty()) return user_count_;
  // Each call has workers of its own: the requests add up.
  std::uint64_t sum = 0;
  bool with_user = false;
  for (const SizeRequest& r : size_requests_) {
    sum += r.num_threads;
    with_user = with_user || r.or_user_count;
  }
  auto due = static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, std::numeric_limits<std::uint32_t>::max()));
  if (with_user) due = std::max(due, user_count_);
  return std::max<std::uint32_t>(due, 1);
}

void ThreadPool::detach_task(std::function<void()> task) {
  Enqueue([control = detail::CurrentCallControl(), route = CurrentMessageRoute(), task = std::move(task)]() mutable {
    MessageRouteScope routed(std::move(route));
    detail::RunTaskOf(control, task);
  });
}

namespace detail {

class ComputeState {
 public:
  explicit ComputeState(std::function<void()> body)
      : body_(std::move(body)),
        control_(CurrentCallControl()),
        route_(CurrentMessageRoute()),
        submitter_(std::this_thread::get_id()) {}

  // Whether this caller is the first to claim the task.
  bool Claim() noexcept { return !claimed_.exchange(true, std::memory_order_acq_rel); }

  // The queue's side: runs the task on a worker as a task of its call, unless claimed already.
  void RunQueued() noexcept {
    if (!Claim()) return;
    std::exception_ptr error;
    {
      MessageRouteScope routed(std::move(route_));
      try {
        RunTaskOf(control_, body_);
      } catch (...) {
        error = std::current_exception();
      }
    }
    End(std::move(error));
  }

  // The submitting thread's side: the task runs in its own call, with this thread's polls.
  bool RunHere() noexcept {
    if (submitter_ != std::this_thread::get_id() || !Claim()) return false;
    std::exception_ptr error;
    try {
      body_();
    } catch (...) {
      error = std::current_exception();
    }
    End(std::move(error));
    return true;
  }

  bool Drop() noexcept {
    if (!Claim()) return false;
    End(std::make_exception_ptr(Interrupted()));
    return true;
  }

  bool WaitFor(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return ended_cv_.wait_for(lock, timeout, [this] { return ended_; });
  }

  void Wait() {
    std::unique_lock lock(mutex_);
    ended_cv_.wait(lock, [this] { return ended_; });
  }

  std::exception_ptr error() {
    std::lock_guard lock(mutex_);
    return error_;
  }

 private:
  // What the task holds goes before it is seen to end: the waiter may then free what it read.
  void End(std::exception_ptr error) noexcept {
    body_ = nullptr;
    control_.reset();
    route_.reset();
    {
      std::lock_guard lock(mutex_);
      error_ = std::move(error);
      ended_ = true;
    }
    ended_cv_.notify_all();
  }

  std::atomic<bool> claimed_{false};
  std::function<void()> body_;
  std::shared_ptr<CallControl> control_;
  MessageRoute route_;
  const std::thread::id submitter_;
  std::mutex mutex_;
  std::condition_variable ended_cv_;
  bool ended_ = false;
  std::exception_ptr error_;
};

}  // namespace detail

ComputeTask& ComputeTask::operator=(ComputeTask&& other) noexcept {
  if (this != &other) {
    Abandon();
    state_ = std::move(other.state_);
  }
  return *this;
}

bool ComputeTask::RunHere() noexcept { return state_->RunHere(); }

bool ComputeTask::Drop() noexcept { return state_->Drop(); }

bool ComputeTask::WaitFor(std::chrono::milliseconds timeout) const { return state_->WaitFor(timeout); }

std::exception_ptr ComputeTask::error() const { return state_->error(); }

// noexcept: a wait that fails ends the process rather than leave the task running behind what it reads.
void ComputeTask::Abandon() noexcept {
  if (!state_) return;
  if (!state_->Drop()) state_->Wait();
  state_.reset();
}

ComputeTask ThreadPool::SubmitCompute(std::function<void()> body) {
  auto state = std::make_shared<detail::ComputeState>(std::move(body));
  Enqueue([state] { state->RunQueued(); });
  return ComputeTask(std::move(state));
}

void ThreadPool::Enqueue(std::function<void()> task) {
  std::shared_ptr<detail::CallControl> call = detail::CurrentCallControl();
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back({std::move(call), std::move(task)});
  }
  task_available_.notify_one();
}

std::deque<ThreadPool::Queued>::iterator ThreadPool::NextRunnable() noexcept {
  for (auto task = tasks_.begin(); task != tasks_.end(); ++task) {
    // A call that went on meanwhile runs its task now.
    if (!task->call->Paused() || !task->call->WakeWhenOn(&WakeWorkers, this)) return task;
  }
  return tasks_.end();
}

void ThreadPool::WakeWorkers(void* pool) noexcept {
  auto* self = static_cast<ThreadPool*>(pool);
  // A worker that passed the call's tasks by waits by the time the mutex is free.
  { std::lock_guard lock(self->mutex_); }
  self->task_available_.notify_all();
}

namespace detail {

class TaskGroupState : public std::enable_shared_from_this<TaskGroupState> {
 public:
  TaskGroupState(ThreadPool& pool, std::size_t limit) : pool_(pool), limit_(std::max<std::size_t>(limit, 1)) {}

  void Submit(std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      if (in_pool_ >= limit_) {
        waiting_.push_back(std::move(task));
        return;
      }
      ++in_pool_;
    }
    try {
      pool_.Enqueue([state = shared_from_this(), task = std::move(task)]() mutable { state->Run(std::move(task)); });
    } catch (...) {
      std::lock_guard lock(mutex_);
      --in_pool_;
      throw;
    }
  }

 private:
  // On a worker: the task, then those that wait in the group, one after the other.
  void Run(std::function<void()> task) {
    for (;;) {
      task();
      task = nullptr;
      std::lock_guard lock(mutex_);
      // Once the module exits, no call waits for a task: none starts (as on the pool's queue).
      if (waiting_.empty() || ModuleExitBegun()) {
        --in_pool_;
        return;
      }
      task = std::move(waiting_.front());
      waiting_.pop_front();
    }
  }

  ThreadPool& pool_;
  const std::size_t limit_;
  std::mutex mutex_;
  std::size_t in_pool_ = 0;
  std::deque<std::function<void()>> waiting_;
};

}  // namespace detail

TaskGroup::TaskGroup(ThreadPool& pool, std::size_t limit)
    : state_(std::make_shared<detail::TaskGroupState>(pool, limit)) {}

void TaskGroup::Submit(std::function<void()> task) { state_->Submit(std::move(task)); }

void ThreadPool::WorkerParks() noexcept {
  if (t_worker_pool != nullptr) t_worker_pool->SetAside(*static_cast<Worker*>(t_worker_record));
}

void ThreadPool::SetAside(Worker& self) noexcept {
  std::lock_guard lock(mutex_);
  if (self.set_aside || self.crew != crew_) return;  // serves no more already
  self.set_aside = true;
  ServeOneLess();
  // Workers set aside at earlier pauses that have ended since: joined here, so that pauses without
  // resizes between them leave no ended thread behind.
  JoinEnded();
  // Once the module exits, a worker takes no task: none is started then. When none can be made, the
  // pool serves with those it has.
  if (ModuleExitBegun()) return;
  try {
    StartWorkers(count_);
  } catch (...) {
  }
}

void ThreadPool::worker(Worker* self) {
  t_on_worker = true;
  t_worker_pool = this;
  t_worker_record = self;
  detail::SetThreadParkNotice(&ThreadPool::WorkerParks);
  std::unique_lock lock(mutex_);
  for (;;) {
    self->idle = true;
    auto next = tasks_.end();
    while (!Leaving(*self) && (next = NextRunnable()) == tasks_.end() && !stopping_) task_available_.wait(lock);
    self->idle = false;
    // Once the module exits, no call waits for a task: none starts (their closures stay queued).
    if (Leaving(*self) || next == tasks_.end() || ModuleExitBegun()) break;  // or stopping with nothing left
    auto task = std::move(next->run);
    tasks_.erase(next);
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
    if (running_ == 0) idle_.notify_all();
  }
  self->ended = true;
  if (self->crew == crew_ && !self->set_aside) {
    ServeOneLess();
  } else {
    gone_.notify_all();
  }
  // A wake-up for a queued task may have come to this worker: it goes on to one that serves.
  if (!tasks_.empty()) task_available_.notify_one();
}

void ThreadPool::ServeOneLess() noexcept {
  if (serving_ > 0) --serving_;
  gone_.notify_all();
}

namespace {

std::atomic<ThreadPool*> global_pool{nullptr};
// The user's worker count of the global pool when this process last forked: a child's pool gets as
// many.
std::atomic<std::uint32_t> count_at_fork{0};

void BeforeFork() noexcept {
  if (ThreadPool* pool = global_pool.load(std::memory_order_acquire)) {
    count_at_fork.store(pool->user_thread_count(), std::memory_order_relaxed);
  }
}

// The parent's pool is left as it was: its workers do not exist in the child, and its mutex and
// condition variables count threads of the parent.
void InForkedChild() noexcept { global_pool.store(nullptr, std::memory_order_release); }

}  // namespace

ThreadPool& global_thread_pool() {
  if (ThreadPool* pool = global_pool.load(std::memory_order_acquire)) return *pool;
  [[maybe_unused]] static const bool registered =
      (SetForkHandlers(ForkParty::kWorkerPool, {&BeforeFork, nullptr, &InForkedChild}), true);
  const std::uint32_t count = count_at_fork.load(std::memory_order_relaxed);
  auto made = std::make_unique<ThreadPool>(count != 0 ? count : ThreadPool::default_thread_count());
  ThreadPool* expected = nullptr;
  if (global_pool.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel)) return *made.release();
  return *expected;  // another thread's pool came first; this one ends with its workers
}

bool WaitForGlobalPoolTasksAtExit(std::chrono::steady_clock::time_point deadline) noexcept {
  ThreadPool* pool = global_pool.load(std::memory_order_acquire);
  if (pool == nullptr) return true;
  try {
    return pool->WaitUntilNoTaskRuns(deadline);
  } catch (...) {
    return false;
  }
}

namespace {

bool IsInterrupted(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const Interrupted&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

void WaitAll(std::vector<ComputeTask>& tasks) {
  constexpr std::chrono::milliseconds kStep{5};
  std::exception_ptr first;
  // Whether the call ends: a check failed (Ctrl-C), or a task ended with Interrupted.
  bool stopping = false;
  const auto failed = [&](std::exception_ptr error, bool from_check) {
    if (!error) return;
    stopping = stopping || from_check || IsInterrupted(error);
    if (!first) first = std::move(error);
  };
  // The tasks no worker has begun run here, the last first (workers take the first first); once the
  // call ends, they are dropped.
  for (auto task = tasks.rbegin(); task != tasks.rend(); ++task) {
    if (!task->valid()) continue;
    if (!stopping) {
      try {
        InterruptPoll();
      } catch (...) {
        failed(std::current_exception(), true);
      }
    }
    if (stopping) {
      task->Drop();
    } else if (task->RunHere()) {
      failed(task->error(), false);
    }
  }
  // Then those that workers run: they compute, and end at their next check once the call stopped.
  for (ComputeTask& task : tasks) {
    if (!task.valid()) continue;
    while (!task.WaitFor(kStep)) {
      if (first) continue;
      try {
        InterruptCheck();
      } catch (...) {
        failed(std::current_exception(), true);
      }
    }
    failed(task.error(), false);
  }
  if (first) std::rethrow_exception(first);
}

}  // namespace libtavo
