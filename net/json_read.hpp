// Reading the JSON answers of the services: the names of JSON kinds, the conversion errors the
// readers throw, documents parsed with an error text of the reader's own, and records read member
// by member from a table of fields:
//
//   constexpr JsonField<Timing> kTimingFields[] = {
//       MakeJsonField<&Timing::queue_time, ReadSeconds>("queue_time"),
//       MakeJsonField<&Timing::run_time, ReadSeconds>("run_time")};
//   constexpr JsonRecord<Timing> kTiming{"Timing", kTimingFields};
//   Timing timing = ReadJsonRecord(value, kTiming);
//
// A field may also name a writer, MakeJsonField<&Timing::queue_time, ReadSeconds, WriteSeconds>:
// the same table then writes the record (WriteJsonObject, json_write.hpp).
//
// The templates here are small; they are instantiated in the readers' own source files, so include
// this header from those files only.
#pragma once

#include <rapidjson/document.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace libtavo {

enum class JsonKind : std::uint8_t { Null, Boolean, Integer, Number, String, Array, Object };

// The names of the kinds in error texts, in JsonKind order.
using JsonKindNames = std::array<std::string_view, 7>;
// The usual names: "null", "boolean", "number" (an integer too), "string", "array", "object".
inline constexpr JsonKindNames kJsonKindNames{"null", "boolean", "number", "number", "string", "array", "object"};

// Integer for a number that a 64-bit integer, signed or unsigned, holds.
JsonKind JsonKindOf(const rapidjson::Value& value) noexcept;
inline std::string_view JsonKindName(JsonKind kind, const JsonKindNames& names = kJsonKindNames) noexcept {
  return names[static_cast<std::size_t>(kind)];
}
inline std::string_view JsonKindName(const rapidjson::Value& value,
                                     const JsonKindNames& names = kJsonKindNames) noexcept {
  return JsonKindName(JsonKindOf(value), names);
}

// The errors of the readers, each a std::runtime_error:
// "<type> is not constructible from JSON"
[[noreturn]] void ThrowJsonNotConstructible(std::string_view type);
// "<type> is not constructible from JSON <kind>"
[[noreturn]] void ThrowJsonNotConstructible(std::string_view type, std::string_view kind);
// "cannot convert a JSON <kind> to <target>"
[[noreturn]] void ThrowJsonConversion(std::string_view kind, std::string_view target);
[[noreturn]] inline void ThrowJsonConversion(const rapidjson::Value& value, std::string_view target) {
  ThrowJsonConversion(JsonKindName(value), target);
}
// "type of member <name> must be <expected>"
[[noreturn]] void ThrowJsonMemberKind(std::string_view name, std::string_view expected);
// "JSON string, <text>, is not convertible to <type>", the text's control characters escaped.
[[noreturn]] void ThrowJsonNotConvertible(std::string_view text, std::string_view type);

// How deep an answer may nest arrays and objects (the root is level 1). An answer is untrusted
// input: anything deeper is refused as a parse error, so that no walk of a document recurses deeper.
inline constexpr unsigned kMaxJsonDepth = 512;

// A reader's events passed on to `handler`, the parse stopped (a handler error) at an array or
// object that would open level kMaxJsonDepth + 1; too_deep() then tells why it stopped.
template <class Handler>
class JsonDepthLimit {
 public:
  explicit JsonDepthLimit(Handler& handler) noexcept : handler_(handler) {}
  bool too_deep() const noexcept { return too_deep_; }

  bool Null() { return handler_.Null(); }
  bool Bool(bool b) { return handler_.Bool(b); }
  bool Int(int i) { return handler_.Int(i); }
  bool Uint(unsigned u) { return handler_.Uint(u); }
  bool Int64(std::int64_t i) { return handler_.Int64(i); }
  bool Uint64(std::uint64_t u) { return handler_.Uint64(u); }
  bool Double(double d) { return handler_.Double(d); }
  bool RawNumber(const char* s, rapidjson::SizeType length, bool copy) { return handler_.RawNumber(s, length, copy); }
  bool String(const char* s, rapidjson::SizeType length, bool copy) { return handler_.String(s, length, copy); }
  bool Key(const char* s, rapidjson::SizeType length, bool copy) { return handler_.Key(s, length, copy); }
  bool StartObject() { return Enter() && handler_.StartObject(); }
  bool EndObject(rapidjson::SizeType count) { return --depth_, handler_.EndObject(count); }
  bool StartArray() { return Enter() && handler_.StartArray(); }
  bool EndArray(rapidjson::SizeType count) { return --depth_, handler_.EndArray(count); }

