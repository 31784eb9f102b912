// Drives IPython's pretty printer (`text`, `breakable`, `group`) for the client classes.
#pragma once

#include <nanobind/nanobind.h>

#include <string_view>

namespace libtavo {

// Prints `body`, an object's indented JSON text, as `class_path({...})` with one field per
// printer line (each line without its first `strip` characters); a cycle prints
// `class_path(...)`. A body on one line (such as "{}") prints as `class_path({})`.
// Errors raised by the printer propagate.
void repr_pretty(nanobind::handle printer, bool cycle, std::string_view body, int strip,
                 std::string_view class_path);

}  // namespace libtavo
