// The registrar of the result classes: Values, Result and the classes nested in it.
#include "core/model/conversion/intermediate_mapping_binding.hpp"
#include "core/poly/bind_values.hpp"
#include "core/poly/poly_binding.hpp"
#include "module/registrars.hpp"
#include "module/repr_pretty.hpp"
#include "module/text_format.hpp"
#include "solve/any_result_binding.hpp"

#include <nanobind/stl/string.h>

#include <optional>
#include <string>

namespace nb = nanobind;

namespace libtavo {
namespace {

// References returned under this policy keep the Python Result alive.
constexpr auto kInternal = nb::rv_policy::reference_internal;

// None when the result holds no last client result; otherwise the record's own Python object.
nb::object ClientResult(const AnyResult& r) {
  return std::visit(
      [](const auto& result) -> nb::object {
        if (const auto* last = result.last_client_result()) return ClientResultObject(*last);
        return nb::none();
      },
      r.alternative);
}

// The text of the client record behind Result.client_result where the record gives it itself.
std::optional<std::string> RecordText(const AnyResult& r, bool repr) {
  // nullopt when there is no last client result. Otherwise it is whatever ClientResultText gives
  // in the chosen mode.
  return std::visit(
      [repr](const auto& result) -> std::optional<std::string> {
        if (const auto* last = result.last_client_result()) return ClientResultText(*last, repr);
        return std::nullopt;
      },
      r.alternative);
}

// The text of Result.client_result (`object`, read through its property): the record's own, else the
// object's.
std::string ShownClientResult(const AnyResult& r, nb::handle object, bool repr) {
  std::optional<std::string> text = RecordText(r, repr);
  return text ? std::move(*text) : PyObjectText(object, repr);
}

// Builds a result for a single solve of the same client alternative, returned as a new AnyResult
// value.
AnyResult SplitAt(const AnyResult& r, std::size_t solve) {
  return std::visit([solve](const auto& result) { return AnyResult{result.SplitAt(solve)}; }, r.alternative);
}

// The Python object of a result that Python reached: it exists while a method runs on it.
nb::object Self(const AnyResult& r) {
  // Fails only when the result has no Python wrapper, which the bound methods below always have.
  nb::object self = nb::find(&r);
  if (!self.is_valid()) throw std::runtime_error("Result has no Python object");
  return self;
}

// The ten properties of the text forms, read through Python in this order.
struct ResultTextArgs {
  nb::object response_time, execution_time, total_time, client_result, embedding, intermediate, num_solves,
      filter_solution, solutions, best;

