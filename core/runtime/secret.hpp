// Masking of secrets in every text form: tokens, keys and credentials in URLs.
#pragma once

#include <string>
#include <string_view>

namespace libtavo {

// "****" followed by the last four characters when the secret is longer than eight, else "****";
// an empty secret stays empty.
std::string MaskSecret(std::string_view secret);

// The URL (or proxy address) with its user information, if any, shown as "****@".
std::string MaskUrlCredentials(std::string_view url);

}  // namespace libtavo
