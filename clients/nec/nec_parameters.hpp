// The solver settings that NECVA2Client sends with every request ("solve_param"), each written only
// when set, and the vector-mode enumeration.
#pragma once

#include "core/runtime/enum_names.hpp"
#include "core/runtime/setting.hpp"
#include "core/runtime/settings_json.hpp"
#include "core/runtime/text_form.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace libtavo {

enum class NECVA2ClientVectorMode : std::int32_t { Accuracy = 0, Speed = 1 };

template <>
struct EnumNames<NECVA2ClientVectorMode> {
  static constexpr std::string_view kName = "NECVA2ClientVectorMode";
  static constexpr std::array<std::pair<std::string_view, NECVA2ClientVectorMode>, 2> kEntries{{
      {"Accuracy", NECVA2ClientVectorMode::Accuracy},
      {"Speed", NECVA2ClientVectorMode::Speed},
  }};
};

// "Accuracy" or "Speed"; empty outside the two entries.
std::string_view NECVA2ClientVectorModeName(NECVA2ClientVectorMode mode) noexcept;
// The JSON form: the entry name in lower case ("accuracy", "speed").
std::string SettingJsonText(NECVA2ClientVectorMode mode);

using NECVA2BetaRange = std::tuple<double, double, std::int32_t>;
// Initial spins by variable name.
using NECVA2InitSpin = std::map<std::string, std::int32_t>;

struct NECVA2ClientParameters {
  Setting<std::optional<std::int32_t>> num_reads{"num_reads"};
  Setting<std::optional<std::int32_t>> num_results{"num_results"};
  Setting<std::optional<std::int32_t>> num_sweeps{"num_sweeps"};
  Setting<std::optional<NECVA2BetaRange>> beta_range{"beta_range"};
  Setting<std::optional<std::vector<double>>> beta_list{"beta_list"};
  Setting<std::optional<bool>> dense{"dense"};
  Setting<std::optional<NECVA2ClientVectorMode>> vector_mode{"vector_mode"};
  Setting<std::optional<std::chrono::seconds>> timeout{"timeout"};
  Setting<std::optional<std::int32_t>> ve_num{"ve_num"};
  // Written with the others, but not a Python property.
  Setting<std::optional<NECVA2InitSpin>> init_spin{"init_spin"};

  // The settings with a Python property, in request order.
  static constexpr auto kSettings = std::tuple{
      &NECVA2ClientParameters::num_reads,  &NECVA2ClientParameters::num_results, &NECVA2ClientParameters::num_sweeps,
      &NECVA2ClientParameters::beta_range, &NECVA2ClientParameters::beta_list,   &NECVA2ClientParameters::dense,
      &NECVA2ClientParameters::vector_mode, &NECVA2ClientParameters::timeout,    &NECVA2ClientParameters::ve_num};

  // The set fields as members of the object `w` is inside, in request order ("solve_param" and
  // the text forms; nothing here is secret).
  template <class Writer>
  void WriteJson(Writer& w) const {
    WriteSettingMembers(w, *this, false);
    WriteSettingMember(w, init_spin, false);
  }
};

}  // namespace libtavo

// "" the entry name, "r" "NECVA2ClientVectorMode.<entry>".
template <>
struct fmt::formatter<libtavo::NECVA2ClientVectorMode>
    : libtavo::EnumTextReprFormatter<libtavo::NECVA2ClientVectorMode, libtavo::NECVA2ClientVectorModeName> {};
