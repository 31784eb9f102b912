#include "module/registrars.hpp"

namespace libtavo {

void BindPoly(nanobind::module_&) {}

}  // namespace libtavo
