#include "clients/nec/nec_response.hpp"

#include "clients/nec/nec_client.hpp"
#include "net/control_escape.hpp"

#include <fmt/format.h>
#include <rapidjson/error/en.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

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

// Writes a number; a NaN or an infinity is refused as the text forms require.
template <class Writer>
void WriteNumber(Writer& w, double v) {
  if (!w.Double(v)) throw std::runtime_error("write JSON error: nan or inf number is not allowed");
}

template <class Writer>
void WriteKey(Writer& w, std::string_view key) {
  w.Key(key.data(), static_cast<rapidjson::SizeType>(key.size()));
}

template <class Writer>
void WriteTiming(Writer& w, const NECVA2ClientResultTiming& t) {
  w.StartObject();
  WriteKey(w, "execution_time");
  WriteNumber(w, t.execution_time);
  WriteKey(w, "solve_qubo_time");
  WriteNumber(w, t.solve_qubo_time);
  WriteKey(w, "queue_time");
  WriteNumber(w, t.queue_time);
  w.EndObject();
}

template <class Writer>
void WriteEntry(Writer& w, const NECVA2ClientResultResult& e) {
  w.StartObject();
  WriteKey(w, "constraint");
  w.Bool(e.constraint);
  WriteKey(w, "energy");
  WriteNumber(w, e.energy);
  WriteKey(w, "memory_usage");
  WriteNumber(w, e.memory_usage);
  WriteKey(w, "spin");
  w.StartObject();
  for (const auto& [key, value] : e.spin) {
    WriteKey(w, key);
    w.Int(value);
  }
  w.EndObject();
  WriteKey(w, "time");
  WriteNumber(w, e.time);
  w.EndObject();
}

template <class Writer>
void WriteResult(Writer& w, const NECVA2ClientResult& r) {
  w.StartObject();
  WriteKey(w, "result");
  w.StartArray();
  for (const NECVA2ClientResultResult& e : r.result) WriteEntry(w, e);
  w.EndArray();
  WriteKey(w, "timing");
  WriteTiming(w, r.timing);
  w.EndObject();
}

template <class Record, void (*Write)(rapidjson::Writer<rapidjson::StringBuffer>&, const Record&),
          void (*WritePretty)(rapidjson::PrettyWriter<rapidjson::StringBuffer>&, const Record&)>
std::string JsonText(const Record& record, bool indented) {
  rapidjson::StringBuffer buffer;
  if (indented) {
    rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
    writer.SetIndent(' ', 4);
    WritePretty(writer, record);
  } else {
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    Write(writer, record);
  }
  return std::string(buffer.GetString(), buffer.GetSize());
}

using Compact = rapidjson::Writer<rapidjson::StringBuffer>;
using Pretty = rapidjson::PrettyWriter<rapidjson::StringBuffer>;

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

std::string NECVA2ClientResultJson(const NECVA2ClientResult& result, bool indented) {
  return JsonText<NECVA2ClientResult, WriteResult<Compact>, WriteResult<Pretty>>(result, indented);
}

std::string NECVA2ClientResultResultJson(const NECVA2ClientResultResult& entry, bool indented) {
  return JsonText<NECVA2ClientResultResult, WriteEntry<Compact>, WriteEntry<Pretty>>(entry, indented);
}

std::string NECVA2ClientResultTimingJson(const NECVA2ClientResultTiming& timing, bool indented) {
  return JsonText<NECVA2ClientResultTiming, WriteTiming<Compact>, WriteTiming<Pretty>>(timing, indented);
}

}  // namespace libtavo