 private:
  bool Enter() noexcept {
    if (depth_ == kMaxJsonDepth) return too_deep_ = true, false;
    return ++depth_, true;
  }

  Handler& handler_;
  unsigned depth_ = 0;
  bool too_deep_ = false;
};

// The text of a parse error after `pattern`, in which {reason} stands for the reader's English
// message (for a parse that JsonDepthLimit stopped, `too_deep`, "Nesting deeper than 512 levels.")
// and {offset} for the byte offset of the error.
std::string JsonParseErrorText(std::string_view pattern, rapidjson::ParseErrorCode code, std::size_t offset,
                               bool too_deep = false);

// Strict JSON with full-precision numbers, read without recursion and at most kMaxJsonDepth levels
// deep; a text that is not JSON throws std::runtime_error JsonParseErrorText(pattern, ...).
rapidjson::Document ParseJson(std::string_view text, std::string_view pattern);

// `stream` read into the events of `handler`: strict JSON with full-precision numbers (and
// RapidJSON's `kFlags`), without recursion and at most kMaxJsonDepth levels deep. The reader's result,
// and whether the depth limit stopped it.
template <unsigned kFlags = 0, class Stream, class Handler>
std::pair<rapidjson::ParseResult, bool> ParseJsonEvents(Stream& stream, Handler& handler) {
  JsonDepthLimit<Handler> limited(handler);
  rapidjson::Reader reader;
  const rapidjson::ParseResult parsed =
      reader.Parse<rapidjson::kParseFullPrecisionFlag | rapidjson::kParseIterativeFlag | kFlags>(stream, limited);
  return {parsed, limited.too_deep()};
}

// `text` read into the events of `handler`, for a reader that builds no document tree, as
// ParseJsonEvents reads it. A text that is not JSON, or that the handler stops, throws
// std::runtime_error JsonParseErrorText(pattern, ...).
template <unsigned kFlags = 0, class Handler>
void ReadJsonEvents(std::string_view text, Handler& handler, std::string_view pattern) {
  rapidjson::MemoryStream stream(text.data(), text.size());
  const auto [parsed, too_deep] = ParseJsonEvents<kFlags>(stream, handler);
  if (!parsed) throw std::runtime_error(JsonParseErrorText(pattern, parsed.Code(), parsed.Offset(), too_deep));
}

// The text of a string value.
inline std::string_view JsonText(const rapidjson::Value& value) noexcept {
  return {value.GetString(), value.GetStringLength()};
}

