// Plain texts of the arrays inside a Matrix's text forms, in the nested-bracket layout of xtensor's
// array printer with its default print options, and the LaTeX rewrite of such a text.
#pragma once

#include "core/array/poly_array.hpp"
#include "core/model/matrix.hpp"

#include <string>
#include <string_view>

namespace libtavo {

// Q or p as the printer writes a float64 array ("[]" for an empty one).
std::string CoefficientArrayText(const CoefficientArray& array);
// The plain text of a polynomial array.
std::string VariableArrayText(const PolyArray& array);
// The rows of a bracketed array text as the body of a LaTeX aligned block; any other text unchanged.
std::string ArrayTextToLatex(std::string_view text);

}  // namespace libtavo
