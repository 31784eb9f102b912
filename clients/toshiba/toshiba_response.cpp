/*
 * Reads an SQBM+ answer's JSON into the result records and writes the records back as JSON text.
 * Reading goes through ReadJson overloads, one per setting value type, and through tables of field
 * readers that ReadJsonRecord applies member by member. A result reuses the four solution fields
 * and reads each element of its "others" array through ReadSolution. After parsing, the secret
 * mask is applied to the id, the message and the algos of every solution. Writing emits the
 * members in a fixed order through a JsonWriter, and invalid UTF-8 in the finished text is
 * escaped.
 */
#include "clients/toshiba/toshiba_response.hpp"

#include "core/runtime/settings_json.hpp"
#include "core/runtime/utf8.hpp"
#include "net/json_read.hpp"
#include "net/json_write.hpp"

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

namespace libtavo {

namespace {

// The JSON value of one member, converted to the setting's value type (unset for null).
std::optional<std::int32_t> ReadJson(const rapidjson::Value& v, std::optional<std::int32_t>*) {
  // A null member unsets the setting rather than failing.
  if (v.IsNull()) return std::nullopt;
  if (v.IsBool()) return v.GetBool() ? 1 : 0;
  // An integer is narrowed through uint32 to int32, so only its low 32 bits survive; for example
  // 4294967297 (2^32 + 1) reads as 1 and 4294967295 reads as -1.
  if (v.IsInt64()) return static_cast<std::int32_t>(static_cast<std::uint32_t>(v.GetInt64()));
  if (v.IsUint64()) return static_cast<std::int32_t>(static_cast<std::uint32_t>(v.GetUint64()));
  // A real is truncated toward zero and then narrowed the same way, so 3.9 reads as 3 and -2.5 as
  // -2. A NaN, or a value outside the int64 range, fails both comparisons and falls through to the
  // throw.
  if (v.IsNumber()) {
    const double t = std::trunc(v.GetDouble());
    // The bounds are -2^63, included, and 2^63, excluded: the range in which the cast to int64 is
    // defined.
    if (t >= -9223372036854775808.0 && t < 9223372036854775808.0)
      return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::int64_t>(t)));
  }
  // Any other kind, such as a string, an array or an object, reaches the conversion error, which
  // names int32.
  ThrowJsonConversion(v, "int32");
}

std::optional<float> ReadJson(const rapidjson::Value& v, std::optional<float>*) {
  if (v.IsNull()) return std::nullopt;
  if (v.IsBool()) return v.GetBool() ? 1.0f : 0.0f;
  // Any number is narrowed to float, so digits beyond float precision are lost.
  if (v.IsNumber()) return static_cast<float>(v.GetDouble());
  ThrowJsonConversion(v, "float");
}

ToshibaSeconds ReadJson(const rapidjson::Value& v, ToshibaSeconds*) {
  if (v.IsNull()) return std::nullopt;
  if (v.IsBool()) return std::chrono::seconds(v.GetBool() ? 1 : 0);
  // Only an integer becomes seconds. A real such as 1.5 is refused here, unlike in the int32
  // reader, which truncates it.
  if (v.IsInt64()) return std::chrono::seconds(v.GetInt64());
  ThrowJsonConversion(v, "seconds");
}

// A null "algos" leaves the field unset.
std::optional<std::string> ReadJson(const rapidjson::Value& v, std::optional<std::string>*) {
  if (v.IsNull()) return std::nullopt;
  if (v.IsString()) return std::string(JsonText(v));
  ThrowJsonConversion(v, "string");
}

// Reads the JSON form: members in document order, unknown keys skipped, each known one converted
// and set through its check. A value that is not an object throws std::runtime_error
// "libtavo::ToshibaSQBM2ClientParameters is not constructible from JSON"; a member of the wrong
// kind std::runtime_error; a refused value the check's std::invalid_argument.
ToshibaSQBM2ClientParameters ReadParameters(const rapidjson::Value& value) {
  if (!value.IsObject()) ThrowJsonNotConstructible("libtavo::ToshibaSQBM2ClientParameters");
  ToshibaSQBM2ClientParameters record;
  // Each member is matched by name against every setting. A key that names no setting changes
  // nothing, and a repeated key sets its setting again, so the last occurrence wins.
  for (auto it = value.MemberBegin(); it != value.MemberEnd(); ++it) {
    const std::string_view key = JsonText(it->name);
    ForEachSetting(record, [&](auto& setting) {
      if (setting.name() != key) return;
      using T = typename std::decay_t<decltype(setting)>::value_type;
      // The null pointer of the setting's value type serves only to pick the ReadJson overload; it
      // is never read.
      setting.set(ReadJson(it->value, static_cast<T*>(nullptr)));
    });
  }
  return record;
}

double ReadDouble(const rapidjson::Value& v) {
  if (v.IsNumber()) return v.GetDouble();
  // Booleans read as 1.0 or 0.0; null is refused here, unlike in ReadText.
  if (v.IsBool()) return v.GetBool() ? 1.0 : 0.0;
  ThrowJsonConversion(v, "double");
}

// Integers as they are, reals truncated toward zero.
std::int64_t ReadInt64(const rapidjson::Value& v) {
  // Only a value held as a real is truncated. An unsigned integer above the int64 range is neither
  // Int64 nor Double, so it is refused.
  if (v.IsInt64()) return v.GetInt64();
  if (v.IsBool()) return v.GetBool() ? 1 : 0;
  if (v.IsDouble()) {
    const double t = std::trunc(v.GetDouble());
    if (t >= -9223372036854775808.0 && t < 9223372036854775808.0) return static_cast<std::int64_t>(t);
  }
  ThrowJsonConversion(v, "int64");
}

