#pragma once

#include "module/registrars.hpp"

#include <span>

namespace libtavo {

inline constexpr const char* kVersion = ZANDREL_VERSION;  // from pyproject.toml, set by the build

// The import steps after module creation: version, logger, Python outputs, the registrars in
// order and set_num_threads. Any error is rethrown as a std::runtime_error carrying the error's
// text, which the entry point turns into the ImportError of the import statement.
void InitModule(nanobind::module_ m, std::span<const Registrar> registrars);
}  // namespace libtavo