  // Members are set in declaration order, so the properties are read from response_time through
  // best, not in printed order.
  explicit ResultTextArgs(nb::handle self)
      : response_time(self.attr("response_time")),
        execution_time(self.attr("execution_time")),
        total_time(self.attr("total_time")),
        client_result(self.attr("client_result")),
        embedding(self.attr("embedding")),
        intermediate(self.attr("intermediate")),
        num_solves(self.attr("num_solves")),
        filter_solution(self.attr("filter_solution")),
        solutions(self.attr("solutions")),
        best(self.attr("best")) {}
};

// The doubled braces escape fmt's own braces, giving Result({...}). client_result is the record's
// own text when it has one, and num_solves prints without {:r}.
std::string ResultRepr(const AnyResult& r) {
  const ResultTextArgs a(Self(r));
  return fmt::format(
      "Result({{\"best\": {:r}, \"solutions\": {:r}, \"filter_solution\": {:r}, \"num_solves\": {}, "
      "\"intermediate\": {:r}, \"embedding\": {:r}, \"client_result\": {}, \"total_time\": {:r}, "
      "\"execution_time\": {:r}, \"response_time\": {:r}}})",
      a.best, a.solutions, a.filter_solution, a.num_solves, a.intermediate, a.embedding,
      ShownClientResult(r, a.client_result, true).c_str(), a.total_time, a.execution_time, a.response_time);
}

// Same keys and order as ResultRepr, without the Result(...) wrapper and with each value in its
// plain form.
std::string ResultStr(const AnyResult& r) {
  const ResultTextArgs a(Self(r));
  return fmt::format(
      "{{\"best\": {}, \"solutions\": {}, \"filter_solution\": {}, \"num_solves\": {}, \"intermediate\": {}, "
      "\"embedding\": {}, \"client_result\": {}, \"total_time\": {}, \"execution_time\": {}, "
      "\"response_time\": {}}}",
      a.best, a.solutions, a.filter_solution, a.num_solves, a.intermediate, a.embedding,
      ShownClientResult(r, a.client_result, false).c_str(), a.total_time, a.execution_time, a.response_time);
}

void ReprPrettyResult(const AnyResult& r, nb::handle printer, bool cycle) {
  ReprPretty(printer, cycle, "Result", "", [&](detail::PrettyGroup& line) {
    // Each property is read where it is printed.
    const nb::object self = Self(r);
    auto text = [&](const std::string& s) { printer.attr("text")(s); };
    // Prints a property through its own _repr_pretty_, nested under its key.
    auto nested = [&](const char* key) {
      KeyedLine(line, printer, key,
                [&] { self.attr(key).attr("_repr_pretty_")(printer, false); });
    };
    nested("best");
    nested("solutions");
    line(fmt::format("\"filter_solution\": {},", nb::object(self.attr("filter_solution"))));
    line(fmt::format("\"num_solves\": {},", nb::object(self.attr("num_solves"))));
    nested("intermediate");
    KeyedLine(line, printer, "embedding", [&] {
      const nb::object embedding = self.attr("embedding");
      // embedding is None when the result has no graph conversion, so the str fallback prints it.
      if (nb::hasattr(embedding, "_repr_pretty_")) {
        embedding.attr("_repr_pretty_")(printer, false);
      } else {
        text(nb::str(embedding).c_str());
      }
    });
    KeyedLine(line, printer, "client_result", [&] {
      const nb::object client_result = self.attr("client_result");
      // Tried in order: the record's own text, then the object's pretty form, then repr, then str.
      if (const std::optional<std::string> own = RecordText(r, true)) {
        text(*own);
      } else if (nb::hasattr(client_result, "_repr_pretty_")) {
        client_result.attr("_repr_pretty_")(printer, false);
      } else if (nb::hasattr(client_result, "__repr__")) {
        text(nb::repr(client_result).c_str());
      } else {
        text(nb::str(client_result).c_str());
      }
    });
    line(fmt::format("\"total_time\": {:r},", nb::object(self.attr("total_time"))));
    line(fmt::format("\"execution_time\": {:r},", nb::object(self.attr("execution_time"))));
    line(fmt::format("\"response_time\": {:r},", nb::object(self.attr("response_time"))));
  });
}

void BindResultMembers(nb::class_<AnyResult>& result) {
  // The iterator keeps a pointer into the solutions, and keep_alive ties the Result's life to it.
  result.def("__iter__", [](const AnyResult& r) { return SolutionIterator{&r.base().solutions(), 0}; },
             nb::keep_alive<0, 1>())
      .def("__len__", [](const AnyResult& r) { return r.base().solutions().size(); })
      .def(
          "__getitem__",
          [](const AnyResult& r, std::int64_t key) -> const Solution& {
            // The key is resolved against the current count of solutions, which filter_solution
            // can change.
            const SolutionListView& s = r.base().solutions();
            return s[ResolveListIndex(key, s.size())];
          },
          nb::arg("key"), kInternal)
      .def("sort", [](AnyResult& r) { r.base().Sort(); })
      .def_prop_ro("best", [](AnyResult& r) -> const Solution& { return r.base().Best(); }, kInternal)
      .def_prop_ro("solutions", [](const AnyResult& r) -> const SolutionListView& { return r.base().solutions(); },
                   kInternal)
      .def_prop_rw(
          "filter_solution", [](const AnyResult& r) { return r.base().solutions().filter_solution(); },
          [](AnyResult& r, StrictBool filter) { r.base().SetFilterSolution(filter.value); })
      .def_prop_ro("num_solves", [](const AnyResult& r) { return r.base().num_solves(); })
      .def_prop_ro("split", [](AnyResult& r) { return SplitView{&r, 0}; }, nb::keep_alive<0, 1>())
      .def_prop_ro("intermediate", [](const AnyResult& r) -> const ModelConversion& { return r.base().intermediate(); },
                   kInternal)
      .def_prop_ro(
          "embedding",
          [](const AnyResult& r) -> const GraphConversion* {
            // An absent embedding gives nullptr, which Python sees as None.
            const auto& embedding = r.base().embedding();
            return embedding ? &*embedding : nullptr;
          },
          kInternal)
      .def_prop_ro("client_result", &ClientResult)
      .def_prop_ro("total_time", [](const AnyResult& r) { return Timedelta(r.base().timing().total); })
      .def_prop_ro("execution_time", [](const AnyResult& r) { return Timedelta(r.base().timing().execution_time()); })
      .def_prop_ro("response_time", [](const AnyResult& r) { return Timedelta(r.base().timing().response_time()); })
      .def("__repr__", &ResultRepr)
      .def("__str__", &ResultStr)
      .def("_repr_pretty_",
           [](const AnyResult& r, nb::handle printer, StrictBool cycle) { ReprPrettyResult(r, printer, cycle.value); });
}

void BindSplitViewMembers(nb::class_<SplitView>& view) {
  // __iter__ returns a copy of the view, so iteration starts at the view's own position, 0 for
  // each fresh `split`.
  view.def("__iter__", [](const SplitView& v) { return v; }, nb::keep_alive<0, 1>())
      .def(
          "__next__",
          [](SplitView& v) {
            // With three solves, next yields the splits of solves 0, 1 and 2, then StopIteration.
            if (v.position >= v.result->base().num_solves()) throw nb::stop_iteration();
            return SplitAt(*v.result, v.position++);
          },
          nb::keep_alive<0, 1>())
      .def(
          "__getitem__",
          [](const SplitView& v, std::int64_t key) {
            // Each indexed access builds a new split result, so two reads of the same key give
            // distinct objects.
            return SplitAt(*v.result, ResolveListIndex(key, v.result->base().num_solves()));
          },
          nb::arg("key"), nb::keep_alive<0, 1>())
      .def("__len__", [](const SplitView& v) { return v.result->base().num_solves(); })
      .def("__bool__", [](const SplitView& v) { return v.result->base().num_solves() != 0; });
}

}  // namespace

// Every class is created before any members, so signatures can name the nested classes they
// return.
void BindResult(nb::module_& m) {
  // Values comes first, as the Values class is used by the solution bindings below.
  detail::BindValues(m);
  // Every class first, in this order, then their members.
  nb::class_<AnyResult> result(m, "Result");
  nb::class_<Solution> solution(result, "Solution");
  nb::class_<SolutionListView> solution_list(result, "SolutionList");
  nb::class_<SolutionIterator> solution_iterator(solution_list, "Iterator");
  nb::class_<ValuesList> values_list(result, "ValuesList");
  nb::class_<ValuesListIterator> values_iterator(values_list, "Iterator");
  nb::class_<SplitView> split_view(result, "SplitView");
  nb::class_<ModelConversion> model_conversion(result, "ModelConversion");
  nb::class_<GraphConversion> graph_conversion(result, "GraphConversion");
  BindIntermediateMapping(model_conversion);
  nb::class_<ChainBreakFractions> fractions(graph_conversion, "ChainBreakFractions");
  nb::class_<ChainBreakFractionsIterator> fractions_iterator(fractions, "Iterator");

  detail::BindSolutionMembers(solution);
  detail::BindSolutionListMembers(solution_list, solution_iterator);
  detail::BindValuesListMembers(values_list, values_iterator);
  detail::BindChainBreakFractionsMembers(fractions, fractions_iterator);
  detail::BindModelConversionMembers(model_conversion);
  detail::BindGraphConversionMembers(graph_conversion);
  BindResultMembers(result);
  BindSplitViewMembers(split_view);
  // solve and parallel_solve come last, after Result and its nested classes exist.
  BindSolve(m);
  BindParallelSolve(m);
}

}  // namespace libtavo
