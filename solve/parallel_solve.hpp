// parallel_solve: many solves lined up into tasks. Every task's model is converted on the calling
// thread; the solves of a task then run on the global worker pool, or, for clients whose steps call
// Python (kRunsOnCallingThread), later on the calling thread. The results come back in task order.
//
// A client's steps object is made by MakeSolveSteps(client), declared next to its steps class and
// found by argument-dependent lookup; nothing here names a client.
#pragma once

#include "core/constraint/constraint.hpp"
#include "core/runtime/thread_pool.hpp"
#include "net/interruptible.hpp"
#include "solve/solve_pipeline.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace libtavo {

inline constexpr const char* kNegativeConcurrency = "concurrency must be greater than or equal to 0";
inline constexpr const char* kNoModelOrClient = "at least one of model, client must be specified";
inline constexpr const char* kModelClientLength = "model and client must have the same length";

// One value for every task, or one per task.
template <class T>
using OneOrList = std::variant<T, std::vector<T>>;

// The solve options of parallel_solve as the binding layer read them: each one value for every task,
// or a list of one per task.
using ParallelSolveOptionArgs = BasicSolveOptions<OneOrList>;

// std::invalid_argument kNegativeConcurrency below 0.
void CheckConcurrency(std::int32_t concurrency);
// Every entry of every option resolved alone (ResolveSolveOptions, the other options as already
// checked or at their defaults), option by option in parameter order: a name that matches no entry,
// or a negative num_solves, anywhere in the arguments is reported before any length is compared.
void CheckSolveOptionEntries(const ParallelSolveOptionArgs& args);
// The options of each of `n` tasks: an option given once serves every task, a list gives each task
// its own; another length than 1 or n throws "<name> must have the same length as that of the model
// or client" for the first such option in parameter order.
std::vector<SolveOptions> BroadcastSolveOptions(const ParallelSolveOptionArgs& args, std::size_t n);
// The task count of `num_models` models and `num_clients` clients (one of either serves every task);
// throws kNoModelOrClient or kModelClientLength.
std::size_t ParallelTaskCount(std::size_t num_models, std::size_t num_clients);

// Logs the failed solves of task `task`: "parallel {}: {} cases out of {} tries failed", or, when
// none succeeded (`succeeded` empty), "parallel {}: all solves failed. None will be put in the result.".
void LogParallelFailures(std::size_t task, std::optional<std::size_t> succeeded, std::uint64_t num_solves);

// How many of a call's `pool_tasks` pool tasks run at once: with concurrency 0 all of them, else
// `concurrency` but never more than the tasks.
std::size_t ParallelTaskLimit(std::int32_t concurrency, std::size_t pool_tasks);

// Workers of the global pool for one call's `pool_tasks` tasks on the pool while it lives: with
// concurrency 0 at least one worker per task, else `concurrency` workers but never more than the
// tasks; left alone without pool tasks. A size request of the pool (ThreadPool::add_size_request):
// the requests of calls at once add up, so that each call's tasks start at once whatever other calls'
// tasks hold, and the user's count comes back when the last of them ends, also by an error.
class ParallelPoolSize {
 public:
  ParallelPoolSize(std::int32_t concurrency, std::size_t pool_tasks);
  ~ParallelPoolSize();
  ParallelPoolSize(const ParallelPoolSize&) = delete;
  ParallelPoolSize& operator=(const ParallelPoolSize&) = delete;

 private:
  std::optional<std::uint64_t> request_;
};

// Thrown into a queued pool task that starts after its call has failed; never reaches a caller.
class ParallelSolveCancelled : public std::exception {
 public:
  const char* what() const noexcept override { return "parallel solve cancelled"; }
};

namespace detail {

// The steps of a pool task: before each solve, the task gives up when its call has failed.
template <class Steps>
class CancellableSteps : public Steps {
 public:
  CancellableSteps(Steps steps, std::shared_ptr<const std::atomic<bool>> cancelled)
      : Steps(std::move(steps)), cancelled_(std::move(cancelled)) {}
  template <class Objective>
  typename Steps::ClientResult SolveOnce(const Objective& objective,
                                         std::span<const SharedConstraint> constraints) const {
    Check();
    return Steps::SolveOnce(objective, constraints);
  }
  template <class Objective>
  void DryRunOnce(const Objective& objective, std::span<const SharedConstraint> constraints) const {
    Check();
    Steps::DryRunOnce(objective, constraints);
  }
  void Check() const {
    if (cancelled_->load(std::memory_order_relaxed)) throw ParallelSolveCancelled();
  }

 private:
  std::shared_ptr<const std::atomic<bool>> cancelled_;
};

}  // namespace detail

