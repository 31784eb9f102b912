// A shape argument from Python: "Union[int, tuple[int, ...]]".
#pragma once

#include "module/casters.hpp"

#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace libtavo {

struct ShapeArg {
  std::optional<std::int32_t> single;  // an int
  nanobind::tuple tuple;               // otherwise a tuple (or tuple subclass)
};

// The entries of a tuple (or list) as 32-bit ints (the integer rule with IntConversion::Index); TypeError "shape must be int or tuple of ints" when one fails or for another object.
std::vector<std::int32_t> ShapeEntries(nanobind::handle sequence);
std::vector<std::int32_t> ShapeEntries(const ShapeArg& shape);

}  // namespace libtavo

namespace nanobind::detail {

template <>
struct type_caster<libtavo::ShapeArg> {
  NB_TYPE_CASTER(libtavo::ShapeArg, const_name("Union[int, tuple[int, ...]]"))
  bool from_python(handle src, uint32_t flags, cleanup_list*) noexcept {
    std::int32_t integer = 0;
    if (libtavo::ReadInteger(src, libtavo::Converting(flags), libtavo::IntConversion::Index, integer)) {
      value.single = integer;
      return true;
    }
    if (!PyTuple_Check(src.ptr())) return false;
    value.single.reset();
    value.tuple = borrow<nanobind::tuple>(src);
    return true;
  }
};

}  // namespace nanobind::detail
