// Text forms of Matrix and Model: "{}" plain, "{:r}" repr, "{:l}" LaTeX.
#pragma once

#include "core/model/model.hpp"
#include "module/text_format.hpp"

#include <fmt/format.h>

namespace libtavo {

// Both build the matrix's variable array on first use.
void AppendMatrixText(const Matrix& matrix, TextForm form, fmt::memory_buffer& out);
void AppendModelText(const Model& model, TextForm form, fmt::memory_buffer& out);

}  // namespace libtavo

template <>
struct fmt::formatter<libtavo::Matrix> : libtavo::TextFormFormatter {
  template <class FormatContext>
  auto format(const libtavo::Matrix& matrix, FormatContext& ctx) const {
    fmt::memory_buffer buffer;
    libtavo::AppendMatrixText(matrix, form, buffer);
    return std::copy(buffer.begin(), buffer.end(), ctx.out());
  }
};

template <>
struct fmt::formatter<libtavo::Model> : libtavo::TextFormFormatter {
  template <class FormatContext>
  auto format(const libtavo::Model& model, FormatContext& ctx) const {
    fmt::memory_buffer buffer;
    libtavo::AppendModelText(model, form, buffer);
    return std::copy(buffer.begin(), buffer.end(), ctx.out());
  }
};
