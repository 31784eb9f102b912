#include "clients/toshiba/toshiba_response.hpp"

#include "core/runtime/settings_json.hpp"

#include <rapidjson/error/en.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cmath>
#include <stdexcept>
#include <utility>

namespace libtavo {

namespace {

constexpr std::string_view kResultType = "libtavo::ToshibaSQBM2ClientResult";
constexpr std::string_view kSolutionType = "libtavo::ToshibaSQBM2ClientSolution";

double ReadDouble(const rapidjson::Value& v) {
  if (v.IsNumber()) return v.GetDouble();
  if (v.IsBool()) return v.GetBool() ? 1.0 : 0.0;
  detail::ThrowJsonConversion(v, "double");
}

// Integers as they are, reals truncated toward zero.
std::int64_t ReadInt64(const rapidjson::Value& v) {
  if (v.IsInt64()) return v.GetInt64();
  if (v.IsBool()) return v.GetBool() ? 1 : 0;
  if (v.IsDouble()) {
    const double t = std::trunc(v.GetDouble());
    if (t >= -9223372036854775808.0 && t < 9223372036854775808.0) return static_cast<std::int64_t>(t);
  }
  detail::ThrowJsonConversion(v, "int64");
}

std::string ReadText(const rapidjson::Value& v) {
  if (v.IsNull()) return {};
  if (v.IsString()) return std::string(v.GetString(), v.GetStringLength());
  detail::ThrowJsonConversion(v, "string");
}

std::vector<double> ReadDoubles(const rapidjson::Value& v) {
  if (!v.IsArray()) detail::ThrowJsonConversion(v, "array of double");
  std::vector<double> out;
  out.reserve(v.Size());
  for (const auto& item : v.GetArray()) out.push_back(ReadDouble(item));
  return out;
}

// One of the solution's own members; false for any other key.
bool ReadSolutionMember(std::string_view key, const rapidjson::Value& v, ToshibaSQBM2ClientSolution& out) {
  if (key == "value") {
    out.value = ReadDouble(v);
  } else if (key == "result") {
    out.result = ReadDoubles(v);
  } else if (key == "param") {
    out.param = ParseToshibaSQBM2ClientParameters(v);
  } else if (key == "count") {
    out.count = ReadInt64(v);
  } else {
    return false;
  }
  return true;
}

std::string_view Key(const rapidjson::Value::ConstMemberIterator& it) {
  return {it->name.GetString(), it->name.GetStringLength()};
}

}  // namespace

ToshibaSQBM2ClientSolution ParseToshibaSQBM2ClientSolution(const rapidjson::Value& value) {
  if (!value.IsObject()) detail::ThrowNotConstructible(kSolutionType);
  ToshibaSQBM2ClientSolution out;
  for (auto it = value.MemberBegin(); it != value.MemberEnd(); ++it) ReadSolutionMember(Key(it), it->value, out);
  return out;
}

ToshibaSQBM2ClientResult ParseToshibaSQBM2ClientResult(const rapidjson::Value& value) {
  if (!value.IsObject()) detail::ThrowNotConstructible(kResultType);
  ToshibaSQBM2ClientResult out;
  for (auto it = value.MemberBegin(); it != value.MemberEnd(); ++it) {
    const std::string_view key = Key(it);
    const rapidjson::Value& v = it->value;
    if (ReadSolutionMember(key, v, out)) continue;
    if (key == "id") {
      out.id = ReadText(v);
    } else if (key == "time") {
      out.time = ReadDouble(v);
    } else if (key == "wait") {
      out.wait = ReadDouble(v);
    } else if (key == "message") {
      out.message = ReadText(v);
    } else if (key == "runs") {
      out.runs = ReadInt64(v);
    } else if (key == "others") {
      if (!v.IsArray()) detail::ThrowJsonConversion(v, "array of ToshibaSQBM2ClientSolution");
      std::vector<ToshibaSQBM2ClientSolution> others;
      others.reserve(v.Size());
      for (const auto& item : v.GetArray()) others.push_back(ParseToshibaSQBM2ClientSolution(item));
      out.others = std::move(others);
    }
  }
  return out;
}

ToshibaSQBM2ClientResult ParseToshibaSQBM2ClientResultText(std::string_view text) {
  rapidjson::Document document;
  document.Parse<rapidjson::kParseFullPrecisionFlag>(text.data(), text.size());
  if (document.HasParseError()) {
    throw std::runtime_error(fmt::format("JSON parse error at offset {}: {}", document.GetErrorOffset(),
                                         rapidjson::GetParseError_En(document.GetParseError())));
  }
  return ParseToshibaSQBM2ClientResult(document);
}

namespace {

template <class Writer>
void Real(Writer& w, double v) {
  if (!w.Double(v)) throw std::runtime_error(detail::kJsonNanOrInf);
}

template <class Writer>
void Text(Writer& w, const std::string& s) {
  w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
}

template <class Writer>
void WriteParameters(Writer& w, const ToshibaSQBM2ClientParameters& record) {
  w.StartObject();
  WriteSettingMembers(w, record);
  w.EndObject();
}

template <class Writer>
void WriteSolutionMembers(Writer& w, const ToshibaSQBM2ClientSolution& s) {
  w.Key("value");
  Real(w, s.value);
  w.Key("result");
  w.StartArray();
  for (const double v : s.result) Real(w, v);
  w.EndArray();
  w.Key("param");
  WriteParameters(w, s.param);
  w.Key("count");
  w.Int64(s.count);
}

template <class Writer>
void WriteSolution(Writer& w, const ToshibaSQBM2ClientSolution& s) {
  w.StartObject();
  WriteSolutionMembers(w, s);
  w.EndObject();
}

template <class Writer>
void WriteResult(Writer& w, const ToshibaSQBM2ClientResult& r) {
  w.StartObject();
  w.Key("id");
  Text(w, r.id);
  w.Key("time");
  Real(w, r.time);
  w.Key("wait");
  Real(w, r.wait);
  w.Key("message");
  Text(w, r.message);
  WriteSolutionMembers(w, r);
  w.Key("runs");
  w.Int64(r.runs);
  w.Key("others");
  w.StartArray();
  for (const auto& s : r.others) WriteSolution(w, s);
  w.EndArray();
  w.EndObject();
}

template <class T, class Write>
std::string JsonText(const T& record, bool indented, Write write) {
  rapidjson::StringBuffer buffer;
  if (indented) {
    rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
    writer.SetIndent(' ', 4);
    write(writer, record);
  } else {
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    write(writer, record);
  }
  return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace

std::string ToshibaSQBM2ClientParametersJson(const ToshibaSQBM2ClientParameters& record, bool indented) {
  return JsonText(record, indented, [](auto& w, const auto& r) { WriteParameters(w, r); });
}

std::string ToshibaSQBM2ClientSolutionJson(const ToshibaSQBM2ClientSolution& record, bool indented) {
  return JsonText(record, indented, [](auto& w, const auto& r) { WriteSolution(w, r); });
}

std::string ToshibaSQBM2ClientResultJson(const ToshibaSQBM2ClientResult& record, bool indented) {
  return JsonText(record, indented, [](auto& w, const auto& r) { WriteResult(w, r); });
}

}  // namespace libtavo
