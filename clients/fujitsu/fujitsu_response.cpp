#include "clients/fujitsu/fujitsu_response.hpp"

#include "core/runtime/settings_json.hpp"
#include "net/control_escape.hpp"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace libtavo {
namespace {

using Value = rapidjson::Value;

// The kind of a JSON value as named in conversion errors.
const char* KindName(const Value& v) {
  if (v.IsObject()) return "object";
  if (v.IsNull()) return "null";
  if (v.IsBool()) return "bool";
  if (v.IsArray()) return "array";
  if (v.IsString()) return "string";
  if (v.IsInt64() || v.IsUint64()) return "integer";
  return "number";
}

[[noreturn]] void NotConstructible(std::string_view type, const Value& v) {
  throw std::runtime_error(fmt::format("{} is not constructible from JSON {}", type, KindName(v)));
}

constexpr std::string_view kStringType = "std::basic_string<char>";

// -- scalar members

void ReadString(const Value& v, std::string& out) {
  if (v.IsString()) {
    out.assign(v.GetString(), v.GetStringLength());
    return;
  }
  if (!v.IsArray()) NotConstructible(kStringType, v);
  // An array of character codes.
  std::string text;
  text.reserve(v.Size());
  for (const auto& element : v.GetArray()) {
    if (!element.IsInt64()) NotConstructible("char", element);
    text.push_back(static_cast<char>(element.GetInt64()));
  }
  out = std::move(text);
}

void ReadDouble(const Value& v, double& out) {
  if (v.IsBool()) {
    out = v.GetBool() ? 1.0 : 0.0;
  } else if (v.IsNumber()) {
    out = v.GetDouble();
  } else {
    NotConstructible("double", v);
  }
}

// A number (a real truncated) or a boolean; values outside the 32-bit range are refused.
void ReadInt32(const Value& v, std::int32_t& out) {
  if (v.IsBool()) {
    out = v.GetBool() ? 1 : 0;
    return;
  }
  if (v.IsInt64()) {
    const std::int64_t i = v.GetInt64();
    if (i < INT32_MIN || i > INT32_MAX) NotConstructible("int", v);
    out = static_cast<std::int32_t>(i);
    return;
  }
  if (v.IsNumber()) {
    const double d = std::trunc(v.GetDouble());
    if (!(d >= INT32_MIN && d <= INT32_MAX)) NotConstructible("int", v);
    out = static_cast<std::int32_t>(d);
    return;
  }
  NotConstructible("int", v);
}

// true/false, or the integers 0 and 1.
void ReadBool(const Value& v, bool& out) {
  if (v.IsBool()) {
    out = v.GetBool();
  } else if (v.IsInt64() && (v.GetInt64() == 0 || v.GetInt64() == 1)) {
    out = v.GetInt64() == 1;
  } else {
    NotConstructible("bool", v);
  }
}

void ReadStatus(const Value& v, FujitsuDA4ClientJobStatusEnum& out) {
  if (!v.IsString()) NotConstructible("std::basic_string_view<char>", v);
  const std::string_view text(v.GetString(), v.GetStringLength());
  for (const auto& [name, entry] : EnumNames<FujitsuDA4ClientJobStatusEnum>::kEntries) {
    if (name == text) {
      out = entry;
      return;
    }
  }
  throw std::runtime_error(
      fmt::format("JSON string, {}, is not convertible to {}", EscapeControlCharacters(text), "FujitsuDA4ClientJobStatusEnum"));
}

// Lists take arrays only.
template <class T, class ReadElement>
void ReadList(const Value& v, std::string_view type, std::vector<T>& out, ReadElement&& read) {
  if (!v.IsArray()) NotConstructible(type, v);
  std::vector<T> list;
  list.reserve(v.Size());
  for (const auto& element : v.GetArray()) read(element, list.emplace_back());
  out = std::move(list);
}

void ReadConfiguration(const Value& v, FujitsuConfigMap& out) {
  FujitsuConfigMap map;
  if (v.IsObject()) {
    map.reserve(v.MemberCount());
    for (const auto& member : v.GetObject()) {
      bool value = false;
      ReadBool(member.value, value);
      map.emplace(std::string(member.name.GetString(), member.name.GetStringLength()), value);
    }
  } else if (!v.IsNumber() && !v.IsBool()) {
    NotConstructible("std::unordered_map<std::basic_string<char>, bool>", v);
  }
  out = std::move(map);
}

// Milliseconds as a decimal text: the longest leading number, 0 when there is none.
double ReadMillisecondText(const Value& v) {
  if (!v.IsString()) throw std::runtime_error("Bad optional access");
  const char* first = v.GetString();
  double value = 0.0;
  const auto result = std::from_chars(first, first + v.GetStringLength(), value, std::chars_format::general);
  return result.ec == std::errc() ? value : 0.0;
}

void ReadTiming(const Value& v, FujitsuDA4ClientSolverTiming& out) {
  if (!v.IsObject()) throw std::runtime_error("FujitsuDA4ClientSolverTiming is not constructible from JSON");
  FujitsuDA4ClientSolverTiming timing;
  for (const auto& member : v.GetObject()) {
    const std::string_view key(member.name.GetString(), member.name.GetStringLength());
    if (key == "solve_time") {
      timing.solve_time = ReadMillisecondText(member.value);
    } else if (key == "total_elapsed_time") {
      timing.total_elapsed_time = ReadMillisecondText(member.value);
    }
  }
  out = timing;
}

// -- records: an object member by member; other kinds as the table of each record says

template <class F>
void ForEachMember(const Value& v, F&& f) {
  for (const auto& member : v.GetObject()) f(std::string_view(member.name.GetString(), member.name.GetStringLength()), member.value);
}

void ReadJobId(const Value& v, FujitsuDA4ClientJobID& out) {
  constexpr std::string_view kType = "libtavo::FujitsuDA4ClientJobID";
  if (v.IsString()) {
    out = {std::string(v.GetString(), v.GetStringLength())};
    return;
  }
  if (!v.IsObject()) NotConstructible(kType, v);
  FujitsuDA4ClientJobID record;
  ForEachMember(v, [&](std::string_view key, const Value& m) {
    if (key == "job_id") ReadString(m, record.job_id);
  });
  out = std::move(record);
}

void ReadJobStatusInfo(const Value& v, FujitsuDA4ClientJobStatusInfo& out) {
  constexpr std::string_view kType = "libtavo::FujitsuDA4ClientJobStatusInfo";
  FujitsuDA4ClientJobStatusInfo record;
  if (v.IsString()) {
    record.job_id.assign(v.GetString(), v.GetStringLength());
  } else if (v.IsObject()) {
    ForEachMember(v, [&](std::string_view key, const Value& m) {
      if (key == "job_id") {
        ReadString(m, record.job_id);
      } else if (key == "job_status") {
        ReadStatus(m, record.job_status);
      } else if (key == "start_time") {
        ReadString(m, record.start_time);
      }
    });
  } else {
    NotConstructible(kType, v);
  }
  out = std::move(record);
}

void ReadJobStatusList(const Value& v, FujitsuDA4ClientJobStatusList& out) {
  if (!v.IsObject()) NotConstructible("libtavo::FujitsuDA4ClientJobStatusList", v);
  FujitsuDA4ClientJobStatusList record;
  ForEachMember(v, [&](std::string_view key, const Value& m) {
    if (key == "job_status_list")
      ReadList(m, "std::vector<libtavo::FujitsuDA4ClientJobStatusInfo>", record.job_status_list, ReadJobStatusInfo);
  });
  out = std::move(record);
}

void ReadJobStatus(const Value& v, FujitsuDA4ClientJobStatus& out) {
  if (!v.IsObject()) NotConstructible("libtavo::FujitsuDA4ClientJobStatus", v);
  FujitsuDA4ClientJobStatus record;
  ForEachMember(v, [&](std::string_view key, const Value& m) {
    if (key == "status") ReadStatus(m, record.status);
  });
  out = record;
}

void ReadProgress(const Value& v, FujitsuDA4ClientProgress& out) {
  FujitsuDA4ClientProgress record;
  if (v.IsNumber() || v.IsBool()) {
    ReadDouble(v, record.energy);
  } else if (v.IsObject()) {
    ForEachMember(v, [&](std::string_view key, const Value& m) {
      if (key == "energy") {
        ReadDouble(m, record.energy);
      } else if (key == "penalty_energy") {
        ReadDouble(m, record.penalty_energy);
      } else if (key == "time") {
        ReadDouble(m, record.time);
      }
    });
  } else {
    NotConstructible("libtavo::FujitsuDA4ClientProgress", v);
  }
  out = record;
}

void ReadSolution(const Value& v, FujitsuDA4ClientQuboSolution& out) {
  FujitsuDA4ClientQuboSolution record;
  if (v.IsNumber() || v.IsBool()) {
    ReadDouble(v, record.energy);
  } else if (v.IsObject()) {
    ForEachMember(v, [&](std::string_view key, const Value& m) {
      if (key == "energy") {
        ReadDouble(m, record.energy);
      } else if (key == "penalty_energy") {
        ReadDouble(m, record.penalty_energy);
      } else if (key == "frequency") {
        ReadInt32(m, record.frequency);
      } else if (key == "configuration") {
        ReadConfiguration(m, record.configuration);
      }
    });
  } else {
    NotConstructible("libtavo::FujitsuDA4ClientQuboSolution", v);
  }
  out = std::move(record);
}

void ReadSolutionList(const Value& v, FujitsuDA4ClientQuboSolutionList& out) {
  if (!v.IsObject()) NotConstructible("libtavo::FujitsuDA4ClientQuboSolutionList", v);
  FujitsuDA4ClientQuboSolutionList record;
  ForEachMember(v, [&](std::string_view key, const Value& m) {
    if (key == "progress") {
      ReadList(m, "std::vector<libtavo::FujitsuDA4ClientProgress>", record.progress, ReadProgress);
    } else if (key == "result_status") {
      ReadBool(m, record.result_status);
    } else if (key == "solutions") {
      ReadList(m, "std::vector<libtavo::FujitsuDA4ClientQuboSolution>", record.solutions, ReadSolution);
    } else if (key == "timing") {
      ReadTiming(m, record.timing);
    }
  });
  out = std::move(record);
}

void ReadQuboResponse(const Value& v, FujitsuDA4ClientResult& out) {
  if (!v.IsObject()) NotConstructible("libtavo::FujitsuDA4ClientQuboResponse", v);
  FujitsuDA4ClientResult record;
  ForEachMember(v, [&](std::string_view key, const Value& m) {
    if (key == "qubo_solution") {
      ReadSolutionList(m, record.qubo_solution);
    } else if (key == "status") {
      ReadStatus(m, record.status);
    } else if (key == "message") {
      ReadString(m, record.message);
    }
  });
  out = std::move(record);
}

void ReadMessages(const Value& v, FujitsuDA4ClientMessage::Messages& out) {
  FujitsuDA4ClientMessage::Messages record;
  if (v.IsString()) {
    record.message.assign(v.GetString(), v.GetStringLength());
  } else if (v.IsObject()) {
    ForEachMember(v, [&](std::string_view key, const Value& m) {
      if (key == "message") {
        ReadString(m, record.message);
      } else if (key == "method") {
        ReadString(m, record.method);
      } else if (key == "time") {
        ReadString(m, record.time);
      } else if (key == "detail") {
        ReadString(m, record.detail);
      }
    });
  } else {
    NotConstructible("libtavo::FujitsuDA4ClientMessage::Messages", v);
  }
  out = std::move(record);
}

void ReadMessage(const Value& v, FujitsuDA4ClientMessage& out) {
  if (!v.IsObject()) NotConstructible("libtavo::FujitsuDA4ClientMessage", v);
  FujitsuDA4ClientMessage record;
  ForEachMember(v, [&](std::string_view key, const Value& m) {
    if (key == "message")
      ReadList(m, "std::vector<libtavo::FujitsuDA4ClientMessage::Messages>", record.message, ReadMessages);
  });
  out = std::move(record);
}

void ReadErrorObject(const Value& v, FujitsuDA4ClientCommonError::Error& out) {
  FujitsuDA4ClientCommonError::Error record;
  if (v.IsNumber() || v.IsBool()) {
    ReadInt32(v, record.code);
  } else if (v.IsObject()) {
    ForEachMember(v, [&](std::string_view key, const Value& m) {
      if (key == "code") {
        ReadInt32(m, record.code);
      } else if (key == "title") {
        ReadString(m, record.title);
      } else if (key == "message") {
        ReadString(m, record.message);
      }
    });
  } else {
    NotConstructible("libtavo::FujitsuDA4ClientCommonError::Error", v);
  }
  out = std::move(record);
}

void ReadCommonError(const Value& v, FujitsuDA4ClientCommonError& out) {
  if (!v.IsObject()) NotConstructible("libtavo::FujitsuDA4ClientCommonError", v);
  FujitsuDA4ClientCommonError record;
  ForEachMember(v, [&](std::string_view key, const Value& m) {
    if (key == "error") ReadErrorObject(m, record.error);
  });
  out = std::move(record);
}

// Strict JSON, parsed without recursion (a deeply nested answer cannot exhaust the stack).
rapidjson::Document Parse(std::string_view text) {
  rapidjson::Document document;
  document.Parse<rapidjson::kParseFullPrecisionFlag | rapidjson::kParseIterativeFlag>(text.data(), text.size());
  if (document.HasParseError()) {
    throw std::runtime_error(fmt::format("Read JSON error: {} at position: {}",
                                         rapidjson::GetParseError_En(document.GetParseError()),
                                         document.GetErrorOffset()));
  }
  return document;
}

template <class T, void (*Read)(const Value&, T&)>
T ParseAs(std::string_view text) {
  const rapidjson::Document document = Parse(text);
  T record;
  Read(document, record);
  return record;
}

// -- text forms

class JsonOut {
 public:
  explicit JsonOut(bool indented) : indented_(indented), compact_(buffer_), pretty_(buffer_) {
    pretty_.SetIndent(' ', 4);
  }
  void Key(std::string_view k) {
    Each([&](auto& w) { w.Key(k.data(), static_cast<rapidjson::SizeType>(k.size())); });
  }
  void String(std::string_view s) {
    Each([&](auto& w) { w.String(s.data(), static_cast<rapidjson::SizeType>(s.size())); });
  }
  void Double(double d) {
    Each([&](auto& w) { refused_ |= !w.Double(d); });
  }
  void Int(std::int32_t i) {
    Each([&](auto& w) { w.Int(i); });
  }
  void Bool(bool b) {
    Each([&](auto& w) { w.Bool(b); });
  }
  void StartObject() {
    Each([](auto& w) { w.StartObject(); });
  }
  void EndObject() {
    Each([](auto& w) { w.EndObject(); });
  }
  void StartArray() {
    Each([](auto& w) { w.StartArray(); });
  }
  void EndArray() {
    Each([](auto& w) { w.EndArray(); });
  }
  std::string Text() {
    if (refused_) throw std::runtime_error(detail::kJsonNanOrInf);
    return std::string(buffer_.GetString(), buffer_.GetSize());
  }

