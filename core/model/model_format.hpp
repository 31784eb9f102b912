// Text forms of Matrix and Model: "{}" plain, "{:r}" repr, "{:l}" LaTeX.
#pragma once

#include "core/model/model.hpp"
#include "core/runtime/text_form.hpp"

#include <fmt/format.h>

namespace libtavo {

// Both build the matrix's variable array on first use.
void AppendMatrixText(const Matrix& matrix, TextForm form, fmt::memory_buffer& out);
void AppendModelText(const Model& model, TextForm form, fmt::memory_buffer& out);

}  // namespace libtavo

template <>
struct fmt::formatter<libtavo::Matrix>
    : libtavo::AppendingFormatter<libtavo::Matrix, &libtavo::AppendMatrixText> {};

template <>
struct fmt::formatter<libtavo::Model>
    : libtavo::AppendingFormatter<libtavo::Model, &libtavo::AppendModelText> {};
