#include "module/string_or_enum.hpp"

namespace libtavo::detail {

bool LoadEnumText(PyObject* src, std::string& out) noexcept {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(src, &size);
  if (!data) {
    PyErr_Clear();
    return false;
  }
  try {
    out.assign(data, static_cast<std::size_t>(size));
  } catch (...) {
    return false;  // no memory for the text: refused like any other argument
  }
  return true;
}

}  // namespace libtavo::detail
