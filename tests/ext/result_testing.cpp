// Builds Result objects, which only a solve call makes in the module.
#include "core/model/model.hpp"
#include "embedding/physical_graph.hpp"
#include "solve/any_result_binding.hpp"
#include "solve/duration.hpp"
#include "testing.hpp"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <memory>
#include <optional>
#include <tuple>
#include <vector>

namespace nb = nanobind;
using namespace libtavo;

namespace {

// (value table, objective, feasible, time in milliseconds)
using SolutionSpec = std::tuple<std::vector<double>, double, bool, double>;
using Tables = std::vector<std::vector<std::vector<double>>>;

// A small hardware graph whose storage lives as long as the process, as every graph view's does.
PhysicalGraphView TestGraph() {
  static const CachedPhysicalGraph graph = MakePhysicalGraph(3, {2}, {0, 1, 4}, {{0, 1}, {0, 4}, {1, 4}}, 5);
  return graph.view();
}

std::vector<std::vector<Values>> ToValues(const AllocatorPtr& allocator, const Tables& tables) {
  std::vector<std::vector<Values>> out;
  for (const auto& solve : tables) {
    auto& list = out.emplace_back();
    for (const auto& table : solve) list.emplace_back(allocator, table);
  }
  return out;
}

AnyResult MakeResult(const std::vector<std::vector<SolutionSpec>>& solutions, const Poly* source,
                     const Model* model, const IntermediateMapping* mapping, std::optional<Tables> answers,
                     const Poly* answer_source, std::optional<std::tuple<double, std::vector<double>, std::vector<double>, std::vector<double>>> timing,
                     bool filter_solution, bool sort_solution, std::optional<nb::dict> graph) {
  const AllocatorPtr allocator = source ? source->allocator() : nullptr;
  std::vector<SolutionListView::SharedSolutionList> lists;
  for (const auto& solve : solutions) {
    SolutionListView::SolutionList list;
    for (const auto& [table, objective, feasible, time] : solve)
      list.push_back(Solution{Values(allocator, table), objective, feasible, time});
    lists.push_back(std::make_shared<const SolutionListView::SolutionList>(std::move(list)));
  }
  // By default one answer without values per solution.
  if (!answers) {
    answers.emplace();
    for (const auto& solve : solutions) answers->emplace_back(solve.size());
  }
  AllocatorPtr answer_allocator = answer_source ? answer_source->allocator() : nullptr;
  if (!answer_allocator && model) answer_allocator = model->objective_allocator();
  ModelConversion conversion(model ? Model(*model) : Model(), mapping ? *mapping : IntermediateMapping{},
                             ToValues(answer_allocator, *answers));

  Timing t;
  if (timing) {
    std::tie(t.total, t.response_times, t.execution_times, t.solve_total_times) = *timing;
  } else {
    t.response_times = t.execution_times = t.solve_total_times = std::vector<double>(solutions.size(), 0.0);
  }

  std::optional<GraphConversion> embedding;
  if (graph) {
    const nb::dict& g = *graph;
    const Poly poly = nb::cast<Poly>(g["poly"]);
    embedding.emplace(TestGraph(), nb::cast<EdgeList>(g["src_graph"]),
                      nb::cast<Chains>(g["chains"]), poly,
                      ToValues(poly.allocator(), nb::cast<Tables>(g["values"])),
                      nb::cast<std::vector<std::vector<double>>>(g["fractions"]));
  }
  // Results of the first client without client records.
  return AnyResult{Result<KelvorthClientResult>(
      SolutionListView(std::move(lists), filter_solution, sort_solution), std::move(conversion), std::move(embedding),
      std::vector<std::shared_ptr<const KelvorthClientResult>>(solutions.size()), std::move(t))};
}

}  // namespace

void BindResultTests(nb::module_& m) {
  // A Result of per-solve solutions (value table over the allocator of `source`, objective,
  // feasible, time in ms). The conversion holds a copy of `model` and `mapping` (empty ones when
  // None) and per-solve answer tables over the allocator of `answer_source` (else of the model's
  // objective); `timing` is (total, response times, execution times, solve total times). `graph`,
  // a dict of src_graph, chains, poly, values (tables over the poly's allocator) and fractions, adds
  // a GraphConversion on a small fixed hardware graph.
  m.def("make_result", &MakeResult, nb::arg("solutions"), nb::arg("source").none() = nb::none(),
        nb::arg("model").none() = nb::none(), nb::arg("mapping").none() = nb::none(),
        nb::arg("answers").none() = nb::none(), nb::arg("answer_source").none() = nb::none(),
        nb::arg("timing").none() = nb::none(), nb::arg("filter_solution") = true, nb::arg("sort_solution") = true,
        nb::arg("graph").none() = nb::none());
  // The timedelta parts of a duration in milliseconds, and its two text forms, as the result
  // records write them.
  m.def("timedelta_texts", [](double ms) {
    const TimedeltaParts t = TimedeltaFromMilliseconds(ms);
    return std::make_tuple(t.days, t.seconds, t.microseconds, TimedeltaRepr(t), TimedeltaStr(t));
  });
}
