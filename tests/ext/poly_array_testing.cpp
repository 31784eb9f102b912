// PolyArray internals: the index parser on arbitrary shapes, the reshape routine, block sharing,
// strides, the fmt formatter and the LaTeX rewrite.
#include "core/array/poly_array_format.hpp"
#include "core/array/poly_array_index_binding.hpp"
#include "core/array/poly_array_reshape.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>
#include <nanobind/stl/vector.h>

#include <cstdint>
#include <string>
#include <vector>

namespace nb = nanobind;
using namespace libtavo;

namespace {

// Integer, Range and NewAxis get their own tags; every other kind falls through to "ellipsis".
const char* KindName(SliceRecord::Kind kind) {
  switch (kind) {
    case SliceRecord::Kind::Integer: return "int";
    case SliceRecord::Kind::Range: return "range";
    case SliceRecord::Kind::NewAxis: return "newaxis";
    default: return "ellipsis";
  }
}

// An unset bound becomes None, so a missing start stays distinct from an explicit 0.
nb::object Optional(bool present, std::int64_t v) { return present ? nb::object(nb::int_(v)) : nb::none(); }

// ("single", j), ("element", [p...]) or ("slices", [(kind, ...), ...]).
nb::tuple DescribeSelection(const IndexSelection& selection) {
  // The alternatives are tried in order (single integer, element position), and only the slice
  // list remains for the std::get below.
  if (const auto* j = std::get_if<std::int64_t>(&selection)) return nb::make_tuple("single", *j);
  if (const auto* p = std::get_if<ElementPosition>(&selection)) {
    return nb::make_tuple("element", std::vector<std::int64_t>(p->begin(), p->end()));
  }
  nb::list records;
  for (const SliceRecord& r : std::get<SliceList>(selection)) {
    if (r.kind == SliceRecord::Kind::Range) {
      // Each missing bound is None. For example, a record with only has_start set and start 1
      // gives ("range", 1, None, None).
      records.append(nb::make_tuple("range", Optional(r.has_start, r.start), Optional(r.has_stop, r.stop),
                                    Optional(r.has_step, r.step)));
    } else if (r.kind == SliceRecord::Kind::Integer) {
      // The integer index of an Integer record is read from its start field.
      records.append(nb::make_tuple("int", r.start));
    } else {
      records.append(nb::make_tuple(KindName(r.kind)));
    }
  }
  return nb::make_tuple("slices", records);
}

}  // namespace

void RegisterPolyArrayTesting(nb::module_& m) {
  // The index argument accepts None, which goes to ParseIndex like any other index.
  m.def("parse_index", [](const std::vector<std::size_t>& shape, const PolyArrayIndex& index) {
    return DescribeSelection(ParseIndex(shape, index));
  }, nb::arg("shape"), nb::arg("index").none());
  m.def("reshape_poly_array", [](const PolyArray& a, const std::vector<std::size_t>& shape, bool copy) {
    return ReshapePolyArray(a, shape, copy);
  });
  m.def("shares_block", [](const PolyArray& a, const PolyArray& b) {
    // This is false whenever a has no owner, so two arrays that both lack a block never count as
    // sharing one.
    return a.storage().owner() && a.storage().owner() == b.storage().owner();
  });
  // The pointer difference counts elements, not bytes, from the start of the owning block to the
  // array's first element.
  m.def("first_element_offset", [](const PolyArray& a) { return a.data() - a.storage().owner().get(); });
  m.def("poly_array_strides", [](const PolyArray& a) {
    return std::vector<std::ptrdiff_t>(a.strides().begin(), a.strides().end());
  });
  m.def("format_poly_array", [](const std::string& format, const PolyArray& a) {
    // The caller passes the whole format string, which fmt::runtime checks only when formatting,
    // so a bad spec throws then.
    return fmt::format(fmt::runtime(format), a);
  });
  m.def("poly_array_text_to_latex", [](std::string_view text) { return PolyArrayTextToLatex(text); });
}