 private:
  template <class F>
  void Each(F&& f) {
    if (indented_) {
      f(pretty_);
    } else {
      f(compact_);
    }
  }
  bool indented_;
  bool refused_ = false;
  rapidjson::StringBuffer buffer_;
  rapidjson::Writer<rapidjson::StringBuffer> compact_;
  rapidjson::PrettyWriter<rapidjson::StringBuffer> pretty_;
};

void Write(JsonOut& w, const FujitsuDA4ClientProgress& v) {
  w.StartObject();
  w.Key("energy");
  w.Double(v.energy);
  w.Key("penalty_energy");
  w.Double(v.penalty_energy);
  w.Key("time");
  w.Double(v.time);
  w.EndObject();
}

void Write(JsonOut& w, const FujitsuDA4ClientQuboSolution& v) {
  w.StartObject();
  w.Key("energy");
  w.Double(v.energy);
  w.Key("penalty_energy");
  w.Double(v.penalty_energy);
  w.Key("frequency");
  w.Int(v.frequency);
  w.Key("configuration");
  w.StartObject();
  for (const auto& [key, value] : v.configuration) {
    w.Key(key);
    w.Bool(value);
  }
  w.EndObject();
  w.EndObject();
}

void Write(JsonOut& w, const FujitsuDA4ClientSolverTiming& v) {
  w.StartObject();
  w.Key("solve_time");
  w.Double(v.solve_time);
  w.Key("total_elapsed_time");
  w.Double(v.total_elapsed_time);
  w.EndObject();
}

void Write(JsonOut& w, const FujitsuDA4ClientQuboSolutionList& v) {
  w.StartObject();
  w.Key("progress");
  w.StartArray();
  for (const auto& p : v.progress) Write(w, p);
  w.EndArray();
  w.Key("result_status");
  w.Bool(v.result_status);
  w.Key("solutions");
  w.StartArray();
  for (const auto& s : v.solutions) Write(w, s);
  w.EndArray();
  w.Key("timing");
  Write(w, v.timing);
  w.EndObject();
}

void Write(JsonOut& w, const FujitsuDA4ClientResult& v) {
  w.StartObject();
  w.Key("qubo_solution");
  Write(w, v.qubo_solution);
  w.Key("status");
  w.String(FujitsuJobStatusName(v.status));
  w.Key("message");
  w.String(v.message);
  w.EndObject();
}

void Write(JsonOut& w, const FujitsuDA4ClientCommonError::Error& v) {
  w.StartObject();
  w.Key("code");
  w.Int(v.code);
  w.Key("title");
  w.String(v.title);
  w.Key("message");
  w.String(v.message);
  w.EndObject();
}

void Write(JsonOut& w, const FujitsuDA4ClientCommonError& v) {
  w.StartObject();
  w.Key("error");
  Write(w, v.error);
  w.EndObject();
}

void Write(JsonOut& w, const FujitsuDA4ClientJobStatusInfo& v) {
  w.StartObject();
  w.Key("job_id");
  w.String(v.job_id);
  w.Key("job_status");
  w.String(FujitsuJobStatusName(v.job_status));
  w.Key("start_time");
  w.String(v.start_time);
  w.EndObject();
}

template <class T>
std::string ToJson(const T& v, bool indented) {
  JsonOut out(indented);
  Write(out, v);
  return out.Text();
}

}  // namespace

