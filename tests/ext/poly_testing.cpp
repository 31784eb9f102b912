// Makes variables on allocators, standing in for a variable generator.
#include "core/poly/poly.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace nb = nanobind;
using namespace libtavo;

namespace {

using VariableSpec =
    std::tuple<VariableType, std::optional<std::string>, std::optional<double>, std::optional<double>>;

std::vector<Poly> AppendVariables(const AllocatorPtr& allocator, const std::vector<VariableSpec>& specs) {
  std::vector<Poly> result;
  for (const auto& [type, name, lower, upper] : specs) {
    const std::uint32_t id =
        allocator->append(type, name ? *name : allocator->next_numbered_name(type), lower, upper);
    result.emplace_back(allocator, Symbols{id});
  }
  return result;
}

}  // namespace

void RegisterPolyTesting(nb::module_& m) {
  // Single variables (type, name or None for an automatic name, lower, upper) on a new allocator.
  m.def("make_variables", [](const std::vector<VariableSpec>& specs) {
    return AppendVariables(MakeAllocator(), specs);
  });
  // The same on the allocator of `source`.
  // Builds a polynomial on the allocator of `source` term by term with the sum rule: row i of `keys`
  // (variable ids, sorted into a key) with coefficients[i]; a coefficient within 1e-10 of 0 is skipped.
  // `batched` adds through a TermAdder instead of one add at a time.
  m.def("build_poly", [](const Poly& source, nb::ndarray<const std::uint32_t, nb::ndim<2>, nb::c_contig> keys,
                         nb::ndarray<const double, nb::ndim<1>, nb::c_contig> coefficients, bool batched) {
    if (keys.shape(0) != coefficients.shape(0)) throw std::invalid_argument("keys and coefficients differ in length");
    if (!source.allocator()) throw std::invalid_argument("source has no allocator");
    Poly result(0.0, source.allocator());
    const std::size_t n = keys.shape(0), k = keys.shape(1);
    const std::uint32_t* ids = keys.data();
    const double* c = coefficients.data();
    for (std::size_t i = 0; i < n * k; ++i)
      if (ids[i] >= source.allocator()->size()) throw std::out_of_range("variable id out of range");
    TermAdder adder(result.terms());
    for (std::size_t i = 0; i < n; ++i) {
      if (IsZero(c[i])) continue;
      Symbols key(std::span<const std::uint32_t>(ids + i * k, k));
      if (batched) {
        adder.add(std::move(key), c[i]);
      } else {
        result.terms().add(std::move(key), c[i]);
      }
    }
    adder.flush();
    return result;
  });
  m.def("add_variables", [](const Poly& source, const std::vector<VariableSpec>& specs) {
    if (!source.allocator()) throw std::invalid_argument("source has no allocator");
    return AppendVariables(source.allocator(), specs);
  });
}
