#include "module/casters.hpp"

#include <limits>
#include <type_traits>

namespace nb = nanobind;

namespace libtavo {
namespace {

// The value of an exact int within T's range; clears the error of an overflow.
template <class T>
bool ReadExactInt(PyObject* o, T& out) noexcept {
  if constexpr (std::is_unsigned_v<T>) {
    const unsigned long long v = PyLong_AsUnsignedLongLong(o);
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
      PyErr_Clear();
      return false;
    }
    out = v;
  } else {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow != 0 || (v == -1 && PyErr_Occurred())) {
      PyErr_Clear();
      return false;
    }
    if constexpr (sizeof(T) < sizeof(long long)) {
      if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) return false;
    }
    out = static_cast<T>(v);
  }
  return true;
}

}  // namespace

template <class T>
bool ReadInteger(nb::handle src, bool convert, IntConversion conversion, T& out) noexcept {
  PyObject* o = src.ptr();
  if (conversion == IntConversion::Index) {
    nb::detail::make_caster<T> caster;
    if (!caster.from_python(src, convert ? static_cast<std::uint32_t>(nb::detail::cast_flags::convert) : 0, nullptr))
      return false;
    out = caster.value;
    return true;
  }
  if (PyLong_CheckExact(o)) return ReadExactInt(o, out);
  if (!convert || PyFloat_Check(o)) return false;
  PyObject* integer = PyNumber_Long(o);
  if (!integer) {
    PyErr_Clear();
    return false;
  }
  const bool read = ReadExactInt(integer, out);
  Py_DECREF(integer);
  return read;
}

template bool ReadInteger<std::int32_t>(nb::handle, bool, IntConversion, std::int32_t&) noexcept;
template bool ReadInteger<std::int64_t>(nb::handle, bool, IntConversion, std::int64_t&) noexcept;
template bool ReadInteger<std::uint64_t>(nb::handle, bool, IntConversion, std::uint64_t&) noexcept;

bool ReadableArraySource(nb::handle src) noexcept {
  PyObject* o = src.ptr();
  if (PyObject_HasAttrString(o, "__dlpack__") || !PyObject_CheckBuffer(o)) return true;
  Py_buffer view;
  if (PyObject_GetBuffer(o, &view, PyBUF_WRITABLE) != 0) {
    PyErr_Clear();
    return false;
  }
  PyBuffer_Release(&view);
  return true;
}

}  // namespace libtavo
