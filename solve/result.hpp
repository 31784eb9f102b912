// The outcome of one solve call: the decoded solutions of every successful solve in the order and
// filter of its view, the conversions behind them, the client's own results and the timings.
#pragma once

#include "solve/conversion_records.hpp"
#include "solve/solution.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace libtavo {

inline constexpr const char* kClientResultSizeMismatch = "solutions and client_result size mismatch";
inline constexpr const char* kTimingSizeMismatch = "solutions and timing size mismatch";

// Durations of a solve call in milliseconds; the vectors hold one entry per successful solve.
struct Timing {
  double total = 0.0;               // the whole call
  std::vector<double> response_times;     // around the client's call of its service or package
  std::vector<double> execution_times;    // reported by the solver
  std::vector<double> solve_total_times;  // each solve's own time plus the call's shared parts

  // The sums of the per-solve times, in solve order from 0.
  double execution_time() const noexcept;
  double response_time() const noexcept;
  // The timing of the one solve `solve`: its total is that solve's total time;
  // std::out_of_range kIndexOutOfRange when a vector lacks the entry.
  Timing SplitAt(std::size_t solve) const;
};

// Everything of a result that does not depend on the client. The values lists of the conversions
// always list the answers in the order and filter of `solutions`.
class ResultBase {
 public:
  const SolutionListView& solutions() const noexcept { return solutions_; }
  const ModelConversion& intermediate() const noexcept { return intermediate_; }
  const std::optional<GraphConversion>& embedding() const noexcept { return embedding_; }
  const Timing& timing() const noexcept { return timing_; }
  std::size_t num_solves() const noexcept { return solutions_.solution_lists().size(); }

  // Sorts unless sorted already, then re-synchronises the values lists.
  void Sort();
  // Switches the feasible filter, then re-synchronises the values lists (also when unchanged).
  void SetFilterSolution(bool filter);
  // The best solution (SolutionListView::Best).
  const Solution& Best();

 protected:
  ResultBase(SolutionListView solutions, ModelConversion intermediate, std::optional<GraphConversion> embedding,
             Timing timing)
      : solutions_(std::move(solutions)),
        intermediate_(std::move(intermediate)),
        embedding_(std::move(embedding)),
        timing_(std::move(timing)) {}
  // The parts of the one solve `solve`, with a view sorted and filtered like this one's and values
  // lists in answer order; std::out_of_range kIndexOutOfRange for a solve that does not exist.
  ResultBase SplitBaseAt(std::size_t solve) const;
  void Resynchronise();
  // Throws when a per-solve list of the conversions, the client results (`num_client_results`) or
  // the timing is out of step with the solutions.
  void CheckShape(std::size_t num_client_results);

 private:
  SolutionListView solutions_;
  ModelConversion intermediate_;
  std::optional<GraphConversion> embedding_;
  Timing timing_;
};

// The result of a solve call of one client, whose answer records are ClientResultT.
template <class ClientResultT>
class Result : public ResultBase {
 public:
  using ClientResult = ClientResultT;
  using SharedClientResult = std::shared_ptr<const ClientResult>;

  // Puts the values lists in the order of `solutions`. A conversion list out of step with the
  // solutions throws std::runtime_error kNumberSolvesMismatch or kSolutionsSizeMismatch; client
  // results (one per solve, null for a solve that reached no client) or timing vectors of another
  // length throw kClientResultSizeMismatch or kTimingSizeMismatch.
  Result(SolutionListView solutions, ModelConversion intermediate, std::optional<GraphConversion> embedding,
         std::vector<SharedClientResult> client_results, Timing timing)
      : ResultBase(std::move(solutions), std::move(intermediate), std::move(embedding), std::move(timing)),
        client_results_(std::move(client_results)) {
    CheckShape(client_results_.size());
  }

  const std::vector<SharedClientResult>& client_results() const noexcept { return client_results_; }
  // The record of the last recorded solve; null when there is none or that solve reached no client.
  const ClientResult* last_client_result() const noexcept {
    return client_results_.empty() ? nullptr : client_results_.back().get();
  }

  // The result of the one solve `solve`, sharing its solutions, conversions and client result;
  // std::out_of_range kIndexOutOfRange for a solve that does not exist.
  Result SplitAt(std::size_t solve) const {
    if (solve >= num_solves() || solve >= client_results_.size()) throw std::out_of_range(kIndexOutOfRange);
    return Result(SplitBaseAt(solve), {client_results_[solve]});
  }

 private:
  Result(ResultBase base, std::vector<SharedClientResult> client_results)
      : ResultBase(std::move(base)), client_results_(std::move(client_results)) {}

  std::vector<SharedClientResult> client_results_;
};

}  // namespace libtavo
