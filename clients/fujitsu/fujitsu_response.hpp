// The answers of the Digital Annealer service: job ids, job lists, job states, results, and the
// bodies of failure answers; their reading from JSON and their JSON text forms.
//
// Reading: every key is optional (a missing key keeps its default), other keys are ignored and a
// repeated key replaces the earlier value. A value of the wrong kind fails with std::runtime_error
// "<type> is not constructible from JSON <kind>". Lists take arrays only, and booleans take JSON
// booleans or the integers 0 and 1, so no answer can force a large allocation or read "false" as
// true.
#pragma once

#include "core/runtime/secret.hpp"

#include "clients/fujitsu/fujitsu_parameters.hpp"
#include "core/runtime/enum_names.hpp"
#include "core/runtime/text_form.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace libtavo {

enum class FujitsuDA4ClientJobStatusEnum : std::int32_t {
  Done = 0,
  Running = 1,
  Waiting = 2,
  Canceled = 3,
  Error = 4,
  Deleted = 5,
};

template <>
struct EnumNames<FujitsuDA4ClientJobStatusEnum> {
  using E = FujitsuDA4ClientJobStatusEnum;
  static constexpr std::string_view kName = "FujitsuDA4ClientJobStatusEnum";
  static constexpr std::array<std::pair<std::string_view, E>, 6> kEntries{{
      {"Done", E::Done},
      {"Running", E::Running},
      {"Waiting", E::Waiting},
      {"Canceled", E::Canceled},
      {"Error", E::Error},
      {"Deleted", E::Deleted},
  }};
};

// "Done" ... "Deleted"; empty outside the six entries.
std::string_view FujitsuJobStatusName(FujitsuDA4ClientJobStatusEnum status) noexcept;

struct FujitsuDA4ClientJobID {
  std::string job_id;
};

struct FujitsuDA4ClientJobStatusInfo {
  std::string job_id;
  FujitsuDA4ClientJobStatusEnum job_status = FujitsuDA4ClientJobStatusEnum::Done;
  std::string start_time;  // as the service sent it
};

struct FujitsuDA4ClientJobStatusList {
  std::vector<FujitsuDA4ClientJobStatusInfo> job_status_list;
};

struct FujitsuDA4ClientJobStatus {
  FujitsuDA4ClientJobStatusEnum status = FujitsuDA4ClientJobStatusEnum::Done;
};

struct FujitsuDA4ClientProgress {
  double energy = 0.0;
  double penalty_energy = 0.0;
  double time = 0.0;  // seconds
};

struct FujitsuDA4ClientQuboSolution {
  double energy = 0.0;
  double penalty_energy = 0.0;
  std::int32_t frequency = 0;
  FujitsuConfigMap configuration;  // variable index (as text) -> value, in the answer's order
};

struct FujitsuDA4ClientSolverTiming {
  double solve_time = 0.0;          // milliseconds
  double total_elapsed_time = 0.0;  // milliseconds
};

struct FujitsuDA4ClientQuboSolutionList {
  std::vector<FujitsuDA4ClientProgress> progress;
  bool result_status = false;
  std::vector<FujitsuDA4ClientQuboSolution> solutions;
  FujitsuDA4ClientSolverTiming timing;
};

// The answer of a result fetch or deletion (also named FujitsuDA4ClientQuboResponse), with the
// milliseconds the job flow measured (0 when read from an answer).
struct FujitsuDA4ClientResult {
  FujitsuDA4ClientQuboSolutionList qubo_solution;
  FujitsuDA4ClientJobStatusEnum status = FujitsuDA4ClientJobStatusEnum::Done;
  std::string message;
  double elapsed_ms = 0.0;
};

struct FujitsuDA4ClientMessage {
  struct Messages {
    std::string message;
    std::string method;
    std::string time;
    std::string detail;
  };
  std::vector<Messages> message;
};

struct FujitsuDA4ClientCommonError {
  struct Error {
    std::int32_t code = 0;
    std::string title;
    std::string message;
  };
  Error error;
};

