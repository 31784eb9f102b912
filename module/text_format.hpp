// Format-spec conventions shared by the module's formattable types, and a formatter that embeds
// Python objects in messages by their str ("{}") or repr ("{:r}").
#pragma once

#include <fmt/format.h>
#include <nanobind/nanobind.h>

#include <cstdint>

namespace libtavo {

enum class TextForm : std::uint8_t { Str = 0, Repr = 1, Latex = 3 };

// Reads "", "r" or "l" at the start of the parse range into `form`; anything else throws
// fmt::format_error("invalid format"). Returns the position after the format spec's letter.
template <class ParseContext>
constexpr auto ParseFormatSpec(ParseContext& ctx, TextForm& form) -> decltype(ctx.begin()) {
  auto it = ctx.begin(), end = ctx.end();
  if (it == end || *it == '}') return it;
  if (*it == 'r') {
    form = TextForm::Repr;
  } else if (*it == 'l') {
    form = TextForm::Latex;
  } else {
    throw fmt::format_error("invalid format");
  }
  ++it;
  if (it != end && *it != '}') throw fmt::format_error("invalid format");
  return it;
}

// Base for formatters of the module's own types: holds the parsed form.
struct TextFormFormatter {
  TextForm form = TextForm::Str;
  constexpr auto parse(fmt::format_parse_context& ctx) { return ParseFormatSpec(ctx, form); }
};

// Text of a Python object: its str, or its repr when `repr` is set. Python errors propagate.
std::string PyObjectText(nanobind::handle obj, bool repr);

}  // namespace libtavo

template <>
struct fmt::formatter<nanobind::handle> {
  bool repr = false;
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin(), end = ctx.end();
    if (it == end || *it == '}') return it;
    if (*it != 'r') throw fmt::format_error("invalid format");
    repr = true;
    ++it;
    if (it != end && *it != '}') throw fmt::format_error("invalid format");
    return it;
  }
  template <class FormatContext>
  auto format(nanobind::handle obj, FormatContext& ctx) const {
    const std::string text = libtavo::PyObjectText(obj, repr);
    // Written as a NUL-terminated string: text after an embedded NUL is cut.
    return fmt::format_to(ctx.out(), "{}", text.c_str());
  }
};

template <>
struct fmt::formatter<nanobind::object> : fmt::formatter<nanobind::handle> {};
