#include "module/registrars.hpp"

namespace libtavo {

void BindNECVA2Client(nanobind::module_&) {}

}  // namespace libtavo
