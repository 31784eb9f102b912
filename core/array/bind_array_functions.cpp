#include "module/registrars.hpp"

namespace libtavo {

void BindArrayFunctions(nanobind::module_&) {}

}  // namespace libtavo
