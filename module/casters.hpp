// Generic argument and result holders of the binding layer, with their casters. Each holder names
// what it converts; its annotation in signatures comes from a Kind (or element types) given to it.
//   Kind: `static constexpr auto Name` (the annotation) and, for arguments,
//         `static bool Accepts(PyObject*) noexcept` (the check; the object is never converted).
#pragma once


#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/shared_ptr.h>

#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

namespace libtavo {

// The integer rule of an argument: an exact int within T's range, and in the converting pass also
// Index: what nanobind's own int caster takes (int subclasses, objects with __index__), or
// IntCall: any object but a float (or float subclass) that int() reads (NumPy ints, digit strings).
enum class IntConversion { Index, IntCall };

// Reads `src` by the integer rule; false, with no Python error set, when it does not apply.
template <class T>
bool ReadInteger(nanobind::handle src, bool convert, IntConversion conversion, T& out) noexcept;
extern template bool ReadInteger<std::int32_t>(nanobind::handle, bool, IntConversion, std::int32_t&) noexcept;
extern template bool ReadInteger<std::int64_t>(nanobind::handle, bool, IntConversion, std::int64_t&) noexcept;
extern template bool ReadInteger<std::uint64_t>(nanobind::handle, bool, IntConversion, std::uint64_t&) noexcept;

// Whether an array that is only read may be loaded from src: the arrays of array libraries (they
// have the DLPack interface, NumPy's) also when read-only; other buffers (bytes) only when writable,
// so that they are never read as arrays of numbers.
bool ReadableArraySource(nanobind::handle src) noexcept;

// NumPy arrays that the binding layer's array import refuses (an instance of numpy.ndarray or of a
// subclass; other objects are never NumPy arrays here):
// - NumpyNativeCopy: for bools and numbers (byte-swapped, or with strides that are no multiple of the
//   element size), a C-ordered copy in native byte order, which the import takes; else null.
// - DescribeNumpyElementType: DLPack's (type code, bits) of the element type: float and complex
//   widths keep their codes (2, 5); objects, strings, bytes, records and dates, which DLPack has no
//   code for, are opaque handles (3). False for other objects.
// - IsNumpyArray: whether src is such an array; NumpyShape: its extents (false for other objects).
// None of them leaves a Python error set.
bool IsNumpyArray(nanobind::handle src) noexcept;
nanobind::object NumpyNativeCopy(nanobind::handle src) noexcept;
bool DescribeNumpyElementType(nanobind::handle src, std::uint8_t& code, std::uint8_t& bits) noexcept;
bool NumpyShape(nanobind::handle src, std::vector<std::size_t>& shape) noexcept;

// True for the converting pass of a caster.
inline bool Converting(std::uint32_t flags) noexcept {
  return (flags & static_cast<std::uint32_t>(nanobind::detail::cast_flags::convert)) != 0;
}

// The instance of the bound type T held by `src`, never converted; null for None and any other
// object.
template <class T>
T* LoadInstance(nanobind::handle src) noexcept {
  nanobind::detail::make_caster<T> caster;
  if (!caster.from_python(src, nanobind::detail::flags_for_local_caster<T*>(0), nullptr)) return nullptr;
  return caster.operator T*();
}

// The instance of the bound type T held by `src`, sharing ownership with the Python object; empty
// for None and any other object. (nanobind's own caster of std::shared_ptr<T> loads None as an empty
// pointer; it refuses None only for an argument of its own, not inside a caster of ours.)
template <class T>
std::shared_ptr<T> LoadShared(nanobind::handle src) noexcept {
  if (src.is_none()) return {};
  nanobind::detail::make_caster<std::shared_ptr<T>> caster;
  if (!caster.from_python(src, 0, nullptr)) return {};
  return std::move(caster.value);
}

// "int" read by the integer rule with `Conversion`.
template <class T, IntConversion Conversion>
struct IntArg {
  T value = 0;
};

// A value that T's own caster loads in its non-converting pass only ("int": an exact int; "bool":
// exactly True or False); annotated like T.
template <class T>
struct Exact {
  T value{};
};

// The argument itself, held as `Object` when Kind::Accepts it.
template <class Kind, class Object = nanobind::object>
struct ObjectArg {
  Object object;
};

// A Python object built by the callee and returned as it is, annotated Kind::Name.
template <class Kind, class Object = nanobind::object>
struct ObjectResult {
  Object object;
};

// Any dict (entries read by the callee), annotated "dict[Key, Value]" after ArgName.
template <class Key, class Value>
struct TypedDict {
  nanobind::dict dict;
};

// A NumPy array of T, annotated "numpy.ndarray[Any, numpy.dtype[numpy.<DtypeName<T>>]]". As an
// argument, NumPy converts other element types in the converting pass; with nanobind::ro among the
// constraints, read-only arrays load as ReadableArraySource says. As a result, handed over as it is.
template <class T, class... Constraints>
struct TypedNdArray {
  nanobind::ndarray<Constraints..., T> array;
};

// The annotation of a type inside TypedDict: Union<...> of the names of its types, else T's caster's.
template <class... Ts>
struct Union {};

// Accepts exactly None ("Literal[None]").
struct NoneKind {
  static bool Accepts(PyObject* o) noexcept { return o == Py_None; }
  static constexpr auto Name = nanobind::detail::const_name("Literal[None]");
};
using NoneArg = ObjectArg<NoneKind>;

// Accept exactly False ("Literal[False]") or exactly True ("Literal[True]"): the `dry_run` flags
// that select an overload.
struct FalseKind {
  static bool Accepts(PyObject* o) noexcept { return o == Py_False; }
  static constexpr auto Name = nanobind::detail::const_name("Literal[False]");
};
struct TrueKind {
  static bool Accepts(PyObject* o) noexcept { return o == Py_True; }
  static constexpr auto Name = nanobind::detail::const_name("Literal[True]");
};
using FalseArg = ObjectArg<FalseKind>;
using TrueArg = ObjectArg<TrueKind>;

namespace detail {

template <class T>
struct ArgNameOf {
  static constexpr auto Name = nanobind::detail::make_caster<T>::Name;
};
template <class T, class... Ts>
struct ArgNameOf<Union<T, Ts...>> {
  static constexpr auto Name = nanobind::detail::const_name("Union[") + ArgNameOf<T>::Name +
                               ((nanobind::detail::const_name(", ") + ArgNameOf<Ts>::Name) + ... +
                                nanobind::detail::const_name("]"));
};

template <class T> struct DtypeName;
template <> struct DtypeName<bool> { static constexpr auto Name = nanobind::detail::const_name("bool_"); };
template <> struct DtypeName<double> { static constexpr auto Name = nanobind::detail::const_name("float64"); };

}  // namespace detail

template <class T>
inline constexpr auto ArgName = detail::ArgNameOf<T>::Name;

}  // namespace libtavo

