// What the web-service clients make of their services' answers beside the result itself: the text of
// an error answer, the error of an answer that cannot be read, and the version that a /health
// answer reports. Service text in these errors is quoted with QuoteServiceText (secrets masked,
// control characters escaped).
#pragma once

#include "core/runtime/secret.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace libtavo {

// The text of an answer with a status outside 200-299: "{status}: {reason}, {detail}" with the
// service's own message read from the body (`detail`, already quoted), else "{status}: {reason}"
// for a blank body, else "{status}: {reason}\n{body}".
std::string ServiceErrorMessage(int status, std::string_view reason, std::string_view body, const SecretMask& secrets,
                                const std::optional<std::string>& detail);

// Throws std::runtime_error "Failed to parse JSON response: {body}".
[[noreturn]] void ThrowUnreadableAnswer(std::string_view body, const SecretMask& secrets);

// The "version" of a /health answer, masked of `secrets` (service text): a JSON object whose
// "status" and "version" members, where present, are strings; "" without a version. Any other
// answer throws ThrowUnreadableAnswer.
std::string ReadHealthVersion(std::string_view body, const SecretMask& secrets);

}  // namespace libtavo
