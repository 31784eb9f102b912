/*
 * Name lookups and argument resolvers for the conversion enumerations: each FromString function
 * goes through the EnumFromString table lookup, and each Resolve function turns a str-or-enum
 * argument holder into its enum through ResolveStringOrEnum.
 */
#include "core/model/conversion/conversion_options.hpp"

#include "core/runtime/enum_names.hpp"

namespace libtavo {

IntegerEncodingMethod IntegerEncodingMethodFromString(std::string_view text) {
  return EnumFromString<IntegerEncodingMethod>(text);
}

QuadratizationMethod QuadratizationMethodFromString(std::string_view text) {
  return EnumFromString<QuadratizationMethod>(text);
}

Degree DegreeFromString(std::string_view text) { return EnumFromString<Degree>(text); }

IntegerEncodingMethod ResolveIntegerEncodingMethod(const IntegerEncodingMethodArg& holder) {
  return ResolveStringOrEnum(holder);
}

QuadratizationMethod ResolveQuadratizationMethod(const QuadratizationMethodArg& holder) {
  return ResolveStringOrEnum(holder);
}

}  // namespace libtavo
