// PolyOrPolyArray: a result that is one polynomial or an array of them (or nothing).
#pragma once

#include "core/array/poly_array.hpp"

#include <variant>

namespace libtavo {

struct PolyOrPolyArray {
  std::variant<std::monostate, Poly, PolyArray> value;
};

}  // namespace libtavo
