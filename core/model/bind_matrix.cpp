#include "module/registrars.hpp"

namespace libtavo {

void BindMatrix(nanobind::module_&) {}

}  // namespace libtavo
