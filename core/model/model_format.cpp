/*
 * Builds the text of a Matrix or a Model into an fmt memory buffer in three forms: plain, repr and
 * LaTeX. AppendMatrixText gets the variable array and both coefficient arrays as text from the
 * array_text helpers. In the plain and repr forms it re-indents them so that their later lines sit
 * under the first, and in LaTeX it converts them. AppendModelText writes the objective through
 * ObjectiveText, which handles either a shared matrix or a shared polynomial, and hands the
 * constraints to the constraint formatters, which append to the same buffer.
 */
#include "core/model/model_format.hpp"

#include "core/constraint/constraint_format.hpp"
#include "core/model/array_text.hpp"
#include "core/poly/poly_format.hpp"

#include <iterator>
#include <string>
#include <string_view>

namespace libtavo {
namespace {

// Every line break of `text`, a final one included, followed by `blanks` spaces.
std::string Indented(std::string_view text, std::size_t blanks) {
  // After each '\n', `blanks` spaces are added, and the first line is left alone because the
  // format string already places it: "a\nb" with 2 gives "a\n  b".
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    out += ch;
    if (ch == '\n') out.append(blanks, ' ');
  }
  return out;
}

std::string ObjectiveText(const Objective& objective, TextForm form) {
  fmt::memory_buffer out;
  if (const auto* m = std::get_if<SharedMatrix>(&objective)) {
    AppendMatrixText(**m, form, out);
  } else {
    AppendPolyText(*std::get<SharedObjectivePoly>(objective), out);
  }
  return fmt::to_string(out);
}

}  // namespace

void AppendMatrixText(const Matrix& matrix, TextForm form, fmt::memory_buffer& out) {
  auto it = std::back_inserter(out);
  const std::string x = VariableArrayText(matrix.VariableArray());
  const std::string q = CoefficientArrayText(matrix.quadratic);
  const std::string p = CoefficientArrayText(matrix.linear);
  switch (form) {
    case TextForm::Str:
      // Six blanks is the width of "  x = ", so each later row of an array lines up under its
      // first row.
      fmt::format_to(it, "(x^T) Q x + (p^T) x + c\nwhere:\n  x = {},\n  Q = {},\n  p = {},\n  c = {}", Indented(x, 6),
                     Indented(q, 6), Indented(p, 6), matrix.constant);
      return;
    case TextForm::Repr:
      // Each indent is its label's width: "  variable_array: " is 18 characters, "  quadratic: "
      // is 13 and "  linear: " is 10.
      fmt::format_to(it, "Matrix({{\n  variable_array: {},\n  quadratic: {},\n  linear: {},\n  constant: {}\n}})",
                     Indented(x, 18), Indented(q, 13), Indented(p, 10), matrix.constant);
      return;
    case TextForm::Latex: {
      const std::string xl = ArrayTextToLatex(x);
      fmt::format_to(it,
                     "\\begin{{array}}{{l}}x^\\top Qx + p^\\top x + c\\\\\\text{{where:}}\\\\\\quad\\begin{{aligned}}"
                     "x={},\\\\Q={},\\\\p={},\\\\",
                     xl, ArrayTextToLatex(q), ArrayTextToLatex(p));
      if (!xl.empty() && xl.front() == '&') {
        fmt::format_to(it, "c=&\\ {}", matrix.constant);
      } else {
        fmt::format_to(it, "c={}", matrix.constant);
      }
      fmt::format_to(it, "\\end{{aligned}}\\end{{array}}");
      return;
    }
  }
}

void AppendModelText(const Model& model, TextForm form, fmt::memory_buffer& out) {
  auto it = std::back_inserter(out);
  const auto& constraints = model.constraints.items;
  switch (form) {
    case TextForm::Str: {
      // The objective is always written in the plain form and indented by 2, so its later lines
      // sit under the first one after "minimize:\n  ".
      fmt::format_to(it, "minimize:\n  {}", Indented(ObjectiveText(model.objective, TextForm::Str), 2));
      // With no constraints, the whole "subject to" section is left out.
      if (constraints.empty()) return;
      fmt::format_to(it, "\nsubject to:\n  ");
      for (std::size_t i = 0; i < constraints.size(); ++i) {
        if (i > 0) fmt::format_to(it, ",\n  ");
        AppendConstraintText(*constraints[i], TextForm::Str, out);
      }
      return;
    }
    case TextForm::Repr: {
      fmt::memory_buffer list;
      // The constraints go into a separate buffer first so that the whole list can be re-indented
      // by 15, the width of "  constraints: ". Likewise 13 is the width of "  objective: ".
      AppendConstraintListText(model.constraints, TextForm::Str, list);
      fmt::format_to(it, "Model({{\n  objective: {},\n  constraints: {}\n}})",
                     Indented(ObjectiveText(model.objective, TextForm::Str), 13),
                     Indented(std::string_view(list.data(), list.size()), 15));
      return;
    }
    case TextForm::Latex: {
      fmt::format_to(it, "\\begin{{array}}{{l}}\\text{{minimize:}}\\\\\\quad {}\\\\",
                     ObjectiveText(model.objective, TextForm::Latex));
      if (!constraints.empty()) {
        fmt::format_to(it, "\\text{{subject to:}}\\\\\\quad ");
        // The list is appended straight to `out` after the "\quad " text. Both writers share the
        // buffer, so the order of these calls is the order of the output.
        AppendConstraintListText(model.constraints, TextForm::Latex, out);
      }
      fmt::format_to(it, "\\end{{array}}");
      return;
    }
  }
}

}  // namespace libtavo
