// The answer of an SQBM+ server: a solution with its parameters, timing figures, a message and
// further solutions; read from the answer's JSON and written back as the records' JSON text.
#pragma once

#include "clients/toshiba/toshiba_parameters.hpp"
#include "core/runtime/secret.hpp"
#include "core/runtime/text_form.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace libtavo {

struct ToshibaSQBM2ClientSolution {
  double value = 0.0;
  std::vector<double> result;
  ToshibaSQBM2ClientParameters param;
  std::int64_t count = 0;
};

struct ToshibaSQBM2ClientResult : ToshibaSQBM2ClientSolution {
  std::string id;
  double time = 0.0;  // seconds
  double wait = 0.0;  // seconds
  std::string message;
  std::int64_t runs = 0;
  std::vector<ToshibaSQBM2ClientSolution> others;
  // Milliseconds the client measured around its exchange with the server; not part of the JSON.
  double elapsed_ms = 0.0;
};

// Strict JSON text of an answer into a result: members in document order, unknown keys skipped,
// absent ones left at their defaults, a repeated key applied again; a null "id" or "message" reads as
// the empty text. Its text fields ("id", "message" and every solution's "algos") are masked of
// `secrets` where the server quotes them (SecretMask::Apply), so that no form of the record shows
// them. std::runtime_error for text that is not JSON or a value of the wrong kind;
// std::invalid_argument for a parameter refused by its check.
ToshibaSQBM2ClientResult ParseToshibaSQBM2ClientResultText(std::string_view text, const SecretMask& secrets);

// The JSON text of the records: compact, or indented by four spaces per level; service text that is
// not UTF-8 shows its other bytes as "\xHH" (EscapeInvalidUtf8InJson). A NaN or infinite number
// throws std::runtime_error "write JSON error: nan or inf number is not allowed".
std::string ToshibaSQBM2ClientParametersJson(const ToshibaSQBM2ClientParameters& record, bool indented);
std::string ToshibaSQBM2ClientSolutionJson(const ToshibaSQBM2ClientSolution& record, bool indented);
std::string ToshibaSQBM2ClientResultJson(const ToshibaSQBM2ClientResult& record, bool indented);

}  // namespace libtavo

template <>
struct fmt::formatter<libtavo::ToshibaSQBM2ClientParameters>
    : libtavo::JsonTextFormatter<libtavo::ToshibaSQBM2ClientParameters,
                                            libtavo::ToshibaSQBM2ClientParametersJson> {};
template <>
struct fmt::formatter<libtavo::ToshibaSQBM2ClientSolution>
    : libtavo::JsonTextFormatter<libtavo::ToshibaSQBM2ClientSolution,
                                            libtavo::ToshibaSQBM2ClientSolutionJson> {};
template <>
struct fmt::formatter<libtavo::ToshibaSQBM2ClientResult>
    : libtavo::JsonTextFormatter<libtavo::ToshibaSQBM2ClientResult,
                                            libtavo::ToshibaSQBM2ClientResultJson> {};
