#include "clients/nec/nec_response.hpp"

#include "clients/nec/nec_client.hpp"
#include "net/control_escape.hpp"
#include "net/json_read.hpp"
#include "net/service_answers.hpp"
#include "solve/variable_key.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace libtavo {
namespace {

void ReadNumber(const rapidjson::Value& value, std::string_view name, double& out) {
  if (!value.IsNumber()) ThrowJsonMemberKind(name, "number");
  out = value.GetDouble();
}

void ReadFlag(const rapidjson::Value& value, std::string_view name, bool& out) {
  if (!value.IsBool()) ThrowJsonMemberKind(name, "boolean");
  out = value.GetBool();
}

void ReadSpins(const rapidjson::Value& value, std::string_view name, NECVA2SpinMap& out) {
  if (!value.IsObject()) ThrowJsonMemberKind(name, "object");
  NECVA2SpinMap spins;
  spins.reserve(value.MemberCount());
  for (const auto& entry : value.GetObject()) {
    if (!entry.value.IsInt()) ThrowJsonMemberKind(JsonText(entry.name), "a 32-bit integer");
    // A repeated key keeps its first place and takes the last value.
    spins.insert_or_assign(std::string(JsonText(entry.name)), entry.value.GetInt());
  }
  out = std::move(spins);
}

// The records as the answer holds them, service text unmasked: read here only, by
// ParseNECVA2ClientResult. Each throws std::runtime_error for a value that is not an object or holds
// a member of another kind.

using Entry = NECVA2ClientResultResult;
constexpr JsonField<Entry> kEntryFields[] = {
    MakeJsonField<&Entry::spin, ReadSpins>("spin"),
    MakeJsonField<&Entry::time, ReadNumber>("time"),
    MakeJsonField<&Entry::energy, ReadNumber>("energy"),
    MakeJsonField<&Entry::memory_usage, ReadNumber>("memory_usage"),
    MakeJsonField<&Entry::constraint, ReadFlag>("constraint"),
};

Entry ReadEntry(const rapidjson::Value& value) {
  return ReadJsonRecord(value, JsonRecord<Entry>{"libtavo::NECVA2ClientResultResult", kEntryFields});
}

// Only an array: a number or a boolean is no answer of the service.
void ReadEntries(const rapidjson::Value& value, std::string_view name, std::vector<Entry>& out) {
  if (!value.IsArray()) ThrowJsonMemberKind(name, "array");
  out = ReadJsonArray<Entry>(value, ReadEntry);
}

using Timing = NECVA2ClientResultTiming;
constexpr JsonField<Timing> kTimingFields[] = {
    MakeJsonField<&Timing::execution_time, ReadNumber>("execution_time"),
    MakeJsonField<&Timing::solve_qubo_time, ReadNumber>("solve_qubo_time"),
    MakeJsonField<&Timing::queue_time, ReadNumber>("queue_time"),
};

Timing ReadTiming(const rapidjson::Value& value) {
  return ReadJsonRecord(value, JsonRecord<Timing>{"libtavo::NECVA2ClientResultTiming", kTimingFields});
}

using Result = NECVA2ClientResult;
constexpr JsonField<Result> kResultFields[] = {
    MakeJsonField<&Result::result, ReadEntries>("result"),
    MakeJsonField<&Result::timing, ReadTiming>("timing"),
};

Result ReadResult(const rapidjson::Value& value) {
  return ReadJsonRecord(value, JsonRecord<Result>{"libtavo::NECVA2ClientResult", kResultFields});
}

// The body of an error answer: the kind of the error and the service's message.
struct ErrorAnswer {
  std::optional<std::string> message;
  std::optional<std::string> type;
};
constexpr JsonField<ErrorAnswer> kErrorFields[] = {
    MakeJsonField<&ErrorAnswer::message, ReadJsonStringIfString>("message"),
    MakeJsonField<&ErrorAnswer::type, ReadJsonStringIfString>("type"),
};
constexpr JsonRecord<ErrorAnswer> kErrorAnswer{"error answer", kErrorFields, JsonRepeat::First};

}  // namespace

NECVA2ClientResult ParseNECVA2ClientResult(std::string_view body, const SecretMask& secrets) {
  NECVA2ClientResult result;
  try {
    result = ReadResult(ParseJson(body, "{reason} at position: {offset}"));
  } catch (const std::runtime_error&) {
    throw std::runtime_error(fmt::format("failed to parse JSON response: {}", QuoteServiceText(body, secrets)));
  }
  if (secrets.empty()) return result;
  // The spin keys are the record's service text.
  for (NECVA2ClientResultResult& entry : result.result) {
    NECVA2SpinMap masked;
    masked.reserve(entry.spin.size());
    for (const auto& [key, value] : entry.spin) masked.insert_or_assign(MaskVariableKey(key, secrets), value);
    entry.spin = std::move(masked);
  }
  return result;
}

std::string NECVA2Client::MakeErrorMessage(int status, const std::string& reason, const std::string& body,
                                           const SecretMask& secrets) {
  std::optional<std::string> detail;
  if (const auto answer = ReadJsonObjectText(body, kErrorAnswer); answer && answer->message && answer->type) {
    detail =
        fmt::format("{}: {}", QuoteServiceText(*answer->type, secrets), QuoteServiceText(*answer->message, secrets));
  }
  return ServiceErrorMessage(status, reason, body, secrets, detail);
}

}  // namespace libtavo
