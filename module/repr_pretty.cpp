/*
 * Drives IPython's pretty printer for text bodies. PrettyGroup enters a printer group when it is
 * built, places each line after a separator and a break, and must be closed once by Close, which
 * adds the last break and exits the group. PrettyCycle prints the short form for a cycle.
 * repr_pretty prints a one-line body as plain text and otherwise sends its lines through
 * ReprPretty.
 */
#include "module/repr_pretty.hpp"

#include <fmt/format.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>

#include <string>

namespace nb = nanobind;

namespace libtavo {
namespace detail {

PrettyGroup::PrettyGroup(nb::handle printer, std::string_view class_path, std::string_view separator)
    : printer_(printer), separator_(separator) {
  const bool bare = class_path.empty();
  // "{{" is fmt's escaped brace, so the class path "m.C" opens the group as "m.C({".
  const std::string open = bare ? std::string("{") : fmt::format("{}({{", class_path);
  group_ = printer.attr("group")(4, open, bare ? "}" : "})");
  group_.attr("__enter__")();
  // This empty breakable puts the first line on its own indented line when the group breaks; Close
  // adds the matching one before the closing text.
  printer.attr("breakable")("");
}

PrettyGroup::PrettyGroup(nb::handle printer, std::string_view open, std::string_view close,
                         std::string_view separator)
    : printer_(printer), separator_(separator) {
  group_ = printer.attr("group")(4, open, close);
  group_.attr("__enter__")();
  printer.attr("breakable")("");
}

void PrettyGroup::Separate() {
  // No separator comes before the first line.
  if (!first_) {
    if (!separator_.empty()) printer_.attr("text")(separator_);
    printer_.attr("breakable")();
  }
  first_ = false;
}

void PrettyGroup::operator()(std::string_view line) {
  Separate();
  printer_.attr("text")(line);
}

void PrettyGroup::Close() {
  printer_.attr("breakable")("");
  group_.attr("__exit__")(nb::none(), nb::none(), nb::none());
}

bool PrettyCycle(nb::handle printer, bool cycle, std::string_view class_path) {
  if (!cycle) return false;
  const std::string text = class_path.empty() ? std::string("...") : fmt::format("{}(...)", class_path);
  printer.attr("text")(text);
  return true;
}

}  // namespace detail

void repr_pretty(nb::handle printer, bool cycle, std::string_view body, int strip,
                 std::string_view class_path) {
  // A body without a newline skips the group: "{}" with class path "m.C" prints "m.C({})".
  if (!cycle && body.find('\n') == std::string_view::npos) {
    const std::string text = class_path.empty() ? std::string(body) : fmt::format("{}({})", class_path, body);
    printer.attr("text")(text);
    return;
  }
  const std::size_t skip = strip > 0 ? static_cast<std::size_t>(strip) : 0;
  ReprPretty(printer, cycle, class_path, "", [&](detail::PrettyGroup& line) {
    // Using `<=` also reads the text after the last newline.
    for (std::size_t pos = 0; pos <= body.size();) {
      std::size_t end = body.find('\n', pos);
      if (end == std::string_view::npos) end = body.size();
      std::string_view text = body.substr(pos, end - pos);
      pos = end + 1;
      // The JSON's own braces are dropped because the group prints them: "{\n    \"a\": 1\n}" with
      // strip 4 gives the one line "\"a\": 1".
      if (text == "{" || text == "}") continue;
      line(text.size() > skip ? text.substr(skip) : std::string_view());
    }
  });
}

}  // namespace libtavo
