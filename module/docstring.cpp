/*
 * Renders the signature lines of a bound function and their docstring records as Google-style
 * docstring text in reStructuredText. ParseSignature splits one signature line into arguments
 * (name, annotation, default) and a return type. RewriteAnnotation turns Union and Optional into
 * `|` form and shortens ndarray annotations. RenderDocstring fills empty summaries, writes the
 * signature lines, and then chooses one of two layouts: a single set of sections, or overloads
 * numbered as admonitions. Each Write helper emits one section after a blank line, or nothing when
 * its text is empty, indenting four spaces per level.
 */
#include "module/docstring.hpp"

namespace libtavo {
namespace {

// With two overloads, one of which starts with this, the other is documented alone in the single
// layout.
constexpr std::string_view kInitWithoutArguments = "__init__(self)";

// Only spaces are trimmed; an all-space text yields an empty view.
std::string_view TrimBlanks(std::string_view text) {
  std::size_t begin = text.find_first_not_of(' ');
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(' ') - begin + 1);
}

// Calls `fn` with every piece of `text` between line breaks; a final line break ends the last
// piece and starts no new one.
template <class Fn>
void ForEachLine(std::string_view text, Fn&& fn) {
  // For "a\n\nb" the pieces are "a", "" and "b"; "a\n" gives just "a"; empty text gives no call at
  // all.
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    fn(text.substr(pos, end - pos));
    pos = end + 1;
  }
}

// Splits at the commas outside square brackets.
template <class Fn>
void ForEachBracketPiece(std::string_view text, Fn&& fn) {
  // Pieces are not trimmed, and an empty text still yields one empty piece; "str, list[int, str]"
  // gives "str" and " list[int, str]".
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '[') {
      ++depth;
    } else if (c == ']') {
      --depth;
    } else if (c == ',' && depth == 0) {
      fn(text.substr(start, i - start));
      start = i + 1;
    }
  }
  fn(text.substr(start));
}

// Scans a signature from `pos` and returns the position of the first `stop` that lies outside
// brackets and quoted texts (or the text's size).
std::size_t FindOutside(std::string_view text, std::size_t pos, char stop) {
  int depth = 0;
  char quote = 0;
  for (; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (quote) {
      // A backslash skips the next character, so an escaped quote does not end the quoted text.
      if (c == '\\') {
        ++pos;
      } else if (c == quote) {
        quote = 0;
      }
      continue;
    }
    // The stop is tested before the bracket updates: when scanning from just inside '(' for ')',
    // the matching ')' is the first one met at depth 0.
    if (depth == 0 && c == stop) return pos;
    if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      --depth;
    }
  }
  return text.size();
}

void Indent(std::string& out, int level) { out.append(static_cast<std::size_t>(level) * 4, ' '); }

void AppendEscapingStars(std::string& out, std::string_view text) {
  for (char c : text) {
    // Stars are escaped so that names such as *args are not read as reStructuredText emphasis.
    if (c == '*') out += '\\';
    out += c;
  }
}

// The lines of `text` after a blank, each followed by a line break; lines after the first are
// indented at `level`.
void AppendContinuedLines(std::string& out, std::string_view text, int level) {
  // The first line follows the preceding "name:" on the same line; only later lines are indented.
  out += ' ';
  bool first = true;
  ForEachLine(text, [&](std::string_view line) {
    if (!first) Indent(out, level);
    first = false;
    out += line;
    out += '\n';
  });
}

void AppendLines(std::string& out, std::string_view text, int level) {
  ForEachLine(text, [&](std::string_view line) {
    Indent(out, level);
    out += line;
    out += '\n';
  });
}

void WriteSummary(std::string& out, std::string_view summary, bool leading_break) {
  if (summary.empty()) return;
  if (leading_break) out += '\n';
  AppendLines(out, summary, 0);
}

void WriteDescription(std::string& out, const docstring& record, int level) {
  if (record.description.empty()) return;
  out += '\n';
  Indent(out, level);
  out += record.description;
  out += '\n';
}

void WriteArgs(std::string& out, const docstring& record, const ParsedSignature& signature,
               int level, bool bullet) {
  if (signature.arguments.empty()) return;
  out += '\n';
  Indent(out, level);
  out += "Args:\n";
  for (std::size_t i = 0; i < signature.arguments.size(); ++i) {
    const SignatureArgument& argument = signature.arguments[i];
    Indent(out, level + 1);
    if (bullet) {
      out += "* ";
      AppendEscapingStars(out, argument.name);
    } else {
      out += argument.name;
    }
    if (!argument.annotation.empty()) {
      out += " (";
      out += RewriteAnnotation(argument.annotation);
      out += ')';
    }
    out += ':';
    // Descriptions are matched to parsed arguments by position; a missing or empty one leaves just
    // "name (type):", and a multi-line one continues at level + 2.
    if (i < record.args.size() && !record.args[i].empty()) {
      out += ' ';
      bool first = true;
      ForEachLine(record.args[i], [&](std::string_view line) {
        if (!first) {
          out += '\n';
          Indent(out, level + 2);
        }
        first = false;
        out += line;
      });
    }
    // Produces, e.g., " Defaults to ``None``." after the description.
    if (!argument.default_text.empty()) {
      out += " Defaults to ``";
      out += argument.default_text;
      out += "``.";
    }
    out += '\n';
  }
}

