#include "clients/nec/nec_response.hpp"

#include "clients/nec/nec_client.hpp"
#include "net/control_escape.hpp"

#include <fmt/format.h>
#include <rapidjson/error/en.h>

#include <algorithm>
#include <stdexcept>

namespace libtavo {
namespace {

[[noreturn]] void ThrowNotConstructible(std::string_view type) {
  throw std::runtime_error(fmt::format("{} is not constructible from JSON", type));
}

[[noreturn]] void ThrowWrongKind(const rapidjson::Value::Member& member, std::string_view expected) {
  throw std::runtime_error(
      fmt::format("type of member {} must be {}", std::string_view(member.name.GetString(), member.name.GetStringLength()),
                  expected));
}

bool NameIs(const rapidjson::Value::Member& member, std::string_view name) {
  return std::string_view(member.name.GetString(), member.name.GetStringLength()) == name;
}

double ReadNumber(const rapidjson::Value::Member& member) {
  if (!member.value.IsNumber()) ThrowWrongKind(member, "number");
  return member.value.GetDouble();
}

NECVA2SpinMap ReadSpins(const rapidjson::Value::Member& member) {
  if (!member.value.IsObject()) ThrowWrongKind(member, "object");
  NECVA2SpinMap spins;
  spins.reserve(member.value.MemberCount());
  for (const auto& entry : member.value.GetObject()) {
    if (!entry.value.IsInt()) ThrowWrongKind(entry, "a 32-bit integer");
    // A repeated key keeps its first place and takes the last value.
    spins.insert_or_assign(std::string(entry.name.GetString(), entry.name.GetStringLength()), entry.value.GetInt());
  }
  return spins;
}

bool IsBlank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  });
}

}  // namespace

NECVA2ClientResultResult NECVA2ClientResultResult::FromJson(const rapidjson::Value& value) {
  if (!value.IsObject()) ThrowNotConstructible("libtavo::NECVA2ClientResultResult");
  NECVA2ClientResultResult entry;
  for (const auto& member : value.GetObject()) {
    if (NameIs(member, "spin")) {
      entry.spin = ReadSpins(member);
    } else if (NameIs(member, "time")) {
      entry.time = ReadNumber(member);
    } else if (NameIs(member, "energy")) {
      entry.energy = ReadNumber(member);
    } else if (NameIs(member, "memory_usage")) {
      entry.memory_usage = ReadNumber(member);
    } else if (NameIs(member, "constraint")) {
      if (!member.value.IsBool()) ThrowWrongKind(member, "boolean");
      entry.constraint = member.value.GetBool();
    }
  }
  return entry;
}

NECVA2ClientResultTiming NECVA2ClientResultTiming::FromJson(const rapidjson::Value& value) {
  if (!value.IsObject()) ThrowNotConstructible("libtavo::NECVA2ClientResultTiming");
  NECVA2ClientResultTiming timing;
  for (const auto& member : value.GetObject()) {
    if (NameIs(member, "execution_time")) {
      timing.execution_time = ReadNumber(member);
    } else if (NameIs(member, "solve_qubo_time")) {
      timing.solve_qubo_time = ReadNumber(member);
    } else if (NameIs(member, "queue_time")) {
      timing.queue_time = ReadNumber(member);
    }
  }
  return timing;
}

NECVA2ClientResult NECVA2ClientResult::FromJson(const rapidjson::Value& value) {
  if (!value.IsObject()) ThrowNotConstructible("libtavo::NECVA2ClientResult");
  NECVA2ClientResult result;
  for (const auto& member : value.GetObject()) {
    if (NameIs(member, "result")) {
      // Only an array: a number or a boolean is no answer of the service.
      if (!member.value.IsArray()) ThrowWrongKind(member, "array");
      std::vector<NECVA2ClientResultResult> entries;
      entries.reserve(member.value.Size());
      for (const auto& item : member.value.GetArray()) entries.push_back(NECVA2ClientResultResult::FromJson(item));
      result.result = std::move(entries);
    } else if (NameIs(member, "timing")) {
      result.timing = NECVA2ClientResultTiming::FromJson(member.value);
    }
  }
  return result;
}

NECVA2ClientResult ParseNECVA2ClientResult(std::string_view body) {
  try {
    rapidjson::Document document;
    document.Parse<rapidjson::kParseFullPrecisionFlag>(body.data(), body.size());
    if (document.HasParseError()) {
      throw std::runtime_error(fmt::format("{} at position: {}", rapidjson::GetParseError_En(document.GetParseError()),
                                           document.GetErrorOffset()));
    }
    return NECVA2ClientResult::FromJson(document);
  } catch (const std::runtime_error&) {
    throw std::runtime_error(fmt::format("failed to parse JSON response: {}", EscapeControlCharacters(body)));
  }
}

std::string NECVA2Client::MakeErrorMessage(int status, const std::string& reason, const std::string& body) {
  rapidjson::Document document;
  document.Parse(body.data(), body.size());
  if (!document.HasParseError() && document.IsObject()) {
    const auto message = document.FindMember("message");
    const auto type = document.FindMember("type");
    if (message != document.MemberEnd() && type != document.MemberEnd() && message->value.IsString() &&
        type->value.IsString()) {
      return fmt::format(
          "{}: {}, {}: {}", status, reason,
          EscapeControlCharacters(std::string_view(type->value.GetString(), type->value.GetStringLength())),
          EscapeControlCharacters(std::string_view(message->value.GetString(), message->value.GetStringLength())));
    }
  }
  if (IsBlank(body)) return fmt::format("{}: {}", status, reason);
  return fmt::format("{}: {}\n{}", status, reason, EscapeControlCharacters(body));
}

}  // namespace libtavo
