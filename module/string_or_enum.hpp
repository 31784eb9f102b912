// Arguments typed Union[str, E] for an enumeration E: the holder, its caster and its resolution by
// the names of module/enum_names.hpp. The enum alternative is loaded by nanobind's caster of E, so
// E's Python enum type must be registered before a call converts such an argument.
#pragma once

#include "module/enum_names.hpp"

#include <nanobind/nanobind.h>

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace libtavo {

template <class E>
struct StringOrEnum {
  // Alternative 0: the entry name as written; 1: the value; monostate: nothing loaded.
  std::variant<std::string, E, std::monostate> value{std::monostate{}};

  StringOrEnum() = default;
  StringOrEnum(E e) : value(e) {}
  StringOrEnum(std::string text) : value(std::move(text)) {}
};

namespace detail {

// Loads the text alternative from a Python str; false for any other object.
bool LoadEnumText(PyObject* src, std::string& out) noexcept;

}  // namespace detail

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
