/*
 * Checks a stated sequence length against the machine's memory and sets how much room to reserve
 * first. IteratedList builds a list from an iterable without asking for its length.
 */
#include "module/sequence_reading.hpp"

#include <unistd.h>

#include <algorithm>

namespace libtavo {
namespace detail {
namespace {

// The item references that the machine's memory could hold at most (no bound when it is unknown).
std::size_t MemoryItems() noexcept {
  // This is computed once, at the first call.
  static const std::size_t items = [] {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page_size <= 0) return kAnyLength;
    // Dividing before multiplying keeps the product from overflowing: 4,194,304 pages of 4096
    // bytes with 8-byte pointers give 524,288 × 4096 = 2,147,483,648 items.
    return static_cast<std::size_t>(pages) / sizeof(PyObject*) * static_cast<std::size_t>(page_size);
  }();
  return items;
}

}  // namespace

bool StatedLengthFits(Py_ssize_t stated, std::size_t max_items) noexcept {
  if (stated < 0) return Refuse();
  const auto n = static_cast<std::size_t>(stated);
  return n <= max_items && n <= MemoryItems();
}

std::size_t FirstReservation(Py_ssize_t stated) noexcept {
  constexpr std::size_t kAhead = 256;
  // A stated 10 gives 10, a stated 1,000,000 gives 256, and -1 gives 0.
  return std::min(static_cast<std::size_t>(std::max<Py_ssize_t>(stated, 0)), kAhead);
}

}  // namespace detail

PyObject* IteratedList(nanobind::handle iterable) noexcept {
  PyObject* o = iterable.ptr();
  if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) return PySequence_List(o);
  PyObject* iterator = PyObject_GetIter(o);
  if (!iterator) return nullptr;
  PyObject* list = PyList_New(0);
  if (list) {
    // PyIter_Next returns null both at the end and on an error, so the PyErr_Occurred check below
    // tells the two cases apart.
    while (PyObject* item = PyIter_Next(iterator)) {
      const int appended = PyList_Append(list, item);
      Py_DECREF(item);
      if (appended < 0) break;
    }
    if (PyErr_Occurred()) Py_CLEAR(list);
  }
  Py_DECREF(iterator);
  return list;
}

}  // namespace libtavo
