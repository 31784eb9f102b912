// Poly evaluation, substitution, shape predicates and the dictionary form.
#include "core/poly/bind_poly_members.hpp"
#include "core/poly/poly_binding.hpp"
#include "core/runtime/diagnostics.hpp"
#include "core/poly/values.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <stdexcept>

namespace nb = nanobind;

namespace libtavo::detail {
namespace {

double Evaluate(const Poly& p, const Values& values, std::optional<double> default_value) {
  return EvaluatePoly(p, values.value_table(), default_value);
}

using TermDict = nb::typed<nb::dict, nb::typed<nb::tuple, int, nb::ellipsis>, double>;

// Maps the tuple of variable ids of each term to its coefficient, so a constant term's key is the
// empty tuple.
TermDict AsDict(const Poly& p) {
  PyObject* dict = PyDict_New();
  if (!dict) throw nb::value_error("failed to create dict object");
  // From here `result` owns the dict, so a throw later in the loop releases it.
  TermDict result = nb::steal<TermDict>(dict);
  for (const Term& term : p) {
    const std::size_t n = term.first.size();
    PyObject* key = PyTuple_New(static_cast<Py_ssize_t>(n));
    if (!key) throw nb::value_error("failed to create tuple object");
    // key_ref owns the tuple, releasing it on a throw and after PyDict_SetItem, which takes its
    // own reference to the key and the value.
    nb::object key_ref = nb::steal(key);
    for (std::size_t i = 0; i < n; ++i) {
      PyObject* id = PyLong_FromUnsignedLong(term.first[i]);
      if (!id) throw nb::python_error();
      // PyTuple_SET_ITEM takes over the reference to `id`, so it needs no release of its own.
      PyTuple_SET_ITEM(key, static_cast<Py_ssize_t>(i), id);
    }
    PyObject* value = PyFloat_FromDouble(term.second);
    if (!value) throw nb::python_error();
    // value_ref releases the float once the dict has taken its own reference.
    nb::object value_ref = nb::steal(value);
    if (PyDict_SetItem(dict, key, value) != 0) throw nb::python_error();
  }
  return result;
}

}  // namespace

void BindPolyEvaluation(PolyClass& cls) {
  // Overloads are tried in the order they are bound: no default, a numeric default, then
  // default=None.
  cls.def(
         "evaluate",
         [](const Poly& p, const Values& values) {
           // Checks `values` against p's allocator before any lookup.
           CheckValuesAllocator(p, values);
           return Evaluate(p, values, std::nullopt);
         },
         nb::arg("values"))
      .def(
          "evaluate",
          [](const Poly& p, const Values& values, Number default_value) {
            CheckValuesAllocator(p, values);
            return Evaluate(p, values, default_value.value);
          },
          nb::arg("values"), nb::arg("default"))
      .def(
          "evaluate",
          [](const Poly& p, const Values& values, std::nullptr_t) {
            CheckValuesAllocator(p, values);
            // An explicit default=None calls partial_evaluate on the value table instead of
            // EvaluatePoly.
            return p.partial_evaluate(values.value_table());
          },
          nb::arg("values"), nb::arg("default").none())
      .def(
          "decode",
          [](const Poly& p, const Values& values) {
            // Each decode overload issues the deprecation warning and then works like the evaluate
            // overload with the same arguments, except that none of them calls
            // CheckValuesAllocator.
            WarnDecodeDeprecated("Poly");
            return Evaluate(p, values, std::nullopt);
          },
          nb::arg("values"))
      .def(
          "decode",
          [](const Poly& p, const Values& values, Number default_value) {
            WarnDecodeDeprecated("Poly");
            return Evaluate(p, values, default_value.value);
          },
          nb::arg("values"), nb::arg("default"))
      .def(
          "decode",
          [](const Poly& p, const Values& values, std::nullptr_t) {
            WarnDecodeDeprecated("Poly");
            return p.partial_evaluate(values.value_table());
          },
          nb::arg("values"), nb::arg("default").none())
      .def(
          "substitute",
          [](const Poly& p, SubstitutionDict mapping) {
            // The dict is first read into a substitution mapping, and the result comes from
            // ApplySubstitution.
            return ApplySubstitution(p, ReadSubstitutionMapping(mapping.dict));
          },
          nb::arg("mapping"))
      .def("is_number", [](const Poly& p) { return p.is_constant(); })
      .def("is_variable", [](const Poly& p) { return p.is_single_variable(); })
      .def("is_linear", [](const Poly& p) { return p.is_linear(); })
      .def("is_quadratic", [](const Poly& p) { return p.is_quadratic(); })
      .def("degree", [](const Poly& p) { return p.degree(); })
      .def("as_dict", &AsDict)
      .def("asdict", &AsDict, "alias of :meth:`~zandrel.Poly.as_dict`");
}

}  // namespace libtavo::detail
