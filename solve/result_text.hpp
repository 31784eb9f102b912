// Text forms of the result records: "{}" the plain form, "{:r}" the repr.
#pragma once

#include "core/runtime/text_form.hpp"
#include "solve/conversion_records.hpp"
#include "solve/solution.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace libtavo {

// Solution({"values": Values({...}), "feasible": true, "objective": 1.5, "time": datetime.timedelta(...)})
// and {"values": {...}, "feasible": true, "objective": 1.5, "time": 0:00:00.001500}.
void AppendSolutionText(const Solution& solution, bool repr, fmt::memory_buffer& out);
// SolutionList([...]) and [...], each solution in the same form, in the view's order.
void AppendSolutionListText(const SolutionListView& solutions, bool repr, fmt::memory_buffer& out);
// ValuesList([...]) and [...].
void AppendValuesListText(const ValuesList& list, bool repr, fmt::memory_buffer& out);
// ChainBreakFractions([0.5, 1]) and [0.5, 1].
void AppendChainBreakFractionsText(const ChainBreakFractions& list, bool repr, fmt::memory_buffer& out);
// ModelConversion({"model": ..., "mapping": ..., "values_list": ..., "num_variables": 3}) in both
// forms, the members in the chosen one; a missing model or mapping prints as None.
void AppendModelConversionText(const ModelConversion& conversion, bool repr, fmt::memory_buffer& out);

namespace detail {

template <class T, void (*Append)(const T&, bool, fmt::memory_buffer&)>
struct ReprAppendingFormatter {
  bool repr = false;
  constexpr auto parse(fmt::format_parse_context& ctx) { return ParseReprLetter(ctx, repr); }
  template <class FormatContext>
  auto format(const T& value, FormatContext& ctx) const {
    fmt::memory_buffer buffer;
    Append(value, repr, buffer);
    return std::copy(buffer.begin(), buffer.end(), ctx.out());
  }
};

}  // namespace detail
}  // namespace libtavo

template <>
struct fmt::formatter<libtavo::Solution>
    : libtavo::detail::ReprAppendingFormatter<libtavo::Solution, &libtavo::AppendSolutionText> {};
template <>
struct fmt::formatter<libtavo::SolutionListView>
    : libtavo::detail::ReprAppendingFormatter<libtavo::SolutionListView, &libtavo::AppendSolutionListText> {};
template <>
struct fmt::formatter<libtavo::ValuesList>
    : libtavo::detail::ReprAppendingFormatter<libtavo::ValuesList, &libtavo::AppendValuesListText> {};
template <>
struct fmt::formatter<libtavo::ChainBreakFractions>
    : libtavo::detail::ReprAppendingFormatter<libtavo::ChainBreakFractions, &libtavo::AppendChainBreakFractionsText> {};
template <>
struct fmt::formatter<libtavo::ModelConversion>
    : libtavo::detail::ReprAppendingFormatter<libtavo::ModelConversion, &libtavo::AppendModelConversionText> {};
