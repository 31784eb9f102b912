/*
 * Turns RapidJSON values into JsonKind, builds the readers' std::runtime_error texts, and parses
 * text into documents. Both ParseJson and ParseJsonObject go through ParseInto, which feeds the
 * document through ParseJsonEvents, so every parse is iterative and depth-limited. The depth flag
 * that comes back picks the error's reason.
 */
#include "net/json_read.hpp"

#include "net/control_escape.hpp"

#include <fmt/format.h>
#include <rapidjson/encodedstream.h>
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <stdexcept>
#include <utility>

namespace libtavo {

JsonKind JsonKindOf(const rapidjson::Value& value) noexcept {
  switch (value.GetType()) {
    case rapidjson::kNullType: return JsonKind::Null;
    case rapidjson::kFalseType:
    case rapidjson::kTrueType: return JsonKind::Boolean;
    // An integer is any number a 64-bit type holds, signed or unsigned: 2^63 fits uint64 and is
    // Integer, while 1.5 and 2^64 are Number.
    case rapidjson::kNumberType: return value.IsInt64() || value.IsUint64() ? JsonKind::Integer : JsonKind::Number;
    case rapidjson::kStringType: return JsonKind::String;
    case rapidjson::kArrayType: return JsonKind::Array;
    case rapidjson::kObjectType: return JsonKind::Object;
  }
  // Reached only for a type value outside RapidJSON's enumerators.
  return JsonKind::Null;
}

void ThrowJsonNotConstructible(std::string_view type) {
  throw std::runtime_error(fmt::format("{} is not constructible from JSON", type));
}

void ThrowJsonNotConstructible(std::string_view type, std::string_view kind) {
  throw std::runtime_error(fmt::format("{} is not constructible from JSON {}", type, kind));
}

void ThrowJsonConversion(std::string_view kind, std::string_view target) {
  throw std::runtime_error(fmt::format("cannot convert a JSON {} to {}", kind, target));
}

void ThrowJsonMemberKind(std::string_view name, std::string_view expected) {
  throw std::runtime_error(fmt::format("type of member {} must be {}", name, expected));
}

void ThrowJsonNotConvertible(std::string_view text, std::string_view type) {
  throw std::runtime_error(
      fmt::format("JSON string, {}, is not convertible to {}", EscapeControlCharacters(text), type));
}

std::string JsonParseErrorText(std::string_view pattern, rapidjson::ParseErrorCode code, std::size_t offset,
                               bool too_deep) {
  const std::string reason =
      too_deep ? fmt::format("Nesting deeper than {} levels.", kMaxJsonDepth) : rapidjson::GetParseError_En(code);
  // The pattern is formatted at run time, so an unknown placeholder in it throws fmt::format_error
  // only here.
  return fmt::format(fmt::runtime(pattern), fmt::arg("reason", reason), fmt::arg("offset", offset));
}

namespace {

// The text read into `document` as Document::Parse reads it (a leading UTF-8 byte order mark
// skipped), by ParseJsonEvents. Returns the result and whether the depth limit stopped it.
std::pair<rapidjson::ParseResult, bool> ParseInto(rapidjson::Document& document, std::string_view text) {
  rapidjson::MemoryStream bytes(text.data(), text.size());
  rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> stream(bytes);
  std::pair<rapidjson::ParseResult, bool> parsed;
  // Returning false on a parse error makes Populate drop the values built so far, leaving the
  // document null.
  const auto generate = [&](rapidjson::Document& handler) {
    parsed = ParseJsonEvents(stream, handler);
    return !parsed.first.IsError();
  };
  document.Populate(generate);
  return parsed;
}

}  // namespace

rapidjson::Document ParseJson(std::string_view text, std::string_view pattern) {
  rapidjson::Document document;
  const auto [result, too_deep] = ParseInto(document, text);
  // too_deep replaces RapidJSON's own reason for a parse that the depth limit stopped.
  if (result.IsError()) throw std::runtime_error(JsonParseErrorText(pattern, result.Code(), result.Offset(), too_deep));
  return document;
}

std::optional<rapidjson::Document> ParseJsonObject(std::string_view text) {
  // The document is built inside the optional, so the parsed tree is returned where it was filled.
  // A parse error or a root other than an object gives nullopt.
  std::optional<rapidjson::Document> document(std::in_place);
  if (ParseInto(*document, text).first.IsError() || !document->IsObject()) return std::nullopt;
  return document;
}

}  // namespace libtavo
