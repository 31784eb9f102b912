// Format letters shared by the module's formattable types: "" plain text, "r" repr,
// "l" LaTeX; types with only a plain and a repr form read "" and "r"; the client records with a
// JSON text read "" (compact) and "p" (indented).
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

namespace libtavo {

enum class TextForm : std::uint8_t { Str = 0, Repr = 1, Latex = 3 };

// enum_names.hpp and settings_json.hpp, which the users of the formatters below include.
template <class E>
struct EnumNames;
template <class Owner>
std::string SettingsJsonText(const Owner& owner, bool indented);

// Reads the presentation letter of a replacement field (at most one letter, one of `letters`) at the
// start of the parse range into `letter` (left as it is when the field gives none); anything else
// throws fmt::format_error("invalid format"). Returns the position after the letter.
template <class ParseContext>
constexpr auto ParseFormatLetter(ParseContext& ctx, std::string_view letters, char& letter) -> decltype(ctx.begin()) {
  auto it = ctx.begin(), end = ctx.end();
  if (it == end || *it == '}') return it;
  if (letters.find(*it) == std::string_view::npos) throw fmt::format_error("invalid format");
  letter = *it;
  ++it;
  if (it != end && *it != '}') throw fmt::format_error("invalid format");
  return it;
}

// Reads "", "r" or "l" into `form`.
template <class ParseContext>
constexpr auto ParseTextForm(ParseContext& ctx, TextForm& form) -> decltype(ctx.begin()) {
  char letter = 0;
  const auto it = ParseFormatLetter(ctx, "rl", letter);
  if (letter == 'r') form = TextForm::Repr;
  if (letter == 'l') form = TextForm::Latex;
  return it;
}

// Base for formatters of the module's own types: holds the parsed form.
struct TextFormFormatter {
  TextForm form = TextForm::Str;
  constexpr auto parse(fmt::format_parse_context& ctx) { return ParseTextForm(ctx, form); }
};

// A formatter that writes the text form chosen by the format letter through Append.
template <class T, void (*Append)(const T&, TextForm, fmt::memory_buffer&)>
struct AppendingFormatter : TextFormFormatter {
  template <class FormatContext>
  auto format(const T& value, FormatContext& ctx) const {
    fmt::memory_buffer buffer;
    Append(value, form, buffer);
    return std::copy(buffer.begin(), buffer.end(), ctx.out());
  }
};

// Reads no letter or "r" into `repr`.
template <class ParseContext>
constexpr auto ParseReprLetter(ParseContext& ctx, bool& repr) -> decltype(ctx.begin()) {
  char letter = 0;
  const auto it = ParseFormatLetter(ctx, "r", letter);
  if (letter == 'r') repr = true;
  return it;
}

// Reads no letter (compact JSON) or "p" (indented JSON) into `indented`.
template <class ParseContext>
constexpr auto ParseJsonLetter(ParseContext& ctx, bool& indented) -> decltype(ctx.begin()) {
  char letter = 0;
  const auto it = ParseFormatLetter(ctx, "p", letter);
  if (letter == 'p') indented = true;
  return it;
}

// A formatter of an enumeration: "{}" the entry's name, "{:r}" "<enumeration>.<name>" with the
// enumeration's name from EnumNames<E>.
template <class E, std::string_view (*Name)(E) noexcept>
struct EnumTextReprFormatter {
  bool repr = false;
  constexpr auto parse(fmt::format_parse_context& ctx) { return ParseReprLetter(ctx, repr); }
  template <class FormatContext>
  auto format(E e, FormatContext& ctx) const {
    const std::string_view name = Name(e);
    if (repr) return fmt::format_to(ctx.out(), "{}.{}", EnumNames<E>::kName, name);
    return std::copy(name.begin(), name.end(), ctx.out());
  }
};

// A formatter of a record with a JSON text: "{}" Json(value, false), "{:p}" Json(value, true).
template <class T, std::string (*Json)(const T&, bool)>
struct JsonTextFormatter {
  bool indented = false;
  constexpr auto parse(fmt::format_parse_context& ctx) { return ParseJsonLetter(ctx, indented); }
  template <class FormatContext>
  auto format(const T& value, FormatContext& ctx) const {
    const std::string text = Json(value, indented);
    return std::copy(text.begin(), text.end(), ctx.out());
  }
};

// "{}" the compact JSON of a settings owner, "{:p}" the indented one.
template <class Owner>
using SettingsJsonFormatter = JsonTextFormatter<Owner, SettingsJsonText<Owner>>;

}  // namespace libtavo
