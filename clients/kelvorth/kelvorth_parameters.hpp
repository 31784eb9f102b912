// The solve parameters of KelvorthClient: what the answer contains (outputs) and the search
// settings, each written into the request only when set.
#pragma once

#include "core/runtime/setting.hpp"
#include "core/runtime/settings_json.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <tuple>

namespace libtavo {

struct KelvorthClientParametersOutputs {
  Setting<std::optional<bool>> spins{"spins"};
  Setting<std::optional<bool>> energies{"energies"};
  Setting<std::optional<bool>> sort{"sort"};
  Setting<std::optional<bool>> duplicate{"duplicate"};
  Setting<std::optional<bool>> feasibilities{"feasibilities"};
  Setting<std::optional<std::int32_t>> num_outputs{"num_outputs"};

  static constexpr auto kSettings =
      std::tuple{&KelvorthClientParametersOutputs::spins, &KelvorthClientParametersOutputs::energies,
                 &KelvorthClientParametersOutputs::sort, &KelvorthClientParametersOutputs::duplicate,
                 &KelvorthClientParametersOutputs::feasibilities, &KelvorthClientParametersOutputs::num_outputs};
};

void CheckKelvorthTimeout(const std::optional<std::chrono::milliseconds>& value);
void CheckKelvorthNumGpus(const std::optional<std::int32_t>& value);

struct KelvorthClientParameters {
  KelvorthClientParametersOutputs outputs;
  Setting<std::optional<std::chrono::milliseconds>> timeout{"timeout", CheckKelvorthTimeout};
  Setting<std::optional<std::int32_t>> num_gpus{"num_gpus", CheckKelvorthNumGpus};
  Setting<std::optional<bool>> penalty_calibration{"penalty_calibration"};

  static constexpr auto kSettings = std::tuple{&KelvorthClientParameters::timeout, &KelvorthClientParameters::num_gpus,
                                               &KelvorthClientParameters::penalty_calibration};

  // "outputs" (always), then the set parameters: the members that open every request.
  template <class Writer>
  void WriteJson(Writer& w) const {
    w.Key("outputs");
    WriteSettings(w, outputs);
    WriteSettingMembers(w, *this);
  }
};

}  // namespace libtavo
