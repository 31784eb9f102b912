#include "clients/gurobi/gurobi_parameters.hpp"

#include "clients/gurobi/gurobi_library.hpp"

#include <random>
#include <type_traits>

namespace libtavo {

namespace {

std::int32_t DrawSeed() {
  std::random_device source;
  std::uniform_int_distribution<std::int32_t> range(0, 2000000000);
  return range(source);
}

}  // namespace

void ApplyParameters(const GurobiClientParameters& parameters, gurobi::Model& model) {
  const std::optional<bool>& log = parameters.log_to_console.get();
  model.SetParam("LogToConsole", (log && *log) ? 1 : 0);
  std::size_t row = 0;
  ForEachSetting(parameters, [&](const auto& setting) {
    const std::string name(GurobiClientParameters::kGurobiNames[row++]);
    if (row == 1) return;  // LogToConsole, sent above
    const auto& value = setting.get();
    using V = typename std::decay_t<decltype(value)>::value_type;
    if (!value) {
      if (name == "Seed") model.SetParam(name, static_cast<int>(DrawSeed()));
      return;
    }
    if constexpr (std::is_same_v<V, std::int32_t>) {
      model.SetParam(name, static_cast<int>(*value));
    } else if constexpr (std::is_same_v<V, double>) {
      model.SetParam(name, *value);
    } else if constexpr (std::is_same_v<V, std::chrono::duration<double>>) {
      model.SetParam(name, value->count());
    } else if constexpr (std::is_same_v<V, std::string>) {
      model.SetParam(name, *value);
    } else if constexpr (std::is_same_v<V, std::filesystem::path>) {
      model.SetParam(name, value->native());
    }
  });
}

}  // namespace libtavo
