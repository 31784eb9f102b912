// A parameter class declared with Setting members, for the tests of the declarations' properties
// and text forms.
#include "core/runtime/setting.hpp"
#include "core/runtime/settings_json.hpp"
#include "module/setting_binding.hpp"
#include "testing.hpp"

#include <cmath>
#include <stdexcept>

namespace nb = nanobind;
using namespace libtavo;

namespace {

// Throws std::invalid_argument for 0 or a negative timeout; an empty optional passes.
void CheckTimeout(const std::optional<std::int32_t>& v) {
  if (v && *v <= 0) throw std::invalid_argument("timeout must be positive");
}

// Each member is a Setting given its text name and, optionally, a check, a text kind and a
// default.
struct ExampleParameters {
  Setting<std::optional<std::int32_t>> timeout{"timeout", CheckTimeout};
  // Has no check and uses SettingText::Secret as its text kind.
  Setting<std::string> token{"token", nullptr, SettingText::Secret};
  Setting<std::string> url{"url", nullptr, SettingText::Url, "https://solver.test/v1"};
  Setting<std::optional<std::string>> proxy{"proxy", nullptr, SettingText::Url};
  // Starts as true unless set otherwise.
  Setting<bool> compression{"compression", nullptr, SettingText::Plain, true};
  Setting<std::optional<double>> beta{"beta"};
  Setting<std::optional<std::vector<double>>> schedule{"schedule"};
  Setting<std::optional<std::filesystem::path>> write_request_data{"write_request_data"};
  Setting<std::optional<std::chrono::milliseconds>> time_limit{"time_limit"};

  // Lists every Setting member by pointer, in declaration order.
  static constexpr auto kSettings =
      std::tuple{&ExampleParameters::timeout, &ExampleParameters::token, &ExampleParameters::url,
                 &ExampleParameters::proxy, &ExampleParameters::compression, &ExampleParameters::beta,
                 &ExampleParameters::schedule, &ExampleParameters::write_request_data,
                 &ExampleParameters::time_limit};
};

}  // namespace

void BindSettingTests(nb::module_& m) {
  nb::class_<ExampleParameters> cls(m, "ExampleParameters");
  cls.def(nb::init<>());
  DefSettingProperties(cls);
  // The JSON text of all settings serves as the Python str form.
  cls.def("__str__", [](const ExampleParameters& p) { return SettingsJson(p); });
  cls.def("indented", [](const ExampleParameters& p, unsigned indent) { return SettingsJsonIndented(p, indent); });
  cls.def("__copy__", [](const ExampleParameters& p) { return ExampleParameters(p); });
  cls.def("moved", [](ExampleParameters& p) { return ExampleParameters(std::move(p)); });
  // Collects the names in the order in which ForEachSetting visits the settings.
  cls.def("names", [](const ExampleParameters& p) {
    std::vector<std::string> names;
    ForEachSetting(p, [&](const auto& s) { names.emplace_back(s.name()); });
    return names;
  });
}
