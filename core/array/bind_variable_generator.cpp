#include "module/registrars.hpp"

namespace libtavo {

void BindVariableGenerator(nanobind::module_&) {}

}  // namespace libtavo
