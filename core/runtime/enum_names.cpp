/*
 * Support for the enum name templates: an ASCII-only case-insensitive text comparison, and the
 * thrower of the error raised when no entry name matches a text.
 */
#include "core/runtime/enum_names.hpp"

#include <fmt/format.h>

namespace libtavo::detail {

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) noexcept {
  // Folding maps each byte to exactly one byte, so texts of different lengths can never match.
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

void ThrowEnumConversionError(std::string_view text, std::string_view enum_name) {
  throw std::invalid_argument(fmt::format("conversion from string {} to enum type {} failed", text, enum_name));
}

}  // namespace libtavo::detail