void WriteReturns(std::string& out, const docstring& record, const ParsedSignature& signature,
                  int level) {
  const std::string_view type = signature.return_type;
  // A return type of "None" with no text produces no Returns section.
  if ((type.empty() || type == "None") && record.returns.empty() && record.returns_extra.empty()) return;
  out += '\n';
  Indent(out, level);
  out += "Returns:\n";
  if (!type.empty()) {
    Indent(out, level + 1);
    out += RewriteAnnotation(type);
    out += ':';
    if (!record.returns.empty()) {
      AppendContinuedLines(out, record.returns, level + 2);
    } else {
      out += '\n';
    }
    // A blank line separates the typed entry from the extra return lines that follow.
    if (!record.returns_extra.empty()) out += '\n';
  } else if (!record.returns.empty()) {
    AppendContinuedLines(out, record.returns, level + 2);
  }
  AppendLines(out, record.returns_extra, level + 1);
}

void WriteRaises(std::string& out, const docstring& record, int level) {
  if (record.raises.empty()) return;
  out += '\n';
  Indent(out, level);
  out += "Raises:\n";
  for (const auto& [name, description] : record.raises) {
    // Entries with an empty exception name are skipped even when they carry a description.
    if (name.empty()) continue;
    Indent(out, level + 1);
    out += name;
    out += ':';
    if (!description.empty()) {
      AppendContinuedLines(out, description, level + 2);
    } else {
      out += '\n';
    }
  }
}

void WriteHeadedText(std::string& out, std::string_view heading, std::string_view text, int level) {
  if (text.empty()) return;
  out += '\n';
  Indent(out, level);
  out += heading;
  out += '\n';
  AppendLines(out, text, level + 1);
}

void WriteExtra(std::string& out, const docstring& record, int level) {
  if (record.extra.empty()) return;
  out += '\n';
  AppendLines(out, record.extra, level);
}

}  // namespace

// For "f(x: int = 1, /, *, y) -> int" this yields x (annotation "int", default "1"), y, and return
// type "int"; "self", "/" and "*" are dropped.
ParsedSignature ParseSignature(std::string_view line) {
  ParsedSignature parsed;
  if (std::size_t arrow = line.find("-> "); arrow != std::string_view::npos) {
    const std::size_t start = arrow + 3;
    const std::size_t next = line.find("-> ", start);
    // The return type runs to a second "-> " if one exists, otherwise to the end of the line,
    // since substr with npos takes the rest.
    parsed.return_type = line.substr(start, next == std::string_view::npos ? next : next - start);
  }
  const std::size_t open = line.find('(');
  // Without '(' only the return type is known.
  if (open == std::string_view::npos) return parsed;
  const std::size_t close = FindOutside(line, open + 1, ')');
  const std::string_view inner = line.substr(open + 1, close - open - 1);
  // The <= bound visits the piece after the last comma; an empty argument list gives one empty
  // piece, which is skipped.
  for (std::size_t pos = 0; pos <= inner.size();) {
    const std::size_t end = FindOutside(inner, pos, ',');
    const std::string_view piece = TrimBlanks(inner.substr(pos, end - pos));
    pos = end + 1;
    if (piece.empty() || piece == "/" || piece == "*") continue;
    SignatureArgument argument;
    // The name ends at the first ':', '=' or space, so "*args: int" gives "*args".
    const std::size_t name_end = std::min(piece.find_first_of(":= "), piece.size());
    argument.name = piece.substr(0, name_end);
    if (argument.name == "self") continue;
    std::string_view rest = TrimBlanks(piece.substr(name_end));
    if (!rest.empty() && rest.front() == ':') {
      rest = rest.substr(1);
      // Only an '=' outside brackets and quotes starts the default, so one inside a Literal['=']
      // annotation stays part of the annotation.
      const std::size_t equals = FindOutside(rest, 0, '=');
      argument.annotation = TrimBlanks(rest.substr(0, equals));
      rest = rest.substr(equals);
    }
    if (!rest.empty() && rest.front() == '=') argument.default_text = TrimBlanks(rest.substr(1));
    parsed.arguments.push_back(argument);
  }
  return parsed;
}

