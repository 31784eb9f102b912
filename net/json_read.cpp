#include "net/json_read.hpp"

#include "net/control_escape.hpp"

#include <fmt/format.h>
#include <rapidjson/error/en.h>

#include <stdexcept>

namespace libtavo {

JsonKind JsonKindOf(const rapidjson::Value& value) noexcept {
  switch (value.GetType()) {
    case rapidjson::kNullType: return JsonKind::Null;
    case rapidjson::kFalseType:
    case rapidjson::kTrueType: return JsonKind::Boolean;
    case rapidjson::kNumberType: return value.IsInt64() || value.IsUint64() ? JsonKind::Integer : JsonKind::Number;
    case rapidjson::kStringType: return JsonKind::String;
    case rapidjson::kArrayType: return JsonKind::Array;
    case rapidjson::kObjectType: return JsonKind::Object;
  }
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

std::string JsonParseErrorText(std::string_view pattern, rapidjson::ParseErrorCode code, std::size_t offset) {
  return fmt::format(fmt::runtime(pattern), fmt::arg("reason", rapidjson::GetParseError_En(code)),
                     fmt::arg("offset", offset));
}

rapidjson::Document ParseJson(std::string_view text, std::string_view pattern, JsonNesting nesting) {
  rapidjson::Document document;
  if (nesting == JsonNesting::Iterative) {
    document.Parse<rapidjson::kParseFullPrecisionFlag | rapidjson::kParseIterativeFlag>(text.data(), text.size());
  } else {
    document.Parse<rapidjson::kParseFullPrecisionFlag>(text.data(), text.size());
  }
  if (document.HasParseError()) {
    throw std::runtime_error(JsonParseErrorText(pattern, document.GetParseError(), document.GetErrorOffset()));
  }
  return document;
}

std::optional<rapidjson::Document> ParseJsonObject(std::string_view text) {
  std::optional<rapidjson::Document> document(std::in_place);
  document->Parse<rapidjson::kParseFullPrecisionFlag>(text.data(), text.size());
  if (document->HasParseError() || !document->IsObject()) return std::nullopt;
  return document;
}

}  // namespace libtavo
