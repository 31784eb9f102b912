/*
 * Turns vector-mode values into names by indexing the entries table with the enum's integer value,
 * then lower-casing for JSON.
 */
#include "clients/nec/nec_parameters.hpp"

namespace libtavo {

std::string_view NECVA2ClientVectorModeName(NECVA2ClientVectorMode mode) noexcept {
  const auto index = static_cast<std::size_t>(mode);
  const auto& entries = EnumNames<NECVA2ClientVectorMode>::kEntries;
  // This relies on the entries matching the enum values in order, so an out-of-range value such as
  // 5 gives empty text.
  return index < entries.size() ? entries[index].first : std::string_view();
}

std::string SettingJsonText(NECVA2ClientVectorMode mode) {
  std::string text(NECVA2ClientVectorModeName(mode));
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace libtavo