// For example, "Union[int, Optional[str]]" becomes "int | str | None", each piece rewritten
// recursively.
std::string RewriteAnnotation(std::string_view text) {
  text = TrimBlanks(text);
  if (text.empty()) return {};
  if (text.size() > 8 && text.starts_with("Union[") && text.ends_with(']')) {
    std::string result;
    ForEachBracketPiece(text.substr(6, text.size() - 7), [&](std::string_view piece) {
      if (!result.empty()) result += " | ";
      result += RewriteAnnotation(piece);
    });
    return result;
  }
  if (text.size() >= 12 && text.starts_with("Optional[") && text.ends_with(']')) {
    return RewriteAnnotation(text.substr(9, text.size() - 10)) + " | None";
  }
  // The generic case spans the first '[' to the first ']': "dict[str, list[int]]" splits "str,
  // list[int" into "str" and "list[int", which is returned unchanged, and appending the text from
  // that ']' gives back "dict[str, list[int]]".
  const std::size_t close = text.find(']');
  const std::size_t open = text.find('[');
  if (close != std::string_view::npos && open < close) {
    const std::string_view head = text.substr(0, open + 1);
    // "numpy.ndarray[Any, numpy.dtype[numpy.float64]]" is shortened to "numpy.ndarray".
    if (head.ends_with("ndarray[")) return std::string(head.substr(0, open));
    std::string result(head);
    bool first = true;
    ForEachBracketPiece(text.substr(open + 1, close - open - 1), [&](std::string_view piece) {
      if (!first) result += ", ";
      first = false;
      result += RewriteAnnotation(piece);
    });
    result += text.substr(close);
    return result;
  }
  return std::string(text);
}

// `lines` and `records` are parallel, and records must hold an entry for each line; empty
// summaries in records are filled in place.
void RenderDocstring(std::string& out, std::string_view name, std::span<const std::string> lines,
                     std::span<docstring> records, bool property_mode) {
  const std::size_t n = lines.size();
  std::vector<ParsedSignature> signatures;
  signatures.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    if (records[k].summary.empty()) {
      records[k].summary = name;
      // The default summary is the name, or "name property" for properties.
      if (property_mode) records[k].summary += " property";
    }
    signatures.push_back(ParseSignature(lines[k]));
  }
  // Properties get neither the signature lines nor the blank line before the summary.
  if (!property_mode) {
    for (const std::string& line : lines) {
      out += line;
      out += '\n';
    }
  }
  std::size_t f = 0;
  while (f < n && !lines[f].starts_with(kInitWithoutArguments)) ++f;

  // Single layout for one line, or for two lines where one is "__init__(self)": with f = 0, j = 1
  // - 0 = 1 selects the other overload.
  if (n == 1 || (n == 2 && f < 2)) {
    const std::size_t j = n == 1 ? 0 : 1 - f;
    const docstring& record = records[j];
    WriteSummary(out, record.summary, !property_mode);
    WriteDescription(out, record, 0);
    WriteArgs(out, record, signatures[j], 0, false);
    WriteReturns(out, record, signatures[j], 0);
    WriteRaises(out, record, 0);
    WriteHeadedText(out, "Note:", record.note, 0);
    WriteHeadedText(out, "Example:", record.example, 0);
    WriteExtra(out, record, 0);
    return;
  }

  // Each summary is skipped only when it equals the whole merged text so far: "f", "f" gives "f",
  // but "a", "b", "a" gives "a b a".
  std::string merged = n ? records[0].summary : std::string();
  for (std::size_t k = 1; k < n; ++k) {
    const std::string& summary = records[k].summary;
    if (summary.empty() || summary == merged) continue;
    if (!merged.empty()) merged += ' ';
    merged += summary;
  }
  WriteSummary(out, merged, !property_mode);
  for (std::size_t k = 0; k < n; ++k) WriteDescription(out, records[k], 0);
  // Overloads are numbered from 1, with their Args, Returns and Raises indented one level and
  // argument names bulleted.
  out += "\n:Overloading:\n\n";
  for (std::size_t k = 0; k < n; ++k) {
    if (k) out += '\n';
    out += ".. admonition:: ";
    out += std::to_string(k + 1);
    out += ". ";
    AppendEscapingStars(out, lines[k]);
    out += '\n';
    WriteArgs(out, records[k], signatures[k], 1, true);
    WriteReturns(out, records[k], signatures[k], 1);
    WriteRaises(out, records[k], 1);
  }
  // The notes, examples and extra text of all overloads follow the admonitions at top level,
  // grouped by kind.
  for (std::size_t k = 0; k < n; ++k) WriteHeadedText(out, "Note:", records[k].note, 0);
  for (std::size_t k = 0; k < n; ++k) WriteHeadedText(out, "Example:", records[k].example, 0);
  for (std::size_t k = 0; k < n; ++k) WriteExtra(out, records[k], 0);
}

}  // namespace libtavo
