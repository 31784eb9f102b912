// xtensor's printer writes braces around each level; the texts here use square brackets. Element
// texts may hold braces themselves (variable names such as q_{1,2}): they are printed with stand-in
// bytes of the same length and restored after the brackets are swapped in.
#include "core/model/array_text.hpp"

#if __has_include("core/array/poly_array_format.hpp")
#include "core/array/poly_array_format.hpp"
#define ZANDREL_POLY_ARRAY_FORMAT 1
#endif

#include "core/poly/poly_format.hpp"

#include <xtensor/xio.hpp>

#include <algorithm>
#include <regex>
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

#ifndef ZANDREL_POLY_ARRAY_FORMAT
namespace {

std::string Repeat(std::string_view piece, std::ptrdiff_t count) {
  std::string out;
  for (std::ptrdiff_t i = 0; i < count; ++i) out += piece;
  return out;
}

// Replaces every match of `pattern` in `text` by replacement(match), left to right.
template <class F>
std::string ReplaceEach(const std::string& text, const std::regex& pattern, F replacement) {
  std::string out;
  out.reserve(text.size());
  auto last = text.cbegin();
  for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it) {
    const std::smatch& match = *it;
    out.append(last, match[0].first);
    out += replacement(match);
    last = match[0].second;
  }
  out.append(last, text.cend());
  return out;
}

std::string StandInListing(const PolyArray& array) {
  xt::xarray<std::string> texts(array.shape());
  std::string* cursor = texts.data();
  ForEachOffset(array.shape(), array.strides().data(), [&](std::ptrdiff_t offset) {
    std::string text = fmt::format("{}", array.data()[offset]);
    std::replace(text.begin(), text.end(), '{', kOpenStandIn);
    std::replace(text.begin(), text.end(), '}', kCloseStandIn);
    *cursor++ = std::move(text);
  });
  std::ostringstream out;
  xt::pretty_print(texts, static_cast<std::ostream&>(out));
  std::string text = out.str();
  BracesToBrackets(text);
  return text;
}

std::string StandInTextToLatex(std::string_view input) {
  if (input.empty() || input.front() != '[') return std::string(input);
  const auto depth = static_cast<std::ptrdiff_t>(input.find_first_not_of('[') == std::string_view::npos
                                                     ? input.size()
                                                     : input.find_first_not_of('['));
  static const std::regex opening(" *(\\[+)");
  static const std::regex closing("(\\]+)(,?\n?)");
  static const std::regex elision("( *)(\\.\\.\\., \n)");
  static const std::regex separator(", ");

  std::string text(input);
  text = ReplaceEach(text, opening, [depth](const std::smatch& m) -> std::string {
    const std::ptrdiff_t k = m.length(1);
    if (depth == 1) return "&\\left[\\begin{matrix}";
    if (k == 1) return "";
    std::string out = "&";
    out += Repeat("\\phantom{[}\\left.", depth - k);
    out += Repeat("\\left[", k - 1);
    return out += "\\begin{matrix}";
  });
  text = ReplaceEach(text, closing, [depth](const std::smatch& m) -> std::string {
    const std::ptrdiff_t k = m.length(1);
    if (depth == 1) return "\\end{matrix}\\right]";
    if (k == 1) return "\\\\";
    return "\\end{matrix}" + Repeat("\\right]", k - 1) + Repeat("\\right.", depth - k) +
           (m.length(2) > 0 ? "\\\\" : "");
  });
  text = ReplaceEach(text, elision, [depth](const std::smatch& m) -> std::string {
    if (m.length(1) + 1 == depth) return "..., \\\\";
    std::string out = "&";
    out += Repeat("\\phantom{[}", depth - 1);
    return out += "..., \\\\";
  });
  return ReplaceEach(text, separator, [](const std::smatch&) -> std::string { return "& "; });
}

}  // namespace
#endif

std::string VariableArrayText(const PolyArray& array) {
#ifdef ZANDREL_POLY_ARRAY_FORMAT
  return fmt::format("{}", array);
#else
  return StandInListing(array);
#endif
}

std::string ArrayTextToLatex(std::string_view text) {
#ifdef ZANDREL_POLY_ARRAY_FORMAT
  return PolyArrayTextToLatex(text);
#else
  return StandInTextToLatex(text);
#endif
}

}  // namespace libtavo
