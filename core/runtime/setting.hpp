// One declaration per client setting. A client or parameter class declares each setting as a
// Setting member (its name, check, text kind and initial value) and lists the members once in
// `kSettings`; that list drives the Python properties (module/setting_binding.hpp), the text
// forms (settings_json.hpp) and the request writers (ForEachSetSetting):
//
//   struct ExampleParameters {
//     Setting<std::optional<std::int32_t>> timeout{"timeout", CheckTimeout};
//     Setting<std::string> token{"token", nullptr, SettingText::Secret};
//     static constexpr auto kSettings = std::tuple{&ExampleParameters::timeout, &ExampleParameters::token};
//   };
//
// Copies and moves of the owner are the defaulted ones: each Setting copies its value and builds a
// Property record of its own.
//
// Every setting refuses a NaN or an infinity in a float it holds (alone, in an optional, a tuple, a
// list or a duration of float seconds) with std::invalid_argument naming it, before its own check
// runs: a stored setting always prints and is always sendable. SettingRule::Infinite keeps the
// infinities of a setting to which they mean something (still refusing NaN); SettingRule::Header
// refuses control characters in a text that becomes an HTTP header.
#pragma once

#include "core/runtime/property.hpp"
#include "core/runtime/secret.hpp"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace libtavo {

// How a setting's value shows in text forms: as it is, masked as a secret, or as a URL whose
// credentials are masked.
enum class SettingText : std::uint8_t { Plain, Secret, Url };

// A text setting's value as the text forms show it: masked as a secret (MaskSecret), as a URL with
// its credentials masked (MaskUrlCredentials), or as it is.
inline std::string ShownSettingText(std::string_view text, SettingText kind) {
  switch (kind) {
    case SettingText::Secret: return MaskSecret(text);
    case SettingText::Url: return MaskUrlCredentials(text);
    case SettingText::Plain: break;
  }
  return std::string(text);
}

// The checks a setting makes before its own (see above): finite floats only (the default),
// infinities kept, or a header text without control characters.
enum class SettingRule : std::uint8_t { Finite, Infinite, Header };

namespace detail {

// Whether T holds floats: a float type, or an optional, tuple, vector or float duration of them.
template <class T>
struct HoldsFloat : std::is_floating_point<T> {};
template <class T>
struct HoldsFloat<std::optional<T>> : HoldsFloat<T> {};
template <class T, class A>
struct HoldsFloat<std::vector<T, A>> : HoldsFloat<T> {};
template <class... Ts>
struct HoldsFloat<std::tuple<Ts...>> : std::disjunction<HoldsFloat<Ts>...> {};
template <class R, class P>
struct HoldsFloat<std::chrono::duration<R, P>> : std::is_floating_point<R> {};

// Whether no float in `value` is NaN, nor infinite unless `infinite` is set.
template <class T>
bool FloatsAccepted(const T& value, bool infinite) {
  if constexpr (std::is_floating_point_v<T>) {
    return infinite ? !std::isnan(value) : std::isfinite(value);
  } else if constexpr (!HoldsFloat<T>::value) {
    return true;
  } else if constexpr (requires { value.count(); }) {
    return FloatsAccepted(value.count(), infinite);
  } else if constexpr (requires { value.has_value(); }) {
    return !value || FloatsAccepted(*value, infinite);
  } else if constexpr (requires { value.begin(); }) {
    for (const auto& item : value)
      if (!FloatsAccepted(item, infinite)) return false;
    return true;
  } else {
    return std::apply([&](const auto&... item) { return (FloatsAccepted(item, infinite) && ...); }, value);
  }
}

// The text of a header setting (a string, or a set optional string); nullptr for anything else.
template <class T>
const std::string* HeaderText(const T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    return &value;
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    return value ? &*value : nullptr;
  } else {
    return nullptr;
  }
}

}  // namespace detail

template <class T>
class Setting {
 public:
  using value_type = T;
  // Validates a new value, throwing std::invalid_argument with a fixed text.
  using Check = void (*)(const T&);

  explicit Setting(std::string_view name, Check check = nullptr, SettingText text = SettingText::Plain,
                   T initial = T{}, SettingRule rule = SettingRule::Finite)
      : name_(name), text_(text), rule_(rule), check_(check), value_(std::move(initial)), record_(MakeRecord()) {}
  Setting(const Setting& o)
      : name_(o.name_), text_(o.text_), rule_(o.rule_), check_(o.check_), value_(o.value_), record_(MakeRecord()) {}
  Setting(Setting&& o) noexcept(std::is_nothrow_move_constructible_v<T>)
      : name_(o.name_),
        text_(o.text_),
        rule_(o.rule_),
        check_(o.check_),
        value_(std::move(o.value_)),
        record_(MakeRecord()) {}
  Setting& operator=(const Setting& o) {
    value_ = o.value_;
    return *this;
  }
  Setting& operator=(Setting&& o) noexcept(std::is_nothrow_move_assignable_v<T>) {
    value_ = std::move(o.value_);
    return *this;
  }

  std::string_view name() const noexcept { return name_; }
  SettingText text() const noexcept { return text_; }
  SettingRule rule() const noexcept { return rule_; }
  const T& get() const { return record_.get(); }
  // Through the record: the rule's checks, then the setting's own, run first.
  void set(const T& value) { record_.set(value); }
  Property<T>& record() noexcept { return record_; }

 private:
  Property<T> MakeRecord() {
    if (check_ == nullptr && rule_ != SettingRule::Header && !detail::HoldsFloat<T>::value) {
      return Property<T>(value_);
    }
    return Property<T>(value_, [this](T value) {
      CheckRule(value);
      if (check_ != nullptr) check_(value);
      value_ = std::move(value);
    });
  }

  void CheckRule(const T& value) const {
    if (!detail::FloatsAccepted(value, rule_ == SettingRule::Infinite)) {
      throw std::invalid_argument(std::string(name_) +
                                  (rule_ == SettingRule::Infinite ? " must not be NaN" : " must be finite"));
    }
    if (rule_ == SettingRule::Header) {
      if (const std::string* text = detail::HeaderText(value)) CheckHeaderText(name_, *text);
    }
  }

  std::string_view name_;
  SettingText text_;
  SettingRule rule_;
  Check check_;
  T value_;
  Property<T> record_;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// f(setting) for each setting of `owner`, in declaration order.
template <class Owner, class F>
void ForEachSetting(Owner& owner, F&& f) {
  std::apply([&](auto... member) { (f(owner.*member), ...); }, std::remove_cv_t<Owner>::kSettings);
}

// f(setting, value) for each setting that has a value (optional settings that are unset are left
// out), in declaration order; `value` is the plain value, unwrapped from its optional.
template <class Owner, class F>
void ForEachSetSetting(const Owner& owner, F&& f) {
  ForEachSetting(owner, [&](const auto& setting) {
    const auto& value = setting.get();
    if constexpr (IsOptional<std::decay_t<decltype(value)>>::value) {
      if (value) f(setting, *value);
    } else {
      f(setting, value);
    }
  });
}

}  // namespace libtavo