namespace nanobind::detail {

template <class T, libtavo::IntConversion Conversion>
struct type_caster<libtavo::IntArg<T, Conversion>> {
  using Holder = libtavo::IntArg<T, Conversion>;
  NB_TYPE_CASTER(Holder, const_name("int"))
  bool from_python(handle src, uint32_t flags, cleanup_list*) noexcept {
    return libtavo::ReadInteger(src, libtavo::Converting(flags), Conversion, value.value);
  }
};

template <class T>
struct type_caster<libtavo::Exact<T>> {
  NB_TYPE_CASTER(libtavo::Exact<T>, make_caster<T>::Name)
  bool from_python(handle src, uint32_t flags, cleanup_list* cleanup) noexcept {
    make_caster<T> caster;
    if (!caster.from_python(src, flags & ~(uint32_t)cast_flags::convert, cleanup)) return false;
    value.value = caster.value;
    return true;
  }
};

template <class Kind, class Object>
struct type_caster<libtavo::ObjectArg<Kind, Object>> {
  using Holder = libtavo::ObjectArg<Kind, Object>;
  NB_TYPE_CASTER(Holder, Kind::Name)
  bool from_python(handle src, uint32_t, cleanup_list*) noexcept {
    if (!Kind::Accepts(src.ptr())) return false;
    value.object = borrow<Object>(src);
    return true;
  }
};

template <class Kind, class Object>
struct type_caster<libtavo::ObjectResult<Kind, Object>> {
  using Holder = libtavo::ObjectResult<Kind, Object>;
  NB_TYPE_CASTER(Holder, Kind::Name)
  bool from_python(handle, uint32_t, cleanup_list*) noexcept { return false; }
  static handle from_cpp(const Holder& src, rv_policy, cleanup_list*) noexcept {
    return src.object.inc_ref();
  }
};

template <class K, class V>
struct type_caster<libtavo::TypedDict<K, V>> {
  using Holder = libtavo::TypedDict<K, V>;
  NB_TYPE_CASTER(Holder, const_name("dict[") + libtavo::ArgName<K> + const_name(", ") + libtavo::ArgName<V> +
                             const_name("]"))
  bool from_python(handle src, uint32_t, cleanup_list*) noexcept {
    if (!PyDict_Check(src.ptr())) return false;
    value.dict = borrow<dict>(src);
    return true;
  }
};

template <class T, class... Constraints>
struct type_caster<libtavo::TypedNdArray<T, Constraints...>> {
  using Array = nanobind::ndarray<Constraints..., T>;
  using Holder = libtavo::TypedNdArray<T, Constraints...>;
  NB_TYPE_CASTER(Holder,
                 const_name("numpy.ndarray[Any, numpy.dtype[numpy.") + libtavo::detail::DtypeName<T>::Name +
                     const_name("]]"))
  bool from_python(handle src, uint32_t flags, cleanup_list* cleanup) noexcept {
    if constexpr ((std::is_same_v<Constraints, nanobind::ro> || ...)) {
      if (!libtavo::ReadableArraySource(src)) return false;
    }
    make_caster<Array> array;
    if (!array.from_python(src, flags, cleanup)) return false;
    value.array = std::move(array.value);
    return true;
  }
  static handle from_cpp(const Holder& src, rv_policy policy, cleanup_list* cleanup) noexcept {
    return make_caster<Array>::from_cpp(src.array, policy, cleanup);
  }
};

}  // namespace nanobind::detail
