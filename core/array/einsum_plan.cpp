// Subscript parsing, checks, ellipsis broadcasting and the result shape of einsum.
#include "core/array/einsum.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <stdexcept>

namespace libtavo {
namespace {

constexpr const char* kStrayDot =
    "einstein sum subscripts string contains a '.' that is not part of an ellipsis('...')";
constexpr const char* kRepeatedOutputEllipsis =
    "einstein sum subscripts string contains a '.' that is not part of an ellipsis ('...')";
constexpr const char* kInvalidSubscript =
    "invalid subscript '{}' in einstein sum subscripts string, subscripts must be letters";
constexpr const char* kOutputNotInInput =
    "einstein sum subscripts string included output subscript '{}' which never appeared in an input";
constexpr const char* kOutputRepeated = "einstein sum subscripts string includes output subscript '{}' multiple times";
constexpr const char* kOutputNeedsEllipsis =
    "output has more dimensions than subscripts given in einstein sum, but no '...' ellipsis provided to "
    "broadcast the extra dimensions.";
constexpr const char* kMoreOperands =
    "more operands provided to einstein sum function than specified in the subscripts string";
constexpr const char* kFewerOperands =
    "fewer operands provided to einstein sum function than specified in the subscripts string";
constexpr const char* kTooManySubscripts = "einstein sum subscripts string contains too many subscripts for operand {}";
constexpr const char* kOperandNeedsEllipsis =
    "operand has more dimensions than subscripts given in einstein sum, but no '...' ellipsis provided to "
    "broadcast the extra dimensions.";
constexpr const char* kRemappedShapes = "operands could not be broadcast together with remapped shapes";

// ASCII letters only; a label is stored as the letter's byte value, which the error messages cast
// back to char.
bool IsLetter(unsigned char c) noexcept { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The character that starts at text[pos]: one byte, or the whole UTF-8 sequence of a non-ASCII
// character, so that the message stays valid text; a control character (NUL among them) as "\xNN",
// so that the message is not cut short.
std::string CharacterAt(std::string_view text, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  if (lead < 0x20 || lead == 0x7F) return fmt::format("\\x{:02x}", lead);
  // The lead byte sets the UTF-8 length: 0xF0 and above gives 4, 0xE0 and above 3, 0xC0 and above
  // 2, anything lower 1, so a stray continuation byte (0x80-0xBF) is taken alone.
  std::size_t n = 1;
  if (lead >= 0xF0) {
    n = 4;
  } else if (lead >= 0xE0) {
    n = 3;
  } else if (lead >= 0xC0) {
    n = 2;
  }
  // Clipped to the bytes left, so a sequence cut off at the end of the text cannot be read past
  // it.
  n = std::min(n, text.size() - pos);
  for (std::size_t i = 1; i < n; ++i) {
    // If any following byte is not a continuation byte (10xxxxxx) the sequence is malformed, and
    // only the lead byte is reported.
    if ((static_cast<unsigned char>(text[pos + i]) & 0xC0) != 0x80) return std::string(text.substr(pos, 1));
  }
  return std::string(text.substr(pos, n));
}

// Appends labels to out.inputs.back() for an input part, starting a new operand list at each
// comma, or to `output` otherwise, where a comma is an invalid subscript. Example: "ab,...c" gives
// the lists [a, b] and [ellipsis, c].
void ParsePart(std::string_view part, bool input, EinsumSubscripts& out, EinsumLabelList& output) {
  // Counts consecutive dots; a run of three becomes one ellipsis label, and any other character
  // seen after one or two dots is a stray-dot error.
  int dots = 0;
  EinsumLabelList* current = input ? &out.inputs.back() : &output;
  for (std::size_t pos = 0; pos < part.size(); ++pos) {
    const auto c = static_cast<unsigned char>(part[pos]);
    if (c == '.') {
      if (++dots == 3) {
        current->push_back(kEllipsisLabel);
        dots = 0;
      }
      continue;
    }
    if (dots != 0) throw std::invalid_argument(kStrayDot);
    if (input && c == ',') {
      out.inputs.emplace_back();
      current = &out.inputs.back();
    } else if (IsLetter(c)) {
      current->push_back(c);
    } else {
      throw std::invalid_argument(fmt::format(fmt::runtime(kInvalidSubscript), CharacterAt(part, pos)));
    }
  }
  // A part ending in one or two dots, or in four (three make an ellipsis and the fourth is left
  // over), is rejected here.
  if (dots != 0) throw std::invalid_argument(kStrayDot);
}

bool HasEllipsis(const EinsumLabelList& list) noexcept {
  return std::find(list.begin(), list.end(), kEllipsisLabel) != list.end();
}

// Copies the operand's dimensions into an ArrayShape; an NdArrayView<double> alternative is read
// directly, the others through get().
ArrayShape OperandShape(const EinsumOperand& operand) {
  return std::visit(
      [](const auto& op) {
        const auto& shape = [&]() -> decltype(auto) {
          if constexpr (std::is_same_v<std::decay_t<decltype(op)>, NdArrayView<double>>) {
            return op.shape();
          } else {
            return op.get().shape();
          }
        }();
        return ArrayShape(shape.begin(), shape.end());
      },
      operand);
}

// Precondition: s.output is set. The 256-entry table, indexed by label byte, marks every label
// used by any input, the ellipsis label included.
void CheckExplicitOutput(const EinsumSubscripts& s) {
  const EinsumLabelList& output = *s.output;
  std::array<bool, 256> in_input{};
  for (const auto& list : s.inputs)
    for (std::uint8_t c : list) in_input[c] = true;
  for (std::uint8_t c : output) {
    if (c != kEllipsisLabel && !in_input[c])
      throw std::invalid_argument(fmt::format(fmt::runtime(kOutputNotInInput), static_cast<char>(c)));
  }
  // Sorting a copy puts equal labels side by side, so adjacent_find reports the smallest repeated
  // one; two output ellipses land here as well.
  EinsumLabelList sorted = output;
  std::sort(sorted.begin(), sorted.end());
  const auto repeated = std::adjacent_find(sorted.begin(), sorted.end());
  if (repeated != sorted.end()) {
    if (*repeated == kEllipsisLabel) throw std::invalid_argument(kRepeatedOutputEllipsis);
    throw std::invalid_argument(fmt::format(fmt::runtime(kOutputRepeated), static_cast<char>(*repeated)));
  }
  // Without an output ellipsis, the dimensions covered by an input ellipsis would have nowhere to
  // go in the result.
  if (!HasEllipsis(output) && std::any_of(s.inputs.begin(), s.inputs.end(), HasEllipsis))
    throw std::invalid_argument(kOutputNeedsEllipsis);
}

// Labels that occur exactly once across all inputs, in ascending byte order (upper-case before
// lower-case), after one ellipsis if any input has one. Example: "ij,jk" counts i=1, j=2, k=1 and
// gives "ik"; "ba" gives "ab", a transpose.
EinsumLabelList ImplicitOutput(const EinsumSubscripts& s) {
  std::array<std::size_t, 256> counts{};
  bool ellipsis = false;
  for (const auto& list : s.inputs) {
    for (std::uint8_t c : list) {
      if (c == kEllipsisLabel) {
        ellipsis = true;
      } else {
        ++counts[c];
      }
    }
  }
  EinsumLabelList output;
  if (ellipsis) output.push_back(kEllipsisLabel);
  for (std::size_t c = 0; c < counts.size(); ++c)
    if (counts[c] == 1) output.push_back(static_cast<std::uint8_t>(c));
  return output;
}

// Replaces each operand's ellipsis by the labels of the dimensions it covers, and the output's by
// the broadcast labels 0..L-1.
void ExpandEllipses(std::vector<EinsumLabelList>& inputs, EinsumLabelList& output,
                    const std::vector<ArrayShape>& shapes) {
  // First pass: with the ellipsis at index p and q labels after it, it covers the operand's
  // dimensions p to ndim-q-1. Example: "a...b" on shape (2, 3, 4, 5) gives p = 1, q = 1, count 2,
  // covering (3, 4).
  const std::size_t n = inputs.size();
  std::vector<std::size_t> begin(n, 0), count(n, 0);
  for (std::size_t o = 0; o < n; ++o) {
    const auto& list = inputs[o];
    const auto at = std::find(list.begin(), list.end(), kEllipsisLabel);
    if (at == list.end()) continue;
    const std::size_t p = static_cast<std::size_t>(at - list.begin());
    const std::size_t q = list.size() - p - 1;
    const std::size_t ndim = shapes[o].size();
    // Fewer dimensions than explicit labels; when ndim equals p + q the ellipsis covers zero
    // dimensions and is accepted.
    if (ndim < p + q) throw std::invalid_argument(fmt::format(fmt::runtime(kTooManySubscripts), o));
    begin[o] = p;
    count[o] = ndim - p - q;
  }
  // The broadcast shape, outermost first, aligned at the innermost dimension.
  ArrayShape broadcast;
  // Second pass: each covered block is right-aligned with the broadcast shape. A longer block has
  // its extra leading sizes prepended as they are, and only the `shared` trailing positions that
  // existed before are compared. Equal sizes or an operand 1 keep the entry, a broadcast 1 takes
  // the operand's size, anything else fails. Example: blocks (3, 1) then (5) give [3, 1], then [3,
  // 5].
  for (std::size_t o = 0; o < n; ++o) {
    const std::size_t c = count[o];
    const std::size_t* sizes = shapes[o].data() + begin[o];
    std::size_t shared = std::min(c, broadcast.size());
    if (c > broadcast.size()) broadcast.insert(broadcast.begin(), sizes, sizes + (c - broadcast.size()));
    for (std::size_t j = c - shared; j < c; ++j) {
      std::size_t& a = broadcast[broadcast.size() - c + j];
      const std::size_t b = sizes[j];
      if (a == b || b == 1) continue;
      if (a != 1) throw std::invalid_argument(kRemappedShapes);
      a = b;
    }
  }
  if (broadcast.size() > kMaxBroadcastDims) throw std::runtime_error("");
  const std::size_t dims = broadcast.size();
  // Each operand's ellipsis becomes the broadcast indices of its right-aligned dimensions, k =
  // dims - c + j; a dimension whose size differs from the broadcast size (a stretched 1) gets
  // kIgnoredLabel, so RecordLabels skips it. In the example, (3, 1) gets 0 and ignored, and (5)
  // gets 1.
  for (std::size_t o = 0; o < n; ++o) {
    auto& list = inputs[o];
    const auto at = std::find(list.begin(), list.end(), kEllipsisLabel);
    if (at == list.end()) continue;
    const std::size_t c = count[o];
    EinsumLabelList labels(c);
    for (std::size_t j = 0; j < c; ++j) {
      const std::size_t k = dims - c + j;
      labels[j] = shapes[o][begin[o] + j] == broadcast[k] ? static_cast<std::uint8_t>(k) : kIgnoredLabel;
    }
    // erase returns the position where the ellipsis stood, so the labels are inserted exactly
    // there.
    const auto pos = list.erase(at);
    list.insert(pos, labels.begin(), labels.end());
  }
  // The output's ellipsis expands to every broadcast index in order, 0 to dims-1.
  const auto at = std::find(output.begin(), output.end(), kEllipsisLabel);
  if (at != output.end()) {
    EinsumLabelList labels(dims);
    for (std::size_t k = 0; k < dims; ++k) labels[k] = static_cast<std::uint8_t>(k);
    const auto pos = output.erase(at);
    output.insert(pos, labels.begin(), labels.end());
  }
}

// Adds the operand's labels to the table, checking sizes.
void RecordLabels(const EinsumLabelList& list, const ArrayShape& shape, std::size_t position,
                  std::vector<EinsumLabel>& table) {
  // After expansion an operand needs exactly one label per dimension; an operand without an
  // ellipsis is caught here when its rank differs from its label count.
  if (list.size() > shape.size()) throw std::invalid_argument(fmt::format(fmt::runtime(kTooManySubscripts), position));
  if (list.size() < shape.size()) throw std::invalid_argument(kOperandNeedsEllipsis);
  for (std::size_t d = 0; d < list.size(); ++d) {
    const std::uint8_t label = list[d];
    if (label == kIgnoredLabel) continue;
    const std::size_t size = shape[d];
    auto it = std::find_if(table.begin(), table.end(), [&](const EinsumLabel& l) { return l.label == label; });
    // The table holds one entry per distinct label. A label's first dimension records its size; a
    // later size of 1 is accepted, and a differing size replaces the recorded one only when that
    // was 1. Example: 'i' of size 1 in one operand and 4 in another ends as 4; 3 then 4 fails. A
    // label repeated within one operand is checked the same way.
    if (it == table.end()) {
      table.push_back(EinsumLabel{label, 0, size});
    } else if (size != 1 && it->size != size) {
      if (it->size != 1) throw std::invalid_argument(kRemappedShapes);
      it->size = size;
    }
  }
}

}  // namespace

// An input list always exists, so an empty string yields one operand with no labels. Without "->",
// substr(0, npos) is the whole string and output stays unset (implicit mode); with it, even an
// empty output part sets an explicit, empty output.
EinsumSubscripts ParseEinsumSubscripts(std::string_view subscripts) {
  EinsumSubscripts result;
  result.inputs.emplace_back();
  const std::size_t arrow = subscripts.find("->");
  ParsePart(subscripts.substr(0, arrow), true, result, result.inputs.back());
  if (arrow != std::string_view::npos) {
    EinsumLabelList output;
    ParsePart(subscripts.substr(arrow + 2), false, result, output);
    result.output = std::move(output);
  }
  return result;
}

// The order of steps fixes which error is reported: subscript errors come before operand-count
// errors, and those before shape errors.
EinsumPlan PlanEinsum(std::string_view subscripts, std::span<const EinsumOperand> operands) {
  EinsumSubscripts parsed = ParseEinsumSubscripts(subscripts);
  for (const auto& list : parsed.inputs) {
    // Two ellipses in one operand cannot be told apart; reported with the stray-dot message.
    if (std::count(list.begin(), list.end(), kEllipsisLabel) > 1) throw std::invalid_argument(kStrayDot);
  }
  EinsumPlan plan;
  if (parsed.output) {
    CheckExplicitOutput(parsed);
    plan.output = std::move(*parsed.output);
  } else {
    plan.output = ImplicitOutput(parsed);
  }
  if (parsed.inputs.size() < operands.size()) throw std::invalid_argument(kMoreOperands);
  if (parsed.inputs.size() > operands.size()) throw std::invalid_argument(kFewerOperands);
  std::vector<ArrayShape> shapes;
  shapes.reserve(operands.size());
  for (const auto& operand : operands) shapes.push_back(OperandShape(operand));
  ExpandEllipses(parsed.inputs, plan.output, shapes);
  for (std::size_t o = 0; o < operands.size(); ++o) RecordLabels(parsed.inputs[o], shapes[o], o, plan.labels);
  plan.result_shape.reserve(plan.output.size());
  // Each output label's size comes from the table RecordLabels built, so the result shape reflects
  // both label sizes and broadcasting.
  for (std::uint8_t label : plan.output) {
    auto it = std::find_if(plan.labels.begin(), plan.labels.end(), [&](const EinsumLabel& l) { return l.label == label; });
    plan.result_shape.push_back(it->size);
  }
  // The expanded per-operand lists are moved out only after RecordLabels has read them.
  plan.operand_labels = std::move(parsed.inputs);
  return plan;
}

// Plans first, so every subscript and shape error is raised before EvaluateEinsum runs.
PolyOrPolyArray EinSumPolyArray(std::string_view subscripts, std::span<const EinsumOperand> operands) {
  const EinsumPlan plan = PlanEinsum(subscripts, operands);
  return EvaluateEinsum(plan, operands);
}

}  // namespace libtavo
