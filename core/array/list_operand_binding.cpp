/*
 * Turns Python values into the module's numeric types: single values through the number tests, and
 * nested lists into arrays of Poly, double or bool. nb_range_to_xtarray reserves space from a
 * guess at the leaf count, lets ListWalker walk the nesting depth-first, then calls Finish, which
 * checks the shape and copies the leaves into a new block. During the walk each item is tried as a
 * leaf first and otherwise walked as a container; the walker records each level's item count and
 * the levels at which leaves appeared, and judges homogeneity only at the end, so a bad element is
 * reported before a bad shape. NumberTests and ClearNotANumber are shared by the scalar loaders
 * and the walker.
 */
#include "core/array/list_operand_binding.hpp"
#include "module/casters.hpp"

#include <fmt/format.h>

#include <limits>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace nb = nanobind;

namespace libtavo {
namespace {

// Clears the pending error when it means "not a number" (TypeError, ValueError, OverflowError, or
// the module's own "bad cast" of one of its objects); any other (KeyboardInterrupt, MemoryError,
// ...) propagates.
void ClearNotANumber(PyObject* x) {
  // Precondition: a Python error is pending; rethrowing it as nb::python_error passes it to the
  // caller unchanged.
  if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError) &&
      !PyErr_ExceptionMatches(PyExc_OverflowError) &&
      !(nb::inst_check(nb::handle(x)) && PyErr_ExceptionMatches(PyExc_RuntimeError))) {
    throw nb::python_error();
  }
  PyErr_Clear();
}

// The number tests: an exact float, Python's float conversion, the 64-bit integer conversion
// (int() of anything that is not a float), True and False. Only "not a number" errors are cleared.
std::optional<double> NumberTests(PyObject* x) {
  // Fast path that calls no Python code for an exact float.
  if (PyFloat_CheckExact(x)) return PyFloat_AS_DOUBLE(x);
  // PyFloat_AsDouble signals failure only as -1.0 with an error set, so PyErr_Occurred tells a
  // real -1.0 apart.
  const double v = PyFloat_AsDouble(x);
  if (!(v == -1.0 && PyErr_Occurred())) return v;
  ClearNotANumber(x);
  // A float subclass whose conversion failed is not retried through int(). For other objects
  // PyNumber_Long also parses strings, so "12" becomes 12.0, while "abc" raises ValueError, which
  // is cleared.
  if (!PyFloat_Check(x)) {
    PyObject* integer = PyLong_CheckExact(x) ? Py_NewRef(x) : PyNumber_Long(x);
    if (integer) {
      int overflow = 0;
      const long long i = PyLong_AsLongLongAndOverflow(integer, &overflow);
      Py_DECREF(integer);
      // An int outside the long long range sets overflow without raising an error, and falls
      // through to the checks below.
      if (overflow == 0 && !(i == -1 && PyErr_Occurred())) return static_cast<double>(i);
    }
    if (PyErr_Occurred()) ClearNotANumber(x);
  }
  if (x == Py_True) return 1.0;
  if (x == Py_False) return 0.0;
  return std::nullopt;
}

// The initial reservation for leaves is capped: a guess from the first items can be wrong.
constexpr std::size_t kMaxReservation = std::size_t{1} << 24;

struct PolyLeaf {
  PyObject* object;  // a new reference to a Poly instance, or null for a number
  // Points into the instance that `object` keeps alive until the walker is destroyed; null for a
  // number.
  const Poly* poly;
  // Read only when poly is null.
  double value;
};

template <class T>
struct LeafOf {
  using type = T;
};
template <>
struct LeafOf<Poly> {
  using type = PolyLeaf;
};
// Bool leaves are stored as unsigned char, so std::vector<Leaf> is not the bit-packed
// std::vector<bool> and holds ordinary elements.
template <>
struct LeafOf<bool> {
  using type = unsigned char;
};

template <class T>
constexpr const char* kElementName = "Poly";
template <>
constexpr const char* kElementName<double> = "double";
template <>
constexpr const char* kElementName<bool> = "bool";

// Created once per Walk call: rejects levels of kMaxDims and over, and counts against Python's
// recursion limit, so a list that contains itself ends in RecursionError. Copying is deleted so
// Py_LeaveRecursiveCall runs once per successful enter.
struct RecursionGuard {
  explicit RecursionGuard(std::size_t depth) {
    // A list at level kMaxDims would make one dimension too many; this also bounds the walk's depth.
    if (depth >= kMaxDims) {
      throw std::invalid_argument(
          fmt::format("setting an array element with a sequence. The requested array would exceed the maximum "
                      "number of dimension of {}.",
                      kMaxDims));
    }
    if (Py_EnterRecursiveCall(" while converting a nested list")) throw nb::python_error();
  }
  ~RecursionGuard() { Py_LeaveRecursiveCall(); }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
};

