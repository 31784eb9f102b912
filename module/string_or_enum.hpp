// Arguments typed Union[str, E] for an enumeration E: the holder, its caster and name resolution.
//
// An enumeration opts in with a specialisation of EnumNames<E> giving its Python name and its entry
// table; ResolveStringOrEnum then maps a text to an entry, ASCII letters compared without regard to
// case. The enum alternative is loaded by nanobind's caster of E, so E's Python enum type must be
// registered before a call converts such an argument.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <span>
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

template <class E>
struct StringOrEnum {
  // Alternative 0: the entry name as written; 1: the value; monostate: nothing loaded.
  std::variant<std::string, E, std::monostate> value{std::monostate{}};

  StringOrEnum() = default;
  StringOrEnum(E e) : value(e) {}
  StringOrEnum(std::string text) : value(std::move(text)) {}
};

namespace detail {

// Whether two texts are equal with 'A'-'Z' read as 'a'-'z' and every other byte compared exactly.
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) noexcept;

[[noreturn]] void ThrowEnumConversionError(std::string_view text, std::string_view enum_name);

// Loads the text alternative from a Python str; false for any other object.
bool LoadEnumText(PyObject* src, std::string& out) noexcept;

}  // namespace detail

// The entry of E whose name matches `text` (the first in table order); throws std::invalid_argument
// "conversion from string {} to enum type {} failed" when none does.
template <class E>
E EnumFromString(std::string_view text) {
  for (const auto& [name, entry] : EnumNames<E>::kEntries)
    if (detail::EqualsIgnoringAsciiCase(name, text)) return entry;
  detail::ThrowEnumConversionError(text, EnumNames<E>::kName);
}

template <class E>
E ResolveStringOrEnum(const StringOrEnum<E>& holder) {
  if (const E* e = std::get_if<E>(&holder.value)) return *e;
  if (const std::string* text = std::get_if<std::string>(&holder.value)) return EnumFromString<E>(*text);
  throw std::runtime_error("internal error: empty name-or-enum argument");
}

}  // namespace libtavo

namespace nanobind::detail {

template <class E>
struct type_caster<libtavo::StringOrEnum<E>> {
  using EnumCaster = make_caster<E>;
  NB_TYPE_CASTER(libtavo::StringOrEnum<E>, const_name("Union[str, ") + EnumCaster::Name + const_name("]"))

  bool from_python(handle src, uint32_t flags, cleanup_list* cleanup) noexcept {
    if (PyUnicode_Check(src.ptr())) {
      std::string text;
      if (!libtavo::detail::LoadEnumText(src.ptr(), text)) return false;
      value.value = std::move(text);
      return true;
    }
    if (src.is_none()) return false;
    EnumCaster caster;
    // Only members of E's own Python type: no conversion from ints.
    if (!caster.from_python(src, flags & ~(uint32_t)cast_flags::convert, cleanup)) return false;
    value.value = caster.value;
    return true;
  }
};

}  // namespace nanobind::detail
