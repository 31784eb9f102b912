#include "solve/parallel_solve.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace libtavo {
namespace {

template <class T>
std::vector<T> Entries(const OneOrList<T>& value) {
  if (const auto* list = std::get_if<std::vector<T>>(&value)) return *list;
  return {std::get<T>(value)};
}

template <class T, class Resolve>
auto Resolved(const OneOrList<T>& value, Resolve resolve) {
  const std::vector<T> entries = Entries(value);
  std::vector<decltype(resolve(entries.front()))> out;
  out.reserve(entries.size());
  for (const T& e : entries) out.push_back(resolve(e));
  return out;
}

// The entry of `values` for task i of n: the one value, or the task's own.
template <class T>
const std::vector<T>& Checked(const std::vector<T>& values, std::size_t n, const char* name) {
  if (values.size() != 1 && values.size() != n) {
    throw std::invalid_argument(fmt::format("{} must have the same length as that of the model or client", name));
  }
  return values;
}

template <class T>
T At(const std::vector<T>& values, std::size_t i) {
  return values.size() == 1 ? values.front() : values[i];
}

}  // namespace

void CheckConcurrency(std::int32_t concurrency) {
  if (concurrency < 0) throw std::invalid_argument(kNegativeConcurrency);
}

ResolvedParallelOptions ResolveParallelOptions(const ParallelSolveOptionArgs& args) {
  ResolvedParallelOptions out;
  out.integer_encoding_method = Resolved(args.integer_encoding_method, ResolveIntegerEncodingMethod);
  out.quadratization_method = Resolved(args.quadratization_method, ResolveQuadratizationMethod);
  out.substitution_multiplier = Entries(args.substitution_multiplier);
  out.embedding_method =
      Resolved(args.embedding_method, [](const StringOrEnum<EmbeddingMethod>& m) { return ResolveStringOrEnum(m); });
  out.embedding_timeout = Entries(args.embedding_timeout);
  out.chain_strength = Entries(args.chain_strength);
  out.dry_run = Entries(args.dry_run);
  out.num_solves = Resolved(args.num_solves, [](std::int64_t count) {
    if (count < 0) throw std::invalid_argument(kNegativeNumSolves);
    return static_cast<std::uint64_t>(count);
  });
  out.filter_solution = Entries(args.filter_solution);
  out.sort_solution = Entries(args.sort_solution);
  return out;
}

std::size_t ParallelTaskCount(std::size_t num_models, std::size_t num_clients) {
  const std::size_t n = std::max(num_models, num_clients);
  if (n == 0) throw std::invalid_argument(kNoModelOrClient);
  if (num_models != 1 && num_models != n) throw std::invalid_argument(kModelClientLength);
  if (num_clients != 1 && num_clients != n) throw std::invalid_argument(kModelClientLength);
  return n;
}

std::vector<SolveTaskOptions> BroadcastParallelOptions(const ResolvedParallelOptions& o, std::size_t n) {
  const auto& encoding = Checked(o.integer_encoding_method, n, "integer_encoding_method");
  const auto& quadratization = Checked(o.quadratization_method, n, "quadratization_method");
  const auto& multiplier = Checked(o.substitution_multiplier, n, "substitution_multiplier");
  const auto& embedding = Checked(o.embedding_method, n, "embedding_method");
  const auto& timeout = Checked(o.embedding_timeout, n, "embedding_timeout");
  const auto& chain = Checked(o.chain_strength, n, "chain_strength");
  const auto& dry_run = Checked(o.dry_run, n, "dry_run");
  const auto& num_solves = Checked(o.num_solves, n, "num_solves");
  const auto& filter = Checked(o.filter_solution, n, "filter_solution");
  const auto& sort = Checked(o.sort_solution, n, "sort_solution");
  std::vector<SolveTaskOptions> tasks(n);
  for (std::size_t i = 0; i < n; ++i) {
    SolveTaskOptions& t = tasks[i];
    t.conversion.integer_encoding_method = At(encoding, i);
    t.conversion.quadratization_method = At(quadratization, i);
    t.conversion.substitution_multiplier = At(multiplier, i);
    t.embedding = GraphEmbeddingParameters{At(embedding, i), At(timeout, i), At(chain, i)};
    t.dry_run = At(dry_run, i);
    t.num_solves = At(num_solves, i);
    t.filter_solution = At(filter, i);
    t.sort_solution = At(sort, i);
  }
  return tasks;
}

void LogParallelFailures(std::size_t task, std::optional<std::size_t> succeeded, std::uint64_t num_solves) {
  if (!succeeded) {
    log_message(LogLevel::Error,
                fmt::format("parallel {}: all solves failed. None will be put in the result.", task));
  } else if (*succeeded < num_solves) {
    log_message(LogLevel::Error, fmt::format("parallel {}: {} cases out of {} tries failed", task,
                                             num_solves - *succeeded, num_solves));
  }
}

ParallelPoolSize::ParallelPoolSize(std::int32_t concurrency, std::size_t pool_tasks) {
  ThreadPool& pool = global_thread_pool();
  former_ = pool.get_thread_count();
  if (pool_tasks == 0) return;
  constexpr std::size_t kMaxWorkers = std::numeric_limits<std::uint32_t>::max();
  const auto tasks = static_cast<std::uint32_t>(std::min(pool_tasks, kMaxWorkers));
  if (concurrency == 0) {
    if (tasks > former_) pool.reset(tasks);
  } else if (const auto workers = std::min(static_cast<std::uint32_t>(concurrency), tasks); workers != former_) {
    pool.reset(workers);
  }
}

ParallelPoolSize::~ParallelPoolSize() {
  if (restored_) return;
  try {
    Restore();
  } catch (...) {  // the call's own error is the one reported
  }
}

void ParallelPoolSize::Restore() {
  restored_ = true;
  ThreadPool& pool = global_thread_pool();
  if (pool.get_thread_count() != former_) pool.reset(former_);
}

}  // namespace libtavo
