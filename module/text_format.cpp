/*
 * Turns a Python object into a std::string through its str or repr, for the formatter of handles.
 */
#include "module/text_format.hpp"

namespace nb = nanobind;

namespace libtavo {

std::string PyObjectText(nb::handle obj, bool repr) {
  PyObject* text = repr ? PyObject_Repr(obj.ptr()) : PyObject_Str(obj.ptr());
  if (!text) throw nb::python_error();
  // The stolen reference releases the new str on every return and throw.
  nb::object owned = nb::steal(text);
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(owned.ptr(), &size);
  if (!utf8) {
    PyErr_Clear();
    throw fmt::format_error("string pointer is null");
  }
  return std::string(utf8);
}

}  // namespace libtavo
