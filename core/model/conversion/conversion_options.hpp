// The options of the model conversion: how integer variables are encoded, how high degrees are
// reduced, and the Degree scale in which acceptable degrees are stated. Each enumeration has a name
// table (the text forms) and a lookup table (names accepted from Python, ASCII case folded).
#pragma once

#include "core/poly/variable.hpp"
#include "core/runtime/enum_names.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

namespace libtavo {

enum class IntegerEncodingMethod : std::uint32_t { Unary = 0, Linear = 1, Binary = 2, Default = 3 };

enum class QuadratizationMethod : std::uint32_t { IshikawaKZFD = 0, Substitute = 1 };

// Compared by value: Zero < Linear < ... < HighOrder (degree 5 or higher).
enum class Degree : std::uint32_t { Zero = 0, Linear = 1, Quadratic = 2, Cubic = 3, Quartic = 4, HighOrder = 5 };

template <>
struct EnumNames<IntegerEncodingMethod> {
  static constexpr std::string_view kName = "IntegerEncodingMethod";
  static constexpr std::array<std::pair<std::string_view, IntegerEncodingMethod>, 4> kEntries{{
      {"Unary", IntegerEncodingMethod::Unary},
      {"Linear", IntegerEncodingMethod::Linear},
      {"Binary", IntegerEncodingMethod::Binary},
      {"Default", IntegerEncodingMethod::Default},
  }};
};

// The Python aliases ISHIKAWA_KZFD and SUBSTITUTION are not names of the lookup.
template <>
struct EnumNames<QuadratizationMethod> {
  static constexpr std::string_view kName = "QuadratizationMethod";
  static constexpr std::array<std::pair<std::string_view, QuadratizationMethod>, 2> kEntries{{
      {"IshikawaKZFD", QuadratizationMethod::IshikawaKZFD},
      {"Substitute", QuadratizationMethod::Substitute},
  }};
};

template <>
struct EnumNames<Degree> {
  static constexpr std::string_view kName = "Degree";
  static constexpr std::array<std::pair<std::string_view, Degree>, 6> kEntries{{
      {"Zero", Degree::Zero},
      {"Linear", Degree::Linear},
      {"Quadratic", Degree::Quadratic},
      {"Cubic", Degree::Cubic},
      {"Quartic", Degree::Quartic},
      {"HighOrder", Degree::HighOrder},
  }};
};

// The entry's name, indexed by value; empty outside the table.
template <class E>
constexpr std::string_view EnumEntryName(E e) noexcept {
  const auto index = static_cast<std::size_t>(e);
  return index < EnumNames<E>::kEntries.size() ? EnumNames<E>::kEntries[index].first : std::string_view();
}

// Name lookups: "conversion from string {} to enum type {} failed" (std::invalid_argument) when the
// text names no entry.
IntegerEncodingMethod IntegerEncodingMethodFromString(std::string_view text);
QuadratizationMethod QuadratizationMethodFromString(std::string_view text);
Degree DegreeFromString(std::string_view text);

// The holders of Union[str, E] arguments (module/string_or_enum.hpp).
template <class E>
struct StringOrEnum;
using IntegerEncodingMethodArg = StringOrEnum<IntegerEncodingMethod>;
using QuadratizationMethodArg = StringOrEnum<QuadratizationMethod>;

IntegerEncodingMethod ResolveIntegerEncodingMethod(const IntegerEncodingMethodArg& holder);
QuadratizationMethod ResolveQuadratizationMethod(const QuadratizationMethodArg& holder);

struct ConversionOptions {
  IntegerEncodingMethod integer_encoding_method = IntegerEncodingMethod::Default;
  QuadratizationMethod quadratization_method = QuadratizationMethod::IshikawaKZFD;
  double substitution_multiplier = 1.0;
};

// One Degree per VariableType (Binary, Ising, Integer, Real).
using DegreeTable = std::array<Degree, kNumVariableTypes>;

namespace detail {
template <class E>
using EnumTextFormatter = EnumTextReprFormatter<E, EnumEntryName<E>>;
}  // namespace detail

}  // namespace libtavo

template <>
struct fmt::formatter<libtavo::IntegerEncodingMethod> : libtavo::detail::EnumTextFormatter<libtavo::IntegerEncodingMethod> {};
template <>
struct fmt::formatter<libtavo::QuadratizationMethod> : libtavo::detail::EnumTextFormatter<libtavo::QuadratizationMethod> {};
template <>
struct fmt::formatter<libtavo::Degree> : libtavo::detail::EnumTextFormatter<libtavo::Degree> {};