// One started task: its model (read on the calling thread only) and the future of its solves.
template <class ClientResult>
struct ParallelSolveTask {
  Model* model = nullptr;
  std::future<ClientSolveOutput<ClientResult>> future;
  SolveTaskOptions options;
  std::uint32_t num_variables = 0;
  double preparation_time = 0.0;  // milliseconds on the calling thread
  bool on_pool = false;

  // Takes the solves' output (a deferred task runs now), decodes every answer against the task's
  // model and assembles the Result; its total is the preparation, the routine and this. Queued
  // messages are delivered first, also when it fails.
  Result<ClientResult> GetResult() {
    try {
      ClientSolveOutput<ClientResult> out = future.get();
      flush_pending_messages();
      const auto collect = detail::SolveClock::now();
      const double before = preparation_time + out.routine_time;
      return AssembleResult(*model, num_variables, std::move(out), options, before, collect);
    } catch (const std::exception&) {
      try {
        flush_pending_messages();
      } catch (...) {
      }
      throw;
    }
  }
};

namespace detail {

// Every pool task of a call, waited for before the call ends: a failed call first stops the queued
// tasks (they give up before their next solve), so no task outlives the models and clients it reads.
class PoolTaskDrain {
 public:
  PoolTaskDrain() : cancelled_(std::make_shared<std::atomic<bool>>(false)) {}
  ~PoolTaskDrain() {
    Cancel();
    for (const auto& wait : waits_) wait();
    try {
      flush_pending_messages();  // what the stopped tasks logged
    } catch (...) {
    }
  }
  PoolTaskDrain(const PoolTaskDrain&) = delete;
  PoolTaskDrain& operator=(const PoolTaskDrain&) = delete;

  const std::shared_ptr<std::atomic<bool>>& cancelled() const noexcept { return cancelled_; }
  void Cancel() noexcept { cancelled_->store(true, std::memory_order_relaxed); }
  // Registers a pool task's future (not owned; it must outlive this object), waited for in the passes
  // of the call's Ctrl-C guard (which must outlive this object too).
  template <class T>
  void Add(std::future<T>& future, SigintHandlerGuard& sigint) {
    waits_.push_back([&future, &sigint] {
      if (!future.valid()) return;
      while (!sigint.WaitPass(future)) {
      }
    });
  }
  void Reserve(std::size_t n) { waits_.reserve(n); }

 private:
  std::shared_ptr<std::atomic<bool>> cancelled_;
  std::vector<std::function<void()>> waits_;
};

// Waits for a pool task in passes of 16 ms, delivering queued messages between them; Ctrl-C ends the
// wait as `sigint` says, the call's pool tasks with it.
template <class T>
void WaitForPoolTask(std::future<T>& future, SigintHandlerGuard& sigint) {
  while (!sigint.WaitPass(future)) {
    sigint.Check();
    flush_pending_messages();
  }
}

// The task record of each alternative of a variant of Results.
template <class AnyResult>
struct TaskVariantOf;
template <class... Results>
struct TaskVariantOf<std::variant<Results...>> {
  using type = std::variant<ParallelSolveTask<typename Results::ClientResult>...>;
};

// What the pool tasks of a call share: the group they run in on the pool, the drain that stops and
// waits for them, and the Ctrl-C handler, held once the first of them starts.
struct PoolTaskContext {
  TaskGroup& group;
  PoolTaskDrain& drain;
  std::optional<SigintHandlerGuard>& sigint;
};

// Converts `model` for `client` on this thread and starts the task's solves: deferred to this thread
// for steps that call Python, else queued on the pool (the constraints' lazy caches filled here
// first). Its preparation time runs from just before the conversion to the start.
template <class Client>
auto StartParallelTask(Model& model, const Client& client, const SolveTaskOptions& options,
                       PoolTaskContext& context) {
  auto steps = MakeSolveSteps(client);
  using Steps = decltype(steps);
  ConvertedModel converted = ConvertModel(model, steps, options);
  const auto start = converted.start;
  ParallelSolveTask<typename Steps::ClientResult> task;
  task.model = &model;
  task.options = options;
  task.num_variables = converted.num_variables;
  if constexpr (Steps::kRunsOnCallingThread) {
    task.future = std::async(std::launch::deferred,
                             [steps = std::move(steps), converted = std::move(converted), options]() mutable {
                               return RunRoutine(std::move(converted), steps, options, false);
                             });
  } else {
    PrepareConstraints(converted.model.constraints.items);
    if (!context.sigint) context.sigint.emplace();
    CancellableSteps<Steps> guarded(std::move(steps), context.drain.cancelled());
    task.on_pool = true;
    task.future = context.group.submit_task(
        [steps = std::move(guarded), converted = std::move(converted), options]() mutable {
          steps.Check();
          return RunRoutine(std::move(converted), steps, options, false);
        });
  }
  task.preparation_time = MillisecondsSince(start);
  return task;
}

}  // namespace detail

