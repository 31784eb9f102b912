// Result.Solution and the three sequences of a result: Result.SolutionList, Result.ValuesList and
// Result.GraphConversion.ChainBreakFractions, with their iterators.
#include "core/poly/poly_binding.hpp"
#include "module/repr_pretty.hpp"
#include "solve/result_binding.hpp"
#include "solve/result_text.hpp"

#include <nanobind/stl/string.h>

namespace nb = nanobind;

namespace libtavo::detail {
namespace {

// The element forms of the pretty printers: a Values through its own Python class, a fraction as
// the Python float's str.
void ReprPrettyValuesElement(const Values& values, PrettyGroup& line, nb::handle printer) {
  // The values are copied into a new Values object, which prints itself through its own Python
  // class on a single printer line.
  line.Line([&] { nb::cast(Values(values)).attr("_repr_pretty_")(printer, false); });
}

void ReprPrettyFraction(double fraction, PrettyGroup& line, nb::handle) {
  // For example, 0.25 prints as 0.25, in Python's shortest float form.
  line(nb::str(nb::float_(fraction)).c_str());
}

void ReprPrettySolution(const Solution& solution, nb::handle printer, bool cycle) {
  ReprPretty(printer, cycle, "Solution", "", [&](PrettyGroup& line) {
    KeyedPrettyLine(line, printer, "values", nb::cast(Values(solution.values)));
    line(fmt::format("\"feasible\": {},", solution.feasible));
    line(fmt::format("\"objective\": {},", solution.objective));
    // time is in milliseconds and is shown as the repr of the converted timedelta. It is the last
    // line, so it has no comma.
    line(fmt::format("\"time\": {}", nb::repr(MillisecondsToTimedelta(solution.time)).c_str()));
  });
}

// Class(...) for a cycle, else Class([e0, e1, ...]) with one printer line per element.
template <class Sequence, class Element>
void ReprPrettySequence(const Sequence& sequence, const char* name, nb::handle printer, bool cycle,
                        Element element) {
  ReprPretty(printer, cycle, name, fmt::format("{}([", name), "])", ",", [&](PrettyGroup& line) {
    // Elements are visited by index, and each element function adds its own line or lines.
    for (std::size_t k = 0; k < sequence.size(); ++k) element(sequence[k], line, printer);
  });
}

// The shared members of the three sequences: iteration, length, indexing by `key` and text forms.
// Solutions and values are returned by reference into the list (keeping it alive), fractions as
// floats.
template <class Sequence, class Iterator, class Element>
void BindSequence(nb::class_<Sequence>& cls, nb::class_<Iterator>& iterator, const char* name, Element element) {
  // decltype(auto) keeps a reference returned by operator[], so reference_internal can tie it to
  // the sequence.
  auto get_item = [](const Sequence& s, std::int64_t key) -> decltype(auto) {
    return s[ResolveListIndex(key, s.size())];
  };
  auto next = [](Iterator& it) -> decltype(auto) {
    const Sequence& s = *it.sequence;
    // Raises StopIteration once the end is reached; position moves only after an element is read.
    if (it.position >= s.size()) throw nb::stop_iteration();
    return s[it.position++];
  };
  // keep_alive keeps the sequence alive while any iterator over it exists.
  cls.def("__iter__", [](const Sequence& s) { return Iterator{&s, 0}; }, nb::keep_alive<0, 1>())
      .def("__len__", [](const Sequence& s) { return s.size(); })
      .def("__bool__", [](const Sequence& s) { return !s.empty(); });
  // iter(it) returns the same iterator, so its position carries over.
  iterator.def("__iter__", [](Iterator& it) -> Iterator& { return it; }, nb::rv_policy::reference);
  // Fractions are returned as plain floats, so they need no owner. Solutions and values refer into
  // the list and keep it alive.
  if constexpr (std::is_same_v<Sequence, ChainBreakFractions>) {
    cls.def("__getitem__", get_item, nb::arg("key"));
    iterator.def("__next__", next);
  } else {
    cls.def("__getitem__", get_item, nb::arg("key"), nb::rv_policy::reference_internal);
    iterator.def("__next__", next, nb::rv_policy::reference_internal);
  }
  cls.def("__repr__", [](const Sequence& s) { return fmt::format("{:r}", s); })
      .def("__str__", [](const Sequence& s) { return fmt::format("{}", s); })
      .def("_repr_pretty_", [name, element](const Sequence& s, nb::handle printer, StrictBool cycle) {
        ReprPrettySequence(s, name, printer, cycle.value, element);
      });
}

}  // namespace

void BindSolutionMembers(nb::class_<Solution>& solution) {
  solution
      .def_prop_ro("values", [](const Solution& s) -> const Values& { return s.values; },
                   nb::rv_policy::reference_internal)
      .def_prop_ro("feasible", [](const Solution& s) { return s.feasible; })
      .def_prop_ro("objective", [](const Solution& s) { return s.objective; })
      .def_prop_ro("time", [](const Solution& s) { return Timedelta(s.time); })
      .def("__repr__", [](const Solution& s) { return fmt::format("{:r}", s); })
      .def("__str__", [](const Solution& s) { return fmt::format("{}", s); })
      .def("_repr_pretty_", [](const Solution& s, nb::handle printer, StrictBool cycle) {
        ReprPrettySolution(s, printer, cycle.value);
      });
}

}  // namespace libtavo::detail

namespace libtavo::detail {

void BindSolutionListMembers(nb::class_<SolutionListView>& list, nb::class_<SolutionIterator>& iterator) {
  BindSequence(list, iterator, "SolutionList", [](const Solution& s, PrettyGroup& line, nb::handle printer) {
    // Each solution is pretty-printed on its own printer line, never as a cycle.
    line.Line([&] { ReprPrettySolution(s, printer, false); });
  });
}

void BindValuesListMembers(nb::class_<ValuesList>& list, nb::class_<ValuesListIterator>& iterator) {
  // Each Values element prints through ReprPrettyValuesElement.
  BindSequence(list, iterator, "ValuesList", &ReprPrettyValuesElement);
}

void BindChainBreakFractionsMembers(nb::class_<ChainBreakFractions>& list,
                                    nb::class_<ChainBreakFractionsIterator>& iterator) {
  // Each fraction prints through ReprPrettyFraction as a float's str.
  BindSequence(list, iterator, "ChainBreakFractions", &ReprPrettyFraction);
}

}  // namespace libtavo::detail
