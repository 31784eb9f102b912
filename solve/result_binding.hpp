// Binding helpers of the result classes: the iterator records, the timedelta conversion, pretty-form
// lines and the registrars of the nested classes. The Python Result's native type, which needs every
// client, is in any_result_binding.hpp.
#pragma once

#include "module/casters.hpp"
#include "module/repr_pretty.hpp"
#include "solve/result.hpp"

#include <fmt/format.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace libtavo {

// Result.client_result: a copy of the client's record as its Python class (which the client's bind_
// file registers). A client whose record holds a Python object of its own gives a more specialised
// overload next to its record (the D-Wave clients: the sample set).
template <class Record>
nanobind::object ClientResultObject(const Record& record) {
  return nanobind::cast(Record(record));
}

// The repr (`repr`) or str of Result.client_result where the record gives it itself, else nothing (the
// text forms of the Python object are used). A record whose Python object holds text that the client
// masks gives an overload next to it (the D-Wave clients: the sample set, masked).
template <class Record>
std::optional<std::string> ClientResultText(const Record&, bool) {
  return std::nullopt;
}

// The module functions solve and parallel_solve (registered last by the result registrar, in this
// order).
void BindSolve(nanobind::module_& m);
void BindParallelSolve(nanobind::module_& m);

// The native object of the Python Result (any_result_binding.hpp).
struct AnyResult;

// The datetime.timedelta of `ms` milliseconds, made through the interpreter's datetime C interface
// (imported on first use). Errors of the import and of the conversion (TimedeltaFromMilliseconds)
// propagate.
nanobind::object MillisecondsToTimedelta(double ms);
// The same of `s` seconds (TimedeltaFromSeconds).
nanobind::object SecondsToTimedelta(double s);

struct TimedeltaKind {
  static constexpr auto Name = nanobind::detail::const_name("datetime.timedelta");
};
// A property value of `ms` milliseconds, or of `s` seconds, as datetime.timedelta.
inline ObjectResult<TimedeltaKind> Timedelta(double ms) { return {MillisecondsToTimedelta(ms)}; }
inline ObjectResult<TimedeltaKind> SecondsTimedelta(double s) { return {SecondsToTimedelta(s)}; }

// A position in a solution view or a flattened list; the Python iterator keeps the object it was
// made from alive.
template <class Sequence>
struct SequenceIterator {
  const Sequence* sequence = nullptr;
  std::size_t position = 0;
};

using SolutionIterator = SequenceIterator<SolutionListView>;
using ValuesListIterator = SequenceIterator<ValuesList>;
using ChainBreakFractionsIterator = SequenceIterator<ChainBreakFractions>;

// The per-solve results of a Result, which the Python view keeps alive.
struct SplitView {
  AnyResult* result = nullptr;
  std::uint64_t position = 0;
};

// A line of a pretty form: `"key": `, what print() writes to the printer, then ",".
template <class Print>
void KeyedLine(detail::PrettyGroup& line, nanobind::handle printer, std::string_view key, Print&& print) {
  line.Line([&] {
    printer.attr("text")(fmt::format("\"{}\": ", key));
    print();
    printer.attr("text")(",");
  });
}

// The same with the _repr_pretty_ of `value`.
inline void KeyedPrettyLine(detail::PrettyGroup& line, nanobind::handle printer, std::string_view key,
                            nanobind::handle value) {
  KeyedLine(line, printer, key, [&] { value.attr("_repr_pretty_")(printer, false); });
}

namespace detail {

// Members of Result.Solution, Result.SolutionList, Result.ValuesList and
// Result.GraphConversion.ChainBreakFractions with their iterators.
void BindSolutionMembers(nanobind::class_<Solution>& solution);
void BindSolutionListMembers(nanobind::class_<SolutionListView>& list, nanobind::class_<SolutionIterator>& iterator);
void BindValuesListMembers(nanobind::class_<ValuesList>& list, nanobind::class_<ValuesListIterator>& iterator);
void BindChainBreakFractionsMembers(nanobind::class_<ChainBreakFractions>& list,
                                    nanobind::class_<ChainBreakFractionsIterator>& iterator);
// Members of Result.ModelConversion and Result.GraphConversion.
void BindModelConversionMembers(nanobind::class_<ModelConversion>& conversion);
void BindGraphConversionMembers(nanobind::class_<GraphConversion>& conversion);

}  // namespace detail
}  // namespace libtavo
