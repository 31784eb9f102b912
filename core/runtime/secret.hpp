// Masking of secrets in every text form: tokens, keys and credentials in URLs; and the check of
// values that become HTTP headers.
#pragma once

#include <string>
#include <string_view>

namespace libtavo {

// "****" followed by the last four characters when the secret is longer than eight, else "****";
// an empty secret stays empty.
std::string MaskSecret(std::string_view secret);

// The URL (or proxy address) with its user information, if any, shown as "****@". The user
// information ends at the last "@" before the first "/", "?" or "#" after the scheme, or, when that
// reaches further, at the "@" of a leading "user:password@" whose parts hold no ":" or "@" (the
// form the HTTP client takes credentials from, where a password may hold "/"). Any text is
// accepted, so that errors about a URL that does not parse mask it too.
std::string MaskUrlCredentials(std::string_view url);

// Whether `text` holds a C0 control character (CR, LF, NUL, TAB, ...) or DEL.
bool HasControlCharacter(std::string_view text) noexcept;

// Refuses a value that becomes an HTTP header (a token, a key, a URL with credentials) when it
// holds a control character: std::invalid_argument "<name> must not contain control characters".
// The value itself is never quoted.
void CheckHeaderText(std::string_view name, std::string_view value);

}  // namespace libtavo
