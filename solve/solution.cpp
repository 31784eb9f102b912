/*
 * Orders a result's per-solve solution lists through flat (solve, position) indexes and lends that
 * order to other per-solve lists. Sorting and filtering change only the view's indexes and drop
 * its cached best, never the shared lists; FlattenableList builds the same flat index and, through
 * Reindex, copies the view's active index once every solve's list has the same length.
 */
#include "solve/solution.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace libtavo {

bool SolutionBefore(const Solution& a, const Solution& b) noexcept {
  // Feasibility decides first, whatever the objectives: a feasible solution with objective 9 comes
  // before an infeasible one with 1.
  if (a.feasible != b.feasible) return a.feasible;
  // A NaN objective never comes first, so two NaNs compare equal and the order stays strict weak.
  if (std::isnan(a.objective)) return false;
  return std::isnan(b.objective) || a.objective < b.objective;
}

std::size_t ResolveListIndex(std::int64_t key, std::size_t n) {
  const auto size = static_cast<std::int64_t>(n);
  if (key < -size || key >= size) throw std::out_of_range(kListIndexOutOfRange);
  // With n = 3, key -1 gives 2 and key 2 gives 2; keys 3 and -4 throw above.
  return static_cast<std::size_t>(key < 0 ? key + size : key);
}

SolutionListView::SolutionListView(std::vector<SharedSolutionList> lists, bool filter_solution, bool sort_solution)
    : lists_(std::move(lists)), filter_solution_(filter_solution) {
  std::size_t total = 0;
  for (const auto& list : lists_) total += list->size();
  all_index_.reserve(total);
  for (std::size_t s = 0; s < lists_.size(); ++s)
    for (std::size_t p = 0; p < lists_[s]->size(); ++p) all_index_.emplace_back(s, p);
  RebuildFeasibleIndex();
  if (sort_solution) Sort();
}

void SolutionListView::RebuildFeasibleIndex() {
  feasible_index_.clear();
  for (const FlatPosition& p : all_index_)
    if (at(p).feasible) feasible_index_.push_back(p);
}

void SolutionListView::Sort() {
  // Stable, so equal solutions keep their earlier order, which Best's earliest-among-equals rule
  // relies on.
  std::stable_sort(all_index_.begin(), all_index_.end(),
                   [this](const FlatPosition& a, const FlatPosition& b) { return SolutionBefore(at(a), at(b)); });
  RebuildFeasibleIndex();
  sorted_ = true;
  best_cache_.reset();
}

FlatPosition SolutionListView::Best() {
  if (best_cache_) return *best_cache_;
  const FlatIndex& active = active_index();
  if (active.empty()) throw std::runtime_error(all_index_.empty() ? kNoSolution : kNoFeasibleSolution);
  FlatPosition best = active.front();
  // When sorted, the active order is already by SolutionBefore, so its front is best; otherwise a
  // scan with strict comparison keeps the first of equals.
  if (!sorted_) {
    for (std::size_t k = 1; k < active.size(); ++k)
      if (SolutionBefore(at(active[k]), at(best))) best = active[k];
  }
  best_cache_ = best;
  return best;
}

void SolutionListView::SetFilterSolution(bool filter) {
  if (filter == filter_solution_) return;
  filter_solution_ = filter;
  best_cache_.reset();
}

SolutionListView SolutionListView::SplitAt(std::size_t solve) const {
  if (solve >= lists_.size()) throw std::out_of_range(kIndexOutOfRange);
  // Passing sorted_ as sort_solution re-sorts the single list, so it keeps this view's order.
  return SolutionListView({lists_[solve]}, filter_solution_, sorted_);
}

template <class T>
FlattenableList<T>::FlattenableList(std::vector<SharedList> lists)
    : lists_(std::move(lists)), index_(BuildIndex(lists_)) {}

template <class T>
FlattenableList<T>::FlattenableList(std::vector<List> lists) {
  lists_.reserve(lists.size());
  for (List& list : lists) lists_.push_back(std::make_shared<const List>(std::move(list)));
  index_ = BuildIndex(lists_);
}

template <class T>
FlatIndex FlattenableList<T>::BuildIndex(const std::vector<SharedList>& lists) {
  std::size_t total = 0;
  for (const auto& list : lists) total += list->size();
  FlatIndex index;
  index.reserve(total);
  for (std::size_t s = 0; s < lists.size(); ++s)
    for (std::size_t p = 0; p < lists[s]->size(); ++p) index.emplace_back(s, p);
  return index;
}

template <class T>
void FlattenableList<T>::Reindex(const SolutionListView& view) {
  const auto& solutions = view.solution_lists();
  if (lists_.size() != solutions.size()) throw std::runtime_error(kNumberSolvesMismatch);
  for (std::size_t s = 0; s < lists_.size(); ++s)
    if (lists_[s]->size() != solutions[s]->size()) throw std::runtime_error(kSolutionsSizeMismatch);
  // Copied, so later changes to the view need another Reindex.
  filtered_index_ = view.active_index();
}

template <class T>
FlattenableList<T> FlattenableList<T>::SplitAt(std::size_t solve) const {
  if (solve >= lists_.size()) throw std::out_of_range(kIndexOutOfRange);
  return FlattenableList(std::vector<SharedList>{lists_[solve]});
}

template class FlattenableList<Values>;
template class FlattenableList<double>;

}  // namespace libtavo
