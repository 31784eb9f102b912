#include "module/registrars.hpp"
#include "solve/bind_values.hpp"

namespace libtavo {

void BindResult(nanobind::module_& m) { detail::BindValues(m); }

}  // namespace libtavo
