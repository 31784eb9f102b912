// Reading the items of a Python sequence without trusting the length it states. An object's
// __len__ may say anything: room is made for a few items ahead only (for all of them in an exact
// list or tuple, whose length is that of its storage), a stated length that no memory could hold
// is refused at once, and a sequence that fails to give an item it stated, or whose length changes
// while it is read, is refused. But for the D-Wave clients' reading of a vendor's sample set, these
// are the only readers that ask an object for its length or turn it into a list
// (tests/test_loader_rules.py checks it).
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace libtavo {

inline constexpr std::size_t kAnyLength = std::numeric_limits<std::size_t>::max();

namespace detail {

// False, with no Python error set, for a length below zero (the error __len__ raised), above
// max_items, or above what the machine's memory could hold as item references.
bool StatedLengthFits(Py_ssize_t stated, std::size_t max_items) noexcept;
// The room made at first for the items of a sequence that states `stated` of them.
std::size_t FirstReservation(Py_ssize_t stated) noexcept;

inline bool Refuse() noexcept {
  PyErr_Clear();
  return false;
}

}  // namespace detail

// Reads the items of `sequence` (an object with the sequence protocol) in order into `out`, each by
// load(nanobind::handle item, T& value) -> bool. False, with `out` partly filled and no Python error
// set, when the length cannot be read or exceeds max_items, an item cannot be read, load refuses
// one, the length changes while the items are read, or anything throws (memory included).
template <class T, class Load>
bool ReadSequence(nanobind::handle sequence, std::vector<T>& out, Load&& load,
                  std::size_t max_items = kAnyLength) noexcept {
  PyObject* o = sequence.ptr();
  const bool stored = PyList_CheckExact(o) || PyTuple_CheckExact(o);
  const Py_ssize_t n = stored ? Py_SIZE(o) : PySequence_Size(o);
  if (!detail::StatedLengthFits(n, max_items)) return false;
  try {
    out.clear();
    out.reserve(stored ? static_cast<std::size_t>(n) : detail::FirstReservation(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      nanobind::object item;
      if (stored) {
        // A load may run Python code that changes the list.
        if (Py_SIZE(o) != n) return false;
        item = nanobind::borrow(PySequence_Fast_GET_ITEM(o, i));
      } else {
        item = nanobind::steal(PySequence_GetItem(o, i));
        if (!item.is_valid()) return detail::Refuse();
      }
      T value{};
      if (!load(nanobind::handle(item), value)) return detail::Refuse();
      out.push_back(std::move(value));
    }
    if (!stored && PySequence_Size(o) != n) return detail::Refuse();
    return true;
  } catch (...) {
    return detail::Refuse();
  }
}

// The items themselves, as ReadSequence reads them.
inline bool ReadSequenceItems(nanobind::handle sequence, std::vector<nanobind::object>& out,
                              std::size_t max_items = kAnyLength) noexcept {
  return ReadSequence(
      sequence, out,
      [](nanobind::handle item, nanobind::object& value) {
        value = nanobind::borrow(item);
        return true;
      },
      max_items);
}

namespace detail {

// Whether None is a value of T. Where it is not, None is refused before T's caster sees it: the
// casters of bound classes (pointers, shared pointers) load None as a null pointer.
template <class T>
inline constexpr bool kTakesNone = false;
template <class T>
inline constexpr bool kTakesNone<std::optional<T>> = true;

}  // namespace detail

// Reads a list argument: any sequence but str and bytes, by ReadSequence, each item by T's caster
// (None refused unless T takes it). The call keeps the items alive through `cleanup`: an element may
// point into its item.
template <class T>
bool ReadListArgument(nanobind::handle src, std::uint32_t flags, nanobind::detail::cleanup_list* cleanup,
                      std::vector<T>& out) noexcept {
  namespace nbd = nanobind::detail;
  PyObject* o = src.ptr();
  if (PyUnicode_Check(o) || PyBytes_Check(o) || !PySequence_Check(o)) return false;
  return ReadSequence(src, out, [&](nanobind::handle item, T& value) {
    nbd::make_caster<T> element;
    if ((item.is_none() && !detail::kTakesNone<T>) ||
        !element.from_python(item, nbd::flags_for_local_caster<T>(flags), cleanup) ||
        !element.template can_cast<T>())
      return false;
    if (cleanup) cleanup->append(item.inc_ref().ptr());
    value = element.operator nbd::cast_t<T>();
    return true;
  });
}

// A list argument of T, read by ReadListArgument; annotated as nanobind annotates std::vector<T>,
// whose caster first makes a tuple as long as the sequence states.
template <class T>
struct SequenceArg {
  std::vector<T> items;
};

// A new list of the items that iterating `iterable` gives, grown as they come (PySequence_List first
// makes room for as many items as the object states); null, with the Python error set, when
// iterating fails.
PyObject* IteratedList(nanobind::handle iterable) noexcept;

}  // namespace libtavo

namespace nanobind::detail {

template <class T>
struct type_caster<libtavo::SequenceArg<T>> {
  NB_TYPE_CASTER(libtavo::SequenceArg<T>,
                 const_name("collections.abc.Sequence[") + make_caster<T>::Name + const_name("]"))
  bool from_python(handle src, uint32_t flags, cleanup_list* cleanup) noexcept {
    return libtavo::ReadListArgument(src, flags, cleanup, value.items);
  }
};

}  // namespace nanobind::detail
