// Names of enumeration entries: resolution of a text to an entry, ASCII letters compared without
// regard to case. An enumeration opts in with a specialisation of EnumNames<E> giving its Python name
// and its entry table.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace libtavo {

// Primary template left undefined: specialise with
//   static constexpr std::string_view kName;
//   static constexpr std::array<std::pair<std::string_view, E>, N> kEntries;
template <class E>
struct EnumNames;

namespace detail {

// Whether two texts are equal with 'A'-'Z' read as 'a'-'z' and every other byte compared exactly.
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) noexcept;

[[noreturn]] void ThrowEnumConversionError(std::string_view text, std::string_view enum_name);

}  // namespace detail

// The entry of E whose name matches `text` (the first in table order); throws std::invalid_argument
// "conversion from string {} to enum type {} failed" when none does.
template <class E>
E EnumFromString(std::string_view text) {
  for (const auto& [name, entry] : EnumNames<E>::kEntries)
    if (detail::EqualsIgnoringAsciiCase(name, text)) return entry;
  detail::ThrowEnumConversionError(text, EnumNames<E>::kName);
}

// An argument given as an entry name or as the entry itself.
template <class E>
struct StringOrEnum {
  // Alternative 0: the entry name as written; 1: the value; monostate: nothing loaded.
  std::variant<std::string, E, std::monostate> value{std::monostate{}};

  StringOrEnum() = default;
  StringOrEnum(E e) : value(e) {}
  StringOrEnum(std::string text) : value(std::move(text)) {}
};

template <class E>
E ResolveStringOrEnum(const StringOrEnum<E>& holder) {
  if (const E* e = std::get_if<E>(&holder.value)) return *e;
  if (const std::string* text = std::get_if<std::string>(&holder.value)) return EnumFromString<E>(*text);
  throw std::runtime_error("internal error: empty name-or-enum argument");
}

}  // namespace libtavo
