// PolyArray.__str__, __repr__ and _repr_latex_.
#include "core/array/poly_array_format.hpp"
#include "core/array/bind_poly_array_members.hpp"

#include <nanobind/stl/string.h>

namespace libtavo {

void BindPolyArrayTextForms(PolyArrayClass& cls) {
  // Format specs: none for str, `r` for repr, and `l` for LaTeX, which is wrapped in
  // $\displaystyle ...$ for notebook display.
  cls.def("__str__", [](const PolyArray& self) { return fmt::format("{}", self); });
  cls.def("__repr__", [](const PolyArray& self) { return fmt::format("{:r}", self); });
  cls.def("_repr_latex_", [](const PolyArray& self) { return fmt::format("$\\displaystyle {:l}$", self); });
}

}  // namespace libtavo
