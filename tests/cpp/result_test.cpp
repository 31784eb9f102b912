// Result records as copies see them (Python never copies a Result): shared solutions, order of
// their own; and the shape checks that only a broken solve routine could trip.
#include "solve/result.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace libtavo;

namespace {

// Empty type argument for Result, so the tests need no record type of their own.
struct NoRecord {};
using TestResult = Result<NoRecord>;

// Solution k of the flat list has objective objectives[k], its time k (the tag) and is feasible
// unless listed; `sizes` splits the flat list into solves. Answer k holds k at id 0.
TestResult Make(const std::vector<std::size_t>& sizes, const std::vector<double>& objectives,
                const std::vector<std::size_t>& infeasible = {}) {
  // One shared, frozen list of solutions per solve, plus one answer per solution in the same
  // order, so solution k and answer k stay paired and AnswerTags can be checked against Tags after
  // a reorder.
  std::vector<SolutionListView::SharedSolutionList> lists;
  std::vector<std::vector<Values>> answers;
  // k counts across solves: with sizes {2, 2} the second solve's solutions get k = 2 and 3, which
  // indexes objectives and infeasible as one flat list.
  std::size_t k = 0;
  for (std::size_t size : sizes) {
    SolutionListView::SolutionList list;
    auto& solve_answers = answers.emplace_back();
    for (std::size_t p = 0; p < size; ++p, ++k) {
      const bool feasible = std::find(infeasible.begin(), infeasible.end(), k) == infeasible.end();
      // The time field carries the flat index k, so Tags reads back each solution's original
      // position after filtering or sorting.
      list.push_back(Solution{Values(nullptr, {}), objectives[k], feasible, static_cast<double>(k)});
      solve_answers.emplace_back(nullptr, std::vector<double>{static_cast<double>(k)});
    }
    // Stored as shared const so that copies of the Result share the same Solution objects, which
    // SharesSolutionsAndKeepsItsOwnOrder checks by address.
    lists.push_back(std::make_shared<const SolutionListView::SolutionList>(std::move(list)));
  }
  Timing timing;
  // One entry of 1.0 per solve in each timing vector; the constructor refuses counts that differ
  // from the number of solves, and SplitAt(1) then reports a total of 1.0.
  timing.response_times = timing.execution_times = timing.solve_total_times = std::vector<double>(sizes.size(), 1.0);
  // One null client result per solve, again matching the solve count.
  return TestResult(SolutionListView(std::move(lists), true, false), ModelConversion(Model(), {}, std::move(answers)),
                    std::nullopt, std::vector<TestResult::SharedClientResult>(sizes.size()), std::move(timing));
}

// Tag of each solution the Result currently shows, in its current order.
std::vector<int> Tags(const ResultBase& r) {
  std::vector<int> tags;
  for (std::size_t k = 0; k < r.solutions().size(); ++k) tags.push_back(static_cast<int>(r.solutions()[k].time));
  return tags;
}

// First value of each answer in the values list, in its current order; equal to Tags only when the
// answers were reordered with the solutions.
std::vector<int> AnswerTags(const ResultBase& r) {
  std::vector<int> tags;
  const ValuesList& list = r.intermediate().values_list;
  for (std::size_t k = 0; k < list.size(); ++k) tags.push_back(static_cast<int>(list[k].value_table()[0]));
  return tags;
}

// Returns what() of the std::exception that f throws, or an empty string if f returns, so messages
// can be compared with the error constants.
template <class F>
std::string ErrorOf(F f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace

TEST(ResultCopy, SharesSolutionsAndKeepsItsOwnOrder) {
  // Objectives 3, 1, 2, 0, with solution 3 (objective 0) infeasible.
  TestResult source = Make({2, 2}, {3, 1, 2, 0}, {3});
  TestResult copy = source;
  copy.SetFilterSolution(false);
  copy.Sort();
  // Unfiltered and sorted, the feasible ones come first by objective (1, 2, 0), and the infeasible
  // tag 3 comes last despite its lowest objective.
  EXPECT_EQ(Tags(copy), (std::vector<int>{1, 2, 0, 3}));
  EXPECT_EQ(AnswerTags(copy), Tags(copy));
  // The source still filters out tag 3 and keeps its unsorted order: the copy's Sort did not touch
  // it.
  EXPECT_EQ(Tags(source), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(AnswerTags(source), Tags(source));
  EXPECT_EQ(&source.solutions()[0], &copy.solutions()[2]);  // the same Solution object
  EXPECT_EQ(source.intermediate().model, copy.intermediate().model);
  EXPECT_EQ(source.intermediate().values_list.lists(), copy.intermediate().values_list.lists());
  // Both pick tag 1, the best feasible objective, whatever their order or filter.
  EXPECT_EQ(copy.Best().time, 1.0);
  EXPECT_EQ(source.Best().time, 1.0);

  // The moved-to Result keeps the copy's order and answer pairing.
  TestResult moved = std::move(copy);
  EXPECT_EQ(Tags(moved), (std::vector<int>{1, 2, 0, 3}));
  EXPECT_EQ(AnswerTags(moved), Tags(moved));
}

TEST(ResultShape, OutOfStepListsAreRefused) {
  // Builds a fresh one-solve list per call, so each construction gets a list of its own.
  auto lists = [] {
    return std::vector<SolutionListView::SharedSolutionList>{
        std::make_shared<const SolutionListView::SolutionList>(1, Solution{})};
  };
  Timing one;
  one.response_times = one.execution_times = one.solve_total_times = {1.0};
  ModelConversion answers(Model(), {}, {{Values()}});
  // One solve but no client results: the timing fits, so the client-result count is what fails.
  EXPECT_EQ(ErrorOf([&] {
              TestResult(SolutionListView(lists(), true, true), answers, std::nullopt, {}, one);
            }),
            kClientResultSizeMismatch);
  Timing none;
  // Client results now fit but the timing is empty.
  EXPECT_EQ(ErrorOf([&] {
              TestResult(SolutionListView(lists(), true, true), answers, std::nullopt, {nullptr}, none);
            }),
            kTimingSizeMismatch);
  // One solve with two answers against a view of one solution.
  ValuesList list(std::vector<std::vector<Values>>{{Values(), Values()}});
  EXPECT_EQ(ErrorOf([&] { list.Reindex(SolutionListView(lists(), false, false)); }), kSolutionsSizeMismatch);
  EXPECT_EQ(list.size(), 2u);  // unchanged
  // A view with no solves against a list of one solve.
  EXPECT_EQ(ErrorOf([&] { list.Reindex(SolutionListView({}, false, false)); }), kNumberSolvesMismatch);
}

TEST(ResultSplit, MissingSolvesAreOutOfRange) {
  // Two solves; SplitAt(1) selects the second, with 2 solutions, a total time of 1.0 and one
  // client result.
  TestResult r = Make({1, 2}, {1, 2, 3});
  EXPECT_EQ(r.SplitAt(1).solutions().size(), 2u);
  EXPECT_EQ(r.SplitAt(1).timing().total, 1.0);
  EXPECT_EQ(r.SplitAt(1).client_results().size(), 1u);
  // Each level refuses an index past its two solves, and each throws std::out_of_range carrying
  // kIndexOutOfRange.
  for (auto split : std::vector<std::function<void()>>{
           [&] { r.SplitAt(2); }, [&] { r.solutions().SplitAt(2); }, [&] { r.intermediate().SplitAt(2); },
           [&] { r.intermediate().values_list.SplitAt(5); }, [&] { r.timing().SplitAt(2); }}) {
    EXPECT_THROW(split(), std::out_of_range);
    EXPECT_EQ(ErrorOf(split), kIndexOutOfRange);
  }
}

// Sorting stays defined only if SolutionBefore is a strict weak order; the 14 solutions mix NaN,
// both signed zeros and infinity with both feasibilities, and every triple is checked.
TEST(SolutionOrder, IsAStrictWeakOrderWithNaN) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<Solution> s;
  for (double objective : {nan, 1.0, -1.0, nan, 0.0, -0.0, std::numeric_limits<double>::infinity()})
    for (bool feasible : {true, false}) s.push_back(Solution{Values(), objective, feasible, 0.0});
  for (const Solution& a : s) {
    EXPECT_FALSE(SolutionBefore(a, a));
    for (const Solution& b : s) {
      EXPECT_FALSE(SolutionBefore(a, b) && SolutionBefore(b, a));
      for (const Solution& c : s) {
        EXPECT_FALSE(SolutionBefore(a, b) && SolutionBefore(b, c) && !SolutionBefore(a, c));
        const bool ab = !SolutionBefore(a, b) && !SolutionBefore(b, a);
        const bool bc = !SolutionBefore(b, c) && !SolutionBefore(c, b);
        const bool ac = !SolutionBefore(a, c) && !SolutionBefore(c, a);
        EXPECT_FALSE(ab && bc && !ac);  // equivalence is transitive
      }
    }
  }
}
