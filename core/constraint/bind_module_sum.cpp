// The module function `sum`: mixed sums of lists and iterators (polynomials, constraints and other
// objects), array sums, callable sums over collections and the deprecated range forms, with
// Python's built-in sum as the last overload. Arguments are never converted: every holder below
// accepts only objects of its own kind.
#include "core/array/bind_array_functions.hpp"
#include "core/runtime/interrupt.hpp"
#include "core/array/array_args_binding.hpp"
#include "core/array/list_operand_binding.hpp"
#include "core/array/poly_array_sum.hpp"
#include "core/constraint/constraint_binding.hpp"
#include "core/poly/poly_binding.hpp"
#include "core/runtime/diagnostics.hpp"
#include "module/casters.hpp"
#include "module/sequence_reading.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <stdexcept>

namespace nb = nanobind;

namespace libtavo {
namespace {

using nb::detail::const_name;

// An object whose type implements __next__.
struct IteratorKind {
  // PyIter_Check tests the type's __next__ slot, so an iterable that is not itself an iterator,
  // such as a list, is refused.
  static bool Accepts(PyObject* o) noexcept { return PyIter_Check(o); }
  static constexpr auto Name = const_name("Iterator");
};
struct AnyIteratorKind : IteratorKind {
  static constexpr auto Name = const_name("Iterator[Any]");
};
// An object that passes the sequence check.
struct SequenceKind {
  static bool Accepts(PyObject* o) noexcept { return PySequence_Check(o); }
  static constexpr auto Name = const_name("Sequence[Any]");
};
// An object whose type implements __iter__, or a sequence.
struct IterableKind {
  // Accepts anything with an __iter__ slot or a sequence, so a plain list also qualifies;
  // registration order decides which sum form it reaches first.
  static bool Accepts(PyObject* o) noexcept { return Py_TYPE(o)->tp_iter != nullptr || PySequence_Check(o); }
  static constexpr auto Name = const_name("Iterable[Any]");
};
// Any callable but None; called with an int (range forms) or with an element.
struct IndexFuncKind {
  // None is refused explicitly; any other callable passes, and its results are checked only after
  // each call.
  static bool Accepts(PyObject* o) noexcept { return o != Py_None && PyCallable_Check(o); }
  static constexpr auto Name =
      const_name("Callable[[int], ") + nb::detail::make_caster<Poly>::Name + const_name("]");
};
struct ElementFuncKind : IndexFuncKind {
  static constexpr auto Name =
      const_name("Callable[[Any], ") + nb::detail::make_caster<Poly>::Name + const_name("]");
};

using IteratorArg = ObjectArg<IteratorKind>;
using AnyIteratorArg = ObjectArg<AnyIteratorKind>;
using SequenceArg = ObjectArg<SequenceKind>;
using IterableArg = ObjectArg<IterableKind>;
using IndexFunc = ObjectArg<IndexFuncKind>;
using ElementFunc = ObjectArg<ElementFuncKind>;

// An object of exactly the type int whose value fits 64 bits.
using ExactInt = Exact<std::int64_t>;
// A result of any kind.
struct AnyKind {
  static constexpr auto Name = const_name("Any");
};
using AnyResult = ObjectResult<AnyKind>;

// Turns a new reference into an owned object and throws the pending Python error when the C API
// call returned null.
nb::object Steal(PyObject* result) {
  if (!result) throw nb::python_error();
  return nb::steal(result);
}

nb::object PyAdd(nb::handle a, nb::handle b) { return Steal(PyNumber_Add(a.ptr(), b.ptr())); }

// The totals of one mixed sum.
class MixedSum {
 public:
  // The type handles are looked up once per sum, so Add can test each item with a cheap
  // PyObject_TypeCheck; other_ starts at int 0, the same start as the built-in sum.
  MixedSum()
      : poly_type_(nb::type<Poly>()),
        constraint_type_(nb::type<Constraint>()),
        list_type_(nb::type<ConstraintList>()),
        other_(nb::int_(0)) {}

