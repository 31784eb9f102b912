// IntermediateMapping as a read-only Python mapping: user variables to polynomials over the
// intermediate model's variables.
#include "core/model/conversion/intermediate_mapping_binding.hpp"
#include "core/model/conversion/intermediate_mapping.hpp"
#include "core/poly/poly_binding.hpp"
#include "core/poly/poly_format.hpp"
#include "module/mapping_protocol.hpp"
#include "module/repr_pretty.hpp"

#include <nanobind/stl/string.h>

namespace nb = nanobind;

namespace libtavo {
namespace {

constexpr const char* kClassName = "IntermediateMapping";

// The mapping's entries: user variables to polynomials.
struct MappingEntries {
  using Key = Poly;
  using Value = Poly;
  // These are static hooks passed to BindReadOnlyMapping at the end of the file. KeyAt and ValueAt
  // address entries by position i, and Find addresses them by key polynomial.
  static std::size_t Size(const IntermediateMapping& m) { return m.size(); }
  static std::optional<Poly> Find(const IntermediateMapping& m, const Poly& key) { return m.Find(key); }
  // The i-th entry holds a variable id, and Key turns it into the key polynomial.
  static Poly KeyAt(const IntermediateMapping& m, std::size_t i) { return m.Key(m.At(i).first); }
  static Poly ValueAt(const IntermediateMapping& m, std::size_t i) { return std::move(m.At(i).second); }
  static std::string KeyText(const Poly& key) { return PolyText(key); }
};

// Joins the entries in ForEach order, and form picks the repr or str form of each entry.
std::string Entries(const IntermediateMapping& mapping, TextForm form) {
  fmt::memory_buffer out;
  // first keeps the separator off the front, so entries a and b give "a, b".
  bool first = true;
  mapping.ForEach([&](std::uint32_t id, const Poly& value) {
    if (!first) fmt::format_to(std::back_inserter(out), ", ");
    first = false;
    if (form == TextForm::Repr) {
      fmt::format_to(std::back_inserter(out), "{:r}", MappingEntry{mapping.Key(id), value});
    } else {
      fmt::format_to(std::back_inserter(out), "{}", MappingEntry{mapping.Key(id), value});
    }
  });
  return fmt::to_string(out);
}

void ReprPrettyMapping(const IntermediateMapping& mapping, nb::handle p, StrictBool cycle) {
  // IPython's pretty-printer hook: entries always use their repr form, joined by "," under the
  // class name, and cycle is passed on to ReprPretty.
  ReprPretty(p, cycle.value, kClassName, ",", [&](detail::PrettyGroup& line) {
    mapping.ForEach(
        [&](std::uint32_t id, const Poly& value) { line(fmt::format("{:r}", MappingEntry{mapping.Key(id), value})); });
  });
}

}  // namespace

void BindIntermediateMapping(nb::handle scope) {
  nb::class_<IntermediateMapping> cls(scope, kClassName);
  cls.def("__repr__",
          [](const IntermediateMapping& m) {
            // Doubled braces are literal in fmt, so an empty mapping gives IntermediateMapping({})
            // and its str gives {}.
            return fmt::format("{}({{{}}})", kClassName, Entries(m, TextForm::Repr));
          })
      .def("__str__", [](const IntermediateMapping& m) { return fmt::format("{{{}}}", Entries(m, TextForm::Str)); })
      .def("_repr_pretty_", &ReprPrettyMapping);
  BindReadOnlyMapping<MappingEntries>(cls);
}

}  // namespace libtavo
