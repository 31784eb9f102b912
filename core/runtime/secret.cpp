#include "core/runtime/secret.hpp"

#include "core/runtime/utf8.hpp"

#include <algorithm>
#include <cstdint>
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

// Where the user information of a URL ends (the position after its "@"); 0 without one.
std::size_t UserInfoEnd(std::string_view url) {
  const std::size_t start = AfterScheme(url);
  const std::string_view rest = url.substr(start);
  const std::size_t authority = std::min(rest.find_first_of("/?#"), rest.size());
  const std::size_t at = rest.substr(0, authority).rfind('@');
  const std::size_t userinfo = std::max(at == std::string_view::npos ? 0 : at + 1, UserPasswordLength(rest));
  return userinfo == 0 ? 0 : start + userinfo;
}

std::string Base64(std::string_view bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 2]);
    out += kDigits[(group >> 18) & 63];
    out += kDigits[(group >> 12) & 63];
    out += i + 1 < bytes.size() ? kDigits[(group >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kDigits[group & 63] : '=';
  }
  return out;
}

}  // namespace

std::string MaskSecret(std::string_view secret) {
  if (secret.empty()) return {};
  std::string masked = "****";
  if (Utf8CharacterCount(secret) > 8) masked.append(LastUtf8Characters(secret, 4));
  return masked;
}

SecretMask::SecretMask(std::initializer_list<std::string_view> secrets, std::initializer_list<std::string_view> urls) {
  for (const std::string_view secret : secrets) AddSecret(secret);
  for (const std::string_view url : urls) AddUrlCredentials(url);
}

void SecretMask::AddSecret(std::string_view secret) {
  if (secret.empty() || std::find(secrets_.begin(), secrets_.end(), secret) != secrets_.end()) return;
  secrets_.emplace_back(secret);
  shown_.push_back(MaskSecret(secret));
  matcher_.Add(secret);
}

void SecretMask::AddUrlCredentials(std::string_view url) {
  const std::size_t end = UserInfoEnd(url);
  if (end == 0) return;
  const std::size_t start = AfterScheme(url);
  const std::string_view userinfo = url.substr(start, end - 1 - start);
  const std::size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) return;
  AddSecret(userinfo.substr(colon + 1));
  // The Authorization (or Proxy-Authorization) value that carries it.
  AddSecret(Base64(userinfo));
}

std::string SecretMask::Apply(std::string_view text) const { return matcher_.Replace(text, shown_); }

std::string MaskUrlCredentials(std::string_view url) {
  const std::size_t end = UserInfoEnd(url);
  if (end == 0) return std::string(url);
  std::string masked(url.substr(0, AfterScheme(url)));
  masked.append("****");
  masked.append(url.substr(end - 1));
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
