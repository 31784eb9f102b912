/*
 * Defines BindFujitsuDAClients to accept the module and register nothing.
 */
#include "module/registrars.hpp"

namespace libtavo {

void BindFujitsuDAClients(nanobind::module_&) {}

}  // namespace libtavo
