/*
 * Reads Python integers for the binding layer's argument casters and inspects NumPy arrays that
 * the array import refuses. ReadInteger either hands the object to nanobind's own int caster
 * (Index) or reads exact ints itself and, in the converting pass, calls int() on any non-float;
 * ReadExactInt does the range checks. ReadableArraySource decides whether a read-only array
 * argument may load at all. Each NumPy helper first asks IsNumpyArray, which never imports NumPy,
 * and every failure path clears the Python error before returning.
 */
#include "module/casters.hpp"


#include <nanobind/stl/string.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>

namespace nb = nanobind;

namespace libtavo {
namespace {

// The value of an exact int within T's range; clears the error of an overflow.
template <class T>
bool ReadExactInt(PyObject* o, T& out) noexcept {
  // PyLong_AsUnsignedLongLong reports negatives and too-large values as -1 with an error set;
  // since -1 cast to unsigned is also the largest valid value, PyErr_Occurred tells them apart.
  // For std::uint64_t, the unsigned type instantiated below, every such value fits, so there is no
  // further range check.
  if constexpr (std::is_unsigned_v<T>) {
    const unsigned long long v = PyLong_AsUnsignedLongLong(o);
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
      PyErr_Clear();
      return false;
    }
    out = v;
  } else {
    // An out-of-range value sets `overflow` to 1 or -1 and returns -1 with no error set, so both
    // signals are checked.
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow != 0 || (v == -1 && PyErr_Occurred())) {
      PyErr_Clear();
      return false;
    }
    // Only narrower types need this check: for std::int32_t, 2147483648 is read by PyLong but
    // refused here; for std::int64_t the check is compiled out.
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
  // The Index rule passes the convert flag on, so nanobind's caster applies its own two-pass
  // behaviour.
  if (conversion == IntConversion::Index) {
    nb::detail::make_caster<T> caster;
    if (!caster.from_python(src, convert ? static_cast<std::uint32_t>(nb::detail::cast_flags::convert) : 0, nullptr))
      return false;
    out = caster.value;
    return true;
  }
  if (PyLong_CheckExact(o)) return ReadExactInt(o, out);
  // Floats are refused even while converting, so 2.5 is never truncated to 2.
  if (!convert || PyFloat_Check(o)) return false;
  // int() on a NumPy integer or on the string "12" gives a new int that is then range-checked like
  // any exact int.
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
  // DLPack providers and non-buffers pass here and are judged by the array caster itself.
  if (PyObject_HasAttrString(o, "__dlpack__") || !PyObject_CheckBuffer(o)) return true;
  Py_buffer view;
  // Asking for a writable view fails for read-only buffers such as bytes, which are therefore
  // refused.
  if (PyObject_GetBuffer(o, &view, PyBUF_WRITABLE) != 0) {
    PyErr_Clear();
    return false;
  }
  PyBuffer_Release(&view);
  return true;
}

namespace {

// The element kind of a NumPy array's dtype ('b', 'i', 'u', 'f', 'c', 'O', 'U', ...) and its size.
void NumpyElementKind(nb::handle src, char& kind, std::size_t& itemsize) {
  const nb::object dtype = src.attr("dtype");
  kind = nb::cast<std::string>(dtype.attr("kind")).at(0);
  itemsize = nb::cast<std::size_t>(dtype.attr("itemsize"));
}

bool IsNumberKind(char kind) noexcept { return kind != '\0' && std::strchr("biufc", kind) != nullptr; }

}  // namespace

bool IsNumpyArray(nb::handle src) noexcept {
  // The lookup goes through the already imported modules, so an object is never a NumPy array
  // while NumPy is not loaded.
  PyObject* numpy = PyDict_GetItemString(PyImport_GetModuleDict(), "numpy");  // borrowed
  if (!numpy) return false;
  PyObject* type = PyObject_GetAttrString(numpy, "ndarray");
  if (!type) {
    PyErr_Clear();
    return false;
  }
  const int is = PyType_Check(type) ? PyObject_IsInstance(src.ptr(), type) : 0;
  Py_DECREF(type);
  if (is < 0) PyErr_Clear();
  return is > 0;
}

nb::object NumpyNativeCopy(nb::handle src) noexcept {
  if (!IsNumpyArray(src)) return {};
  try {
    char kind;
    std::size_t itemsize;
    NumpyElementKind(src, kind, itemsize);
    if (!IsNumberKind(kind)) return {};
    // Byte order '=' is native, and astype with order "C" yields a contiguous native copy.
    const nb::object native = src.attr("dtype").attr("newbyteorder")("=");
    return src.attr("astype")(native, nb::arg("order") = "C");
  } catch (...) {
    PyErr_Clear();
    return {};
  }
}

bool DescribeNumpyElementType(nb::handle src, std::uint8_t& code, std::uint8_t& bits) noexcept {
  if (!IsNumpyArray(src)) return false;
  try {
    char kind;
    std::size_t itemsize;
    NumpyElementKind(src, kind, itemsize);
    // Bool, signed, unsigned, float and complex kinds get their DLPack codes; every other kind is
    // treated as an opaque handle.
    switch (kind) {
      case 'b': code = 6; break;
      case 'i': code = 0; break;
      case 'u': code = 1; break;
      case 'f': code = 2; break;
      case 'c': code = 5; break;
      default: code = 3; break;
    }
    // Bits are capped at 255 to fit the byte: a 64-byte record gives 512, reported as 255.
    bits = static_cast<std::uint8_t>(std::min<std::size_t>(itemsize * 8, 255));
    return true;
  } catch (...) {
    PyErr_Clear();
    return false;
  }
}

bool NumpyShape(nb::handle src, std::vector<std::size_t>& shape) noexcept {
  if (!IsNumpyArray(src)) return false;
  try {
    shape.clear();
    const nb::object extents = src.attr("shape");
    for (nb::handle extent : extents) shape.push_back(nb::cast<std::size_t>(extent));
    return true;
  } catch (...) {
    PyErr_Clear();
    return false;
  }
}

}  // namespace libtavo
