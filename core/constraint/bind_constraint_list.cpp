// Python class ConstraintList and its iterator.
#include "core/constraint/constraint_binding.hpp"
#include "core/constraint/constraint_format.hpp"
#include "core/runtime/diagnostics.hpp"
#include "module/casters.hpp"
#include "module/sequence_reading.hpp"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>

#include <algorithm>
#include <cstdint>

namespace nb = nanobind;

namespace libtavo {

// Any object that passes the sequence test; converted in the body.
struct ConstraintSequenceKind {
  // Accepts any object that passes PySequence_Check, so a tuple or list holding anything binds
  // here; element types are checked only later, in LoadConstraintSequence.
  static bool Accepts(PyObject* o) noexcept { return PySequence_Check(o); }
  static constexpr auto Name = nb::detail::const_name("Sequence[") + nb::detail::make_caster<Constraint>::Name +
                               nb::detail::const_name("]");
};
using ConstraintSequenceArg = ObjectArg<ConstraintSequenceKind>;

// Gives the shared constraint held by obj, or nullopt for None or for any object the caster
// rejects; being noexcept, it reports failure only through the empty result.
std::optional<SharedConstraint> LoadConstraintConverting(nb::handle obj) noexcept {
  nb::detail::make_caster<SharedConstraint> caster;
  if (obj.is_none() || !caster.from_python(obj, 0, nullptr)) return std::nullopt;
  return std::move(caster.value);
}

// First turns the sequence into a Python list with IteratedList, then loads each element. A single
// non-constraint element makes the whole result nullopt, so callers never see a partial vector. If
// the list cannot be built, the pending Python error is cleared and invalid_argument is thrown
// instead.
std::optional<std::vector<SharedConstraint>> LoadConstraintSequence(nb::handle sequence) {
  nb::object list = nb::steal(IteratedList(sequence));
  if (!list.is_valid()) {
    PyErr_Clear();
    throw std::invalid_argument("failed to convert to list");
  }
  const Py_ssize_t n = PyList_GET_SIZE(list.ptr());
  std::vector<SharedConstraint> result;
  result.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    auto item = LoadConstraintConverting(PyList_GET_ITEM(list.ptr(), i));
    if (!item) return std::nullopt;
    result.push_back(std::move(*item));
  }
  return result;
}

