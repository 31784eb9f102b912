// The answer of an SQBM+ server: a solution with its parameters, timing figures, a message and
// further solutions; read from the answer's JSON and written back as the records' JSON text.
#pragma once

#include "clients/toshiba/toshiba_parameters.hpp"

#include <fmt/format.h>
#include <rapidjson/document.h>

#include <algorithm>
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

// Readers of the answer's JSON: members in document order, unknown keys skipped, absent ones left
// at their defaults, a repeated key applied again. A value of the wrong kind throws
// std::runtime_error; a parameter refused by its check std::invalid_argument. A null "id" or
// "message" reads as the empty text.
ToshibaSQBM2ClientResult ParseToshibaSQBM2ClientResult(const rapidjson::Value& value);
ToshibaSQBM2ClientSolution ParseToshibaSQBM2ClientSolution(const rapidjson::Value& value);

// Strict JSON text of an answer into a result: std::runtime_error for text that is not JSON.
ToshibaSQBM2ClientResult ParseToshibaSQBM2ClientResultText(std::string_view text);

// The JSON text of the records: compact, or indented by four spaces per level. A NaN or infinite
// number throws std::runtime_error "write JSON error: nan or inf number is not allowed".
std::string ToshibaSQBM2ClientParametersJson(const ToshibaSQBM2ClientParameters& record, bool indented);
std::string ToshibaSQBM2ClientSolutionJson(const ToshibaSQBM2ClientSolution& record, bool indented);
std::string ToshibaSQBM2ClientResultJson(const ToshibaSQBM2ClientResult& record, bool indented);

namespace detail {

// Formatter of a record with a JSON text: "{}" compact, "{:p}" indented, other specs "invalid format".
template <class T, std::string (*Json)(const T&, bool)>
struct ToshibaJsonFormatter {
  bool indented = false;
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == 'p') {
      indented = true;
      ++it;
    }
    if (it != ctx.end() && *it != '}') throw fmt::format_error("invalid format");
    return it;
  }
  template <class FormatContext>
  auto format(const T& record, FormatContext& ctx) const {
    const std::string text = Json(record, indented);
    return std::copy(text.begin(), text.end(), ctx.out());
  }
};

}  // namespace detail

}  // namespace libtavo

template <>
struct fmt::formatter<libtavo::ToshibaSQBM2ClientParameters>
    : libtavo::detail::ToshibaJsonFormatter<libtavo::ToshibaSQBM2ClientParameters,
                                            libtavo::ToshibaSQBM2ClientParametersJson> {};
template <>
struct fmt::formatter<libtavo::ToshibaSQBM2ClientSolution>
    : libtavo::detail::ToshibaJsonFormatter<libtavo::ToshibaSQBM2ClientSolution,
                                            libtavo::ToshibaSQBM2ClientSolutionJson> {};
template <>
struct fmt::formatter<libtavo::ToshibaSQBM2ClientResult>
    : libtavo::detail::ToshibaJsonFormatter<libtavo::ToshibaSQBM2ClientResult,
                                            libtavo::ToshibaSQBM2ClientResultJson> {};
