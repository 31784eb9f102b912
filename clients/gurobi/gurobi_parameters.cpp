/*
 * Links each Gurobi client setting to its Gurobi parameter name through one table, built from the
 * ZANDREL_GUROBI_PARAMETERS rows. WriteJson walks that table to write the settings, and
 * ApplyParameters walks it to send each set value to a model through SetParam.
 */
#include "clients/gurobi/gurobi_parameters.hpp"

#include "clients/gurobi/gurobi_library.hpp"

#include <random>
#include <type_traits>

namespace libtavo {

namespace {

// Draws uniformly from 0 to 2000000000 inclusive, using std::random_device.
std::int32_t DrawSeed() {
  std::random_device source;
  std::uniform_int_distribution<std::int32_t> range(0, 2000000000);
  return range(source);
}

}  // namespace

GurobiClientParameters::GurobiClientParameters() = default;
GurobiClientParameters::GurobiClientParameters(const GurobiClientParameters& o) = default;
GurobiClientParameters::GurobiClientParameters(GurobiClientParameters&& o) noexcept = default;
GurobiClientParameters& GurobiClientParameters::operator=(const GurobiClientParameters& o) = default;
GurobiClientParameters& GurobiClientParameters::operator=(GurobiClientParameters&& o) noexcept = default;
GurobiClientParameters::~GurobiClientParameters() = default;

namespace {

// One row per parameter, in macro order; ApplyParameters depends on row 0 being LogToConsole.
constexpr GurobiParameter kGurobiParameters[] = {
#define ZANDREL_GUROBI_ROW(kind, name, gurobi_name) {&GurobiClientParameters::name, gurobi_name},
    ZANDREL_GUROBI_PARAMETERS(ZANDREL_GUROBI_ROW)
#undef ZANDREL_GUROBI_ROW
};

}  // namespace

std::span<const GurobiParameter> GurobiParameterTable() { return kGurobiParameters; }

template <class Writer>
void GurobiClientParameters::WriteJson(Writer& w) const {
  for (const GurobiParameter& row : kGurobiParameters)
    std::visit([&](auto member) { WriteSettingMember(w, this->*member); }, row.member);
}

// The template is defined in this file, so each writer type it is used with is instantiated here.
template void GurobiClientParameters::WriteJson(rapidjson::Writer<rapidjson::StringBuffer>&) const;
template void GurobiClientParameters::WriteJson(rapidjson::PrettyWriter<rapidjson::StringBuffer>&) const;

void ApplyParameters(const GurobiClientParameters& parameters, gurobi::Model& model) {
  const std::optional<bool>& log = parameters.log_to_console.get();
  // Always sent: 1 only when the setting is set and true, so an unset value turns console logging
  // off.
  model.SetParam("LogToConsole", (log && *log) ? 1 : 0);
  // Rows from 1 onward; unset values are skipped, except Seed, which gets a fresh random seed, so
  // runs without a seed vary.
  for (const GurobiParameter& row : std::span(kGurobiParameters).subspan(1)) {  // LogToConsole sent above
    const std::string name(row.gurobi_name);
    std::visit(
        [&](auto member) {
          const auto& value = (parameters.*member).get();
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
            // A duration is sent as its count in seconds.
            model.SetParam(name, value->count());
          } else if constexpr (std::is_same_v<V, std::string>) {
            // A secret value is registered before it is sent, so any error message that quotes it
            // is masked.
            if ((parameters.*member).text() == SettingText::Secret) model.AddSecret(*value);
            model.SetParam(name, *value);
          } else if constexpr (std::is_same_v<V, std::filesystem::path>) {
            model.SetParam(name, value->native());
          }
        },
        row.member);
  }
}

}  // namespace libtavo
