/*
 * Exposes Values to Python as a read-only mapping from variable polynomials to doubles, with str,
 * repr and pretty-print forms. ValuesEntries adapts Values to BindReadOnlyMapping: lookup by key
 * goes through FindValue, and position i comes from Entries(). Keys are rebuilt as Poly objects
 * from the stored ids through EntryKey.
 */
#include "core/poly/poly_binding.hpp"
#include "core/poly/poly_format.hpp"
#include "core/poly/bind_values.hpp"
#include "core/poly/values.hpp"
#include "module/mapping_protocol.hpp"
#include "module/repr_pretty.hpp"

#include <nanobind/stl/string.h>

namespace nb = nanobind;

namespace libtavo::detail {
namespace {

// Values as a read-only mapping from variables to their values.
struct ValuesEntries {
  using Key = Poly;
  using Value = double;
  static std::size_t Size(const Values& v) { return v.Entries().size(); }
  static std::optional<double> Find(const Values& v, const Poly& key) { return v.FindValue(key); }
  static Poly KeyAt(const Values& v, std::size_t i) { return v.EntryKey(v.Entries()[i].first); }
  static double ValueAt(const Values& v, std::size_t i) { return v.Entries()[i].second; }
  static std::string KeyText(const Poly& key) { return PolyText(key); }
};

void ReprPrettyValues(const Values& values, nb::handle p, StrictBool cycle) {
  ReprPretty(p, cycle.value, "Values", ",", [&](PrettyGroup& line) {
    // Each entry is one line: the repr of its variable, then its value.
    for (const auto& [id, value] : values.Entries()) line(fmt::format("{:r}: {}", values.EntryKey(id), value));
  });
}

}  // namespace

void BindValues(nb::module_& m) {
  nb::class_<Values> cls(m, "Values");
  cls.def("__repr__", [](const Values& v) { return ValuesText(v, true); })
      .def("__str__", [](const Values& v) { return ValuesText(v, false); })
      .def("_repr_pretty_", &ReprPrettyValues);
  BindReadOnlyMapping<ValuesEntries>(cls);
}

}  // namespace libtavo::detail
