// The caster of Union[str, E] arguments (StringOrEnum<E> of core/runtime/enum_names.hpp). The enum alternative is loaded by nanobind's caster of E, so
// E's Python enum type must be registered before a call converts such an argument.
#pragma once

#include "core/runtime/enum_names.hpp"

#include <nanobind/nanobind.h>

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace libtavo {

namespace detail {

// Loads the text alternative from a Python str; false for any other object.
bool LoadEnumText(PyObject* src, std::string& out) noexcept;

}  // namespace detail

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
