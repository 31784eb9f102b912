// The JSON text of a settings owner (setting.hpp): its settings that have a value, in declaration
// order, secrets and URL credentials masked. Compact for `str`, indented for the pretty forms. Text
// that is not UTF-8 (read from an answer) shows its other bytes as "\xHH" (EscapeInvalidUtf8InJson).
#pragma once

#include "core/runtime/enum_names.hpp"
#include "core/runtime/secret.hpp"
#include "core/runtime/setting.hpp"
#include "core/runtime/utf8.hpp"

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace libtavo {
namespace detail {

template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsTuple : std::false_type {};
template <class... Ts>
struct IsTuple<std::tuple<Ts...>> : std::true_type {};
// Maps from text to a value (iterated in the map's own order).
template <class T>
concept TextKeyedMap = requires(const T& m) {
  typename T::mapped_type;
  requires std::is_same_v<std::decay_t<typename T::key_type>, std::string>;
  m.begin()->second;
};

inline constexpr const char* kJsonNanOrInf = "write JSON error: nan or inf number is not allowed";

// `text` with every byte that does not start a well-formed UTF-8 sequence replaced by U+FFFD.
inline std::string ValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = byte(i);
    std::size_t n = 0;
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    if (c < 0x80) {
      n = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    }
    bool ok = n != 0 && i + n <= text.size();
    for (std::size_t k = 1; ok && k < n; ++k) {
      const unsigned char b = byte(i + k);
      ok = k == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
    }
    if (ok) {
      out.append(text.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

template <class Writer>
void WriteSettingText(Writer& w, std::string_view text, SettingText kind) {
  const std::string shown = ShownSettingText(text, kind);
  w.String(shown.data(), static_cast<rapidjson::SizeType>(shown.size()));
}

// A double; with `infinite` (a setting to which infinity means something) an infinity is written as
// Infinity or -Infinity, the form Python's json module reads and writes. Any other number that JSON
// cannot hold throws kJsonNanOrInf.
template <class Writer>
void WriteSettingDouble(Writer& w, double v, bool infinite) {
  if (infinite && std::isinf(v)) {
    const std::string_view text = v > 0 ? "Infinity" : "-Infinity";
    w.RawValue(text.data(), text.size(), rapidjson::kNumberType);
  } else if (!w.Double(v)) {
    throw std::runtime_error(kJsonNanOrInf);
  }
}

template <class Writer, class V>
void WriteSettingValue(Writer& w, const V& v, SettingText kind, bool infinite = false) {
  if constexpr (requires { SettingJsonText(v); }) {
    // A type with a JSON text of its own (found by argument-dependent lookup).
    const std::string text(SettingJsonText(v));
    w.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
  } else if constexpr (std::is_same_v<V, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_integral_v<V> && std::is_signed_v<V>) {
    w.Int64(v);
  } else if constexpr (std::is_integral_v<V>) {
    w.Uint64(v);
  } else if constexpr (std::is_floating_point_v<V>) {
    WriteSettingDouble(w, static_cast<double>(v), infinite);
  } else if constexpr (std::is_same_v<V, std::string>) {
    WriteSettingText(w, v, kind);
  } else if constexpr (std::is_same_v<V, std::filesystem::path>) {
    // A path's bytes need not be UTF-8: what is not becomes U+FFFD, so that the text stays valid.
    WriteSettingText(w, ValidUtf8(v.native()), kind);
  } else if constexpr (IsDuration<V>::value) {
    if constexpr (std::is_floating_point_v<typename V::rep>) {
      WriteSettingDouble(w, static_cast<double>(v.count()), infinite);
    } else {
      w.Int64(static_cast<std::int64_t>(v.count()));
    }
  } else if constexpr (std::is_enum_v<V>) {
    for (const auto& [name, entry] : EnumNames<V>::kEntries) {
      if (entry == v) {
        w.String(name.data(), static_cast<rapidjson::SizeType>(name.size()));
        return;
      }
    }
    w.Int64(static_cast<std::int64_t>(v));
  } else if constexpr (IsVector<V>::value) {
    w.StartArray();
    for (const auto& item : v) WriteSettingValue(w, static_cast<const typename V::value_type&>(item), kind, infinite);
    w.EndArray();
  } else if constexpr (IsTuple<V>::value) {
    w.StartArray();
    std::apply([&](const auto&... item) { (WriteSettingValue(w, item, kind, infinite), ...); }, v);
    w.EndArray();
  } else if constexpr (TextKeyedMap<V>) {
    w.StartObject();
    for (const auto& [key, item] : v) {
      w.Key(key.data(), static_cast<rapidjson::SizeType>(key.size()));
      WriteSettingValue(w, item, kind, infinite);
    }
    w.EndObject();
  } else {
    static_assert(IsVector<V>::value, "no JSON form for this setting type");
  }
}

}  // namespace detail

// Writes the owner's settings as members of the JSON object that `w` is inside; secrets masked
// for the text forms, written as they are (`masked` false) for requests.
template <class Writer, class Owner>
void WriteSettingMembers(Writer& w, const Owner& owner, bool masked = true) {
  ForEachSetSetting(owner, [&](const auto& setting, const auto& value) {
    w.Key(setting.name().data(), static_cast<rapidjson::SizeType>(setting.name().size()));
    detail::WriteSettingValue(w, value, masked ? setting.text() : SettingText::Plain,
                              setting.rule() == SettingRule::Infinite);
  });
}

// Writes one setting as a member when it has a value.
template <class Writer, class S>
void WriteSettingMember(Writer& w, const S& setting, bool masked = true) {
  const auto& value = setting.get();
  if constexpr (IsOptional<std::decay_t<decltype(value)>>::value) {
    if (!value) return;
    w.Key(setting.name().data(), static_cast<rapidjson::SizeType>(setting.name().size()));
    detail::WriteSettingValue(w, *value, masked ? setting.text() : SettingText::Plain,
                              setting.rule() == SettingRule::Infinite);
  } else {
    w.Key(setting.name().data(), static_cast<rapidjson::SizeType>(setting.name().size()));
    detail::WriteSettingValue(w, value, masked ? setting.text() : SettingText::Plain,
                              setting.rule() == SettingRule::Infinite);
  }
}

// Writes the owner as one JSON object: its WriteJson(w) when it has one (owners with members
// beside their settings), else its settings.
template <class Writer, class Owner>
void WriteSettings(Writer& w, const Owner& owner) {
  w.StartObject();
  if constexpr (requires { owner.WriteJson(w); }) {
    owner.WriteJson(w);
  } else {
    WriteSettingMembers(w, owner);
  }
  w.EndObject();
}

// Compact JSON: {"timeout":10,"token":"****abcd"}.
template <class Owner>
std::string SettingsJson(const Owner& owner) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  WriteSettings(writer, owner);
  return EscapeInvalidUtf8InJson({buffer.GetString(), buffer.GetSize()});
}

// JSON with one member per line, each nesting level indented by `indent` spaces.
template <class Owner>
std::string SettingsJsonIndented(const Owner& owner, unsigned indent = 4) {
  rapidjson::StringBuffer buffer;
  rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
  writer.SetIndent(' ', indent);
  WriteSettings(writer, owner);
  return EscapeInvalidUtf8InJson({buffer.GetString(), buffer.GetSize()});
}

// The compact or the indented form (SettingsJsonFormatter of text_form.hpp).
template <class Owner>
std::string SettingsJsonText(const Owner& owner, bool indented) {
  return indented ? SettingsJsonIndented(owner) : SettingsJson(owner);
}

}  // namespace libtavo
