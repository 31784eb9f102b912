// Makes variables on allocators, standing in for a variable generator.
#include "core/poly/poly.hpp"

#include <nanobind/nanobind.h>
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
    return AppendVariables(std::make_shared<VariableAllocator>(), specs);
  });
  // The same on the allocator of `source`.
  m.def("add_variables", [](const Poly& source, const std::vector<VariableSpec>& specs) {
    if (!source.allocator()) throw std::invalid_argument("source has no allocator");
    return AppendVariables(source.allocator(), specs);
  });
}
