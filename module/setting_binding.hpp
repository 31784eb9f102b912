// Python properties from a settings owner's declarations (core/runtime/setting.hpp): one
// read-write property per setting, reading and writing through its Property record (so the
// setting's check runs); an unset optional reads as None and None unsets it.
//
// An owner whose settings do more than store a value gives hooks that the properties go through:
// `owner.SetSetting(member, value)` (for example to drop a cache that the setting feeds) and
// `owner.GetSetting(member)` (a value read through a hook); each is used for the settings whose
// member pointer it takes.
#pragma once

#include "core/runtime/setting.hpp"
#include "core/runtime/settings_json.hpp"
#include "core/runtime/utf8.hpp"
#include "module/repr_pretty.hpp"
#include "module/sequence_reading.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/stl/chrono.h>
#include <nanobind/stl/filesystem.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

namespace libtavo {

// Text read from an answer as a Python str: bytes that are not UTF-8 show as "\xHH"
// (EscapeInvalidUtf8), so that reading a record never fails to decode.
inline nanobind::str TextStr(std::string_view text) {
  const std::string shown = EscapeInvalidUtf8(text);
  return nanobind::str(shown.data(), shown.size());
}

namespace detail {

// A setting's value as its property returns it: a text setting of a record read from an answer (the
// parameters a service echoes) may hold bytes that are not UTF-8, shown as by TextStr.
template <class T>
T PropertyValue(T value) {
  if constexpr (std::is_same_v<T, std::string>) {
    return EscapeInvalidUtf8(value);
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    if (value) *value = EscapeInvalidUtf8(*value);
    return value;
  } else {
    return value;
  }
}

// The argument of a setting's setter: the value itself, but a list is read by ReadSequence.
template <class T>
struct SetterArg {
  using type = T;
  static T Value(T&& arg) { return std::move(arg); }
};
template <class E>
struct SetterArg<std::vector<E>> {
  using type = SequenceArg<E>;
  static std::vector<E> Value(type&& arg) { return std::move(arg.items); }
};
template <class E>
struct SetterArg<std::optional<std::vector<E>>> {
  using type = std::optional<SequenceArg<E>>;
  static std::optional<std::vector<E>> Value(type&& arg) {
    if (!arg) return std::nullopt;
    return std::move(arg->items);
  }
};

template <class Owner, class... Extra, class S, class Base, class... SetterExtra>
void DefSettingProperty(nanobind::class_<Owner, Extra...>& cls, const Owner& probe, S Base::*member,
                        const SetterExtra&... setter_extra) {
  static_assert(std::is_base_of_v<Base, Owner>, "a setting of the class or of a base of it");
  using T = typename S::value_type;
  using Arg = SetterArg<T>;
  const std::string name((probe.*member).name());
  cls.def_prop_rw(
      name.c_str(),
      [member](const Owner& owner) -> T {
        if constexpr (requires { owner.GetSetting(member); }) {
          return owner.GetSetting(member);
        } else {
          return PropertyValue<T>((owner.*member).get());
        }
      },
      [member](Owner& owner, typename Arg::type arg) {
        const T value = Arg::Value(std::move(arg));
        if constexpr (requires { owner.SetSetting(member, value); }) {
          owner.SetSetting(member, value);
        } else {
          (owner.*member).set(value);
        }
      },
      setter_extra...);
}

}  // namespace detail

// The property of one setting (of the class or of a base of it); `setter_extra` annotates the
// setter's argument.
template <class Owner, class... Extra, class S, class Base, class... SetterExtra>
void DefSettingProperty(nanobind::class_<Owner, Extra...>& cls, S Base::*member, const SetterExtra&... setter_extra) {
  const Owner probe{};
  detail::DefSettingProperty(cls, probe, member, setter_extra...);
}

// The properties of every setting in `kSettings`, in its order.
template <class Owner, class... Extra>
void DefSettingProperties(nanobind::class_<Owner, Extra...>& cls) {
  const Owner probe{};
  std::apply([&](auto... member) { (detail::DefSettingProperty(cls, probe, member), ...); }, Owner::kSettings);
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
