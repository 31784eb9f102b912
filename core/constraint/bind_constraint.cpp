#include "module/registrars.hpp"

namespace libtavo {

void BindConstraint(nanobind::module_&) {}

}  // namespace libtavo
