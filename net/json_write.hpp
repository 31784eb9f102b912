// Writing JSON texts: the requests to the services and the text forms of records.
//
// JsonWriter writes compact JSON. A number that JSON cannot hold (NaN, infinity) is refused as
// RapidJSON refuses it and also remembered, so that taking the text throws "write JSON error: nan or
// inf number is not allowed": a request is written in one pass and fails as a whole when its text
// is taken, not halfway. The text is taken compact or indented by four spaces (the indented form is the compact
// one written again, so that the writing calls, the hot path of large requests, never ask which).
// It takes RapidJSON's handler calls, so the setting writers (core/runtime/settings_json.hpp) and
// other writers templated on a RapidJSON writer write into it.
//
// A record read from a table of fields (json_read.hpp) is written from the same table when its
// fields name a writer: MakeJsonField<&Record::field, Read, Write>("name"), written by
// WriteJsonObject.
#pragma once

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace libtavo {

// Throws std::runtime_error "write JSON error: nan or inf number is not allowed".
[[noreturn]] void ThrowJsonNanOrInf();

// Writes `v` with any RapidJSON writer; NaN or an infinity throws ThrowJsonNanOrInf() at once.
template <class Writer>
void WriteFiniteDouble(Writer& w, double v) {
  if (!w.Double(v)) ThrowJsonNanOrInf();
}

enum class JsonLayout : std::uint8_t { Compact, Indented };

inline JsonLayout JsonLayoutOf(bool indented) noexcept {
  return indented ? JsonLayout::Indented : JsonLayout::Compact;
}

// The text of a finished JsonWriter, kept to be sent or written later. Moves keep the storage.
class WrittenJson {
 public:
  WrittenJson(rapidjson::StringBuffer&& buffer, bool refused);
  WrittenJson(WrittenJson&&) noexcept = default;
  WrittenJson& operator=(WrittenJson&&) noexcept = default;

  // Throws ThrowJsonNanOrInf() when a number of the text was refused.
  std::string_view text() const;

 private:
  rapidjson::StringBuffer buffer_;
  bool refused_ = false;
  // Taken once: reading a StringBuffer's text writes its terminator.
  std::string_view text_;
};

class JsonWriter {
 public:
  explicit JsonWriter(std::size_t capacity = 256) : buffer_(nullptr, capacity), writer_(buffer_) {}
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  // RapidJSON's handler calls.
  bool Null() { return writer_.Null(); }
  bool Bool(bool b) { return writer_.Bool(b); }
  bool Int(int i) { return writer_.Int(i); }
  bool Uint(unsigned u) { return writer_.Uint(u); }
  bool Int64(std::int64_t i) { return writer_.Int64(i); }
  bool Uint64(std::uint64_t u) { return writer_.Uint64(u); }
  // False for NaN or an infinity, which is also remembered.
  bool Double(double d) {
    const bool written = writer_.Double(d);
    refused_ |= !written;
    return written;
  }
  bool String(const char* s, rapidjson::SizeType length, bool copy = false) { return writer_.String(s, length, copy); }
  bool Key(const char* s, rapidjson::SizeType length, bool copy = false) { return writer_.Key(s, length, copy); }
  bool RawValue(const char* json, std::size_t length, rapidjson::Type type) {
    return writer_.RawValue(json, length, type);
  }
  bool StartObject() { return writer_.StartObject(); }
  bool EndObject(rapidjson::SizeType count = 0) { return writer_.EndObject(count); }
  bool StartArray() { return writer_.StartArray(); }
  bool EndArray(rapidjson::SizeType count = 0) { return writer_.EndArray(count); }

  bool String(std::string_view s) { return String(s.data(), static_cast<rapidjson::SizeType>(s.size())); }
  bool Key(std::string_view key) { return Key(key.data(), static_cast<rapidjson::SizeType>(key.size())); }
  // The text of another writer as a value of the given type, with its refused numbers.
  bool RawValue(const JsonWriter& value, rapidjson::Type type);

  bool refused() const noexcept { return refused_; }
  // The text of the finished value; throws ThrowJsonNanOrInf() when a number was refused.
  std::string Text(JsonLayout layout = JsonLayout::Compact) const;
  // The compact text kept for later; the writer is spent.
  WrittenJson Finish() &&;

 private:
  rapidjson::StringBuffer buffer_;
  rapidjson::Writer<rapidjson::StringBuffer> writer_;
  bool refused_ = false;
};

// Writers of table fields (MakeJsonField<Member, Read, Write>, json_read.hpp).
inline void WriteJsonNumber(JsonWriter& w, double v) { w.Double(v); }
inline void WriteJsonInteger(JsonWriter& w, std::int64_t v) { w.Int64(v); }
inline void WriteJsonBoolean(JsonWriter& w, bool v) { w.Bool(v); }
inline void WriteJsonString(JsonWriter& w, std::string_view v) { w.String(v); }

template <class Record>
struct JsonField;

// `record` as an object: the fields of `fields` that have a writer, in table order.
template <class Record>
void WriteJsonObject(JsonWriter& w, std::span<const JsonField<Record>> fields, const Record& record) {
  w.StartObject();
  for (const JsonField<Record>& field : fields) {
    if (field.write == nullptr) continue;
    w.Key(field.name);
    field.write(w, record);
  }
  w.EndObject();
}

}  // namespace libtavo
