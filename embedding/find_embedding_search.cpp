// The only translation unit that includes the find_embedding headers (C++17; they also define
// functions outside classes without `inline`).
#include "embedding/find_embedding_search.hpp"

#include "core/runtime/diagnostics.hpp"

// The library's headers use these without including them.
#include <memory>
#include <set>
#include <string>

#include <find_embedding/find_embedding.hpp>

#include <algorithm>
#include <chrono>
#include <type_traits>

namespace libtavo::detail {
namespace {

using Clock = find_embedding::clock;

// Answers the library's callbacks: messages go to the log channel (queued when Python cannot be
// reached from the library's threads), the deadline is read on the library's clock.
class CppInteractions final : public find_embedding::LocalInteraction {
 public:
  explicit CppInteractions(const std::atomic<bool>* cancel) : cancel_(cancel) {}

 private:
  void displayOutputImpl(int, const std::string& message) const override { Log(LogLevel::Info, message); }
  void displayErrorImpl(int, const std::string& message) const override { Log(LogLevel::Error, message); }
  bool timedOutImpl(const find_embedding::clock::time_point deadline) const override {
    return find_embedding::clock::now() >= deadline;
  }
  bool cancelledImpl() const override { return cancel_ != nullptr && cancel_->load(std::memory_order_relaxed); }

  // A failing log channel must not end the library's threads.
  static void Log(LogLevel level, const std::string& message) noexcept {
    try {
      log_message(level, message);
    } catch (...) {
    }
  }

  const std::atomic<bool>* cancel_;
};

// Ends a search at its time-out from within a pass.
struct SearchTimedOut {};

// The stop conditions of one search, checked from within the library's passes: the library itself
// looks at its time-out and cancel hook only after a pass over every variable, which takes seconds
// on large graphs.
class StopWatch {
 public:
  explicit StopWatch(const FindEmbeddingOptions& options)
      : deadline_(Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(options.timeout))),
        cancel_(options.cancel),
        poll_(options.poll) {}

  void Check() {
    if (cancel_ != nullptr && cancel_->load(std::memory_order_relaxed))
      throw find_embedding::ProblemCancelledException();
    const Clock::time_point now = Clock::now();
    if (now >= deadline_) throw SearchTimedOut{};
    if (poll_ && now >= next_poll_) {
      next_poll_ = now + kPollInterval;
      poll_();
    }
  }

 private:
  static constexpr std::chrono::milliseconds kPollInterval{10};

  Clock::time_point deadline_;
  Clock::time_point next_poll_{};
  const std::atomic<bool>* cancel_;
  const std::function<void()>& poll_;
};

// The search running on this thread; null on the library's helper threads.
thread_local StopWatch* t_watch = nullptr;

class WatchScope {
 public:
  explicit WatchScope(StopWatch& watch) : saved_(std::exchange(t_watch, &watch)) {}
  ~WatchScope() { t_watch = saved_; }
  WatchScope(const WatchScope&) = delete;
  WatchScope& operator=(const WatchScope&) = delete;

 private:
  StopWatch* saved_;
};

// The library's handler for a search without fixed chains. The library asks it about a variable
// before each shortest-path search from that variable's chain; on the search's own thread the
// question also checks the stop conditions (between the library's parallel sections, so no helper
// thread runs when it throws).
class WatchedFixedHandler : public find_embedding::fixed_handler_none {
 public:
  using fixed_handler_none::fixed_handler_none;

  static bool fixed(int) {
    if (t_watch != nullptr) t_watch->Check();
    return false;
  }
};

// A pathfinder that tells whether it has found an embedding (its best one is then complete).
template <class Pathfinder>
class Search final : public Pathfinder {
 public:
  using Pathfinder::Pathfinder;
  bool embedded() const { return this->ep.embedded != 0; }
};

// What the library's findEmbedding does for the parameters set here (no fixed, initial or
// restricted chains, verbosity 0), with the watched handler in place of its own.
template <bool kParallel>
std::vector<std::vector<int>> Run(find_embedding::parameter_processor& pp, StopWatch& watch) {
  using Problem = find_embedding::embedding_problem<WatchedFixedHandler, find_embedding::domain_handler_universe,
                                                    find_embedding::output_handler<false>>;
  using Pathfinder = std::conditional_t<kParallel, find_embedding::pathfinder_parallel<Problem>,
                                        find_embedding::pathfinder_serial<Problem>>;
  Search<Pathfinder> search(pp.params, static_cast<int>(pp.num_vars - pp.num_fixed), static_cast<int>(pp.num_fixed),
                            static_cast<int>(pp.problem_qubits - pp.problem_reserved),
                            static_cast<int>(pp.problem_reserved), pp.var_nbrs, pp.qubit_nbrs);
  bool found = false;
  {
    WatchScope scope(watch);
    try {
      found = search.heuristicEmbedding() != 0;
    } catch (const SearchTimedOut&) {
      found = search.embedded();
    }
  }
  std::vector<std::vector<int>> chains;
  if (!found) return chains;
  chains.resize(pp.num_vars);
  for (unsigned int u = 0; u < pp.num_vars; ++u)
    pp.qub_components.from_component(0, search.get_chain(pp.screw_vars[u]), chains[u]);
  return chains;
}

graph::input_graph InputGraph(const std::vector<std::pair<int, int>>& edges) {
  graph::input_graph g;
  for (const auto& edge : edges) g.push_back(edge.first, edge.second);
  return g;
}

}  // namespace

std::vector<std::vector<int>> FindEmbedding(const std::vector<std::pair<int, int>>& source,
                                            const std::vector<std::pair<int, int>>& target,
                                            const FindEmbeddingOptions& options) {
  graph::input_graph source_graph = InputGraph(source);
  graph::input_graph target_graph = InputGraph(target);
  find_embedding::optional_parameters params;
  params.timeout = options.timeout;
  params.threads = options.threads;
  params.localInteractionPtr = std::make_shared<CppInteractions>(options.cancel);
  params.seed(options.seed);
  StopWatch watch(options);
  find_embedding::parameter_processor pp(source_graph, target_graph, params);
  return params.threads > 1 ? Run<true>(pp, watch) : Run<false>(pp, watch);
}

}  // namespace libtavo::detail
