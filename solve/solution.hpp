// Solutions of one solve call and the per-solve lists shown as one flat sequence.
//
// One call makes several solves, each answering with a list of entries. The lists are kept per solve
// and shared by every copy of the records that hold them; a flat index of (solve, position) pairs
// gives their order. The order of a result (sorted, feasible only) lives in its SolutionListView, and
// the other per-solve lists of the same result follow it through FlattenableList::Reindex.
#pragma once

#include "core/poly/values.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace libtavo {

inline constexpr const char* kListIndexOutOfRange = "list index out of range";
inline constexpr const char* kIndexOutOfRange = "Index out of range";
inline constexpr const char* kNoSolution = "result has no solution";
inline constexpr const char* kNoFeasibleSolution = "result has no feasible solution";
inline constexpr const char* kNumberSolvesMismatch = "number solves mismatch";
inline constexpr const char* kSolutionsSizeMismatch = "solutions size mismatch";

// One decoded answer of the user's model. Never changed after decoding.
struct Solution {
  Values values;
  double objective = 0.0;
  bool feasible = false;
  double time = 0.0;  // milliseconds
};

// Whether `a` comes before `b` in a result's order: feasible before infeasible, then the smaller
// objective, NaN objectives last. A strict weak order for every input.
bool SolutionBefore(const Solution& a, const Solution& b) noexcept;

// (solve number, position in that solve's list).
using FlatPosition = std::pair<std::uint64_t, std::uint64_t>;
using FlatIndex = std::vector<FlatPosition>;

// The position of a Python index `key` (negative counts from the end) in a sequence of n elements;
// std::out_of_range kListIndexOutOfRange outside -n..n-1.
std::size_t ResolveListIndex(std::int64_t key, std::size_t n);

// The solutions of a result: its order, its feasible filter and its best solution.
class SolutionListView {
 public:
  using SolutionList = std::vector<Solution>;
  using SharedSolutionList = std::shared_ptr<const SolutionList>;

  SolutionListView() = default;
  // Indexes every solution in (solve, position) order; sorts when `sort_solution` is set.
  SolutionListView(std::vector<SharedSolutionList> lists, bool filter_solution, bool sort_solution);

  const std::vector<SharedSolutionList>& solution_lists() const noexcept { return lists_; }
  bool filter_solution() const noexcept { return filter_solution_; }
  bool sorted() const noexcept { return sorted_; }
  const FlatIndex& all_index() const noexcept { return all_index_; }
  const FlatIndex& feasible_index() const noexcept { return feasible_index_; }
  // The order shown: the feasible pairs when filtering, else all of them.
  const FlatIndex& active_index() const noexcept { return filter_solution_ ? feasible_index_ : all_index_; }

  std::size_t size() const noexcept { return active_index().size(); }
  bool empty() const noexcept { return active_index().empty(); }
  const Solution& at(FlatPosition p) const { return (*lists_[p.first])[p.second]; }
  // The k-th solution of the active order (k below size()).
  const Solution& operator[](std::size_t k) const { return at(active_index()[k]); }

  // Orders every solution by SolutionBefore, equal ones keeping their order. Drops the best cache.
  void Sort();
  // The first solution of the active order by SolutionBefore (the earliest among equals), cached.
  // std::runtime_error kNoSolution without any solution, kNoFeasibleSolution when filtering leaves
  // none.
  FlatPosition Best();
  void SetFilterSolution(bool filter);
  // A view over the one shared list of `solve`, with this view's filter and sorted flags;
  // std::out_of_range kIndexOutOfRange for a solve that does not exist.
  SolutionListView SplitAt(std::size_t solve) const;

 private:
  std::vector<SharedSolutionList> lists_;
  bool filter_solution_ = false;
  bool sorted_ = false;
  FlatIndex all_index_;
  FlatIndex feasible_index_;
  std::optional<FlatPosition> best_cache_;

  void RebuildFeasibleIndex();
};

// Per-solve lists of T shown as one sequence in the order of the result they belong to.
template <class T>
class FlattenableList {
 public:
  using List = std::vector<T>;
  using SharedList = std::shared_ptr<const List>;

  FlattenableList() = default;
  explicit FlattenableList(std::vector<SharedList> lists);
  // Each solve's list moves into a shared one.
  explicit FlattenableList(std::vector<List> lists);

  // For each solve s, for each position p of its list, (s, p).
  static FlatIndex BuildIndex(const std::vector<SharedList>& lists);

  const std::vector<SharedList>& lists() const noexcept { return lists_; }
  const FlatIndex& index() const noexcept { return index_; }
  // The order shown: the one taken from the result when reindexed, else the flat index.
  const FlatIndex& active_index() const noexcept { return filtered_index_ ? *filtered_index_ : index_; }

  std::size_t size() const noexcept { return active_index().size(); }
  bool empty() const noexcept { return active_index().empty(); }
  const T& at(FlatPosition p) const { return (*lists_[p.first])[p.second]; }
  const T& operator[](std::size_t k) const { return at(active_index()[k]); }

  // Takes the active order of `view`, whose per-solve lists must have the shape of these:
  // std::runtime_error kNumberSolvesMismatch or kSolutionsSizeMismatch otherwise, nothing changed.
  void Reindex(const SolutionListView& view);
  // A list over the one shared list of `solve` in its own order; std::out_of_range kIndexOutOfRange
  // for a solve that does not exist.
  FlattenableList SplitAt(std::size_t solve) const;

 private:
  std::vector<SharedList> lists_;
  FlatIndex index_;
  std::optional<FlatIndex> filtered_index_;
};

extern template class FlattenableList<Values>;
extern template class FlattenableList<double>;

// Per-solve Values of the variables of a converted model or of an embedded polynomial.
using ValuesList = FlattenableList<Values>;
// Per-solve chain-break fractions of an embedding.
using ChainBreakFractions = FlattenableList<double>;

}  // namespace libtavo
