/*
 * Writes the plain and repr text of result records into an fmt buffer. Every list goes through
 * AppendSequence, which adds the brackets and separators and hands each element, in the list's
 * active order, to a callback that writes it in the same form, so a list's repr nests its
 * elements' reprs.
 */
#include "solve/result_text.hpp"

#include "core/model/model_format.hpp"
#include "solve/duration.hpp"

#include <iterator>

namespace libtavo {
namespace {

// "{open}e0, e1, ...{close}" with each element written by `append`.
template <class Sequence, class Append>
void AppendSequence(const Sequence& sequence, const char* open, const char* close, fmt::memory_buffer& out,
                    Append append) {
  out.append(std::string_view(open));
  for (std::size_t k = 0; k < sequence.size(); ++k) {
    // The separator goes before every element but the first: three elements give "[a, b, c]", none
    // gives "[]".
    if (k != 0) out.append(std::string_view(", "));
    append(sequence[k]);
  }
  out.append(std::string_view(close));
}

}  // namespace

void AppendSolutionText(const Solution& solution, bool repr, fmt::memory_buffer& out) {
  // The milliseconds are split into timedelta parts once; repr prints them as a datetime.timedelta
  // call, str in the clock-like form.
  const TimedeltaParts time = TimedeltaFromMilliseconds(solution.time);
  const std::string values = ValuesText(solution.values, repr);
  auto it = std::back_inserter(out);
  if (repr) {
    // Doubled braces are fmt escapes for literal braces in the output.
    fmt::format_to(it, "Solution({{\"values\": {}, \"feasible\": {}, \"objective\": {}, \"time\": {}}})", values,
                   solution.feasible, solution.objective, TimedeltaRepr(time));
  } else {
    fmt::format_to(it, "{{\"values\": {}, \"feasible\": {}, \"objective\": {}, \"time\": {}}}", values,
                   solution.feasible, solution.objective, TimedeltaStr(time));
  }
}

void AppendSolutionListText(const SolutionListView& solutions, bool repr, fmt::memory_buffer& out) {
  AppendSequence(solutions, repr ? "SolutionList([" : "[", repr ? "])" : "]", out,
                 [&](const Solution& s) { AppendSolutionText(s, repr, out); });
}

void AppendValuesListText(const ValuesList& list, bool repr, fmt::memory_buffer& out) {
  AppendSequence(list, repr ? "ValuesList([" : "[", repr ? "])" : "]", out,
                 [&](const Values& v) { out.append(ValuesText(v, repr)); });
}

void AppendChainBreakFractionsText(const ChainBreakFractions& list, bool repr, fmt::memory_buffer& out) {
  AppendSequence(list, repr ? "ChainBreakFractions([" : "[", repr ? "])" : "]", out,
                 [&](double f) { fmt::format_to(std::back_inserter(out), "{}", f); });
}

void AppendModelConversionText(const ModelConversion& conversion, bool repr, fmt::memory_buffer& out) {
  // The model and mapping take the TextForm, while the values list takes the bool; both follow the
  // same repr choice.
  const TextForm form = repr ? TextForm::Repr : TextForm::Str;
  out.append(std::string_view("ModelConversion({\"model\": "));
  if (conversion.model) {
    AppendModelText(*conversion.model, form, out);
  } else {
    out.append(std::string_view("None"));
  }
  out.append(std::string_view(", \"mapping\": "));
  if (conversion.mapping) {
    AppendMappingText(*conversion.mapping, form, out);
  } else {
    out.append(std::string_view("None"));
  }
  out.append(std::string_view(", \"values_list\": "));
  AppendValuesListText(conversion.values_list, repr, out);
  // The final "}})" writes "})", closing the dict and the call opened on the first append.
  fmt::format_to(std::back_inserter(out), ", \"num_variables\": {}}})", conversion.num_variables);
}

}  // namespace libtavo
