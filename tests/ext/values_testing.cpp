// Builds Values objects, which Python cannot construct.
#include "core/poly/poly.hpp"
#include "core/poly/values.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/stl/vector.h>

#include <vector>

namespace nb = nanobind;
using namespace libtavo;

void RegisterValuesTesting(nb::module_& m) {
  // A Values over the allocator of `source` (none when `source` is None) with the given table.
  m.def(
      "make_values",
      [](const Poly* source, std::vector<double> table) {
        return Values(source ? source->allocator() : nullptr, std::move(table));
      },
      nb::arg("source").none(), nb::arg("table"));
}
