/*
 * Resolves the three enumeration arguments and tests the parameter records for emptiness.
 */
#include "clients/das/das_parameters.hpp"

namespace libtavo {
namespace {

template <class Owner>
bool NoneSet(const Owner& owner) {
  bool none = true;
  // The callback runs only for set settings, so one call is enough to make the record non-empty.
  ForEachSetSetting(owner, [&](const auto&, const auto&) { none = false; });
  return none;
}

}  // namespace

DASClientAlgorithm ResolveDASClientAlgorithm(const StringOrEnum<DASClientAlgorithm>& value) {
  return ResolveStringOrEnum(value);
}

DASClientScheduleType ResolveDASClientScheduleType(const StringOrEnum<DASClientScheduleType>& value) {
  return ResolveStringOrEnum(value);
}

DASClientProc ResolveDASClientProc(const StringOrEnum<DASClientProc>& value) { return ResolveStringOrEnum(value); }

bool DASClientParametersSchedule::empty() const { return NoneSet(*this); }

// The schedule counts too: parameters with only a schedule member set are not empty, so set_param
// is still called.
bool DASClientParameters::empty() const { return NoneSet(*this) && schedule.empty(); }

}  // namespace libtavo
