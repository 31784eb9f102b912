/*
 * Keeps a result's conversion lists in step with its solution view: Sort and SetFilterSolution
 * change the view, then Resynchronise copies its active order into the intermediate values list
 * and, with an embedding, into its values list and chain-break fractions.
 */
#include "solve/result.hpp"

#include <numeric>

namespace libtavo {

double Timing::execution_time() const noexcept {
  return std::accumulate(execution_times.begin(), execution_times.end(), 0.0);
}

double Timing::response_time() const noexcept {
  return std::accumulate(response_times.begin(), response_times.end(), 0.0);
}

Timing Timing::SplitAt(std::size_t solve) const {
  if (solve >= response_times.size() || solve >= execution_times.size() || solve >= solve_total_times.size())
    throw std::out_of_range(kIndexOutOfRange);
  // The split keeps one entry per vector, so a solve's total becomes that solve's
  // solve_total_times entry, not the call's total.
  return Timing{solve_total_times[solve], {response_times[solve]}, {execution_times[solve]}, {solve_total_times[solve]}};
}

void ResultBase::Sort() {
  if (!solutions_.sorted()) solutions_.Sort();
  Resynchronise();
}

void ResultBase::SetFilterSolution(bool filter) {
  solutions_.SetFilterSolution(filter);
  Resynchronise();
}

const Solution& ResultBase::Best() { return solutions_.at(solutions_.Best()); }

void ResultBase::Resynchronise() {
  intermediate_.values_list.Reindex(solutions_);
  // An absent embedding has nothing to keep in order.
  if (embedding_) {
    embedding_->values_list.Reindex(solutions_);
    embedding_->chain_break_fractions.Reindex(solutions_);
  }
}

void ResultBase::CheckShape(std::size_t num_client_results) {
  // Reindexing first makes a conversion list of the wrong shape throw before the size checks
  // below.
  Resynchronise();
  const std::size_t n = num_solves();
  if (num_client_results != n) throw std::runtime_error(kClientResultSizeMismatch);
  if (timing_.response_times.size() != n || timing_.solve_total_times.size() != n ||
      timing_.execution_times.size() != n)
    throw std::runtime_error(kTimingSizeMismatch);
}

ResultBase ResultBase::SplitBaseAt(std::size_t solve) const {
  if (solve >= num_solves()) throw std::out_of_range(kIndexOutOfRange);
  std::optional<GraphConversion> embedding;
  if (embedding_) embedding = embedding_->SplitAt(solve);
  return ResultBase(solutions_.SplitAt(solve), intermediate_.SplitAt(solve), std::move(embedding),
                    timing_.SplitAt(solve));
}

}  // namespace libtavo
