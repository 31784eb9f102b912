// Masking of secrets in every text form: tokens, keys and credentials in URLs.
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

}  // namespace libtavo
