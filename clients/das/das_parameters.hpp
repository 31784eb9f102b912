// The solver settings of DASClient: the annealing schedule and the parameters around it. Every
// setting starts unset and is left out of the JSON texts and of what the solver package receives,
// so that the package's own defaults apply; no value is checked.
#pragma once

#include "core/runtime/enum_names.hpp"
#include "core/runtime/setting.hpp"
#include "core/runtime/settings_json.hpp"
#include "core/runtime/text_form.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace libtavo {

// The explicit values are the enumerations' integer values; the Python enumerations take their
// members from the EnumNames tables below, not from these declarations.
enum class DASClientAlgorithm : std::int32_t { ALL = 0, SA = 1, QMC = 2, PT = 3 };
enum class DASClientScheduleType : std::int32_t { Linear = 0, Power = 1, Expo = 2 };
enum class DASClientProc : std::int32_t { CPU = 0, GPU = 1 };

template <>
struct EnumNames<DASClientAlgorithm> {
  static constexpr std::string_view kName = "DASClientAlgorithm";
  // Each table lists every entry once, in value order; the array size must equal the entry count,
  // and the names become the Python member names and the formatted text.
  static constexpr std::array<std::pair<std::string_view, DASClientAlgorithm>, 4> kEntries{{
      {"ALL", DASClientAlgorithm::ALL},
      {"SA", DASClientAlgorithm::SA},
      {"QMC", DASClientAlgorithm::QMC},
      {"PT", DASClientAlgorithm::PT},
  }};
};

template <>
struct EnumNames<DASClientScheduleType> {
  static constexpr std::string_view kName = "DASClientScheduleType";
  static constexpr std::array<std::pair<std::string_view, DASClientScheduleType>, 3> kEntries{{
      {"Linear", DASClientScheduleType::Linear},
      {"Power", DASClientScheduleType::Power},
      {"Expo", DASClientScheduleType::Expo},
  }};
};

template <>
struct EnumNames<DASClientProc> {
  static constexpr std::string_view kName = "DASClientProc";
  static constexpr std::array<std::pair<std::string_view, DASClientProc>, 2> kEntries{{
      {"CPU", DASClientProc::CPU},
      {"GPU", DASClientProc::GPU},
  }};
};

// The entry's name; empty for a value outside the table.
template <class E>
constexpr std::string_view DASEnumName(E e) noexcept {
  // A linear search over the table; the first entry with the value wins, and a value outside the
  // table gives an empty view.
  for (const auto& [name, entry] : EnumNames<E>::kEntries)
    if (entry == e) return name;
  return {};
}

// Each accepts either the enumeration value or its text form and returns the value; all three
// defer to ResolveStringOrEnum.
DASClientAlgorithm ResolveDASClientAlgorithm(const StringOrEnum<DASClientAlgorithm>& value);
DASClientScheduleType ResolveDASClientScheduleType(const StringOrEnum<DASClientScheduleType>& value);
DASClientProc ResolveDASClientProc(const StringOrEnum<DASClientProc>& value);

// The annealing schedule's own settings, written as the nested "schedule" object of the
// parameters.
struct DASClientParametersSchedule {
  Setting<std::optional<DASClientAlgorithm>> algorithm{"algorithm"};
  Setting<std::optional<std::int32_t>> anneal_time{"anneal_time"};
  Setting<std::optional<std::vector<double>>> temper{"temper"};
  Setting<std::optional<std::vector<double>>> gamma{"gamma"};

  static constexpr auto kSettings =
      std::tuple{&DASClientParametersSchedule::algorithm, &DASClientParametersSchedule::anneal_time,
                 &DASClientParametersSchedule::temper, &DASClientParametersSchedule::gamma};

  // No member set.
  bool empty() const;
};

// The top-level solver parameters; schedule is a nested record, not a Setting, and is kept out of
// kSettings.
struct DASClientParameters {
  DASClientParametersSchedule schedule;
  Setting<std::optional<bool>> is_auto{"is_auto"};
  Setting<std::optional<DASClientAlgorithm>> algorithm{"algorithm"};
  Setting<std::optional<std::int32_t>> trotter{"trotter"};
  Setting<std::optional<std::int32_t>> anneal_time{"anneal_time"};
  Setting<std::optional<std::int32_t>> repetition{"repetition"};
  Setting<std::optional<DASClientProc>> proc{"proc"};
  Setting<std::optional<DASClientScheduleType>> schedule_type{"schedule_type"};
  Setting<std::optional<double>> sa_temper{"sa_temper"};
  Setting<std::optional<double>> qmc_gamma{"qmc_gamma"};
  Setting<std::optional<double>> qmc_temper{"qmc_temper"};
  Setting<std::optional<double>> decrease_factor{"decrease_factor"};
  Setting<std::optional<double>> pt_temper{"pt_temper"};
  Setting<std::optional<double>> pt_factor{"pt_factor"};

  // schedule is absent here, so code that walks kSettings never reaches the nested record; empty()
  // and WriteJson handle it on their own.
  static constexpr auto kSettings =
      std::tuple{&DASClientParameters::is_auto,         &DASClientParameters::algorithm,
                 &DASClientParameters::trotter,         &DASClientParameters::anneal_time,
                 &DASClientParameters::repetition,      &DASClientParameters::proc,
                 &DASClientParameters::schedule_type,   &DASClientParameters::sa_temper,
                 &DASClientParameters::qmc_gamma,       &DASClientParameters::qmc_temper,
                 &DASClientParameters::decrease_factor, &DASClientParameters::pt_temper,
                 &DASClientParameters::pt_factor};

  // No member set, the schedule's included.
  bool empty() const;

  // The set members in declaration order, then "schedule" (its set members); the schedule is left
  // out when it is empty and `empty_schedule` is false (the request file).
  template <class Writer>
  void WriteJson(Writer& w, bool empty_schedule = true) const {
    WriteSettingMembers(w, *this);
    // With the default true an empty schedule is still written as "schedule": {}; the request file
    // passes false, so there the key is dropped when no schedule member is set.
    if (!empty_schedule && schedule.empty()) return;
    w.Key("schedule");
    WriteSettings(w, schedule);
  }
};

namespace detail {

// The enumerations: "" the entry name, "r" "{enumeration}.{entry}".
template <class E>
using DASEnumFormatter = EnumTextReprFormatter<E, DASEnumName<E>>;

}  // namespace detail

}  // namespace libtavo

template <>
struct fmt::formatter<libtavo::DASClientParametersSchedule>
    : libtavo::SettingsJsonFormatter<libtavo::DASClientParametersSchedule> {};
template <>
struct fmt::formatter<libtavo::DASClientParameters> : libtavo::SettingsJsonFormatter<libtavo::DASClientParameters> {};
// The enumeration formatters back the binding's __str__ and __repr__: "{}" yields an entry name
// such as SA, "{:r}" the form with the enumeration's name.
template <>
struct fmt::formatter<libtavo::DASClientAlgorithm> : libtavo::detail::DASEnumFormatter<libtavo::DASClientAlgorithm> {};
template <>
struct fmt::formatter<libtavo::DASClientScheduleType>
    : libtavo::detail::DASEnumFormatter<libtavo::DASClientScheduleType> {};
template <>
struct fmt::formatter<libtavo::DASClientProc> : libtavo::detail::DASEnumFormatter<libtavo::DASClientProc> {};
