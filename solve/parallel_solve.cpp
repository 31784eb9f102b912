/*
 * Checks, sizes and reports parallel_solve calls: the concurrency value, the option entries and
 * the model and client counts. It turns one-or-list options into one SolveOptions per task. It
 * logs tasks whose solves failed and holds a request on the global pool's size for the call's
 * duration.
 */
#include "solve/parallel_solve.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <string_view>
#include <utility>

namespace libtavo {
namespace {

template <class T>
std::size_t EntryCount(const OneOrList<T>& option) {
  const auto* list = std::get_if<std::vector<T>>(&option);
  // A single value counts as one entry.
  return list ? list->size() : 1;
}

// Entry i of an option; its one value (alone or in a list of one) for every i.
template <class T>
T EntryAt(const OneOrList<T>& option, std::size_t i) {
  // A list of one serves every task, just like a single value.
  if (const auto* list = std::get_if<std::vector<T>>(&option)) return (*list)[list->size() == 1 ? 0 : i];
  return std::get<T>(option);
}

}  // namespace

void CheckConcurrency(std::int32_t concurrency) {
  if (concurrency < 0) throw std::invalid_argument(kNegativeConcurrency);
}

void CheckSolveOptionEntries(const ParallelSolveOptionArgs& args) {
  // The probe is reused, so each option is resolved with the earlier options at their last entry
  // and the later ones at their defaults.
  SolveOptions probe;
  VisitSolveOptions(
      [&probe](std::string_view, const auto& option, auto& value) {
        for (std::size_t i = 0; i < EntryCount(option); ++i) {
          value = EntryAt(option, i);
          ResolveSolveOptions(probe);
        }
      },
      args, probe);
}

std::size_t ParallelTaskCount(std::size_t num_models, std::size_t num_clients) {
  const std::size_t n = std::max(num_models, num_clients);
  if (n == 0) throw std::invalid_argument(kNoModelOrClient);
  // One model with three clients gives 3 tasks; two models with three clients throw.
  if (num_models != 1 && num_models != n) throw std::invalid_argument(kModelClientLength);
  if (num_clients != 1 && num_clients != n) throw std::invalid_argument(kModelClientLength);
  return n;
}

std::vector<SolveOptions> BroadcastSolveOptions(const ParallelSolveOptionArgs& args, std::size_t n) {
  // Every length is checked before any task's options are filled in.
  VisitSolveOptions(
      [n](std::string_view name, const auto& option) {
        const std::size_t size = EntryCount(option);
        if (size != 1 && size != n) {
          throw std::invalid_argument(fmt::format("{} must have the same length as that of the model or client", name));
        }
      },
      args);
  std::vector<SolveOptions> tasks(n);
  for (std::size_t i = 0; i < n; ++i) {
    VisitSolveOptions([i](std::string_view, const auto& option, auto& value) { value = EntryAt(option, i); }, args,
                      tasks[i]);
  }
  return tasks;
}

void LogParallelFailures(std::size_t task, std::optional<std::size_t> succeeded, std::uint64_t num_solves) {
  if (!succeeded) {
    log_message(LogLevel::Error,
                fmt::format("parallel {}: all solves failed. None will be put in the result.", task));
  } else if (*succeeded < num_solves) {
    // With 3 of 5 solves succeeding, this logs "2 cases out of 5 tries failed".
    log_message(LogLevel::Error, fmt::format("parallel {}: {} cases out of {} tries failed", task,
                                             num_solves - *succeeded, num_solves));
  }
}

std::size_t ParallelTaskLimit(std::int32_t concurrency, std::size_t pool_tasks) {
  if (concurrency <= 0) return pool_tasks;
  // Concurrency 4 with 10 pool tasks gives 4; concurrency 0 gives 10.
  return std::min(static_cast<std::size_t>(concurrency), pool_tasks);
}

ParallelPoolSize::ParallelPoolSize(std::int32_t concurrency, std::size_t pool_tasks) {
  // Without pool tasks no request is made, and the destructor drops nothing.
  if (pool_tasks == 0) return;
  constexpr std::size_t kMaxWorkers = std::numeric_limits<std::uint32_t>::max();
  // The worker count is clamped to the uint32 range before the cast.
  const auto workers = static_cast<std::uint32_t>(std::min(ParallelTaskLimit(concurrency, pool_tasks), kMaxWorkers));
  request_ = global_thread_pool().add_size_request(workers, concurrency == 0);
}

ParallelPoolSize::~ParallelPoolSize() {
  // Only the request this object made is dropped.
  if (request_) global_thread_pool().drop_size_request(*request_);
}

}  // namespace libtavo