  // `room`: constraints to make room for when the first one arrives.
  void Add(nb::handle item, std::size_t room) {
    PyObject* o = item.ptr();
    // PyObject_TypeCheck also admits subclasses. The branches are tried in the order Poly,
    // Constraint, ConstraintList, so an object matching several takes the first.
    if (PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(poly_type_.ptr()))) {
      poly_ += *nb::inst_ptr<Poly>(item);
      poly_seen_ = true;
    } else if (PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(constraint_type_.ptr()))) {
      auto constraint = LoadConstraintConverting(item);
      if (!constraint) throw BadCast();
      // The first constraint reserves room for the rest; in a 1000-item list, capacity 1000 is set
      // once. From an iterator room is 0, and the vector grows normally.
      if (constraints_.capacity() == 0) constraints_.reserve(room);
      constraints_.push_back(std::move(*constraint));
      constraint_seen_ = true;
    } else if (PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(list_type_.ptr()))) {
      const auto& items = nb::inst_ptr<ConstraintList>(item)->items;
      const std::size_t needed = constraints_.size() + items.size();
      // Grows at least geometrically: with capacity 4 and 3 stored, a 2-item list needs 5 and
      // reserves 8, so successive lists do not reallocate every time.
      if (needed > constraints_.capacity()) constraints_.reserve(std::max(needed, 2 * constraints_.capacity()));
      constraints_.insert(constraints_.end(), items.begin(), items.end());
      constraint_seen_ = true;
    } else {
      // Every other item folds into one Python total with +=, in encounter order, so user types
      // follow their own __iadd__ or __add__.
      other_ = Steal(PyNumber_InPlaceAdd(other_.ptr(), o));
      other_seen_ = true;
    }
  }

  nb::object Finish() {
    if (!poly_seen_) {
      // Only non-constraint items, or none at all, give other_ itself, which is int 0 for an empty
      // input.
      if (!constraint_seen_) return std::move(other_);
      nb::object list = TakeConstraints();
      return other_seen_ ? PyAdd(list, other_) : list;
    }
    // A Poly absorbs the other total as its constant when that total converts to a double. For
    // example, [x, 2, 3.5] gives other_ 5.5, which is added to the Poly. A non-numeric total is
    // added last by Python addition, after the constraint list.
    const std::optional<double> number = other_seen_ ? AsNumber(other_) : std::nullopt;
    if (number) poly_ += *number;
    nb::object result = nb::cast(std::move(poly_), nb::rv_policy::move);
    if (constraint_seen_) result = PyAdd(result, TakeConstraints());
    if (other_seen_ && !number) result = PyAdd(result, other_);
    return result;
  }

 private:
  // The exact-float check skips the C call. PyFloat_AsDouble returns -1.0 both for a real -1 and
  // on failure, so only a pending error marks failure; that error is cleared before
  // LoadNumberFromHandle tries.
  static std::optional<double> AsNumber(nb::handle total) {
    if (PyFloat_CheckExact(total.ptr())) return PyFloat_AS_DOUBLE(total.ptr());
    const double v = PyFloat_AsDouble(total.ptr());
    if (!(v == -1.0 && PyErr_Occurred())) return v;
    PyErr_Clear();
    return LoadNumberFromHandle(total, false, true);
  }

  // Moves the gathered vector into a new Python-owned ConstraintList; every path through Finish
  // calls this at most once.
  nb::object TakeConstraints() { return nb::cast(ConstraintList{std::move(constraints_)}, nb::rv_policy::move); }

  nb::handle poly_type_;
  nb::handle constraint_type_;
  nb::handle list_type_;
  Poly poly_;
  std::vector<SharedConstraint> constraints_;
  nb::object other_;
  bool poly_seen_ = false;
  bool constraint_seen_ = false;
  bool other_seen_ = false;
};

AnyResult SumList(const nb::list& list) {
  MixedSum sum;
  PyObject* l = list.ptr();
  // The list's own storage, re-read at each step: additions may run Python code that changes it.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(l); ++i) {
    InterruptPoll();
    // The borrowed item is taken into an owning object, so it stays alive even if the list drops
    // it during Add.
    nb::object item = nb::borrow(PyList_GET_ITEM(l, i));
    sum.Add(item, static_cast<std::size_t>(PyList_GET_SIZE(l)));
  }
  return {sum.Finish()};
}

AnyResult SumIterator(const IteratorArg& iterator) {
  MixedSum sum;
  // PyIter_Next returns null both at the end and on error; the check after the loop tells the two
  // apart.
  while (PyObject* next = PyIter_Next(iterator.object.ptr())) {
    nb::object item = nb::steal(next);
    InterruptPoll();
    sum.Add(item, 0);
  }
  if (PyErr_Occurred()) throw nb::python_error();
  return {sum.Finish()};
}

// Adds func's result to the total; None declines the call, anything but a Poly is a bad cast.
void AddPolyResult(Poly& total, PyObject* result) {
  // Steal throws first if the call raised, so a Python error from func wins over the type checks
  // below.
  nb::object owned = Steal(result);
  if (nb::isinstance<Poly>(owned)) {
    total += *nb::inst_ptr<Poly>(owned);
    return;
  }
  // None makes nanobind move on to the next sum overload, so a func returning None hands the whole
  // call to a later form.
  if (owned.is_none()) throw nb::next_overload();
  throw BadCast();
}

// Shared by the iterable and iterator forms; items are consumed as they are summed, so a failing
// call leaves the iterator partly advanced.
Poly SumEach(nb::handle iterator, nb::handle func) {
  Poly total;
  while (PyObject* next = PyIter_Next(iterator.ptr())) {
    nb::object item = nb::steal(next);
    AddPolyResult(total, PyObject_CallOneArg(func.ptr(), item.ptr()));
  }
  if (PyErr_Occurred()) throw nb::python_error();
  return total;
}

Poly SumSequence(const SequenceArg& sequence, const ElementFunc& func) {
  // Converts the sequence to a Python list first; on failure the Python error is cleared and
  // invalid_argument is thrown.
  PyObject* list = IteratedList(sequence.object);
  if (!list) {
    PyErr_Clear();
    throw std::invalid_argument("failed to convert to list");
  }
  nb::object owned = nb::steal(list);
  Poly total;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    nb::object item = nb::borrow(PyList_GET_ITEM(list, i));
    AddPolyResult(total, PyObject_CallOneArg(func.object.ptr(), item.ptr()));
  }
  return total;
}

