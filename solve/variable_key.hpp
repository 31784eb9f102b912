// The keys by which the Fujitsu and NEC answers name the intermediate variables: the index a solve
// reads from one, and the key as the answer's record keeps it.
#pragma once

#include "core/runtime/secret.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace libtavo {

// The variable index of an answer's key: its leading decimal digits; std::runtime_error "invalid
// variable index: {}" when it does not start with a digit, "variable index out of range: {}" beyond
// 64 bits, the key quoted as service text (QuoteServiceText, the client's `secrets` masked).
std::uint64_t ParseVariableKey(std::string_view key, const SecretMask& secrets);

// The key for the record: a decimal number (ASCII digits only) as sent, since it quotes nothing and
// is the index the solve reads (a secret of digits, a URL password such as "1", must not change
// it); any other key is service text, masked of `secrets`.
std::string MaskVariableKey(std::string_view key, const SecretMask& secrets);

}  // namespace libtavo
