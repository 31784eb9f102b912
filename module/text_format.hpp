// A formatter that embeds Python objects in messages by their str ("{}") or repr ("{:r}"), and the
// format letters of the module's own types.
#pragma once

#include "core/runtime/text_form.hpp"

#include <fmt/format.h>
#include <nanobind/nanobind.h>

#include <cstdint>

namespace libtavo {

// Text of a Python object: its str, or its repr when `repr` is set. Python errors propagate.
std::string PyObjectText(nanobind::handle obj, bool repr);

}  // namespace libtavo

template <>
struct fmt::formatter<nanobind::handle> {
  bool repr = false;
  constexpr auto parse(fmt::format_parse_context& ctx) { return libtavo::ParseReprLetter(ctx, repr); }
  template <class FormatContext>
  auto format(nanobind::handle obj, FormatContext& ctx) const {
    const std::string text = libtavo::PyObjectText(obj, repr);
    // Written as a NUL-terminated string: text after an embedded NUL is cut.
    return fmt::format_to(ctx.out(), "{}", text.c_str());
  }
};

template <>
struct fmt::formatter<nanobind::object> : fmt::formatter<nanobind::handle> {};
