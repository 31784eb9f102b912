// Text forms of PolyArray: "{}" the nested-bracket listing, "{:r}" the listing inside
// "PolyArray(...)" with continuation lines indented, "{:l}" the LaTeX form (the listing for 0 or 1
// dimensions, else PolyArrayTextToLatex of it inside an aligned block).
//
// The listing follows the default print options of xtensor's printer: arrays of more than 1000
// elements show only the first and last 3 indices of each axis longer than 6, elements are
// right-aligned to the widest shown text (no padding when that exceeds 20 bytes), and a 1-D run
// breaks its line after 75 / (width + 2) elements.
#pragma once

#include "core/array/poly_array.hpp"
#include "core/runtime/text_form.hpp"

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace libtavo {

void AppendPolyArrayText(const PolyArray& array, TextForm form, fmt::memory_buffer& out);

// Rewrites a listing into the body of a LaTeX aligned block: each 2-D block becomes a matrix with
// rows split by "\\" and columns by "& "; outer brackets open with "\left[" and close with
// "\right]", and levels open across a line are closed with "\right." and reopened with
// "\phantom{[}\left.". A text that is empty or does not begin with "[" comes back unchanged.
std::string PolyArrayTextToLatex(std::string_view text);

}  // namespace libtavo

template <>
struct fmt::formatter<libtavo::PolyArray>
    : libtavo::AppendingFormatter<libtavo::PolyArray, &libtavo::AppendPolyArrayText> {};
