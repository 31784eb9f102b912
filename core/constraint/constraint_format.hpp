// Text forms of Constraint and ConstraintList: "{}" plain, "{:r}" repr, "{:l}" LaTeX.
#pragma once

#include "core/constraint/constraint.hpp"
#include "core/runtime/text_form.hpp"

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace libtavo {

void AppendConstraintText(const Constraint& constraint, TextForm form, fmt::memory_buffer& out);
void AppendConstraintListText(const ConstraintList& list, TextForm form, fmt::memory_buffer& out);
// The label with the LaTeX special characters escaped.
std::string EscapeLatexLabel(std::string_view label);

}  // namespace libtavo

template <>
struct fmt::formatter<libtavo::Constraint>
    : libtavo::AppendingFormatter<libtavo::Constraint, &libtavo::AppendConstraintText> {};

template <>
struct fmt::formatter<libtavo::ConstraintList>
    : libtavo::AppendingFormatter<libtavo::ConstraintList, &libtavo::AppendConstraintListText> {};

template <>
struct fmt::formatter<libtavo::PenaltyFormulation> {
  bool repr = false;
  constexpr auto parse(fmt::format_parse_context& ctx) { return libtavo::ParseReprLetter(ctx, repr); }
  template <class FormatContext>
  auto format(libtavo::PenaltyFormulation f, FormatContext& ctx) const {
    const std::string_view name = libtavo::PenaltyFormulationName(f);
    if (repr) return fmt::format_to(ctx.out(), "PenaltyFormulation.{}", name);
    return fmt::format_to(ctx.out(), "{}", name);
  }
};
