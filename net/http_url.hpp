// The texts that say where the HTTP client goes: the user's URL (or proxy) and a redirect's
// Location. Each is split in one pass over the text, with no matcher that backtracks or recurses, so
// a text of any length is split (or refused) on any thread's stack.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace libtavo {

struct ParsedUrl {
  std::string scheme;
  std::string host;
  std::string port;
  std::string path;
  std::string user;
  std::string password;
};

// Splits "[scheme://][user:password@]host[:port][/path][/]"; throws std::invalid_argument
// "Invalid URL: <url>" for anything else, a scheme other than http/https, a port outside 1-65535 or
// a control character anywhere. The error quotes the url with its credentials masked ("****@").
ParsedUrl ParseUrl(const std::string& url);

// The parts of a URL as the pattern
//   (?:([a-z]+)://)?(?:([^:@]+?):([^:@]+?)@)?([^:/?#]+)(?::(\d+))?(/[^:?#]*[^:/?#])?/?
// reads the whole text (ECMAScript): the path without a last "/", empty for none. A part that the
// reading leaves out is nothing; a text that it does not read at all has no parts.
struct UrlParts {
  std::optional<std::string_view> scheme;
  std::optional<std::string_view> user;
  std::optional<std::string_view> password;
  std::string_view host;
  std::optional<std::string_view> port;
  std::string_view path;
};
std::optional<UrlParts> SplitUrl(std::string_view url);

// The parts of a Location as the pattern
//   (?:([A-Za-z][A-Za-z0-9+.-]*):)?(?://([^/?#]*))?([^?#]*)(\?[^#]*)?(?:#.*)?
// reads the whole text (ECMAScript, where "." takes neither CR nor LF): the scheme without its ":",
// the authority without its "//", and the query with its "?".
struct LocationParts {
  std::optional<std::string_view> scheme;
  std::optional<std::string_view> authority;
  std::string_view path;
  std::optional<std::string_view> query;
};
std::optional<LocationParts> SplitLocation(std::string_view location);

// The host and port of an authority "host[:digits]", where the host holds none of ":@[]".
struct AuthorityParts {
  std::string_view host;
  std::optional<std::string_view> port;
};
std::optional<AuthorityParts> SplitAuthority(std::string_view authority);

// Equal but for the case of ASCII letters (host names, schemes, tokens of fields: their case carries
// no meaning).
bool EqualsIgnoringCase(std::string_view a, std::string_view b);

// The path of a same-origin Location, or nothing when it names another scheme, host or port (or is
// not a Location at all). A relative path is resolved against `current_path`.
std::optional<std::string> SameOriginTarget(const std::string& location, const std::string& scheme,
                                            const std::string& host, int port, const std::string& current_path);

}  // namespace libtavo
