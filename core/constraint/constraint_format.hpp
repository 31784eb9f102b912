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
struct fmt::formatter<libtavo::PenaltyFormulation>
    : libtavo::EnumTextReprFormatter<libtavo::PenaltyFormulation, libtavo::PenaltyFormulationName> {};
