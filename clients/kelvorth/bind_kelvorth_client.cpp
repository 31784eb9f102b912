#include "module/registrars.hpp"

namespace libtavo {

void BindKelvorthClient(nanobind::module_&) {}

}  // namespace libtavo