Poly SumIterable(const IterableArg& iterable, const ElementFunc& func) {
  nb::object iterator = Steal(PyObject_GetIter(iterable.object.ptr()));
  return SumEach(iterator, func.object);
}

Poly SumIteratorWith(const AnyIteratorArg& iterator, const ElementFunc& func) {
  return SumEach(iterator.object, func.object);
}

// The values start, start + step, ... before stop, as Python's range gives them. The count and
// the values are computed in 128 bits, so no count or value overflows.
Poly SumOverRange(std::int64_t start, std::int64_t stop, std::int64_t step, const IndexFunc& func) {
  // The difference fits 128 bits even for a range from INT64_MIN to INT64_MAX.
  const __int128 span = static_cast<__int128>(stop) - start;
  unsigned __int128 count = 0;
  // Ceiling of span over step: start 0, stop 10, step 3 gives 9 / 3 + 1 = 4 values, namely 0, 3,
  // 6, 9.
  if (step > 0 && span > 0) count = static_cast<unsigned __int128>((span - 1) / step + 1);
  // Descending case: start 5, stop 0, step -2 gives 4 / 2 + 1 = 3 values, namely 5, 3, 1. A step
  // whose sign differs from span's leaves count at 0.
  if (step < 0 && span < 0) count = static_cast<unsigned __int128>((-span - 1) / -static_cast<__int128>(step) + 1);
  Poly total;
  for (unsigned __int128 k = 0; k < count; ++k) {
    // Every value lies between start and stop, so it fits back into 64 bits.
    const auto value = static_cast<long long>(start + static_cast<__int128>(k) * step);
    nb::object index = Steal(PyLong_FromLongLong(value));
    AddPolyResult(total, PyObject_CallOneArg(func.object.ptr(), index.ptr()));
  }
  return total;
}

void WarnRangeForm(const char* form) {
  warn_deprecated(fmt::format(
      "zandrel.sum({}) is deprecated since zandrel v1.0.0 and will no longer support in the near future.\n"
      "Use zandrel.sum(iterable, func) instead. Please see the migration guide for details: {}",
      form, kMigrationGuideUrl));
}

// Fallback for anything the typed forms refused; arguments and keywords pass unchanged to
// builtins.sum, and any error it raises propagates.
AnyResult BuiltinSum(const nb::args& args, const nb::kwargs& kwargs) {
  nb::object sum = nb::module_::import_("builtins").attr("sum");
  return {Steal(PyObject_Call(sum.ptr(), args.ptr(), kwargs.ptr()))};
}

}  // namespace

void BindModuleSum(nb::module_& m) {
  // nanobind tries overloads in registration order, so a list reaches SumList before any generic
  // form, and BuiltinSum, registered last, takes whatever remains.
  m.def("sum", &SumList);
  m.def("sum", &SumIterator);
  m.def("sum", [](const PolyArray& array) { return SumAll(array, Poly()); }, nb::arg("array"));
  // An explicit None axis gives the same whole-array total as the form without axis.
  m.def("sum", [](const PolyArray& array, NoneArg) { return SumAll(array, Poly()); }, nb::arg("array"),
        nb::arg("axis"));
  m.def("sum", [](const PolyArray& array, const AxisArg& axis) { return SumByAxisArg(array, axis); },
        nb::arg("array"), nb::arg("axis").none());
  m.def(
      "sum",
      [](const ExactInt& stop, const IndexFunc& func) {
        WarnRangeForm("start, func");
        return SumOverRange(0, stop.value, 1, func);
      },
      nb::arg("stop"), nb::arg("func"));
  m.def(
      "sum",
      [](const ExactInt& start, const ExactInt& stop, const IndexFunc& func) {
        WarnRangeForm("start, stop, func");
        return SumOverRange(start.value, stop.value, 1, func);
      },
      nb::arg("start"), nb::arg("stop"), nb::arg("func"));
  m.def(
      "sum",
      [](const ExactInt& start, const ExactInt& stop, const ExactInt& step, const IndexFunc& func) {
        WarnRangeForm("start, stop, step, func");
        // With step 0 SumOverRange would count no values and return an empty sum; this form raises
        // instead.
        if (step.value == 0) throw std::invalid_argument("'step' must not be zero");
        return SumOverRange(start.value, stop.value, step.value, func);
      },
      nb::arg("start"), nb::arg("stop"), nb::arg("step"), nb::arg("func"));
  // The sequence form is registered before the iterable form, so a sequence given with a func
  // takes the list-conversion path.
  m.def("sum", &SumSequence, nb::arg("sequence"), nb::arg("func"));
  m.def("sum", &SumIterable, nb::arg("iterable"), nb::arg("func"));
  m.def("sum", &SumIteratorWith, nb::arg("iterator"), nb::arg("func"));
  m.def("sum", &BuiltinSum);
}

}  // namespace libtavo
