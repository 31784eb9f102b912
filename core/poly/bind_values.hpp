#pragma once

#include <nanobind/nanobind.h>

namespace libtavo::detail {

// The Python class Values with its KeysView, ValuesView and ItemsView.
void BindValues(nanobind::module_& m);

}  // namespace libtavo::detail
