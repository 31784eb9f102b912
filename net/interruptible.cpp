#include "net/interruptible.hpp"

#include "core/runtime/fork_safety.hpp"
#include "core/runtime/interrupt.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace libtavo::detail {

namespace {
thread_local Abandonment* t_abandonment = nullptr;

// The calls whose workers run: a list through the calls' abandonments. A forked child has none of
// the parent's workers.
struct RunningWorkers {
  Abandonment* first = nullptr;
  ForkHeldMutex mutex{[]() noexcept { Running().first = nullptr; }};
  std::condition_variable_any ended;

  static RunningWorkers& Running() {
    static auto* const running = new RunningWorkers;
    return *running;
  }
};
}  // namespace

RunningWorker::RunningWorker(std::shared_ptr<Abandonment> abandonment) : abandonment_(std::move(abandonment)) {
  RunningWorkers& running = RunningWorkers::Running();
  std::lock_guard lock(running.mutex);
  // Under the list's mutex, which the exit hook holds as it begins the exit: no worker starts after
  // the hook has abandoned those that run.
  if (ExitEndsThisWork()) {
    abandonment_.reset();
    throw KeyboardInterrupt();
  }
  abandonment_->next_running_ = running.first;
  if (running.first != nullptr) running.first->previous_running_ = abandonment_.get();
  running.first = abandonment_.get();
}

void RunningWorker::End() noexcept {
  if (!abandonment_) return;
  RunningWorkers& running = RunningWorkers::Running();
  {
    std::lock_guard lock(running.mutex);
    Abandonment& a = *abandonment_;
    if (a.previous_running_ != nullptr) {
      a.previous_running_->next_running_ = a.next_running_;
    } else if (running.first == &a) {
      running.first = a.next_running_;
    }
    if (a.next_running_ != nullptr) a.next_running_->previous_running_ = a.previous_running_;
    a.previous_running_ = a.next_running_ = nullptr;
  }
  running.ended.notify_all();
  abandonment_.reset();
}

void Abandonment::Abandon() noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  if (abandoned_.exchange(true)) return;
  changed_.notify_all();
  // Under the mutex: the step cannot leave, so what the cut touches is still there.
  if (cut_) {
    try {
      cut_();
    } catch (...) {
    }
  }
}

bool Abandonment::Enter(std::function<void()> cut) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (abandoned_.load()) return false;
  cut_ = std::move(cut);
  return true;
}

void Abandonment::Leave() noexcept {
  std::function<void()> cut;
  std::lock_guard<std::mutex> lock(mutex_);
  cut.swap(cut_);
}

bool Abandonment::SleepFor(std::chrono::steady_clock::duration duration) {
  std::unique_lock<std::mutex> lock(mutex_);
  return !changed_.wait_for(lock, duration, [this] { return abandoned_.load(); });
}

Abandonment* CurrentAbandonment() noexcept { return t_abandonment; }

WorkerScope::WorkerScope(Abandonment* a) noexcept : saved_(t_abandonment), owner_(a->for_main_thread()) {
  t_abandonment = a;
}

WorkerScope::~WorkerScope() { t_abandonment = saved_; }

}  // namespace libtavo::detail

namespace libtavo {

bool EndRunnerWorkers(std::chrono::milliseconds bound) noexcept {
  detail::RunningWorkers& running = detail::RunningWorkers::Running();
  std::unique_lock lock(running.mutex);
  BeginModuleExit();
  try {
    std::vector<std::shared_ptr<detail::Abandonment>> calls;
    for (detail::Abandonment* a = running.first; a != nullptr; a = a->next_running_) {
      calls.push_back(a->shared_from_this());
    }
    lock.unlock();
    for (const auto& call : calls) call->Abandon();
    lock.lock();
  } catch (...) {
    // No memory to list them: the wait below still lets those that end by themselves end.
    if (!lock.owns_lock()) lock.lock();
  }
  return running.ended.wait_for(lock, bound, [&running] { return running.first == nullptr; });
}

bool RunnerWorkersRun() noexcept {
  detail::RunningWorkers& running = detail::RunningWorkers::Running();
  std::lock_guard lock(running.mutex);
  return running.first != nullptr;
}

AbandonCut::AbandonCut(std::function<void()> cut) : abandonment_(detail::CurrentAbandonment()) {
  if (ExitEndsThisWork() || (abandonment_ != nullptr && !abandonment_->Enter(std::move(cut)))) {
    throw KeyboardInterrupt();
  }
}

AbandonCut::~AbandonCut() {
  if (abandonment_ != nullptr) abandonment_->Leave();
}

bool WorkAbandoned() noexcept {
  const detail::Abandonment* a = detail::CurrentAbandonment();
  return (a != nullptr && a->abandoned()) || ExitEndsThisWork();
}

void ThrowIfAbandoned() {
  if (WorkAbandoned()) throw KeyboardInterrupt();
}

void SleepUnlessAbandoned(std::chrono::steady_clock::duration duration) {
  // The exit is read between slices: nothing wakes a sleep when it begins.
  constexpr std::chrono::milliseconds kSlice{16};
  const auto until = std::chrono::steady_clock::now() + duration;
  detail::Abandonment* a = detail::CurrentAbandonment();
  if (a == nullptr) {
    SigintWait wait;
    while (!wait.SleepPass(until)) ThrowIfAbandoned();
    return;
  }
  for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
    if (!a->SleepFor(std::min<std::chrono::steady_clock::duration>(until - now, kSlice))) throw KeyboardInterrupt();
    ThrowIfAbandoned();
  }
}

}  // namespace libtavo
