// Objects of a vendor's Python package that hold a client's secrets: a sampler or a cloud client made
// with its token, url and proxy, and what such an object answers (a sample set, whose reads may still
// reach the cloud). The module holds them only in a PackageObject and reaches them only through it, so
// that every Python error of a call into them leaves with the secrets masked along its whole chain
// (module/python_error_text.hpp). What a call gives back is C++ data or another PackageObject, never
// the package's Python object: nothing of the package is read outside.
#pragma once

#include "core/runtime/secret.hpp"
#include "module/python_error_text.hpp"

#include <nanobind/nanobind.h>

#include <memory>
#include <type_traits>
#include <utility>

namespace libtavo {

class PackageObject {
 public:
  PackageObject() = default;

  // The object that make() returns, made under the secrets it is given.
  template <class F>
  static PackageObject Make(SecretMask secrets, F&& make) {
    auto shared = std::make_shared<const SecretMask>(std::move(secrets));
    nanobind::object object = Call([&] { return nanobind::object(make()); }, *shared);
    return PackageObject(std::move(object), std::move(shared));
  }

  // use(object), whose result holds no Python object (Derive keeps those under the secrets).
  template <class F>
  decltype(auto) Use(F&& use) const {
    using Result = std::decay_t<std::invoke_result_t<F, nanobind::handle>>;
    static_assert(!std::is_base_of_v<nanobind::detail::api_tag, Result>,
                  "a Python object read from a package object stays in one: Derive it");
    return Call([&]() -> decltype(auto) { return use(nanobind::handle(object_)); }, *secrets_);
  }

  // The object that derive(object) returns (the sample set of a sampler call), under the same secrets.
  template <class F>
  PackageObject Derive(F&& derive) const {
    nanobind::object object = Call([&] { return nanobind::object(derive(nanobind::handle(object_))); }, *secrets_);
    return PackageObject(std::move(object), secrets_);
  }

  bool is_valid() const noexcept { return object_.is_valid(); }
  // The secrets it is held under, for the text of what it answers (a sample set's repr).
  const SecretMask& secrets() const noexcept { return *secrets_; }

  // The object as the module hands it to the user (a sample set, the solver's properties): the
  // user's from then on; the module reads nothing of it.
  const nanobind::object& HandOut() const noexcept { return object_; }

 private:
  PackageObject(nanobind::object object, std::shared_ptr<const SecretMask> secrets)
      : object_(std::move(object)), secrets_(std::move(secrets)) {}

  template <class F>
  static decltype(auto) Call(F&& call, const SecretMask& secrets) {
    try {
      return call();
    } catch (nanobind::python_error& e) {
      EscapePythonErrorText(e, secrets);
      throw;
    }
  }

  nanobind::object object_;
  std::shared_ptr<const SecretMask> secrets_;
};

}  // namespace libtavo
