// The extension's entry point.
#include "module/init.hpp"

namespace nb = nanobind;
using namespace libtavo;

NB_MODULE(zandrel, m) { InitModule(m, kModuleRegistrars); }
