/*
 * Writes a Constraint or a ConstraintList as plain, repr or LaTeX text into a shared fmt buffer.
 * The list writer emits the opening, separators and closing for its form and calls the
 * single-constraint writer for each item. Only the LaTeX form escapes the label.
 */
#include "core/constraint/constraint_format.hpp"

#include <iterator>

namespace libtavo {

// The label's length is only a lower bound on the output, since escapes add characters. Example:
// "a_b" becomes "a\_b".
std::string EscapeLatexLabel(std::string_view label) {
  std::string out;
  out.reserve(label.size());
  for (char ch : label) {
    switch (ch) {
      // The text commands end with "{}" so that a following letter is not read as part of them.
      case '\\': out += "\\textbackslash{}"; break;
      case '~': out += "\\textasciitilde{}"; break;
      case '^': out += "\\textasciicircum{}"; break;
      case '#':
      case '$':
      case '%':
      case '&':
      case '_':
      case '{':
      case '}':
        // These seven characters need only a backslash in front, unlike the three above, which
        // become text commands.
        out += '\\';
        out += ch;
        break;
      default: out += ch;
    }
  }
  return out;
}

void AppendConstraintText(const Constraint& c, TextForm form, fmt::memory_buffer& out) {
  auto it = std::back_inserter(out);
  const std::string& label = c.label();
  switch (form) {
    case TextForm::Str:
      if (!label.empty()) fmt::format_to(it, "{}: ", label);
      fmt::format_to(it, "{} (weight: {})", c.conditional(), c.weight());
      return;
    case TextForm::Repr:
      // The repr form always prints the label in quotes, even when empty, and does not escape it.
      fmt::format_to(it, "Constraint({{conditional: {}, weight: {}, label: \"{}\"}})", c.conditional(), c.weight(),
                     label);
      return;
    case TextForm::Latex:
      if (!label.empty()) fmt::format_to(it, "\\text{{{}}}\\colon\\ ", EscapeLatexLabel(label));
      fmt::format_to(it, "{:l}\\ (\\text{{weight}}\\colon\\ {})", c.conditional(), c.weight());
      return;
  }
  // Reached only for a form value outside the three handled cases.
  throw std::runtime_error("invalid format specifier");
}

void AppendConstraintListText(const ConstraintList& list, TextForm form, fmt::memory_buffer& out) {
  auto it = std::back_inserter(out);
  // The LaTeX separator is the array's row break; the repr one indents following items beneath the
  // first.
  const char* separator = form == TextForm::Str ? ",\n " : form == TextForm::Repr ? ",\n                " : "\\\\";
  switch (form) {
    case TextForm::Str: out.push_back('['); break;
    case TextForm::Repr: fmt::format_to(it, "ConstraintList(["); break;
    case TextForm::Latex: fmt::format_to(it, "\\begin{{array}}{{l}}"); break;
  }
  // The separator goes before every item but the first, so an empty list yields just the opening
  // and closing.
  bool first = true;
  for (const SharedConstraint& c : list.items) {
    if (!first) fmt::format_to(it, "{}", separator);
    first = false;
    AppendConstraintText(*c, form, out);
  }
  switch (form) {
    case TextForm::Str: out.push_back(']'); break;
    case TextForm::Repr: fmt::format_to(it, "])"); break;
    case TextForm::Latex: fmt::format_to(it, "\\end{{array}}"); break;
  }
}

}  // namespace libtavo
