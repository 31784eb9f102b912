#include "module/registrars.hpp"

namespace libtavo {

void BindGraph(nanobind::module_&) {}

}  // namespace libtavo
