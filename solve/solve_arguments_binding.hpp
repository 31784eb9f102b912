// The arguments that solve and parallel_solve share: the client (ClientRef), the objective forms of
// their second overloads and embedding_timeout, with their casters; and the options' Python
// parameters, written once for both functions.
#pragma once

#include "core/model/model_binding.hpp"
#include "core/poly/poly_binding.hpp"
#include "module/casters.hpp"
#include "module/string_or_enum.hpp"
#include "module/timedelta_arg.hpp"
#include "solve/any_result_binding.hpp"
#include "solve/solve_pipeline.hpp"

#include <cstdint>
#include <utility>

namespace libtavo {

// The client argument: a reference to one of the clients, tried in the clients' order.
struct ClientRef {
  ClientVariants<SolveClients>::Ref client;
};

// The first argument of the second overload, tried as Poly, Matrix, Constraint, ConstraintList.
struct ObjectiveForm {
  std::variant<const Poly*, const Matrix*, ConstraintArgument> value;
};

// embedding_timeout: seconds, given as a number or as a datetime.timedelta.
struct Seconds {
  double value = 0.0;
};

}  // namespace libtavo

namespace nanobind::detail {

template <class... Clients>
struct ClientRefCaster {
  static constexpr auto Name = const_name("Union[") +
                               concat(make_caster<Clients>::Name...) + const_name("]");
  static bool Load(handle src, libtavo::ClientRef& out) noexcept {
    return (... || [&] {
      const Clients* c = libtavo::LoadInstance<Clients>(src);
      if (c) out.client = c;
      return c != nullptr;
    }());
  }
};

template <class... Clients>
ClientRefCaster<Clients...> ClientRefCasterOf(libtavo::ClientList<Clients...>);
using SolveClientRefCaster = decltype(ClientRefCasterOf(libtavo::SolveClients{}));

template <>
struct type_caster<libtavo::ClientRef> {
  NB_TYPE_CASTER(libtavo::ClientRef, SolveClientRefCaster::Name)
  bool from_python(handle src, uint32_t, cleanup_list*) noexcept { return SolveClientRefCaster::Load(src, value); }
};

template <>
struct type_caster<libtavo::ObjectiveForm> {
  NB_TYPE_CASTER(libtavo::ObjectiveForm, const_name("Union[") + make_caster<libtavo::Poly>::Name + const_name(", ") +
                                             make_caster<libtavo::Matrix>::Name + const_name(", ") +
                                             make_caster<libtavo::Constraint>::Name + const_name(", ") +
                                             make_caster<libtavo::ConstraintList>::Name + const_name("]"))
  bool from_python(handle src, uint32_t, cleanup_list*) noexcept {
    if (const auto* p = libtavo::LoadInstance<libtavo::Poly>(src)) {
      value.value = p;
      return true;
    }
    if (const auto* m = libtavo::LoadInstance<libtavo::Matrix>(src)) {
      value.value = m;
      return true;
    }
    libtavo::ConstraintArgument constraints;
    if (!libtavo::LoadConstraintArgument(src, constraints)) return false;
    value.value = std::move(constraints);
    return true;
  }
};

template <>
struct type_caster<libtavo::Seconds> {
  NB_TYPE_CASTER(libtavo::Seconds, const_name("Union[float, datetime.timedelta]"))
  bool from_python(handle src, uint32_t flags, cleanup_list*) noexcept {
    PyObject* o = src.ptr();
    if (PyFloat_CheckExact(o)) {
      value.value = PyFloat_AS_DOUBLE(o);
      return true;
    }
    if (libtavo::Converting(flags)) {
      const double v = PyFloat_AsDouble(o);
      if (!(v == -1.0 && PyErr_Occurred())) {
        value.value = v;
        return true;
      }
      PyErr_Clear();
    }
    if (const auto parts = libtavo::ReadTimedelta(src)) {
      value.value = libtavo::TimedeltaSeconds(*parts);
      return true;
    }
    if (PyFloat_Check(o)) {
      value.value = PyFloat_AsDouble(o);
      return true;
    }
    return false;
  }
};

}  // namespace nanobind::detail

namespace libtavo {

// The model solved for an objective form: a copy of a Poly or Matrix objective; the constraints of a
// Constraint or ConstraintList (shared) with the zero objective.
inline Model ModelOf(const ObjectiveForm& form) {
  if (const auto* p = std::get_if<const Poly*>(&form.value)) return Model(Objective(std::make_shared<Poly>(**p)));
  if (const auto* m = std::get_if<const Matrix*>(&form.value)) {
    return Model(Objective(std::make_shared<Matrix>(**m)));
  }
  return Model(Objective(std::make_shared<Poly>()), std::get<ConstraintArgument>(form.value).items());
}

template <class... T>
struct TypeList {};

using NumSolvesArg = IntArg<std::int64_t, IntConversion::IntCall>;

// The Python parameters of the options, in parameter order (the members of BasicSolveOptions): each
// read as Param<T>, where T reads one value (Param is the identity for solve).
template <template <class> class Param>
using SolveOptionParams = TypeList<Param<IntegerEncodingMethodArg>, Param<QuadratizationMethodArg>, Param<double>,
                                   Param<StringOrEnum<EmbeddingMethod>>, Param<Seconds>, Param<double>,
                                   Param<Exact<bool>>, Param<NumSolvesArg>, Param<Exact<bool>>, Param<Exact<bool>>>;

// The value of an option as its parameter read it.
template <class T>
T OptionValue(T value) {
  return value;
}
inline double OptionValue(Seconds seconds) { return seconds.value; }
inline bool OptionValue(Exact<bool> flag) { return flag.value; }
inline std::int64_t OptionValue(NumSolvesArg count) { return count.value; }

// The function of a module function with options, for nanobind to read: its parameters are `Lead...`,
// the options' `Opt...` and `Trail...`; body(lead..., make_options(options...), trail...) runs it.
template <class... Lead, class... Opt, class... Trail, class MakeOptions, class Body>
auto WithSolveOptions(TypeList<Lead...>, TypeList<Opt...>, TypeList<Trail...>, MakeOptions make_options, Body body) {
  return [make_options, body](Lead... lead, Opt... options, Trail... trail) {
    return body(std::forward<Lead>(lead)..., make_options(std::move(options)...), std::forward<Trail>(trail)...);
  };
}

// Adds `function` to the module as `name` with the parameter names and defaults of solve: `model`,
// `client`, the options, then `trailing`.
template <class Function, class... Trailing>
void DefWithSolveOptions(nanobind::module_& m, const char* name, Function&& function, const Trailing&... trailing) {
  namespace nb = nanobind;
  m.def(name, std::forward<Function>(function), nb::arg("model"), nb::arg("client"),
        nb::arg("integer_encoding_method") = IntegerEncodingMethod::Default,
        nb::arg("quadratization_method") = QuadratizationMethod::IshikawaKZFD, nb::arg("substitution_multiplier") = 1.0,
        nb::arg("embedding_method") = EmbeddingMethod::Default, nb::arg("embedding_timeout") = 10.0,
        nb::arg("chain_strength") = 1.0, nb::arg("dry_run") = false, nb::arg("num_solves") = 1,
        nb::arg("filter_solution") = true, nb::arg("sort_solution") = true, trailing...);
}

}  // namespace libtavo
