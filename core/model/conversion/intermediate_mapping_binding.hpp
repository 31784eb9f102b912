// The Python class of IntermediateMapping with its three views.
#pragma once

#include <nanobind/nanobind.h>

namespace libtavo {

// Registers the class "IntermediateMapping" and its nested views in `scope`.
void BindIntermediateMapping(nanobind::handle scope);

}  // namespace libtavo
