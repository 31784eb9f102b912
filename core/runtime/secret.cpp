/*
 * Masks secrets in text: MaskSecret and MaskUrlCredentials build the shown forms, and SecretMask
 * feeds needles to a SpellingMatcher. AddSecret adds each secret as given and as JsonRead reads
 * its escapes, both shown as its MaskSecret form. AddUrlCredentials adds a URL's password and the
 * Base64 of its "user:password". Apply passes shown_ to the matcher, so shown_ follows the order
 * in which needles are added.
 */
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
  // The first ":" or "@" must be a ":" past position 0, and the next must be an "@" not right
  // after it: "u:p@h" gives 4, while "u@h" and "u:@h" give 0.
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
  // Four digits per started group of three bytes: 5 bytes give 8, and the last group is padded
  // with one "=".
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

// The code unit of the four hex digits at text[at], or -1.
long HexUnitAt(std::string_view text, std::size_t at) {
  if (text.size() < at + 4) return -1;
  long unit = 0;
  for (std::size_t k = at; k < at + 4; ++k) {
    const int digit = HexDigitValue(static_cast<unsigned char>(text[k]));
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

// The text as a JSON reader gives it back from a string that holds it unescaped: each JSON escape
// in it ("\n", "\"", "\\", "\/", "\uXXXX", a surrogate pair) read as its character. A backslash
// that begins none, and a lone surrogate's escape, stay as they are.
std::string JsonRead(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    // A backslash at the very end is copied as it is.
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i++];
      continue;
    }
    const std::string_view shorts = "\"\\/bfnrt", read = "\"\\/\b\f\n\r\t";
    if (const std::size_t k = shorts.find(text[i + 1]); k != std::string_view::npos) {
      out += read[k];
      i += 2;
      continue;
    }
    long code = text[i + 1] == 'u' ? HexUnitAt(text, i + 2) : -1;
    std::size_t length = 6;
    if (code >= 0xd800 && code <= 0xdbff) {
      const long low = text.substr(i + 6, 2) == "\\u" ? HexUnitAt(text, i + 8) : -1;
      code = low >= 0xdc00 && low <= 0xdfff ? 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00) : -1;
      length = 12;
    }
    // Unknown escapes, bad hex and unpaired surrogates copy only the backslash; what follows it is
    // read again as plain text.
    if (code < 0 || (code >= 0xdc00 && code <= 0xdfff)) {
      out += text[i++];
      continue;
    }
    AppendUtf8(out, static_cast<char32_t>(code));
    i += length;
  }
  return out;
}

}  // namespace

std::string MaskSecret(std::string_view secret) {
  if (secret.empty()) return {};
  std::string masked = "****";
  // Counts code points: twelve characters show "****" and the last four, while eight show only
  // "****".
  if (Utf8CharacterCount(secret) > 8) masked.append(LastUtf8Characters(secret, 4));
  return masked;
}

SecretMask::SecretMask(std::initializer_list<std::string_view> secrets, std::initializer_list<std::string_view> urls) {
  for (const std::string_view secret : secrets) AddSecret(secret);
  for (const std::string_view url : urls) AddUrlCredentials(url);
}

void SecretMask::AddSecret(std::string_view secret) {
  const std::string shown = MaskSecret(secret);
  AddNeedle(secret, shown);
  // AddNeedle drops this second needle when JsonRead changes nothing.
  AddNeedle(JsonRead(secret), shown);
}

void SecretMask::AddNeedle(std::string_view needle, const std::string& shown) {
  // Skipping empty and repeated needles keeps shown_ index-aligned with the needles given to the
  // matcher.
  if (needle.empty() || std::find(needles_.begin(), needles_.end(), needle) != needles_.end()) return;
  needles_.emplace_back(needle);
  shown_.push_back(shown);
  matcher_.Add(needle);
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
    // Read unsigned, so UTF-8 bytes of 0x80 and above never count.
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