std::string ReadText(const rapidjson::Value& v) {
  // This is how a null "id" or "message" becomes the empty text.
  if (v.IsNull()) return {};
  if (v.IsString()) return std::string(JsonText(v));
  ThrowJsonConversion(v, "string");
}

std::vector<double> ReadDoubles(const rapidjson::Value& v) {
  if (!v.IsArray()) ThrowJsonConversion(v, "array of double");
  return ReadJsonArray<double>(v, ReadDouble);
}

// Declared ahead because ReadSolutions reads each element with it, while the field table it needs
// is defined further down.
ToshibaSQBM2ClientSolution ReadSolution(const rapidjson::Value& value);

std::vector<ToshibaSQBM2ClientSolution> ReadSolutions(const rapidjson::Value& v) {
  if (!v.IsArray()) ThrowJsonConversion(v, "array of ToshibaSQBM2ClientSolution");
  return ReadJsonArray<ToshibaSQBM2ClientSolution>(v, ReadSolution);
}

// The members of a solution, also those of a result (which is one).
template <class R>
constexpr std::array<JsonField<R>, 4> kSolutionFields{{
    // Each entry pairs a member pointer with its reader and its key. The template serves both
    // records, because a result derives from a solution and carries the same four members.
    MakeJsonField<&R::value, ReadDouble, R>("value"),
    MakeJsonField<&R::result, ReadDoubles, R>("result"),
    MakeJsonField<&R::param, ReadParameters, R>("param"),
    MakeJsonField<&R::count, ReadInt64, R>("count"),
}};

using Solution = ToshibaSQBM2ClientSolution;
using Result = ToshibaSQBM2ClientResult;
// A result's ten fields are the four of a solution followed by its six own ones.
constexpr auto kResultFields = JoinJsonFields(kSolutionFields<Result>, std::array<JsonField<Result>, 6>{{
    MakeJsonField<&Result::id, ReadText>("id"),
    MakeJsonField<&Result::time, ReadDouble>("time"),
    MakeJsonField<&Result::wait, ReadDouble>("wait"),
    MakeJsonField<&Result::message, ReadText>("message"),
    MakeJsonField<&Result::runs, ReadInt64>("runs"),
    MakeJsonField<&Result::others, ReadSolutions>("others"),
}});
constexpr JsonRecord<Solution> kSolution{"libtavo::ToshibaSQBM2ClientSolution", kSolutionFields<Solution>};
constexpr JsonRecord<Result> kResult{"libtavo::ToshibaSQBM2ClientResult", kResultFields};

ToshibaSQBM2ClientSolution ReadSolution(const rapidjson::Value& value) { return ReadJsonRecord(value, kSolution); }

}  // namespace

ToshibaSQBM2ClientResult ParseToshibaSQBM2ClientResultText(std::string_view text, const SecretMask& secrets) {
  // The whole text is parsed before any field is read, so malformed JSON fails first, with the
  // offset and reason in the message.
  ToshibaSQBM2ClientResult result =
      ReadJsonRecord(ParseJson(text, "JSON parse error at offset {offset}: {reason}"), kResult);
  // With no secrets there is nothing to mask, and the record is returned as read.
  if (secrets.empty()) return result;
  const auto mask_algos = [&secrets](ToshibaSQBM2ClientParameters& param) {
    // Only an algos that is set is masked. An unset one stays unset, and the masked text goes back
    // through the setting's set.
    if (const std::optional<std::string>& algos = param.algos.get()) param.algos.set(secrets.Apply(*algos));
  };
  result.id = secrets.Apply(result.id);
  result.message = secrets.Apply(result.message);
  mask_algos(result.param);
  // Nested solutions carry their own parameters, so their algos is masked too.
  for (ToshibaSQBM2ClientSolution& solution : result.others) mask_algos(solution.param);
  return result;
}

namespace {

template <class Writer>
void Text(Writer& w, const std::string& s) {
  // The length is passed explicitly, so text holding NUL bytes is written whole.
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
  w.Double(s.value);
  w.Key("result");
  w.StartArray();
  for (const double v : s.result) w.Double(v);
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
  w.Double(r.time);
  w.Key("wait");
  w.Double(r.wait);
  w.Key("message");
  Text(w, r.message);
  // The inherited solution members sit between "message" and "runs", so a result's text has value,
  // result, param and count in the middle.
  WriteSolutionMembers(w, r);
  w.Key("runs");
  w.Int64(r.runs);
  w.Key("others");
  w.StartArray();
  // Each other solution is written as a complete object of its four members.
  for (const auto& s : r.others) WriteSolution(w, s);
  w.EndArray();
  w.EndObject();
}

template <class T, class Write>
std::string JsonText(const T& record, bool indented, Write write) {
  JsonWriter w;
  write(w, record);
  // The layout, compact or indented, is chosen only when the text is produced. Invalid UTF-8 is
  // escaped last, after the whole record has been serialised.
  return EscapeInvalidUtf8InJson(w.Text(JsonLayoutOf(indented)));
}

}  // namespace

std::string ToshibaSQBM2ClientParametersJson(const ToshibaSQBM2ClientParameters& record, bool indented) {
  // The generic lambda lets a single JsonText template serve all three records.
  return JsonText(record, indented, [](auto& w, const auto& r) { WriteParameters(w, r); });
}

std::string ToshibaSQBM2ClientSolutionJson(const ToshibaSQBM2ClientSolution& record, bool indented) {
  return JsonText(record, indented, [](auto& w, const auto& r) { WriteSolution(w, r); });
}

std::string ToshibaSQBM2ClientResultJson(const ToshibaSQBM2ClientResult& record, bool indented) {
  return JsonText(record, indented, [](auto& w, const auto& r) { WriteResult(w, r); });
}

}  // namespace libtavo
