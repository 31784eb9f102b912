#include "module/registrars.hpp"

namespace libtavo {

void BindPolyArray(nanobind::module_&) {}

}  // namespace libtavo
