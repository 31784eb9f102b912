// xtensor's printer writes braces around each level; the texts here use square brackets. Element
// texts may hold braces themselves (variable names such as q_{1,2}): they are printed with stand-in
// bytes of the same length and restored after the brackets are swapped in.
#include "core/model/array_text.hpp"

#include "core/array/poly_array_format.hpp"
#include "core/poly/poly_format.hpp"

// GCC 12 reports an impossible overlap in std::string::_M_replace, reached from the printer's
// exponent padding: a known false positive (GCC bug 105329).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
#include <xtensor/xio.hpp>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#include <algorithm>
#include <sstream>

namespace libtavo {
namespace {

constexpr char kOpenStandIn = '\x01';
constexpr char kCloseStandIn = '\x02';

void BracesToBrackets(std::string& text) {
  for (char& ch : text) {
    switch (ch) {
      case '{': ch = '['; break;
      case '}': ch = ']'; break;
      case kOpenStandIn: ch = '{'; break;
      case kCloseStandIn: ch = '}'; break;
      default: break;
    }
  }
}

}  // namespace

std::string CoefficientArrayText(const CoefficientArray& array) {
  std::ostringstream out;
  xt::pretty_print(array, static_cast<std::ostream&>(out));
  std::string text = out.str();
  BracesToBrackets(text);
  return text;
}

std::string VariableArrayText(const PolyArray& array) { return fmt::format("{}", array); }

std::string ArrayTextToLatex(std::string_view text) { return PolyArrayTextToLatex(text); }

}  // namespace libtavo
