#include "net/http_url.hpp"

#include "core/runtime/secret.hpp"
#include "net/control_escape.hpp"

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace libtavo {
namespace {

constexpr auto kNone = std::string_view::npos;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLowerLetter(char c) { return c >= 'a' && c <= 'z'; }
bool IsLetter(char c) { return IsLowerLetter(c) || (c >= 'A' && c <= 'Z'); }
bool IsSchemeCharacter(char c) { return IsLetter(c) || IsDigit(c) || c == '+' || c == '.' || c == '-'; }

// The end of the run of characters that `in_run` takes, from `from` on.
template <class F>
std::size_t RunEnd(std::string_view text, std::size_t from, F in_run) {
  while (from < text.size() && in_run(text[from])) ++from;
  return from;
}

// "host[:port][/path][/]", the whole of `rest`. Each part is the longest run its characters allow:
// a shorter one leaves a character that nothing after it takes.
bool SplitHostOnward(std::string_view rest, UrlParts& parts) {
  const std::size_t host_end = RunEnd(rest, 0, [](char c) { return c != ':' && c != '/' && c != '?' && c != '#'; });
  if (host_end == 0) return false;
  parts.host = rest.substr(0, host_end);
  rest.remove_prefix(host_end);
  if (!rest.empty() && rest.front() == ':') {
    const std::size_t digits_end = RunEnd(rest, 1, IsDigit);
    if (digits_end == 1) return false;
    parts.port = rest.substr(1, digits_end - 1);
    rest.remove_prefix(digits_end);
  }
  if (rest.empty() || rest == "/") return true;
  // "/" and a path that holds none of ":?#" and does not end in "/", then perhaps one "/".
  if (rest.front() != '/' || rest.find_first_of(":?#") != kNone) return false;
  const std::string_view path = rest.back() == '/' ? rest.substr(0, rest.size() - 1) : rest;
  if (path.size() < 2 || path.back() == '/') return false;
  parts.path = path;
  return true;
}

// Decimal port in 1-65535, else -1.
int PortNumber(std::string_view digits) {
  long value = 0;
  for (char c : digits) {
    value = value * 10 + (c - '0');
    if (value > 65535) return -1;
  }
  return value >= 1 ? static_cast<int>(value) : -1;
}

int DefaultPort(const std::string& scheme) { return scheme == "https" ? 443 : 80; }

// The text quoted with its credentials masked and its control characters escaped.
[[noreturn]] void ThrowInvalidUrl(const std::string& url) {
  throw std::invalid_argument("Invalid URL: " + EscapeControlCharacters(MaskUrlCredentials(url)));
}

char ToLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::optional<UrlParts> SplitUrl(std::string_view url) {
  // The pattern's two optional groups are tried as it tries them: with the scheme, then without;
  // with each, the credentials, then none. The first reading of the whole text is the one.
  const std::size_t letters = RunEnd(url, 0, IsLowerLetter);
  const bool has_scheme = letters > 0 && url.substr(letters).starts_with("://");
  for (const bool with_scheme : {true, false}) {
    if (with_scheme && !has_scheme) continue;
    UrlParts parts;
    std::string_view rest = url;
    if (with_scheme) {
      parts.scheme = url.substr(0, letters);
      rest.remove_prefix(letters + 3);
    }
    // "user:password@": the user runs to the first ":", the password on to the first "@", neither
    // empty nor holding the other's end.
    const std::size_t colon = rest.find_first_of(":@");
    if (colon != kNone && colon > 0 && rest[colon] == ':') {
      const std::size_t at = rest.find_first_of(":@", colon + 1);
      if (at != kNone && at > colon + 1 && rest[at] == '@') {
        UrlParts with_credentials = parts;
        with_credentials.user = rest.substr(0, colon);
        with_credentials.password = rest.substr(colon + 1, at - colon - 1);
        if (SplitHostOnward(rest.substr(at + 1), with_credentials)) return with_credentials;
      }
    }
    if (SplitHostOnward(rest, parts)) return parts;
  }
  return std::nullopt;
}

std::optional<LocationParts> SplitLocation(std::string_view location) {
  // Path and query hold no "#", so the fragment starts at the first one; it may hold no line end.
  const std::size_t hash = location.find('#');
  if (hash != kNone && location.find_first_of("\r\n", hash) != kNone) return std::nullopt;
  LocationParts parts;
  std::string_view rest = location;
  if (!rest.empty() && IsLetter(rest.front())) {
    const std::size_t end = RunEnd(rest, 1, IsSchemeCharacter);
    if (end < rest.size() && rest[end] == ':') {
      parts.scheme = rest.substr(0, end);
      rest.remove_prefix(end + 1);
    }
  }
  if (rest.starts_with("//")) {
    const std::size_t end = RunEnd(rest, 2, [](char c) { return c != '/' && c != '?' && c != '#'; });
    parts.authority = rest.substr(2, end - 2);
    rest.remove_prefix(end);
  }
  const std::size_t path_end = RunEnd(rest, 0, [](char c) { return c != '?' && c != '#'; });
  parts.path = rest.substr(0, path_end);
  rest.remove_prefix(path_end);
  if (!rest.empty() && rest.front() == '?') parts.query = rest.substr(0, rest.find('#'));
  return parts;
}

std::optional<AuthorityParts> SplitAuthority(std::string_view authority) {
  const std::size_t host_end =
      RunEnd(authority, 0, [](char c) { return c != ':' && c != '@' && c != '[' && c != ']'; });
  if (host_end == 0) return std::nullopt;
  AuthorityParts parts{authority.substr(0, host_end), std::nullopt};
  if (host_end == authority.size()) return parts;
  if (authority[host_end] != ':' || RunEnd(authority, host_end + 1, IsDigit) != authority.size()) return std::nullopt;
  parts.port = authority.substr(host_end + 1);
  return parts;
}

ParsedUrl ParseUrl(const std::string& url) {
  // A control character would reach the request line or a header (Host, Authorization).
  const auto parts = HasControlCharacter(url) ? std::nullopt : SplitUrl(url);
  if (!parts) ThrowInvalidUrl(url);
  ParsedUrl parsed;
  parsed.scheme = parts->scheme.value_or("http");
  parsed.user = parts->user.value_or("");
  parsed.password = parts->password.value_or("");
  parsed.host = parts->host;
  parsed.path = parts->path;
  if (parsed.scheme != "http" && parsed.scheme != "https") ThrowInvalidUrl(url);
  int port = DefaultPort(parsed.scheme);
  if (parts->port) {
    port = PortNumber(*parts->port);
    if (port < 0) ThrowInvalidUrl(url);
  }
  parsed.port = std::to_string(port);
  return parsed;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ToLower(a[i]) != ToLower(b[i])) return false;
  }
  return true;
}

std::optional<std::string> SameOriginTarget(const std::string& location, const std::string& scheme,
                                            const std::string& host, int port, const std::string& current_path) {
  const auto parts = SplitLocation(location);
  if (!parts) return std::nullopt;
  if (parts->scheme && !EqualsIgnoringCase(*parts->scheme, scheme)) return std::nullopt;
  std::string path(parts->path);
  if (parts->authority) {
    const auto authority = SplitAuthority(*parts->authority);
    if (!authority) return std::nullopt;
    const int next_port =
        authority->port && !authority->port->empty() ? PortNumber(*authority->port) : DefaultPort(scheme);
    if (!EqualsIgnoringCase(authority->host, host) || next_port != port) return std::nullopt;
  } else if (parts->scheme) {
    return std::nullopt;  // "https:foo": a scheme without an authority
  }
  if (path.empty()) {
    path = parts->authority ? "/" : current_path;
  } else if (path.front() != '/') {
    const auto query = current_path.find('?');
    const std::string base = current_path.substr(0, query);
    path = base.substr(0, base.rfind('/') + 1) + path;
  }
  return path + std::string(parts->query.value_or(std::string_view()));
}

}  // namespace libtavo
