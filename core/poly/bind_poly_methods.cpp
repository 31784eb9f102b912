// Poly conversions, text forms, iteration and single-variable accessors.
#include "core/poly/bind_poly_members.hpp"
#include "core/poly/poly_binding.hpp"
#include "core/poly/poly_format.hpp"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>

namespace nb = nanobind;

namespace libtavo::detail {
namespace {

// One message shared by __int__, __index__ and __float__ when the polynomial is not constant.
constexpr const char* kNumberValueError = "only constant Poly can be converted to a number value";

// A live position in a polynomial's term storage; the Python iterator keeps the polynomial alive.
struct PolyIterator {
  // A raw pointer, kept valid by keep_alive on Poly.__iter__.
  const Poly* poly;
  std::size_t position;
  // The stamp of the term storage when the iterator was made. NextTerm compares against it on
  // every step.
  std::uint64_t stamp;
};

std::int32_t ToInt(const Poly& p) {
  auto c = p.try_constant_value();
  if (!c) throw nb::value_error(kNumberValueError);
  // Truncation toward zero, as Python's int() does: 2.7 gives 2 and -2.7 gives -2. The range check
  // then tests the truncated value.
  const double t = std::trunc(*c);
  if (std::isnan(t)) throw nb::value_error("cannot convert nan to a 32-bit integer");
  // NaN is already refused above. An infinity fails this test and raises OverflowError with the
  // original value in the message.
  if (!(t >= INT32_MIN && t <= INT32_MAX)) {
    PyErr_SetString(PyExc_OverflowError, fmt::format("cannot convert {} to a 32-bit integer", *c).c_str());
    throw nb::python_error();
  }
  return static_cast<std::int32_t>(t);
}

using TermTuple = nb::typed<nb::tuple, nb::typed<nb::tuple, Poly, nb::ellipsis>, double>;

TermTuple NextTerm(PolyIterator& it) {
  const Poly& p = *it.poly;
  // The stamp is checked before the end test, so a change is reported even once the terms are
  // exhausted.
  if (p.terms().stamp() != it.stamp) throw std::runtime_error("Poly changed during iteration");
  if (it.position >= p.size()) throw nb::stop_iteration();
  const Term& term = p.terms()[it.position++];
  const std::size_t n = term.first.size();
  PyObject* vars = PyTuple_New(static_cast<Py_ssize_t>(n));
  if (!vars) throw nb::value_error("failed to create tuple object");
  nb::tuple variables = nb::steal<nb::tuple>(vars);
  for (std::size_t i = 0; i < n; ++i) {
    // Each id becomes a single-variable Poly on the same allocator. release() hands its reference
    // to the tuple, because PyTuple_SET_ITEM takes it over.
    nb::object v = nb::cast(Poly(p.allocator(), Symbols{term.first[i]}));
    PyTuple_SET_ITEM(vars, static_cast<Py_ssize_t>(i), v.release().ptr());
  }
  return nb::make_tuple(variables, term.second);
}

VariableWrapper AsVariable(const Poly& p) {
  const VariableRecord& record = p.single_variable();
  return VariableWrapper{record.id, p.allocator()};
}

}  // namespace

void BindPolyConversions(PolyClass& cls) {
  cls.def("__len__", [](const Poly& p) { return p.size(); })
      .def("__pow__",
           [](const Poly& p, int n) {
             // Negative exponents are refused here because pow takes an unsigned count.
             if (n < 0) throw std::invalid_argument("exponent value must be greater than or equal to 0");
             return pow(p, static_cast<std::uint64_t>(n));
           })
      .def(
          "__ipow__",
          [](nb::pointer_and_handle<Poly> self, int n) {
            if (n < 0) throw std::invalid_argument("exponent value must be greater than or equal to 0");
            *self.p = pow(*self.p, static_cast<std::uint64_t>(n));
            // The same Python object is returned, so after `p **= n` the name still refers to the
            // object that changed.
            return nb::borrow<nb::typed<nb::object, Poly>>(self.h);
          })
      .def("__int__", &ToInt)
      .def("__index__", &ToInt)
      .def("__float__",
           [](const Poly& p) {
             auto c = p.try_constant_value();
             if (!c) throw nb::value_error(kNumberValueError);
             return *c;
           })
      .def("__bool__",
           [](const Poly& p) {
             // An empty polynomial is false, and only the constant 1 (one term, no variables,
             // coefficient IsOne) is true. Any other polynomial raises ValueError.
             if (p.empty()) return false;
             if (p.size() == 1 && p.begin()->first.empty() && IsOne(p.begin()->second)) return true;
             throw nb::value_error("only constant Poly with 0 or 1 can be converted to a bool value");
           })
      .def("__str__", [](const Poly& p) { return fmt::format("{}", p); })
      .def("__repr__", [](const Poly& p) { return fmt::format("{:r}", p); })
      .def("_repr_latex_", [](const Poly& p) { return fmt::format("$\\displaystyle {:l}$", p); });

  // The iterator type is nested inside the Poly class and returns itself from __iter__, as the
  // Python iterator protocol needs.
  nb::class_<PolyIterator>(cls, "Iterator")
      .def("__iter__", [](nb::handle self) { return nb::borrow<nb::typed<nb::object, PolyIterator>>(self); })
      .def("__next__", &NextTerm);
  cls.def(
      "__iter__", [](const Poly& p) { return PolyIterator{&p, 0, p.terms().stamp()}; }, nb::keep_alive<0, 1>());
}

void BindPolyVariableAccessors(PolyClass& cls) {
  // Every accessor goes through single_variable(), so the setters change the allocator's record
  // that this polynomial refers to.
  cls.def_prop_ro("id", [](const Poly& p) { return p.single_variable().id; })
      .def_prop_ro("type", [](const Poly& p) { return p.single_variable().type; })
      .def_prop_rw(
          "name", [](const Poly& p) { return p.single_variable().name; },
          [](Poly& p, std::string name) { p.single_variable().name = std::move(name); })
      .def_prop_rw(
          "lower_bound", [](const Poly& p) { return p.single_variable().lower_bound; },
          [](Poly& p, std::optional<double> x) { p.single_variable().set_lower_bound(x); },
          nb::for_setter(nb::arg("value").none()))
      .def_prop_rw(
          "upper_bound", [](const Poly& p) { return p.single_variable().upper_bound; },
          [](Poly& p, std::optional<double> x) { p.single_variable().set_upper_bound(x); },
          nb::for_setter(nb::arg("value").none()))
      .def("as_variable", &AsVariable)
      .def_prop_ro("variables", [](const Poly& p) {
        std::vector<const VariableRecord*> records = p.variables();
        // Sorting by id makes the order of the returned list independent of the order of
        // p.variables().
        std::sort(records.begin(), records.end(),
                  [](const VariableRecord* a, const VariableRecord* b) { return a->id < b->id; });
        std::vector<VariableWrapper> result;
        result.reserve(records.size());
        for (const VariableRecord* r : records) result.push_back(VariableWrapper{r->id, p.allocator()});
        return result;
      });
}

}  // namespace libtavo::detail
