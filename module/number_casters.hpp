// C++ numbers read from Python arguments. nanobind's readers run an object's __index__ or __float__
// inside noexcept code, where a daemon thread that Python ends at exit (the method being Python code)
// would abort the process; these casters convert such an object first through CallPython and hand
// nanobind's readers the exact result. Every binding unit sees them (the precompiled header), before
// any use of the casters they replace.
#pragma once

#include "module/interpreter_lock.hpp"

#include <nanobind/nanobind.h>

#include <cstdint>
#include <type_traits>

namespace nanobind::detail {

// The casters below, which name nanobind's types as nanobind's own casters do.
template <class T>
struct ExitSafeNumberCaster {
  NB_TYPE_CASTER(T, nanobind::detail::const_name<std::is_integral_v<T>>("int", "float"))

  bool from_python(nanobind::handle src, std::uint32_t flags, nanobind::detail::cleanup_list* cleanup) noexcept {
    PyObject* o = src.ptr();
    const bool convert = flags & static_cast<std::uint32_t>(nanobind::detail::cast_flags::convert);
    if (!convert || PyLong_CheckExact(o) || PyFloat_CheckExact(o)) return Read(o, flags, cleanup);
    if constexpr (std::is_floating_point_v<T>) {
      const double d = libtavo::PythonFloatValue(o);
      if (d == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
      }
      value = static_cast<T>(d);
      return true;
    } else {
      if (PyLong_Check(o)) return Read(o, flags, cleanup);
      PyNumberMethods* methods = Py_TYPE(o)->tp_as_number;
      if (methods == nullptr || methods->nb_index == nullptr) return false;
      PyObject* index = libtavo::CallPython([o] { return PyNumber_Index(o); });
      if (index == nullptr) {
        PyErr_Clear();
        return false;
      }
      const bool read = Read(index, flags, cleanup);
      Py_DECREF(index);
      return read;
    }
  }

  static nanobind::handle from_cpp(T src, nanobind::rv_policy, nanobind::detail::cleanup_list*) noexcept {
    if constexpr (std::is_floating_point_v<T>) {
      return PyFloat_FromDouble(static_cast<double>(src));
    } else if constexpr (std::is_signed_v<T>) {
      return PyLong_FromLongLong(static_cast<long long>(src));
    } else {
      return PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(src));
    }
  }

 private:
  // nanobind's reader of T, for an exact int or float (or without conversion).
  bool Read(PyObject* o, std::uint32_t flags, nanobind::detail::cleanup_list* cleanup) noexcept {
    if constexpr (std::is_same_v<T, double>) {
      return NB_CALL(load_f64)(NB_CTX_C(cleanup), o, flags, &value);
    } else if constexpr (std::is_same_v<T, float>) {
      return NB_CALL(load_f32)(NB_CTX_C(cleanup), o, flags, &value);
    } else if constexpr (std::is_signed_v<T>) {
      if constexpr (sizeof(T) == 8) {
        return NB_CALL(load_i64)(NB_CTX_C(cleanup), o, flags, reinterpret_cast<std::int64_t*>(&value));
      } else if constexpr (sizeof(T) == 4) {
        return NB_CALL(load_i32)(NB_CTX_C(cleanup), o, flags, reinterpret_cast<std::int32_t*>(&value));
      } else {
        return NB_CALL(load_i16)(NB_CTX_C(cleanup), o, flags, reinterpret_cast<std::int16_t*>(&value));
      }
    } else {
      if constexpr (sizeof(T) == 8) {
        return NB_CALL(load_u64)(NB_CTX_C(cleanup), o, flags, reinterpret_cast<std::uint64_t*>(&value));
      } else if constexpr (sizeof(T) == 4) {
        return NB_CALL(load_u32)(NB_CTX_C(cleanup), o, flags, reinterpret_cast<std::uint32_t*>(&value));
      } else {
        return NB_CALL(load_u16)(NB_CTX_C(cleanup), o, flags, reinterpret_cast<std::uint16_t*>(&value));
      }
    }
  }
};

template <> struct type_caster<short> : ExitSafeNumberCaster<short> {};
template <> struct type_caster<unsigned short> : ExitSafeNumberCaster<unsigned short> {};
template <> struct type_caster<int> : ExitSafeNumberCaster<int> {};
template <> struct type_caster<unsigned> : ExitSafeNumberCaster<unsigned> {};
template <> struct type_caster<long> : ExitSafeNumberCaster<long> {};
template <> struct type_caster<unsigned long> : ExitSafeNumberCaster<unsigned long> {};
template <> struct type_caster<long long> : ExitSafeNumberCaster<long long> {};
template <> struct type_caster<unsigned long long> : ExitSafeNumberCaster<unsigned long long> {};
template <> struct type_caster<float> : ExitSafeNumberCaster<float> {};
template <> struct type_caster<double> : ExitSafeNumberCaster<double> {};

}  // namespace nanobind::detail
