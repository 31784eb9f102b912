// Binding helpers of the result classes: the Python Result's native type, the iterator records, the
// timedelta conversion and the registrars of the nested classes.
#pragma once

#include "solve/result.hpp"

#include <nanobind/nanobind.h>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

namespace libtavo {

// Stands in the client list until the clients' result records exist: a Result of it never holds a
// client result.
struct NoClientResult {};

// Result.client_result of a client's record. Each client adds an overload for its record type.
inline nanobind::object ClientResultObject(const NoClientResult&) { return nanobind::none(); }

// The native object of the Python Result: a result of one of the clients, in the clients' order.
struct AnyResult {
  std::variant<Result<NoClientResult>> alternative;

  ResultBase& base() {
    return std::visit([](auto& r) -> ResultBase& { return r; }, alternative);
  }
  const ResultBase& base() const {
    return std::visit([](const auto& r) -> const ResultBase& { return r; }, alternative);
  }
};

// A duration in milliseconds, returned to Python as a datetime.timedelta.
struct TimedeltaMs {
  double ms = 0.0;
};

// The datetime.timedelta of `ms` milliseconds, made through the interpreter's datetime C interface
// (imported on first use). Errors of the import and of the conversion (TimedeltaFromMilliseconds)
// propagate.
nanobind::object MillisecondsToTimedelta(double ms);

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

// Calls of IPython's pretty-printer protocol.
struct PrettyPrinter {
  nanobind::handle printer;

  void Text(std::string_view s) const;
  // A breakable with the printer's default separator.
  void Breakable() const;
  // A breakable whose separator is "".
  void EmptyBreakable() const;
  // group(4, open, close), entered; leave it with CloseGroup.
  nanobind::object OpenGroup(std::string_view open, std::string_view close) const;
  static void CloseGroup(nanobind::handle group);
};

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
// The pretty form of a Solution (also the element form of a SolutionList).
void ReprPrettySolution(const Solution& solution, nanobind::handle printer, bool cycle);

}  // namespace detail
}  // namespace libtavo

namespace nanobind::detail {

template <>
struct type_caster<libtavo::TimedeltaMs> {
  NB_TYPE_CASTER(libtavo::TimedeltaMs, const_name("datetime.timedelta"))
  bool from_python(handle, uint8_t, cleanup_list*) noexcept { return false; }
  static handle from_cpp(const libtavo::TimedeltaMs& value, rv_policy, cleanup_list*) noexcept;
};

}  // namespace nanobind::detail
