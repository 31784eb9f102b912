// The Python-backed log and warning outputs, and the module's logger.
#pragma once

#include <nanobind/nanobind.h>

namespace libtavo {

// Configures the "zandrel" logger (level INFO, one stream handler with the module's format) and
// keeps a weak reference to it for the log output.
void ConfigureModuleLogger();
// Makes `logger` (held weakly) the target of the Python log output without configuring it.
void SetModuleLogger(nanobind::handle logger);

// Installs the warning output, then the log output, both backed by Python, and the translation of
// NestedDeliveryTooDeep into RecursionError.
void InstallPythonOutputs();

}  // namespace libtavo
