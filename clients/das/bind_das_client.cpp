#include "module/registrars.hpp"

namespace libtavo {

void BindDASClient(nanobind::module_&) {}

}  // namespace libtavo
