/*
 * Reads a variable index from an answer's key using only its leading decimal digits, and rejects
 * keys that have no leading digit or whose index needs more than 64 bits. Gives the key for the
 * record: a key of digits only is kept unchanged, and any other key is masked of the client's
 * secrets.
 */
#include "solve/variable_key.hpp"

#include "net/control_escape.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace libtavo {
namespace {

bool IsDigit(char c) noexcept { return c >= '0' && c <= '9'; }

}  // namespace

std::uint64_t ParseVariableKey(std::string_view key, const SecretMask& secrets) {
  std::size_t digits = 0;
  while (digits < key.size() && IsDigit(key[digits])) ++digits;
  if (digits == 0) throw std::runtime_error(fmt::format("invalid variable index: {}", QuoteServiceText(key, secrets)));
  std::uint64_t index = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    const auto d = static_cast<std::uint64_t>(key[i] - '0');
    // The check runs before multiplying, because index * 10 + d fits in 64 bits only while index
    // <= (max - d) / 10. For 18446744073709551615, index 1844674407370955161 and last digit 5 are
    // exactly at the limit and pass; one more digit throws.
    if (index > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
      throw std::runtime_error(fmt::format("variable index out of range: {}", QuoteServiceText(key, secrets)));
    }
    index = index * 10 + d;
  }
  return index;
}

std::string MaskVariableKey(std::string_view key, const SecretMask& secrets) {
  if (!key.empty() && std::all_of(key.begin(), key.end(), IsDigit)) return std::string(key);
  return secrets.Apply(key);
}

}  // namespace libtavo
