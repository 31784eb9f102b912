// Python properties from a settings owner's declarations (core/runtime/setting.hpp): one
// read-write property per setting, reading and writing through its Property record (so the
// setting's check runs); an unset optional reads as None and None unsets it.
#pragma once

#include "core/runtime/setting.hpp"
#include "core/runtime/settings_json.hpp"
#include "module/repr_pretty.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/stl/chrono.h>
#include <nanobind/stl/filesystem.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <fmt/format.h>

#include <string>
#include <tuple>

namespace libtavo {

template <class Owner, class... Extra>
void DefSettingProperties(nanobind::class_<Owner, Extra...>& cls) {
  const Owner probe{};
  std::apply(
      [&](auto... member) {
        (
            [&](auto m) {
              using T = typename std::decay_t<decltype(probe.*m)>::value_type;
              const std::string name((probe.*m).name());
              cls.def_prop_rw(
                  name.c_str(), [m](const Owner& owner) -> T { return (owner.*m).get(); },
                  [m](Owner& owner, const T& value) { (owner.*m).set(value); });
            }(member),
            ...);
      },
      Owner::kSettings);
}

// __str__ (compact JSON), __repr__ ("class_path(JSON)") and _repr_pretty_ (the JSON indented by four,
// through repr_pretty) of a settings owner or of any record with WriteJson (settings_json.hpp).
template <class Owner, class... Extra>
void DefJsonTextForms(nanobind::class_<Owner, Extra...>& cls, const char* class_path) {
  cls.def("__str__", [](const Owner& owner) { return SettingsJson(owner); });
  cls.def("__repr__",
          [class_path](const Owner& owner) { return fmt::format("{}({})", class_path, SettingsJson(owner)); });
  cls.def(
      "_repr_pretty_",
      [class_path](const Owner& owner, nanobind::handle p, bool cycle) {
        repr_pretty(p, cycle, SettingsJsonIndented(owner, 4), 4, class_path);
      },
      nanobind::arg("p"), nanobind::arg("cycle"));
}

}  // namespace libtavo