std::string_view FujitsuJobStatusName(FujitsuDA4ClientJobStatusEnum status) noexcept {
  for (const auto& [name, entry] : EnumNames<FujitsuDA4ClientJobStatusEnum>::kEntries)
    if (entry == status) return name;
  return {};
}

FujitsuDA4ClientJobID ParseFujitsuJobId(std::string_view text) {
  return ParseAs<FujitsuDA4ClientJobID, ReadJobId>(text);
}
FujitsuDA4ClientJobStatusList ParseFujitsuJobStatusList(std::string_view text) {
  return ParseAs<FujitsuDA4ClientJobStatusList, ReadJobStatusList>(text);
}
FujitsuDA4ClientJobStatus ParseFujitsuJobStatus(std::string_view text) {
  return ParseAs<FujitsuDA4ClientJobStatus, ReadJobStatus>(text);
}
FujitsuDA4ClientResult ParseFujitsuQuboResponse(std::string_view text) {
  return ParseAs<FujitsuDA4ClientResult, ReadQuboResponse>(text);
}
FujitsuDA4ClientMessage ParseFujitsuMessage(std::string_view text) {
  return ParseAs<FujitsuDA4ClientMessage, ReadMessage>(text);
}
FujitsuDA4ClientCommonError ParseFujitsuCommonError(std::string_view text) {
  return ParseAs<FujitsuDA4ClientCommonError, ReadCommonError>(text);
}