// The product of the lengths along the first items of nested lists and tuples: the leaf count of
// a homogeneous list.
std::size_t GuessLeafCount(PyObject* x) {
  // Example: [[1, 2, 3], [4, 5, 6]] gives 2 * 3 = 6; an empty container at any level gives 0, an
  // overflowing product the cap. Ragged input only makes the guess wrong, not the result.
  std::size_t n = 1;
  for (int depth = 0; depth < 64 && (PyList_Check(x) || PyTuple_Check(x)); ++depth) {
    const Py_ssize_t len = PyList_Check(x) ? PyList_GET_SIZE(x) : PyTuple_GET_SIZE(x);
    if (len == 0) return 0;
    if (__builtin_mul_overflow(n, static_cast<std::size_t>(len), &n)) return kMaxReservation;
    x = PyList_Check(x) ? PyList_GET_ITEM(x, 0) : PyTuple_GET_ITEM(x, 0);
  }
  return std::min(n, kMaxReservation);
}

template <class T>
class ListWalker {
 public:
  using Leaf = typename LeafOf<T>::type;

  explicit ListWalker(std::size_t expected_leaves) { leaves_.reserve(expected_leaves); }
  ~ListWalker() {
    if constexpr (std::is_same_v<T, Poly>) {
      for (const PolyLeaf& leaf : leaves_) Py_XDECREF(leaf.object);
    }
  }
  ListWalker(const ListWalker&) = delete;
  ListWalker& operator=(const ListWalker&) = delete;

  // The items of `container` are at `level`; containers among them are walked at level + 1.
  void Walk(PyObject* container, std::size_t level) {
    RecursionGuard guard(level);
    if (levels_.size() < level + 1) levels_.resize(level + 1);
    std::size_t count = 0;
    if (PyList_Check(container)) {
      // A strong reference to each list item, and the size read again on each pass, keep the loop
      // in bounds if Python code run by Item (a __float__, say) changes the list; tuple items
      // cannot change, so borrowed pointers suffice.
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(container); ++i, ++count) {
        nb::object item = nb::borrow(PyList_GET_ITEM(container, i));
        Item(item.ptr(), level);
      }
    } else if (PyTuple_Check(container)) {
      for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(container); ++i, ++count) {
        Item(PyTuple_GET_ITEM(container, i), level);
      }
    } else {
      // Any other container is consumed through the iterator protocol; PyIter_Next returns null
      // both at the end and on error, told apart by PyErr_Occurred.
      nb::object iterator = nb::steal(PyObject_GetIter(container));
      if (!iterator.is_valid()) throw nb::python_error();
      while (PyObject* next = PyIter_Next(iterator.ptr())) {
        nb::object item = nb::steal(next);
        Item(item.ptr(), level);
        ++count;
      }
      if (PyErr_Occurred()) throw nb::python_error();
    }
    // The first container met at a level fixes that level's length; a later container of another
    // length marks the input inhomogeneous, reported only in Finish. Example: [[1, 2], [3]]
    // records 2 at level 1, then sees 1.
    Level& entry = levels_[level];
    if (!entry.seen) {
      entry.seen = true;
      entry.count = count;
    } else if (entry.count != count) {
      homogeneous_ = false;
    }
  }

  SharedBlockArray<T> Finish() {
    const std::size_t depth = levels_.size();
    // Every leaf must lie at the deepest level: [1, [2]] has a leaf at level 0 but depth 2. With
    // no leaves, as in [] or [[], []], the shape is just the recorded counts, (0) or (2, 0).
    if (!leaves_.empty() && (min_leaf_level_ != depth - 1 || max_leaf_level_ != depth - 1)) homogeneous_ = false;
    if (!homogeneous_) throw std::invalid_argument(kInhomogeneousShape);
    ArrayShape shape(depth);
    for (std::size_t d = 0; d < depth; ++d) shape[d] = levels_[d].count;
    const std::size_t n = ElementCount(shape);
    // A second check that the shape's element count matches the number of leaves collected.
    if (n != leaves_.size()) throw std::invalid_argument(kInhomogeneousShape);
    if constexpr (std::is_same_v<T, Poly>) {
      PolyBlock block = AllocatePolyBlock(n);
      for (std::size_t i = 0; i < n; ++i) {
        const PolyLeaf& leaf = leaves_[i];
        if (leaf.poly) {
          block[i] = *leaf.poly;
        } else {
          // A number becomes a constant polynomial by adding its value to the freshly allocated
          // element, as LoadPolyValue does.
          block[i] += leaf.value;
        }
      }
      return CreateArrayOnBlock(std::move(block), shape);
    } else {
      std::shared_ptr<T[]> block = std::make_shared_for_overwrite<T[]>(n);
      // For bool the stored byte converts back, nonzero giving true.
      for (std::size_t i = 0; i < n; ++i) block[i] = static_cast<T>(leaves_[i]);
      return CreateArrayOnBlock(std::move(block), shape);
    }
  }

 private:
  struct Level {
    std::size_t count = 0;
    bool seen = false;
  };

  // Leaf tests come first, so an object that is both a number and a sequence is a leaf. Strings
  // are kept out of the container test, so "abc" fails as an element instead of being split into
  // characters. In the bool walker only True and False are leaves, so 1 fails with TypeError.
  void Item(PyObject* x, std::size_t level) {
    if (TryLeaf(x)) {
      min_leaf_level_ = std::min(min_leaf_level_, level);
      max_leaf_level_ = std::max(max_leaf_level_, level);
      return;
    }
    if (PyTuple_Check(x) || PyList_Check(x) || PyIter_Check(x) || (PySequence_Check(x) && !PyUnicode_Check(x))) {
      Walk(x, level + 1);
      return;
    }
    nb::str text = nb::str(nb::handle(x));
    throw nb::type_error(
        fmt::format("cannot cast an element of sequence from {} to {} ", text.c_str(), kElementName<T>).c_str());
  }

  bool TryLeaf(PyObject* x) {
    if constexpr (std::is_same_v<T, bool>) {
      if (x != Py_True && x != Py_False) return false;
      leaves_.push_back(x == Py_True ? 1 : 0);
      return true;
    } else if constexpr (std::is_same_v<T, double>) {
      const std::optional<double> v = NumberTests(x);
      if (!v) return false;
      leaves_.push_back(*v);
      return true;
    } else {
      // A Poly instance is held by reference during the walk; Finish copies it once into the
      // block.
      if (const Poly* poly = LoadInstance<Poly>(x)) {
        leaves_.push_back(PolyLeaf{Py_NewRef(x), poly, 0.0});
        return true;
      }
      const std::optional<double> v = NumberTests(x);
      if (!v) return false;
      leaves_.push_back(PolyLeaf{nullptr, nullptr, *v});
      return true;
    }
  }

  std::vector<Leaf> leaves_;
  std::vector<Level> levels_;
  // Starts at the maximum so the first leaf sets it; Finish compares the two only when leaves
  // exist.
  std::size_t min_leaf_level_ = std::numeric_limits<std::size_t>::max();
  std::size_t max_leaf_level_ = 0;
  bool homogeneous_ = true;
};

}  // namespace