// Readers of answer texts, each with the client's `secrets`: the record's service text is masked of
// them (SecretMask::Apply), so that no form of the record shows them, and so is the reader's error,
// which may quote a value of the answer. The job ids stay as sent: they go back to the service in
// the paths and bodies of later requests. A text that is not JSON fails with std::runtime_error
// "Read JSON error: <reason> at position: <offset>".
FujitsuDA4ClientJobID ParseFujitsuJobId(std::string_view text, const SecretMask& secrets);
// Start times masked.
FujitsuDA4ClientJobStatusList ParseFujitsuJobStatusList(std::string_view text, const SecretMask& secrets);
FujitsuDA4ClientJobStatus ParseFujitsuJobStatus(std::string_view text, const SecretMask& secrets);
// "message" and the configuration keys of the solutions masked.
FujitsuDA4ClientResult ParseFujitsuQuboResponse(std::string_view text, const SecretMask& secrets);
// Every text of every entry masked.
FujitsuDA4ClientMessage ParseFujitsuMessage(std::string_view text, const SecretMask& secrets);
// "title" and "message" masked.
FujitsuDA4ClientCommonError ParseFujitsuCommonError(std::string_view text, const SecretMask& secrets);
// The health-check answer: nothing for an empty object, else the error record as
// ParseFujitsuCommonError reads it; a root that is not an object fails with "Could not cast to JSON
// object".
std::optional<FujitsuDA4ClientCommonError> ParseFujitsuHealthAnswer(std::string_view text,
                                                                    const SecretMask& secrets);

// The error text of a failure answer other than 429: "<method> <path> failed: <status>: <reason>,
// <detail>", the detail taken from the first message entry of a 400 body or from the error object
// of any other body; "<status>: <reason>, <body>" when the body cannot be read. Service text is
// quoted with `secrets` masked (QuoteServiceText).
std::string FujitsuFailureText(std::string_view method, std::string_view path, int status, std::string_view reason,
                               std::string_view body, const SecretMask& secrets);

// JSON text forms: compact, or indented by four spaces; service text that is not UTF-8 shows its
// other bytes as "\xHH" (EscapeInvalidUtf8InJson). A NaN or infinite number fails with
// std::runtime_error "write JSON error: nan or inf number is not allowed".
std::string FujitsuJson(const FujitsuDA4ClientProgress& v, bool indented = false);
std::string FujitsuJson(const FujitsuDA4ClientQuboSolution& v, bool indented = false);
std::string FujitsuJson(const FujitsuDA4ClientSolverTiming& v, bool indented = false);
std::string FujitsuJson(const FujitsuDA4ClientQuboSolutionList& v, bool indented = false);
std::string FujitsuJson(const FujitsuDA4ClientResult& v, bool indented = false);
std::string FujitsuJson(const FujitsuDA4ClientCommonError& v, bool indented = false);
std::string FujitsuJson(const FujitsuDA4ClientCommonError::Error& v, bool indented = false);
std::string FujitsuJson(const FujitsuDA4ClientJobStatusInfo& v, bool indented = false);

}  // namespace libtavo

template <>
struct fmt::formatter<libtavo::FujitsuDA4ClientProgress> : libtavo::JsonTextFormatter<libtavo::FujitsuDA4ClientProgress, libtavo::FujitsuJson> {};
template <>
struct fmt::formatter<libtavo::FujitsuDA4ClientQuboSolution> : libtavo::JsonTextFormatter<libtavo::FujitsuDA4ClientQuboSolution, libtavo::FujitsuJson> {};
template <>
struct fmt::formatter<libtavo::FujitsuDA4ClientSolverTiming> : libtavo::JsonTextFormatter<libtavo::FujitsuDA4ClientSolverTiming, libtavo::FujitsuJson> {};
template <>
struct fmt::formatter<libtavo::FujitsuDA4ClientQuboSolutionList> : libtavo::JsonTextFormatter<libtavo::FujitsuDA4ClientQuboSolutionList, libtavo::FujitsuJson> {};
template <>
struct fmt::formatter<libtavo::FujitsuDA4ClientResult> : libtavo::JsonTextFormatter<libtavo::FujitsuDA4ClientResult, libtavo::FujitsuJson> {};
template <>
struct fmt::formatter<libtavo::FujitsuDA4ClientCommonError> : libtavo::JsonTextFormatter<libtavo::FujitsuDA4ClientCommonError, libtavo::FujitsuJson> {};
template <>
struct fmt::formatter<libtavo::FujitsuDA4ClientCommonError::Error> : libtavo::JsonTextFormatter<libtavo::FujitsuDA4ClientCommonError::Error, libtavo::FujitsuJson> {};
template <>
struct fmt::formatter<libtavo::FujitsuDA4ClientJobStatusInfo> : libtavo::JsonTextFormatter<libtavo::FujitsuDA4ClientJobStatusInfo, libtavo::FujitsuJson> {};

// "{}" the entry's name, "{:r}" "FujitsuDA4ClientJobStatusEnum.<name>".
template <>
struct fmt::formatter<libtavo::FujitsuDA4ClientJobStatusEnum>
    : libtavo::EnumTextReprFormatter<libtavo::FujitsuDA4ClientJobStatusEnum, libtavo::FujitsuJobStatusName> {};