std::optional<FujitsuDA4ClientCommonError> ParseFujitsuHealthAnswer(std::string_view text) {
  const rapidjson::Document document = Parse(text);
  if (!document.IsObject()) throw std::runtime_error("Could not cast to JSON object");
  if (document.MemberCount() == 0) return std::nullopt;
  FujitsuDA4ClientCommonError record;
  ReadCommonError(document, record);
  return record;
}

std::string FujitsuFailureText(std::string_view method, std::string_view path, int status, std::string_view reason,
                               std::string_view body) {
  try {
    const rapidjson::Document document = Parse(body);
    std::optional<std::string> detail;
    if (status == 400 && document.IsObject() && document.HasMember("message")) {
      FujitsuDA4ClientMessage message;
      ReadMessage(document, message);
      if (!message.message.empty()) detail = std::move(message.message.front().message);
    }
    if (!detail) {
      FujitsuDA4ClientCommonError error;
      ReadCommonError(document, error);
      detail = std::move(error.error.message);
    }
    return fmt::format("{} {} failed: {}: {}, {}", method, path, status, reason, EscapeControlCharacters(*detail));
  } catch (const std::runtime_error&) {
    return fmt::format("{}: {}, {}", status, reason, EscapeControlCharacters(body));
  }
}

std::string FujitsuJson(const FujitsuDA4ClientProgress& v, bool indented) { return ToJson(v, indented); }
std::string FujitsuJson(const FujitsuDA4ClientQuboSolution& v, bool indented) { return ToJson(v, indented); }
std::string FujitsuJson(const FujitsuDA4ClientSolverTiming& v, bool indented) { return ToJson(v, indented); }
std::string FujitsuJson(const FujitsuDA4ClientQuboSolutionList& v, bool indented) { return ToJson(v, indented); }
std::string FujitsuJson(const FujitsuDA4ClientResult& v, bool indented) { return ToJson(v, indented); }
std::string FujitsuJson(const FujitsuDA4ClientCommonError& v, bool indented) { return ToJson(v, indented); }
std::string FujitsuJson(const FujitsuDA4ClientCommonError::Error& v, bool indented) { return ToJson(v, indented); }
std::string FujitsuJson(const FujitsuDA4ClientJobStatusInfo& v, bool indented) { return ToJson(v, indented); }

}  // namespace libtavo