// A Poly is copied even without `convert`; a number goes through the number tests and becomes a
// constant polynomial.
std::optional<Poly> LoadPolyValue(nb::handle x, bool convert) {
  if (const Poly* poly = LoadInstance<Poly>(x)) return *poly;
  if (!convert) return std::nullopt;
  const std::optional<double> v = NumberTests(x.ptr());
  if (!v) return std::nullopt;
  Poly p;
  p += *v;
  return p;
}

std::optional<double> LoadDoubleValue(nb::handle x, bool fallback, bool convert) {
  PyObject* o = x.ptr();
  // Without convert and fallback only an exact float loads. With both, a failed float conversion
  // is cleared and the number tests run, repeating that conversion before trying int().
  if (PyFloat_CheckExact(o)) return PyFloat_AS_DOUBLE(o);
  if (convert) {
    const double v = PyFloat_AsDouble(o);
    if (!(v == -1.0 && PyErr_Occurred())) return v;
    ClearNotANumber(o);
  }
  if (fallback) return NumberTests(o);
  return std::nullopt;
}

std::optional<double> LoadNumberFromHandle(nb::handle x, bool fallback, bool convert) {
  PyObject* o = x.ptr();
  // Anything not sequence-like gets no value at once, with no conversion attempted.
  const bool sequence_like = PyTuple_Check(o) || PyList_Check(o) || PyDict_Check(o) || PySlice_Check(o) ||
                             PyIter_Check(o) || PySequence_Check(o);
  if (!sequence_like) return std::nullopt;
  return LoadDoubleValue(x, fallback, convert);
}

template <class T, class L>
SharedBlockArray<T> nb_range_to_xtarray(const L& list) {
  // The guess only sizes the initial reserve; the walk starts at level 0 and Finish builds the
  // array.
  ListWalker<T> walker(GuessLeafCount(list.ptr()));
  walker.Walk(list.ptr(), 0);
  return walker.Finish();
}

template SharedBlockArray<Poly> nb_range_to_xtarray<Poly, nb::list>(const nb::list&);
template SharedBlockArray<double> nb_range_to_xtarray<double, nb::list>(const nb::list&);
template SharedBlockArray<bool> nb_range_to_xtarray<bool, nb::list>(const nb::list&);

}  // namespace libtavo
