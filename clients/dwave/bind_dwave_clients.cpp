/*
 * Defines BindDWaveClients as a function that registers nothing on the module.
 */
#include "module/registrars.hpp"

namespace libtavo {

void BindDWaveClients(nanobind::module_&) {}

}  // namespace libtavo
