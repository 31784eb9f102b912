#include "core/runtime/secret.hpp"

#include <algorithm>
#include <stdexcept>

namespace libtavo {
namespace {

// Where the text after a "scheme://" begins; 0 without one.
std::size_t AfterScheme(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos || scheme == 0) return 0;
  const auto is_scheme_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
  };
  if (!std::all_of(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(scheme), is_scheme_char)) return 0;
  return scheme + 3;
}

// The length of a leading "user:password@" (both parts non-empty, without ":" or "@"); 0 without one.
std::size_t UserPasswordLength(std::string_view text) {
  const std::size_t colon = text.find_first_of(":@");
  if (colon == 0 || colon == std::string_view::npos || text[colon] != ':') return 0;
  const std::size_t at = text.find_first_of(":@", colon + 1);
  if (at == std::string_view::npos || at == colon + 1 || text[at] != '@') return 0;
  return at + 1;
}

}  // namespace

std::string MaskSecret(std::string_view secret) {
  if (secret.empty()) return {};
  std::string masked = "****";
  if (secret.size() > 8) masked.append(secret.substr(secret.size() - 4));
  return masked;
}

std::string MaskUrlCredentials(std::string_view url) {
  const std::size_t start = AfterScheme(url);
  const std::string_view rest = url.substr(start);
  const std::size_t authority = std::min(rest.find_first_of("/?#"), rest.size());
  const std::size_t at = rest.substr(0, authority).rfind('@');
  const std::size_t userinfo = std::max(at == std::string_view::npos ? 0 : at + 1, UserPasswordLength(rest));
  if (userinfo == 0) return std::string(url);
  std::string masked(url.substr(0, start));
  masked.append("****");
  masked.append(rest.substr(userinfo - 1));
  return masked;
}

bool HasControlCharacter(std::string_view text) noexcept {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
}

void CheckHeaderText(std::string_view name, std::string_view value) {
  if (HasControlCharacter(value)) {
    throw std::invalid_argument(std::string(name) + " must not contain control characters");
  }
}

}  // namespace libtavo
