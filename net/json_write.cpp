#include "net/json_write.hpp"

#include "core/runtime/settings_json.hpp"

#include <rapidjson/prettywriter.h>
#include <rapidjson/reader.h>

#include <cmath>
#include <stdexcept>
#include <utility>

namespace libtavo {

void ThrowJsonNanOrInf() { throw std::runtime_error(detail::kJsonNanOrInf); }

WrittenJson::WrittenJson(rapidjson::StringBuffer&& buffer, bool refused)
    : buffer_(std::move(buffer)), refused_(refused), text_(buffer_.GetString(), buffer_.GetSize()) {}

std::string_view WrittenJson::text() const {
  if (refused_) ThrowJsonNanOrInf();
  return text_;
}

bool JsonWriter::RawValue(const JsonWriter& value, rapidjson::Type type) {
  refused_ |= value.refused_;
  return RawValue(value.buffer_.GetString(), value.buffer_.GetSize(), type);
}

namespace {

// RapidJSON's indenting writer as the handler of a reader, writing an infinity in the form a
// setting writes it raw ("Infinity", settings_json.hpp).
class IndentingHandler : public rapidjson::PrettyWriter<rapidjson::StringBuffer> {
 public:
  explicit IndentingHandler(rapidjson::StringBuffer& out) : PrettyWriter(out) { SetIndent(' ', 4); }
  bool Double(double d) {
    if (!std::isinf(d)) return PrettyWriter::Double(d);
    const std::string_view text = d > 0 ? "Infinity" : "-Infinity";
    return RawValue(text.data(), text.size(), rapidjson::kNumberType);
  }
};

}  // namespace

std::string JsonWriter::Text(JsonLayout layout) const {
  if (refused_) ThrowJsonNanOrInf();
  if (layout == JsonLayout::Compact) return std::string(buffer_.GetString(), buffer_.GetSize());
  // The compact text read again into the indenting writer: numbers read at full precision are
  // written in the same shortest form, strings byte for byte.
  rapidjson::StringBuffer indented;
  IndentingHandler handler(indented);
  rapidjson::Reader reader;
  rapidjson::StringStream text(buffer_.GetString());
  constexpr unsigned kFlags =
      rapidjson::kParseFullPrecisionFlag | rapidjson::kParseNanAndInfFlag | rapidjson::kParseIterativeFlag;
  if (!reader.Parse<kFlags>(text, handler)) throw std::logic_error("JsonWriter: the text is not one JSON value");
  return std::string(indented.GetString(), indented.GetSize());
}

WrittenJson JsonWriter::Finish() && { return WrittenJson(std::move(buffer_), refused_); }

}  // namespace libtavo
