#include "module/registrars.hpp"

namespace libtavo {

void BindVariable(nanobind::module_&) {}

}  // namespace libtavo
