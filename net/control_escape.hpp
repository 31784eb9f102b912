// Text from a service, a vendor library or a package on its way into a log record or an error
// message: control characters and bytes that are not UTF-8 are escaped, so that the text cannot
// start new log lines or drive a terminal and always reaches Python as str; the client's own
// secrets in it are masked.
#pragma once

#include "core/runtime/secret.hpp"

#include <string>
#include <string_view>

namespace libtavo {

// "\n", "\r" and "\t" become those two-character escapes; every other C0 control and DEL becomes
// "\xHH", a C1 control (U+0080 to U+009F, as UTF-8) becomes "\u00HH", and each byte that is not part
// of a well-formed UTF-8 character becomes "\xHH". Everything else is kept.
std::string EscapeControlCharacters(std::string_view text);

// The text as an error, a log record or a warning quotes it: `secrets` masked, escaped, and masked
// in the escaped text too, so that neither the text read nor its escapes show a secret.
std::string QuoteServiceText(std::string_view text, const SecretMask& secrets);

}  // namespace libtavo
