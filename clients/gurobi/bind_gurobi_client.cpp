#include "module/registrars.hpp"

namespace libtavo {

void BindGurobiClient(nanobind::module_&) {}

}  // namespace libtavo
