/*
 * Reads the JSON answers of the Digital Annealer service into the client's records and writes some
 * records back as JSON. Each record type has a table of fields, each with a name, a reader and
 * optionally a writer, plus a RecordSpec. The RecordSpec gives the type name used in errors and
 * which scalar, if any, may stand for the first field. ReadRecord and WriteRecord drive these
 * tables, and lists go through ReadList and WriteList. Each public parser parses the text, reads
 * the top record and, when secrets are given, masks the service text in the result or in the error
 * that reading raised.
 */
#include "clients/fujitsu/fujitsu_response.hpp"

#include "core/runtime/utf8.hpp"
#include "net/control_escape.hpp"
#include "net/json_read.hpp"
#include "net/json_write.hpp"
#include "solve/variable_key.hpp"

#include <rapidjson/document.h>

#include <charconv>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <stdexcept>

namespace libtavo {
namespace {

using Value = rapidjson::Value;

// The kinds as this service's errors name them.
constexpr JsonKindNames kKindNames{"null", "bool", "integer", "number", "string", "array", "object"};

// Throws the shared not-constructible error, naming the JSON kind in this service's words.
[[noreturn]] void NotConstructible(std::string_view type, const Value& v) {
  ThrowJsonNotConstructible(type, JsonKindName(v, kKindNames));
}

// Type name reported when a string field gets a value that is neither a string nor an array.
constexpr std::string_view kStringType = "std::basic_string<char>";

// -- scalar members

void ReadString(const Value& v, std::string& out) {
  if (v.IsString()) {
    out = JsonText(v);
    return;
  }
  // Anything but a string or an array is refused.
  if (!v.IsArray()) NotConstructible(kStringType, v);
  // An array of character codes.
  std::string text;
  text.reserve(v.Size());
  for (const auto& element : v.GetArray()) {
    // Each element must be an integer and is narrowed to char, so [65, 66] reads as "AB".
    if (!element.IsInt64()) NotConstructible("char", element);
    text.push_back(static_cast<char>(element.GetInt64()));
  }
  // out is replaced only after every element has been read, so a failure leaves it as it was.
  out = std::move(text);
}

void ReadDouble(const Value& v, double& out) {
  if (v.IsBool()) {
    // Booleans read as 1.0 or 0.0; integers convert to double.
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
  // Integers are checked against the 32-bit range, so 3000000000 is refused.
  if (v.IsInt64()) {
    const std::int64_t i = v.GetInt64();
    if (i < INT32_MIN || i > INT32_MAX) NotConstructible("int", v);
    out = static_cast<std::int32_t>(i);
    return;
  }
  // Other numbers (reals, or unsigned values beyond int64) are truncated toward zero and then
  // checked: 3.9 gives 3 and -2.5 gives -2. The negated test also refuses NaN.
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
  // The text must equal one of the enum's names exactly; an unknown name throws the
  // not-convertible error quoting the text.
  if (!v.IsString()) NotConstructible("std::basic_string_view<char>", v);
  const std::string_view text = JsonText(v);
  for (const auto& [name, entry] : EnumNames<FujitsuDA4ClientJobStatusEnum>::kEntries) {
    if (name == text) {
      out = entry;
      return;
    }
  }
  ThrowJsonNotConvertible(text, "FujitsuDA4ClientJobStatusEnum");
}

void WriteStatus(JsonWriter& w, FujitsuDA4ClientJobStatusEnum status) { w.String(FujitsuJobStatusName(status)); }

void ReadConfiguration(const Value& v, FujitsuConfigMap& out) {
  FujitsuConfigMap map;
  // An object becomes a name-to-bool map with each value read by ReadBool. A repeated name keeps
  // its first value, since emplace does not overwrite.
  if (v.IsObject()) {
    map.reserve(v.MemberCount());
    for (const auto& member : v.GetObject()) {
      bool value = false;
      ReadBool(member.value, value);
      map.emplace(std::string(JsonText(member.name)), value);
    }
  } else if (!v.IsNumber() && !v.IsBool()) {
    NotConstructible("std::unordered_map<std::basic_string<char>, bool>", v);
  }
  // The map is assigned only after every member has been read.
  out = std::move(map);
}

void WriteConfiguration(JsonWriter& w, const FujitsuConfigMap& map) {
  w.StartObject();
  for (const auto& [key, value] : map) {
    w.Key(key);
    w.Bool(value);
  }
  w.EndObject();
}

// Milliseconds as a decimal text: the longest leading number, 0 when there is none. Written as a
// number.
double ReadMillisecondText(const Value& v) {
  // A non-string throws a runtime_error with this fixed text.
  if (!v.IsString()) throw std::runtime_error("Bad optional access");
  const char* first = v.GetString();
  double value = 0.0;
  // from_chars reads the longest leading number, so "12.5ms" gives 12.5. Text that does not start
  // with a digit or a minus sign (" 12", "+12"), or a number out of double range, gives 0.
  const auto result = std::from_chars(first, first + v.GetStringLength(), value, std::chars_format::general);
  return result.ec == std::errc() ? value : 0.0;
}

using Timing = FujitsuDA4ClientSolverTiming;
// Timing is a plain JsonRecord read by ReadJsonRecordOf; both values are written back as JSON
// numbers, not as text.
constexpr JsonField<Timing> kTimingFields[] = {
    MakeJsonField<&Timing::solve_time, ReadMillisecondText, WriteJsonNumber>("solve_time"),
    MakeJsonField<&Timing::total_elapsed_time, ReadMillisecondText, WriteJsonNumber>("total_elapsed_time"),
};
constexpr JsonRecord<Timing> kTiming{"FujitsuDA4ClientSolverTiming", kTimingFields};

// -- records: an object member by member; a record may also take a string, or a number or a
// boolean, as the value of its first field. Lists take arrays only. The records with text forms
// are written from the same tables.

enum class Scalar : std::uint8_t { None, String, NumberOrBool };

template <class Record>
struct RecordSpec {
  // The type name used in not-constructible errors.
  std::string_view type;
  // Which scalar, if any, is accepted in place of an object.
  Scalar scalar;
  // The field table; its first entry receives a scalar value.
  std::span<const JsonField<Record>> fields;
};

bool TakesScalar(Scalar scalar, const Value& v) {
  // String accepts only strings, NumberOrBool accepts numbers and booleans, and None accepts no
  // scalar.
  return scalar == Scalar::String ? v.IsString() : scalar == Scalar::NumberOrBool && (v.IsNumber() || v.IsBool());
}

template <class Record, const RecordSpec<Record>& Spec>
void ReadRecord(const Value& v, Record& out) {
  // A fresh record is filled and moved to out only on success, so a failure leaves out untouched.
  Record record;
  if (v.IsObject()) {
    ReadJsonMembers(v, Spec.fields, record);
  } else if (TakesScalar(Spec.scalar, v)) {
    // The first field's reader takes the whole scalar as if it were that member: the value 5 given
    // for a Progress sets energy to 5 and leaves the other fields as constructed.
    const JsonField<Record>& first = Spec.fields.front();
    first.read(v, first.name, record);
  } else {
    NotConstructible(Spec.type, v);
  }
  out = std::move(record);
}

template <class Record, const RecordSpec<Record>& Spec>
void ReadList(const Value& v, std::vector<Record>& out) {
  // Only arrays are accepted; the error names a vector type built from the record's type name.
  if (!v.IsArray()) NotConstructible(fmt::format("std::vector<{}>", Spec.type), v);
  out = ReadJsonArray<Record>(v, ReadRecord<Record, Spec>);
}

// Spec is taken as const auto& so that both RecordSpec tables and the JsonRecord kTiming can drive
// writing.
template <class Record, const auto& Spec>
void WriteRecord(JsonWriter& w, const Record& v) {
  WriteJsonObject(w, Spec.fields, v);
}

template <class Record, const auto& Spec>
void WriteList(JsonWriter& w, const std::vector<Record>& list) {
  w.StartArray();
  for (const Record& v : list) WriteRecord<Record, Spec>(w, v);
  w.EndArray();
}

using JobId = FujitsuDA4ClientJobID;
constexpr JsonField<JobId> kJobIdFields[] = {MakeJsonField<&JobId::job_id, ReadString>("job_id")};
// A bare string is taken as the job id itself.
constexpr RecordSpec<JobId> kJobId{"libtavo::FujitsuDA4ClientJobID", Scalar::String, kJobIdFields};

using JobStatusInfo = FujitsuDA4ClientJobStatusInfo;
constexpr JsonField<JobStatusInfo> kJobStatusInfoFields[] = {
    MakeJsonField<&JobStatusInfo::job_id, ReadString, WriteJsonString>("job_id"),
    MakeJsonField<&JobStatusInfo::job_status, ReadStatus, WriteStatus>("job_status"),
    MakeJsonField<&JobStatusInfo::start_time, ReadString, WriteJsonString>("start_time"),
};
// A bare string becomes the job_id field.
constexpr RecordSpec<JobStatusInfo> kJobStatusInfo{"libtavo::FujitsuDA4ClientJobStatusInfo", Scalar::String,
                                                   kJobStatusInfoFields};

using JobStatusList = FujitsuDA4ClientJobStatusList;
constexpr JsonField<JobStatusList> kJobStatusListFields[] = {
    MakeJsonField<&JobStatusList::job_status_list, ReadList<JobStatusInfo, kJobStatusInfo>>("job_status_list"),
};
// A job status list has no scalar form and must be an object.
constexpr RecordSpec<JobStatusList> kJobStatusList{"libtavo::FujitsuDA4ClientJobStatusList", Scalar::None,
                                                   kJobStatusListFields};

using JobStatus = FujitsuDA4ClientJobStatus;
constexpr JsonField<JobStatus> kJobStatusFields[] = {MakeJsonField<&JobStatus::status, ReadStatus>("status")};
constexpr RecordSpec<JobStatus> kJobStatus{"libtavo::FujitsuDA4ClientJobStatus", Scalar::None, kJobStatusFields};

using Progress = FujitsuDA4ClientProgress;
constexpr JsonField<Progress> kProgressFields[] = {
    MakeJsonField<&Progress::energy, ReadDouble, WriteJsonNumber>("energy"),
    MakeJsonField<&Progress::penalty_energy, ReadDouble, WriteJsonNumber>("penalty_energy"),
    MakeJsonField<&Progress::time, ReadDouble, WriteJsonNumber>("time"),
};
// A bare number or boolean becomes the energy.
constexpr RecordSpec<Progress> kProgress{"libtavo::FujitsuDA4ClientProgress", Scalar::NumberOrBool, kProgressFields};

using Solution = FujitsuDA4ClientQuboSolution;
constexpr JsonField<Solution> kSolutionFields[] = {
    MakeJsonField<&Solution::energy, ReadDouble, WriteJsonNumber>("energy"),
    MakeJsonField<&Solution::penalty_energy, ReadDouble, WriteJsonNumber>("penalty_energy"),
    MakeJsonField<&Solution::frequency, ReadInt32, WriteJsonInteger>("frequency"),
    MakeJsonField<&Solution::configuration, ReadConfiguration, WriteConfiguration>("configuration"),
};
// A bare number or boolean becomes the energy; frequency goes through ReadInt32, so a real
// frequency is truncated.
constexpr RecordSpec<Solution> kSolution{"libtavo::FujitsuDA4ClientQuboSolution", Scalar::NumberOrBool,
                                         kSolutionFields};

using SolutionList = FujitsuDA4ClientQuboSolutionList;
constexpr JsonField<SolutionList> kSolutionListFields[] = {
    MakeJsonField<&SolutionList::progress, ReadList<Progress, kProgress>, WriteList<Progress, kProgress>>("progress"),
    MakeJsonField<&SolutionList::result_status, ReadBool, WriteJsonBoolean>("result_status"),
    MakeJsonField<&SolutionList::solutions, ReadList<Solution, kSolution>, WriteList<Solution, kSolution>>(
        "solutions"),
    MakeJsonField<&SolutionList::timing, ReadJsonRecordOf<Timing, kTiming>, WriteRecord<Timing, kTiming>>("timing"),
};
constexpr RecordSpec<SolutionList> kSolutionList{"libtavo::FujitsuDA4ClientQuboSolutionList", Scalar::None,
                                                 kSolutionListFields};

using QuboResponse = FujitsuDA4ClientResult;
// The nested qubo_solution is read with the SolutionList table; status must be a known status
// name.
constexpr JsonField<QuboResponse> kQuboResponseFields[] = {
    MakeJsonField<&QuboResponse::qubo_solution, ReadRecord<SolutionList, kSolutionList>,
                  WriteRecord<SolutionList, kSolutionList>>("qubo_solution"),
    MakeJsonField<&QuboResponse::status, ReadStatus, WriteStatus>("status"),
    MakeJsonField<&QuboResponse::message, ReadString, WriteJsonString>("message"),
};
constexpr RecordSpec<QuboResponse> kQuboResponse{"libtavo::FujitsuDA4ClientQuboResponse", Scalar::None,
                                                 kQuboResponseFields};

using Messages = FujitsuDA4ClientMessage::Messages;
constexpr JsonField<Messages> kMessagesFields[] = {
    MakeJsonField<&Messages::message, ReadString>("message"),
    MakeJsonField<&Messages::method, ReadString>("method"),
    MakeJsonField<&Messages::time, ReadString>("time"),
    MakeJsonField<&Messages::detail, ReadString>("detail"),
};
// A bare string becomes the message text of the entry.
constexpr RecordSpec<Messages> kMessages{"libtavo::FujitsuDA4ClientMessage::Messages", Scalar::String,
                                         kMessagesFields};

using Message = FujitsuDA4ClientMessage;
constexpr JsonField<Message> kMessageFields[] = {
    MakeJsonField<&Message::message, ReadList<Messages, kMessages>>("message"),
};
constexpr RecordSpec<Message> kMessage{"libtavo::FujitsuDA4ClientMessage", Scalar::None, kMessageFields};

using ErrorObject = FujitsuDA4ClientCommonError::Error;
constexpr JsonField<ErrorObject> kErrorObjectFields[] = {
    MakeJsonField<&ErrorObject::code, ReadInt32, WriteJsonInteger>("code"),
    MakeJsonField<&ErrorObject::title, ReadString, WriteJsonString>("title"),
    MakeJsonField<&ErrorObject::message, ReadString, WriteJsonString>("message"),
};
// A bare number or boolean becomes the error code, read through ReadInt32.
constexpr RecordSpec<ErrorObject> kErrorObject{"libtavo::FujitsuDA4ClientCommonError::Error", Scalar::NumberOrBool,
                                               kErrorObjectFields};

using CommonError = FujitsuDA4ClientCommonError;
constexpr JsonField<CommonError> kCommonErrorFields[] = {
    MakeJsonField<&CommonError::error, ReadRecord<ErrorObject, kErrorObject>, WriteRecord<ErrorObject, kErrorObject>>(
        "error"),
};
constexpr RecordSpec<CommonError> kCommonError{"libtavo::FujitsuDA4ClientCommonError", Scalar::None,
                                               kCommonErrorFields};

rapidjson::Document Parse(std::string_view text) {
  // A parse failure throws with the reason and the offset filled into this template.
  return ParseJson(text, "Read JSON error: {reason} at position: {offset}");
}

// -- the service text of each record that a public reader returns, masked. A record's job id goes
// back to the service in later requests (the path of a result fetch or deletion, the body of a
// cancellation) and stays as sent.

void MaskServiceText(JobId&, const SecretMask&) {}
// A status is an enum and holds no service text.
void MaskServiceText(JobStatus&, const SecretMask&) {}

void MaskServiceText(JobStatusList& list, const SecretMask& secrets) {
  // Only start_time is masked in each entry.
  for (JobStatusInfo& info : list.job_status_list) info.start_time = secrets.Apply(info.start_time);
}

void MaskServiceText(QuboResponse& response, const SecretMask& secrets) {
  response.message = secrets.Apply(response.message);
  for (Solution& solution : response.qubo_solution.solutions) {
    FujitsuConfigMap masked;
    masked.reserve(solution.configuration.size());
    // Configuration keys are variable names, masked with MaskVariableKey into a new map. If two
    // keys mask to the same text, emplace keeps the first.
    for (const auto& [key, value] : solution.configuration) masked.emplace(MaskVariableKey(key, secrets), value);
    solution.configuration = std::move(masked);
  }
}

void MaskServiceText(Message& message, const SecretMask& secrets) {
  for (Messages& entry : message.message) {
    // All four text fields of every entry are masked.
    for (std::string* text : {&entry.message, &entry.method, &entry.time, &entry.detail}) *text = secrets.Apply(*text);
  }
}

void MaskServiceText(CommonError& error, const SecretMask& secrets) {
  // The integer code carries no text to mask.
  error.error.title = secrets.Apply(error.error.title);
  error.error.message = secrets.Apply(error.error.message);
}

void MaskServiceText(std::optional<CommonError>& error, const SecretMask& secrets) {
  if (error) MaskServiceText(*error, secrets);
}

// The record that `read` gives, its service text masked; an error of the reading, which may quote a
// value of the answer, is masked too (its kind kept when it quotes no secret). The error has escaped
// what it quotes already; the mask reads those escapes ("\n", "\u0085") as the characters, and the
// others ("\xHH") stand for bytes that no secret holds (control characters or no UTF-8).
template <class Read>
auto ReadMasked(const SecretMask& secrets, Read read) {
  // With no secrets, the record and any error pass through unchanged.
  if (secrets.empty()) return read();
  try {
    auto record = read();
    MaskServiceText(record, secrets);
    return record;
  } catch (const std::runtime_error& e) {
    std::string text = secrets.Apply(e.what());
    // When masking changes nothing, the original exception is rethrown with its type kept;
    // otherwise a plain runtime_error carries the masked text.
    if (text == e.what()) throw;
    throw std::runtime_error(std::move(text));
  }
}

template <class Record, const RecordSpec<Record>& Spec>
Record ParseAs(std::string_view text, const SecretMask& secrets) {
  // Parsing runs inside ReadMasked as well, so a parse error that quotes the text is masked too.
  return ReadMasked(secrets, [text] {
    const rapidjson::Document document = Parse(text);
    Record record;
    ReadRecord<Record, Spec>(document, record);
    return record;
  });
}

template <class Record, const auto& Spec>
std::string ToJson(const Record& v, bool indented) {
  JsonWriter w;
  WriteRecord<Record, Spec>(w, v);
  // The writer's text goes through EscapeInvalidUtf8InJson, so invalid UTF-8 in record strings is
  // escaped in the output.
  return EscapeInvalidUtf8InJson(w.Text(JsonLayoutOf(indented)));
}

}  // namespace

std::string_view FujitsuJobStatusName(FujitsuDA4ClientJobStatusEnum status) noexcept {
  // Linear search of the name table; a status missing from it gives an empty view.
  for (const auto& [name, entry] : EnumNames<FujitsuDA4ClientJobStatusEnum>::kEntries)
    if (entry == status) return name;
  return {};
}

// Each parser reads the whole document as its record and masks the result with secrets.
FujitsuDA4ClientJobID ParseFujitsuJobId(std::string_view text, const SecretMask& secrets) {
  return ParseAs<JobId, kJobId>(text, secrets);
}
FujitsuDA4ClientJobStatusList ParseFujitsuJobStatusList(std::string_view text, const SecretMask& secrets) {
  return ParseAs<JobStatusList, kJobStatusList>(text, secrets);
}
FujitsuDA4ClientJobStatus ParseFujitsuJobStatus(std::string_view text, const SecretMask& secrets) {
  return ParseAs<JobStatus, kJobStatus>(text, secrets);
}
FujitsuDA4ClientResult ParseFujitsuQuboResponse(std::string_view text, const SecretMask& secrets) {
  return ParseAs<QuboResponse, kQuboResponse>(text, secrets);
}
FujitsuDA4ClientMessage ParseFujitsuMessage(std::string_view text, const SecretMask& secrets) {
  return ParseAs<Message, kMessage>(text, secrets);
}
FujitsuDA4ClientCommonError ParseFujitsuCommonError(std::string_view text, const SecretMask& secrets) {
  return ParseAs<CommonError, kCommonError>(text, secrets);
}

std::optional<FujitsuDA4ClientCommonError> ParseFujitsuHealthAnswer(std::string_view text,
                                                                    const SecretMask& secrets) {
  return ReadMasked(secrets, [text]() -> std::optional<FujitsuDA4ClientCommonError> {
    const rapidjson::Document document = Parse(text);
    // A health answer must be an object. An empty object gives nullopt, while any member makes it
    // read as a common error.
    if (!document.IsObject()) throw std::runtime_error("Could not cast to JSON object");
    if (document.MemberCount() == 0) return std::nullopt;
    FujitsuDA4ClientCommonError record;
    ReadRecord<CommonError, kCommonError>(document, record);
    return record;
  });
}

std::string FujitsuFailureText(std::string_view method, std::string_view path, int status, std::string_view reason,
                               std::string_view body, const SecretMask& secrets) {
  try {
    // Any runtime_error while parsing or reading, such as bad JSON or a member of the wrong kind,
    // falls to the catch, which quotes the raw body.
    const rapidjson::Document document = Parse(body);
    std::optional<std::string> detail;
    // For status 400 with a "message" member, the detail is the first entry's message; an empty
    // list falls through to the common error form.
    if (status == 400 && document.IsObject() && document.HasMember("message")) {
      FujitsuDA4ClientMessage message;
      ReadRecord<Message, kMessage>(document, message);
      if (!message.message.empty()) detail = std::move(message.message.front().message);
    }
    if (!detail) {
      FujitsuDA4ClientCommonError error;
      // Otherwise the detail is the message of the common error object.
      ReadRecord<CommonError, kCommonError>(document, error);
      detail = std::move(error.error.message);
    }
    // Example: "POST /p failed: 404: Not Found, " followed by the detail, which QuoteServiceText
    // quotes and masks.
    return fmt::format("{} {} failed: {}: {}, {}", method, path, status, reason, QuoteServiceText(*detail, secrets));
  } catch (const std::runtime_error&) {
    // The fallback omits method and path and quotes the whole body instead.
    return fmt::format("{}: {}, {}", status, reason, QuoteServiceText(body, secrets));
  }
}

// Each overload writes its record from the same field table used to read it, compact or indented
// as asked.
std::string FujitsuJson(const FujitsuDA4ClientProgress& v, bool indented) { return ToJson<FujitsuDA4ClientProgress, kProgress>(v, indented); }
std::string FujitsuJson(const FujitsuDA4ClientQuboSolution& v, bool indented) { return ToJson<FujitsuDA4ClientQuboSolution, kSolution>(v, indented); }
std::string FujitsuJson(const FujitsuDA4ClientSolverTiming& v, bool indented) { return ToJson<FujitsuDA4ClientSolverTiming, kTiming>(v, indented); }
std::string FujitsuJson(const FujitsuDA4ClientQuboSolutionList& v, bool indented) { return ToJson<FujitsuDA4ClientQuboSolutionList, kSolutionList>(v, indented); }
std::string FujitsuJson(const FujitsuDA4ClientResult& v, bool indented) { return ToJson<FujitsuDA4ClientResult, kQuboResponse>(v, indented); }
std::string FujitsuJson(const FujitsuDA4ClientCommonError& v, bool indented) { return ToJson<FujitsuDA4ClientCommonError, kCommonError>(v, indented); }
std::string FujitsuJson(const FujitsuDA4ClientCommonError::Error& v, bool indented) { return ToJson<FujitsuDA4ClientCommonError::Error, kErrorObject>(v, indented); }
std::string FujitsuJson(const FujitsuDA4ClientJobStatusInfo& v, bool indented) { return ToJson<FujitsuDA4ClientJobStatusInfo, kJobStatusInfo>(v, indented); }

}  // namespace libtavo