// The entry of `table` whose `name` is `name`; nullptr when there is none.
template <class Entry>
const Entry* FindJsonName(std::span<const Entry> table, std::string_view name) noexcept {
  for (const Entry& entry : table) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

class JsonWriter;

// A field of a record that a JSON object member fills: the member's name, the reader that converts
// its value into the record, and the writer of its value (none for a field that is only read).
template <class Record>
struct JsonField {
  std::string_view name;
  void (*read)(const rapidjson::Value& value, std::string_view name, Record& record);
  void (*write)(JsonWriter& w, const Record& record) = nullptr;
};

namespace detail {

template <class M>
struct MemberOf;
template <class C, class T>
struct MemberOf<T C::*> {
  using Class = C;
};

template <class Record, auto Member, auto Read>
void ReadJsonField(const rapidjson::Value& value, std::string_view name, Record& record) {
  auto& field = record.*Member;
  using Field = std::remove_reference_t<decltype(field)>;
  using R = decltype(Read);
  if constexpr (std::is_invocable_v<R, const rapidjson::Value&, Field&>) {
    Read(value, field);
  } else if constexpr (std::is_invocable_v<R, const rapidjson::Value&, std::string_view, Field&>) {
    Read(value, name, field);
  } else {
    field = Read(value);
  }
}

template <class Record, auto Member, auto Write>
void WriteJsonField(JsonWriter& w, const Record& record) {
  Write(w, record.*Member);
}

}  // namespace detail

// The field `name` of record.*Member, read by `Read`: void Read(value, field&),
// void Read(value, name, field&) or Field Read(value). Record is the member's class unless given
// (a field of a base class read into a derived record).
template <auto Member, auto Read, class Record = typename detail::MemberOf<decltype(Member)>::Class>
constexpr JsonField<Record> MakeJsonField(std::string_view name) {
  return {name, &detail::ReadJsonField<Record, Member, Read>};
}

// The same field, also written by `Write`: void Write(JsonWriter&, const Field&).
template <auto Member, auto Read, auto Write, class Record = typename detail::MemberOf<decltype(Member)>::Class>
constexpr JsonField<Record> MakeJsonField(std::string_view name) {
  return {name, &detail::ReadJsonField<Record, Member, Read>, &detail::WriteJsonField<Record, Member, Write>};
}

// The fields of `first` and then those of `second` in one table (a derived record's table from its
// base's).
template <class Record, std::size_t N, std::size_t M>
constexpr std::array<JsonField<Record>, N + M> JoinJsonFields(const std::array<JsonField<Record>, N>& first,
                                                              const std::array<JsonField<Record>, M>& second) {
  std::array<JsonField<Record>, N + M> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = first[i];
  for (std::size_t i = 0; i < M; ++i) out[N + i] = second[i];
  return out;
}

// Which of a repeated member is read: each in turn (the last one winning), or the first alone (as a
// lookup by name finds it).
enum class JsonRepeat : std::uint8_t { Last, First };

// Reads the members of an object into `record` in document order: a member that `fields` names is
// read by its field's reader (a repeated member by `repeat`); others are skipped.
template <class Record>
void ReadJsonMembers(const rapidjson::Value& object, std::span<const JsonField<Record>> fields, Record& record,
                     JsonRepeat repeat = JsonRepeat::Last) {
  std::uint64_t read = 0;  // with JsonRepeat::First, the fields read so far (tables of up to 64 fields)
  for (const auto& member : object.GetObject()) {
    const std::string_view name = JsonText(member.name);
    const JsonField<Record>* field = FindJsonName(fields, name);
    if (field == nullptr) continue;
    if (repeat == JsonRepeat::First) {
      const std::uint64_t bit = std::uint64_t{1} << static_cast<std::size_t>(field - fields.data());
      if (read & bit) continue;
      read |= bit;
    }
    field->read(member.value, name, record);
  }
}

// A record read from a JSON object: its type as named in errors, its fields, and which of a repeated
// member is read.
template <class Record>
struct JsonRecord {
  std::string_view type;
  std::span<const JsonField<Record>> fields;
  JsonRepeat repeat = JsonRepeat::Last;
};

// An object as a new record (absent members keep their defaults); a value of another kind throws
// "<type> is not constructible from JSON".
template <class Record>
Record ReadJsonRecord(const rapidjson::Value& value, const JsonRecord<Record>& spec) {
  if (!value.IsObject()) ThrowJsonNotConstructible(spec.type);
  Record record;
  ReadJsonMembers(value, spec.fields, record, spec.repeat);
  return record;
}

// The document of a text that is a JSON object (as ParseJson reads it); nothing for any other text.
std::optional<rapidjson::Document> ParseJsonObject(std::string_view text);

// A text that is a JSON object as a new record; nothing for any other text. The readers of its fields
// decide what a member of another kind does.
template <class Record>
std::optional<Record> ReadJsonObjectText(std::string_view text, const JsonRecord<Record>& spec) {
  const std::optional<rapidjson::Document> document = ParseJsonObject(text);
  if (!document) return std::nullopt;
  return ReadJsonRecord(*document, spec);
}

// Readers of a text field: the text, or ThrowJsonMemberKind(name, "string") for another kind;
// the text, or the field left as it is for another kind.
inline void ReadJsonString(const rapidjson::Value& value, std::string_view name, std::string& out) {
  if (!value.IsString()) ThrowJsonMemberKind(name, "string");
  out.assign(value.GetString(), value.GetStringLength());
}
inline void ReadJsonStringIfString(const rapidjson::Value& value, std::optional<std::string>& out) {
  if (value.IsString()) out.emplace(value.GetString(), value.GetStringLength());
}

// ReadJsonRecord as the reader of a field or of array elements.
template <class Record, const JsonRecord<Record>& Spec>
Record ReadJsonRecordOf(const rapidjson::Value& value) {
  return ReadJsonRecord(value, Spec);
}

// The elements of an array (the caller checks the kind), each read by `read`: void read(value, T&)
// or T read(value).
template <class T, class Read>
std::vector<T> ReadJsonArray(const rapidjson::Value& array, Read&& read) {
  std::vector<T> out;
  out.reserve(array.Size());
  for (const auto& element : array.GetArray()) {
    if constexpr (std::is_invocable_v<Read&, const rapidjson::Value&, T&>) {
      read(element, out.emplace_back());
    } else {
      out.push_back(read(element));
    }
  }
  return out;
}

}  // namespace libtavo
