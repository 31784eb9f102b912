#include "module/registrars.hpp"

namespace libtavo {

void BindModel(nanobind::module_&) {}

}  // namespace libtavo
