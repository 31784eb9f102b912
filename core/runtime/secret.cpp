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

void AppendUnit(std::string& out, std::uint32_t unit, bool upper) {
  static constexpr char kLower[] = "0123456789abcdef";
  static constexpr char kUpper[] = "0123456789ABCDEF";
  const char* digits = upper ? kUpper : kLower;
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += digits[(unit >> shift) & 15];
}

// The secret as a JSON string written with ASCII only shows it, or nothing when that is the secret
// itself or the secret is not UTF-8.
std::string JsonAsciiForm(std::string_view secret, bool upper) {
  std::string out;
  bool changed = false;
  for (std::size_t i = 0; i < secret.size();) {
    const auto lead = static_cast<unsigned char>(secret[i]);
    const std::size_t length = Utf8CharacterLength(secret, i);
    if (length == 0) return {};
    if (length == 1) {
      if (lead == '"' || lead == '\\') {
        out += '\\';
        changed = true;
      }
      out += static_cast<char>(lead);
    } else {
      std::uint32_t code = lead & (0x7f >> length);
      for (std::size_t k = 1; k < length; ++k) code = (code << 6) | (static_cast<unsigned char>(secret[i + k]) & 0x3f);
      if (code >= 0x10000) {
        code -= 0x10000;
        AppendUnit(out, 0xd800 + (code >> 10), upper);
        AppendUnit(out, 0xdc00 + (code & 0x3ff), upper);
      } else {
        AppendUnit(out, code, upper);
      }
      changed = true;
    }
    i += length;
  }
  return changed ? out : std::string();
}

int HexDigit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The length of the text at `i` that spells the byte `c`, as itself or percent-encoded; 0 when it
// does not.
std::size_t ByteLength(std::string_view text, std::size_t i, char c) noexcept {
  if (i < text.size() && text[i] == c) return 1;
  if (text.size() - i < 3 || text[i] != '%') return 0;
  const int high = HexDigit(text[i + 1]), low = HexDigit(text[i + 2]);
  return high >= 0 && low >= 0 && high * 16 + low == static_cast<unsigned char>(c) ? 3 : 0;
}

// The length of the text at `at` that spells `found`, each byte as itself or percent-encoded, and
// each "/" also as JSON's optional escape "\/"; 0 when it does not.
std::size_t MatchLength(std::string_view text, std::size_t at, std::string_view found) noexcept {
  std::size_t i = at;
  for (const char c : found) {
    std::size_t length = ByteLength(text, i, c);
    if (length == 0 && c == '/') {
      if (const std::size_t escape = ByteLength(text, i, '\\'); escape != 0) {
        if (const std::size_t slash = ByteLength(text, i + escape, '/'); slash != 0) length = escape + slash;
      }
    }
    if (length == 0) return 0;
    i += length;
  }
  return i - at;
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

void SecretMask::Add(std::string found, std::string shown) {
  if (found.empty()) return;
  for (const Entry& entry : entries_)
    if (entry.found == found) return;
  entries_.push_back({std::move(found), std::move(shown)});
  std::stable_sort(entries_.begin(), entries_.end(),
                   [](const Entry& a, const Entry& b) { return a.found.size() > b.found.size(); });
}

void SecretMask::AddSecret(std::string_view secret) {
  if (secret.empty()) return;
  const std::string shown = MaskSecret(secret);
  Add(std::string(secret), shown);
  Add(JsonAsciiForm(secret, false), shown);
  Add(JsonAsciiForm(secret, true), shown);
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
  const std::string basic = Base64(userinfo);
  Add(basic, MaskSecret(basic));
}

std::string SecretMask::Apply(std::string_view text) const {
  if (entries_.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (std::size_t i = 0; i < text.size();) {
    const Entry* match = nullptr;
    std::size_t length = 0;
    for (const Entry& entry : entries_) {
      if ((length = MatchLength(text, i, entry.found)) != 0) {
        match = &entry;
        break;
      }
    }
    if (match == nullptr) {
      ++i;
      continue;
    }
    out.append(text.substr(copied, i - copied));
    out.append(match->shown);
    i += length;
    copied = i;
  }
  out.append(text.substr(copied));
  return out;
}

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
