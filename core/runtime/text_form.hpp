// Format-spec conventions shared by the module's formattable types: "" plain text, "r" repr,
// "l" LaTeX; types with only a plain and a repr form read "" and "r".
#pragma once

#include <fmt/format.h>

#include <algorithm>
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

// A formatter that writes the text form chosen by the format spec through Append.
template <class T, void (*Append)(const T&, TextForm, fmt::memory_buffer&)>
struct AppendingFormatter : TextFormFormatter {
  template <class FormatContext>
  auto format(const T& value, FormatContext& ctx) const {
    fmt::memory_buffer buffer;
    Append(value, form, buffer);
    return std::copy(buffer.begin(), buffer.end(), ctx.out());
  }
};

// Reads the empty spec or "r" into `repr`; anything else throws fmt::format_error("invalid format").
template <class ParseContext>
constexpr auto ParseReprSpec(ParseContext& ctx, bool& repr) -> decltype(ctx.begin()) {
  auto it = ctx.begin(), end = ctx.end();
  if (it == end || *it == '}') return it;
  if (*it != 'r') throw fmt::format_error("invalid format");
  repr = true;
  ++it;
  if (it != end && *it != '}') throw fmt::format_error("invalid format");
  return it;
}

}  // namespace libtavo
