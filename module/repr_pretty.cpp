#include "module/repr_pretty.hpp"

#include <fmt/format.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>

#include <string>

namespace nb = nanobind;

namespace libtavo {

void repr_pretty(nb::handle printer, bool cycle, std::string_view body, int strip,
                 std::string_view class_path) {
  nb::object text = printer.attr("text");
  if (cycle) {
    text(class_path.empty() ? std::string("...") : fmt::format("{}(...)", class_path));
    return;
  }
  if (body.find('\n') == std::string_view::npos) {
    text(class_path.empty() ? std::string(body) : fmt::format("{}({})", class_path, body));
    return;
  }
  const bool bare = class_path.empty();
  nb::object group = printer.attr("group")(4, bare ? std::string("{") : fmt::format("{}({{", class_path),
                                           bare ? "}" : "})");
  group.attr("__enter__")();
  nb::object breakable = printer.attr("breakable");
  breakable("");
  bool first = true;
  const std::size_t skip = strip > 0 ? static_cast<std::size_t>(strip) : 0;
  for (std::size_t pos = 0; pos <= body.size();) {
    std::size_t end = body.find('\n', pos);
    if (end == std::string_view::npos) end = body.size();
    std::string_view line = body.substr(pos, end - pos);
    pos = end + 1;
    if (line == "{" || line == "}") continue;
    if (!first) breakable();
    first = false;
    text(line.size() > skip ? line.substr(skip) : std::string_view());
  }
  breakable("");
  group.attr("__exit__")(nb::none(), nb::none(), nb::none());
}

}  // namespace libtavo
