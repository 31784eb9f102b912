#include "module/registrars.hpp"

namespace libtavo {

void BindToshibaSQBM2Client(nanobind::module_&) {}

}  // namespace libtavo
