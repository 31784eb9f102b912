#include "module/registrars.hpp"

namespace libtavo {

void BindResult(nanobind::module_&) {}

}  // namespace libtavo