namespace detail {

// The tasks of one call, started, waited for and collected; see ParallelSolve.
template <class AnyResult, class ClientPtr>
std::vector<std::optional<AnyResult>> SolveParallelTasks(const std::vector<Model*>& models,
                                                         const std::vector<ClientPtr>& clients,
                                                         const std::vector<SolveTaskOptions>& options,
                                                         std::size_t limit) {
  const std::size_t n = models.size();
  using Task = typename TaskVariantOf<AnyResult>::type;
  std::optional<SigintHandlerGuard> sigint;  // Ctrl-C ends the call, its pool tasks with it
  std::vector<Task> tasks;
  tasks.reserve(n);
  PoolTaskDrain drain;  // declared after the tasks: waits for them before they are released
  drain.Reserve(n);
  TaskGroup group(global_thread_pool(), limit);  // at most `limit` of the call's tasks at once
  PoolTaskContext context{group, drain, sigint};
  for (std::size_t i = 0; i < n; ++i) {
    if (sigint) sigint->Check();
    std::visit(
        [&](const auto* c) {
          auto started = StartParallelTask(*models[i], *c, options[i], context);
          auto& stored = std::get<decltype(started)>(tasks.emplace_back(std::move(started)));
          if (stored.on_pool) drain.Add(stored.future, *context.sigint);
        },
        clients[i]);
  }

  std::vector<std::optional<AnyResult>> results(n);
  const auto collect = [&](std::size_t i) {
    std::visit([&](auto& task) {
      auto result = task.GetResult();
      if (result.num_solves() > 0) results[i].emplace(std::move(result));
    }, tasks[i]);
  };
  // Deferred tasks first, on this thread, while the pool tasks run.
  for (std::size_t i = 0; i < n; ++i) {
    if (std::visit([](const auto& task) { return !task.on_pool; }, tasks[i])) {
      if (sigint) sigint->Check();
      collect(i);
    }
  }
  // Then the pool tasks, in task order.
  for (std::size_t i = 0; i < n; ++i) {
    const bool pending = std::visit(
        [&](auto& task) {
          if (!task.future.valid()) return false;
          WaitForPoolTask(task.future, *sigint);
          return true;
        },
        tasks[i]);
    if (pending) collect(i);
  }
  // A Ctrl-C during the call ends it, also when every task finished before a wait noticed it.
  if (sigint) sigint->CheckAfterWork();

  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t asked = options[i].num_solves;
    if (!results[i]) {
      LogParallelFailures(i, std::nullopt, asked);
    } else if (const std::size_t k = std::visit([](const auto& r) { return r.num_solves(); }, *results[i]); k < asked) {
      LogParallelFailures(i, k, asked);
    }
  }
  return results;
}

}  // namespace detail

// The tasks of `models` x `clients` (ClientPtr: a variant of pointers to clients) solved with
// `options`; one entry per task in task order: its Result (AnyResult: a variant of the clients'
// Results), or empty when no solve of the task succeeded. The models must outlive the call; each
// may be folded and gain auxiliary variables as in solve. Returns only when no pool task of the call
// runs any more.
template <class AnyResult, class ClientPtr>
std::vector<std::optional<AnyResult>> ParallelSolve(OneOrList<Model*> model, OneOrList<ClientPtr> client,
                                                    const ParallelSolveOptionArgs& option_args,
                                                    std::int32_t concurrency) {
  CheckConcurrency(concurrency);
  auto as_vector = []<class T>(OneOrList<T>& v) {
    if (auto* list = std::get_if<std::vector<T>>(&v)) return std::move(*list);
    return std::vector<T>{std::get<T>(v)};
  };
  std::vector<Model*> models = as_vector(model);
  std::vector<ClientPtr> clients = as_vector(client);
  CheckSolveOptionEntries(option_args);
  const std::size_t n = ParallelTaskCount(models.size(), clients.size());
  if (models.size() == 1) models.assign(n, models.front());
  if (clients.size() == 1) clients.assign(n, clients.front());
  std::vector<SolveTaskOptions> options;
  options.reserve(n);
  for (const SolveOptions& task : BroadcastSolveOptions(option_args, n)) options.push_back(ResolveSolveOptions(task));

  const auto on_pool = [](const ClientPtr& c) {
    return std::visit([](const auto* p) { return !decltype(MakeSolveSteps(*p))::kRunsOnCallingThread; }, c);
  };
  const auto pool_tasks = static_cast<std::size_t>(std::count_if(clients.begin(), clients.end(), on_pool));
  // The pool's size comes back once no task of the call runs.
  ParallelPoolSize pool_size(concurrency, pool_tasks);
  return detail::SolveParallelTasks<AnyResult>(models, clients, options, ParallelTaskLimit(concurrency, pool_tasks));
}

}  // namespace libtavo
