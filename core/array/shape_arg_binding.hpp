// A shape argument from Python: "Union[int, tuple[int, ...]]".
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace libtavo {

struct ShapeArg {
  std::optional<std::int32_t> single;  // an int
  nanobind::tuple tuple;               // otherwise a tuple (or tuple subclass)
};

// The entries of a tuple (or list) as 32-bit ints (the binding layer's integer conversion, never
// floats); TypeError "shape must be int or tuple of ints" when one fails or for another object.
std::vector<std::int32_t> ShapeEntries(nanobind::handle sequence);
std::vector<std::int32_t> ShapeEntries(const ShapeArg& shape);

}  // namespace libtavo

namespace nanobind::detail {

template <>
struct type_caster<libtavo::ShapeArg> {
  NB_TYPE_CASTER(libtavo::ShapeArg, const_name("Union[int, tuple[int, ...]]"))
  bool from_python(handle src, uint32_t flags, cleanup_list* cleanup) noexcept {
    make_caster<std::int32_t> integer;
    if (integer.from_python(src, flags, cleanup)) {
      value.single = integer.value;
      return true;
    }
    if (!PyTuple_Check(src.ptr())) return false;
    value.single.reset();
    value.tuple = borrow<nanobind::tuple>(src);
    return true;
  }
};

}  // namespace nanobind::detail
