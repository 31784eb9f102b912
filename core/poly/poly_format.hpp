// Text forms of Poly: "{}" and "{:l}" write the text (which is also its LaTeX form), "{:r}" writes
// "Poly({text})".
#pragma once

#include "core/poly/poly.hpp"
#include "core/runtime/text_form.hpp"

#include <fmt/format.h>

#include <string>

namespace libtavo {

// Appends the text form of p: terms by descending degree, then by index list; "0" without terms.
void AppendPolyText(const Poly& p, fmt::memory_buffer& out);
std::string PolyText(const Poly& p);

}  // namespace libtavo

template <>
struct fmt::formatter<libtavo::Poly> : libtavo::TextFormFormatter {
  template <class FormatContext>
  auto format(const libtavo::Poly& p, FormatContext& ctx) const {
    fmt::memory_buffer buffer;
    if (form == libtavo::TextForm::Repr) {
      buffer.append(std::string_view("Poly("));
      libtavo::AppendPolyText(p, buffer);
      buffer.push_back(')');
    } else {
      libtavo::AppendPolyText(p, buffer);
    }
    return std::copy(buffer.begin(), buffer.end(), ctx.out());
  }
};
