// Python properties from a settings owner's declarations (core/runtime/setting.hpp): one
// read-write property per setting, reading and writing through its Property record (so the
// setting's check runs); an unset optional reads as None and None unsets it.
#pragma once

#include "core/runtime/setting.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/stl/chrono.h>
#include <nanobind/stl/filesystem.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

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

}  // namespace libtavo
