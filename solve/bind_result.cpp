#include "core/model/conversion/intermediate_mapping_binding.hpp"
#include "module/registrars.hpp"
#include "core/poly/bind_values.hpp"

namespace libtavo {

void BindResult(nanobind::module_& m) {
  detail::BindValues(m);
  // The mapping class belongs under Result.ModelConversion; until that class exists it is reached
  // only through the objects that Model.to_intermediate_model returns. The module's attribute is
  // its only owner, so the type keeps a reference of its own when the attribute goes.
  BindIntermediateMapping(m);
  m.attr("IntermediateMapping").inc_ref();
  nanobind::delattr(m, "IntermediateMapping");
}

}  // namespace libtavo