namespace {

// Walks positions up to the length the list had when the iterator was made, and never past its
// current length.
struct ConstraintListIterator {
  // Keeps the Python ConstraintList object alive for as long as the iterator exists; __next__
  // casts it back on each call, so it sees appends, removals and clears.
  nb::object list;
  std::size_t position = 0;
  // Length when the iterator was made; items appended later are not visited. A 3-item list that
  // grows to 5 during the loop still stops after index 2.
  std::size_t end = 0;
  // Set once the end is reached, so a later append cannot revive an exhausted iterator.
  bool done = false;
};

std::string Format(const ConstraintList& list, TextForm form) {
  fmt::memory_buffer out;
  AppendConstraintListText(list, form, out);
  return fmt::to_string(out);
}

// Makes a new list with a's items followed by b's. Both list + list and list + constraint pass
// through here, the latter as a one-element span. Only the shared pointers are copied, so the
// result refers to the same Constraint objects as its inputs.
ConstraintList Concatenate(const ConstraintList& a, std::span<const SharedConstraint> b) {
  ConstraintList result;
  result.items.reserve(a.items.size() + b.size());
  result.items.insert(result.items.end(), a.items.begin(), a.items.end());
  result.items.insert(result.items.end(), b.begin(), b.end());
  return result;
}

// Appends the first n elements of `from` (which may be `to` itself).
void AppendFrom(ConstraintList& to, const ConstraintList& from) {
  // n is read before any push_back, so l += l doubles l once instead of chasing its own growth.
  // Reading by index after the reserve stays valid even when to and from are the same list.
  const std::size_t n = from.items.size();
  to.items.reserve(to.items.size() + n);
  for (std::size_t i = 0; i < n; ++i) to.items.push_back(from.items[i]);
}

// Copies every constraint into a fresh shared object before applying op, so the result shares no
// Constraint with list and the source keeps its weights; __mul__, __truediv__ and __deepcopy__ all
// go through it.
template <class Op>
ConstraintList Reweighted(const ConstraintList& list, Op op) {
  ConstraintList result;
  result.items.reserve(list.items.size());
  for (const SharedConstraint& c : list.items) {
    auto copy = std::make_shared<Constraint>(*c);
    op(*copy);
    result.items.push_back(std::move(copy));
  }
  return result;
}

ConstraintList Scaled(const ConstraintList& list, double x) {
  return Reweighted(list, [x](Constraint& c) { c *= x; });
}

// Maps a Python-style index into [0, n). With n = 3, key -1 gives 2 and key -3 gives 0, while 3 or
// -4 raises IndexError. An empty list rejects every key.
std::size_t CheckedIndex(const ConstraintList& list, std::int64_t key) {
  const auto n = static_cast<std::int64_t>(list.items.size());
  if (key < -n || key >= n) throw nb::index_error("list index out of range");
  return static_cast<std::size_t>(key < 0 ? key + n : key);
}

// Scans [start, end) comparing pointers, so only the very same Constraint object matches, never an
// equal copy. Callers clamp start and end into [0, n] first, which keeps the subscript in range.
std::int64_t FindIndex(const ConstraintList& list, const SharedConstraint& value, std::int64_t start,
                       std::int64_t end) {
  for (std::int64_t i = start; i < end; ++i)
    if (list.items[static_cast<std::size_t>(i)].get() == value.get()) return i;
  throw nb::value_error(fmt::format("{} is not in ConstraintList", *value).c_str());
}

// Unlike index, count and remove, equality compares constraints by value, element by element,
// after the sizes agree.
bool ListsEqual(const ConstraintList& a, const ConstraintList& b) {
  if (a.items.size() != b.items.size()) return false;
  for (std::size_t i = 0; i < a.items.size(); ++i)
    if (*a.items[i] != *b.items[i]) return false;
  return true;
}

// Clamps into [0, n]: a negative start searches from 0, and a start past the end searches nothing
// and ends in ValueError.
std::int64_t ClampStart(const ConstraintList& list, std::int64_t start) {
  return std::clamp<std::int64_t>(start, 0, static_cast<std::int64_t>(list.items.size()));
}

ConstraintList ShallowCopy(const ConstraintList& list) { return list; }

void Extend(ConstraintList& list, const ConstraintSequenceArg& arg) {
  // Every element is loaded before the single insert, so a rejected element leaves list untouched.
  auto items = LoadConstraintSequence(arg.object);
  if (!items) throw nb::type_error("ConstraintList.extend(x): x must be a list of Constraint");
  list.items.insert(list.items.end(), items->begin(), items->end());
}

void Insert(ConstraintList& list, std::int64_t index, SharedConstraint value) {
  const auto n = static_cast<std::int64_t>(list.items.size());
  // Out-of-range indexes are clamped: on a 3-item list, index 10 appends and index -5 inserts at
  // the front.
  const std::int64_t position = std::clamp<std::int64_t>(index, 0, n);
  list.items.insert(list.items.begin() + position, std::move(value));
}

void Remove(ConstraintList& list, const SharedConstraint& value) {
  // Removes only the first item that is the same object as value; an equal but distinct constraint
  // raises ValueError.
  auto it = std::find_if(list.items.begin(), list.items.end(),
                         [&](const SharedConstraint& c) { return c.get() == value.get(); });
  if (it == list.items.end()) throw nb::value_error("ConstraintList.remove(x): x not in ConstraintList");
  list.items.erase(it);
}

SharedConstraint Pop(ConstraintList& list, std::optional<std::int64_t> index) {
  const auto n = static_cast<std::int64_t>(list.items.size());
  // With no index the last item is taken; an explicit index must lie in [0, n).
  if (!index) {
    if (n == 0) throw nb::index_error("pop from empty list");
    index = n - 1;
  } else if (*index < 0 || *index >= n) {
    throw nb::index_error("pop index out of range");
  }
  // The pointer is moved out before erase, so the returned constraint outlives its removal from
  // the vector.
  SharedConstraint result = std::move(list.items[static_cast<std::size_t>(*index)]);
  list.items.erase(list.items.begin() + *index);
  return result;
}

using ConstraintListClass = nb::class_<ConstraintList>;

void BindListConstructors(ConstraintListClass& cls) {
  cls.def(nb::init<>());
  cls.def(
      "__init__",
      [](ConstraintList* self, const ConstraintSequenceArg& arg) {
        // self is uninitialised storage under nanobind's __init__ protocol. The type_error is
        // thrown before the placement new, so no half-built list is left behind.
        auto items = LoadConstraintSequence(arg.object);
        if (!items) throw nb::type_error("argument must be a list of Constraint");
        new (self) ConstraintList{std::move(*items)};
      },
      nb::arg("object"));
}

// Comparison, concatenation, reweighting and built-in sum support.
void BindListOperators(ConstraintListClass& cls) {
  // A right operand that is not a ConstraintList fails this overload; for an operator, nanobind
  // then returns NotImplemented so Python can try the other operand.
  cls.def("__eq__", &ListsEqual, nb::is_operator());
  cls.def(
      "__ne__", [](const ConstraintList& a, const ConstraintList& b) { return !ListsEqual(a, b); }, nb::is_operator());
  cls.def(
      "__add__", [](const ConstraintList& a, const ConstraintList& b) { return Concatenate(a, b.items); },
      nb::is_operator());
  cls.def(
      "__add__", [](const ConstraintList& a, SharedConstraint c) { return Concatenate(a, {&c, 1}); },
      nb::is_operator());
  cls.def(
      "__radd__", [](const ConstraintList& a, SharedConstraint c) { return Concatenate(a, {&c, 1}); },
      nb::is_operator());
  cls.def(
      "__iadd__",
      [](nb::object self, const ConstraintList& other) {
        // Mutates the existing object and returns that same Python object, so += keeps every other
        // reference to the list in step.
        AppendFrom(nb::cast<ConstraintList&>(self), other);
        return self;
      },
      nb::is_operator());
  cls.def(
      "__iadd__",
      [](nb::object self, SharedConstraint c) {
        nb::cast<ConstraintList&>(self).items.push_back(std::move(c));
        return self;
      },
      nb::is_operator());
  // Scaled multiplies copies, so list * 2 and 2 * list leave the original constraints unchanged.
  cls.def("__mul__", &Scaled, nb::is_operator());
  cls.def("__rmul__", &Scaled, nb::is_operator());
  cls.def(
      "__imul__",
      [](nb::object self, double x) {
        // Unlike *, this scales the Constraint objects themselves; any other list that holds the
        // same shared pointers sees the new weights too.
        for (const SharedConstraint& c : nb::cast<ConstraintList&>(self).items) *c *= x;
        return self;
      },
      nb::is_operator());
  cls.def(
      "__truediv__",
      [](const ConstraintList& list, double x) { return Reweighted(list, [x](Constraint& c) { c /= x; }); },
      nb::is_operator());
  cls.def(
      "__itruediv__",
      [](nb::object self, double x) {
        // Divides the shared constraints in place, with the same sharing effect as *=.
        for (const SharedConstraint& c : nb::cast<ConstraintList&>(self).items) *c /= x;
        return self;
      },
      nb::is_operator());
  cls.def(
      "__radd__",
      [](nb::object self, int start) {
        // Lets the built-in sum over lists start. sum evaluates 0 + first, which reaches this
        // overload, and the first list itself is returned after CheckSumStart and the warn_future
        // warning. Later steps go through __add__.
        CheckSumStart(start);
        warn_future("zandrel.sum() is recommended instead of built-in sum() for concatenating ConstraintList");
        return self;
      },
      nb::is_operator());
}

// Length, items, copies and iteration.
void BindListSequenceProtocol(ConstraintListClass& cls) {
  cls.def("__len__", [](const ConstraintList& list) { return list.items.size(); });
  // Returns the stored shared pointer, so the Python object refers to the very constraint held in
  // the list.
  cls.def(
      "__getitem__", [](const ConstraintList& list, std::int64_t key) { return list.items[CheckedIndex(list, key)]; },
      nb::arg("key"));
  cls.def(
      "__setitem__",
      [](ConstraintList& list, std::int64_t key, SharedConstraint value) {
        list.items[CheckedIndex(list, key)] = std::move(value);
      },
      nb::arg("key"), nb::arg("value"));
  cls.def("__copy__", &ShallowCopy);
  cls.def(
      "__deepcopy__",
      [](const ConstraintList& list, nb::handle) { return Reweighted(list, [](Constraint&) {}); },
      nb::arg("memo").none() = nb::none());

  nb::class_<ConstraintListIterator>(cls, "Iterator")
      .def("__iter__", [](nb::object self) { return self; })
      .def("__next__", [](ConstraintListIterator& it) -> SharedConstraint {
        const ConstraintList& list = nb::cast<const ConstraintList&>(it.list);
        // Bounded by both the creation-time length and the current size, so a list shortened
        // during the loop ends the iteration early rather than reading past its end.
        if (!it.done && it.position < std::min(it.end, list.items.size())) return list.items[it.position++];
        it.done = true;
        // Raising StopIteration through python_error is how __next__ tells Python that the
        // iteration is over.
        PyErr_SetNone(PyExc_StopIteration);
        throw nb::python_error();
      });
  cls.def("__iter__", [](nb::object self) {
    // Stores self, the Python object, so the iterator owns a reference to the list it walks.
    return ConstraintListIterator{self, 0, nb::cast<const ConstraintList&>(self).items.size(), false};
  });
}

void BindListTextForms(ConstraintListClass& cls) {
  cls.def("__str__", [](const ConstraintList& list) { return Format(list, TextForm::Str); });
  cls.def("__repr__", [](const ConstraintList& list) { return Format(list, TextForm::Repr); });
  // Jupyter calls _repr_latex_ for rich display; the formatted list is wrapped in a $\displaystyle
  // ...$ math block.
  cls.def("_repr_latex_", [](const ConstraintList& list) { return fmt::format("$\\displaystyle {:l}$", list); });
}

// The methods of Python's list; identity decides which items equal a value.
void BindListMethods(ConstraintListClass& cls) {
  cls.def(
      "append", [](ConstraintList& list, SharedConstraint value) { list.items.push_back(std::move(value)); },
      nb::arg("value"));
  cls.def("clear", [](ConstraintList& list) { list.items.clear(); });
  cls.def("extend", &Extend, nb::arg("sequence"));
  cls.def("insert", &Insert, nb::arg("index"), nb::arg("value"));
  cls.def("remove", &Remove, nb::arg("value"));
  cls.def("pop", &Pop, nb::arg("index").none() = nb::none());
  cls.def(
      "count",
      [](const ConstraintList& list, const SharedConstraint& value) {
        // Counts by identity, like index and remove.
        return std::count_if(list.items.begin(), list.items.end(),
                             [&](const SharedConstraint& c) { return c.get() == value.get(); });
      },
      nb::arg("value"));
  cls.def(
      "index",
      [](const ConstraintList& list, const SharedConstraint& value) {
        return FindIndex(list, value, 0, static_cast<std::int64_t>(list.items.size()));
      },
      nb::arg("value"));
  cls.def(
      "index",
      [](const ConstraintList& list, const SharedConstraint& value, std::int64_t start) {
        return FindIndex(list, value, ClampStart(list, start), static_cast<std::int64_t>(list.items.size()));
      },
      nb::arg("value"), nb::arg("start"));
  cls.def(
      "index",
      [](const ConstraintList& list, const SharedConstraint& value, std::int64_t start, std::int64_t end) {
        const std::int64_t first = ClampStart(list, start);
        // end is clamped into [first, n], so an end below start gives an empty range and
        // ValueError.
        const std::int64_t last = std::clamp<std::int64_t>(end, first, static_cast<std::int64_t>(list.items.size()));
        return FindIndex(list, value, first, last);
      },
      nb::arg("value"), nb::arg("start"), nb::arg("end"));
  cls.def("reverse", [](ConstraintList& list) { std::reverse(list.items.begin(), list.items.end()); });
  cls.def("copy", &ShallowCopy);
}

}  // namespace

void BindConstraintListClass(nb::module_& m) {
  ConstraintListClass cls(m, "ConstraintList");
  // NumPy reads __array_priority__ when an ndarray meets another operand in a binary operation; a
  // higher value than ndarray's lets the operation defer to this class's reflected operators.
  cls.attr("__array_priority__") = 10;
  BindListConstructors(cls);
  BindListOperators(cls);
  BindListSequenceProtocol(cls);
  BindListTextForms(cls);
  BindListMethods(cls);
}

}  // namespace libtavo
