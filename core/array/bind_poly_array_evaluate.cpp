// PolyArray.evaluate, its deprecated twin decode, and substitute.
#include "core/array/numpy_result_binding.hpp"
#include "core/array/bind_poly_array_methods.hpp"
#include "core/poly/poly_binding.hpp"
#include "core/runtime/diagnostics.hpp"
#include "core/poly/values.hpp"

#include <fmt/format.h>

#include <optional>
#include <stdexcept>

namespace nb = nanobind;

namespace libtavo {
namespace {

// The values of the elements in row-major order, in one buffer handed to NumPy.
Float64NdArray EvaluateNumbers(const PolyArray& self, const Values& values, std::optional<double> default_value) {
  // The buffer holds one double per element and is filled densely, whatever the array's strides,
  // before it is handed to NumPy with the array's shape.
  std::unique_ptr<double[]> data = AllocateDoubles(self.size());
  double* out = data.get();
  const std::span<const double> table = values.value_table();
  const Poly* in = self.data();
  ForEachOffset(self.shape(), self.strides().data(), [&](std::ptrdiff_t offset) {
    const Poly& p = in[offset];
    // The check runs for each element, so a single mismatched element throws before anything is
    // returned; the buffer is freed by its unique_ptr.
    CheckValuesAllocator(p, values);
    *out++ = EvaluatePoly(p, table, default_value);
  });
  return WrapAsNumpyArray(self.shape(), std::move(data));
}

PolyArray EvaluatePartially(const PolyArray& self, const Values& values) {
  const std::span<const double> table = values.value_table();
  return TransformPolyArray(self, [&](const Poly& p) {
    CheckValuesAllocator(p, values);
    // No default is given, so the result stays a PolyArray of partially evaluated Polys rather
    // than numbers.
    return p.partial_evaluate(table);
  });
}

PolyArray Substitute(const PolyArray& self, const SubstitutionDict& mapping) {
  // The mapping is read once, before any element is transformed, so a bad mapping fails before any
  // work is done.
  const SubstitutionMapping substitution = ReadSubstitutionMapping(mapping.dict);
  return TransformPolyArray(self, [&](const Poly& p) { return ApplySubstitution(p, substitution); });
}

// The three forms of evaluate, or of decode (Deprecated) which warns first.
template <bool Deprecated>
void BindEvaluateForms(PolyArrayClass& cls, const char* name) {
  auto warn_if_deprecated = [] {
    // The warning is compiled in only for decode; evaluate's lambda is empty.
    if constexpr (Deprecated) WarnDecodeDeprecated("PolyArray");
  };
  // Three overloads share one name. The third takes default=None explicitly and returns a
  // PolyArray, while the first two return NumPy numbers.
  cls.def(
      name,
      [warn_if_deprecated](const PolyArray& self, const Values& values) {
        warn_if_deprecated();
        return EvaluateNumbers(self, values, std::nullopt);
      },
      nb::arg("values"));
  cls.def(
      name,
      [warn_if_deprecated](const PolyArray& self, const Values& values, Number default_value) {
        warn_if_deprecated();
        return EvaluateNumbers(self, values, default_value.value);
      },
      nb::arg("values"), nb::arg("default"));
  cls.def(
      name,
      [warn_if_deprecated](const PolyArray& self, const Values& values, std::nullptr_t) {
        warn_if_deprecated();
        return EvaluatePartially(self, values);
      },
      nb::arg("values"), nb::arg("default").none());
}

}  // namespace

void BindPolyArrayEvaluate(PolyArrayClass& cls) {
  BindEvaluateForms<false>(cls, "evaluate");
  BindEvaluateForms<true>(cls, "decode");
  cls.def("substitute", &Substitute, nb::arg("mapping"));
}

}  // namespace libtavo
