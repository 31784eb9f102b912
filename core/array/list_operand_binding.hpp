// Nested-list operands: a Python list of lists, tuples, iterators and other sequences, to any depth,
// becomes an n-dimensional array whose shape is inferred as NumPy infers it. Instanced for Poly
// (a PolyArray), double (the divisors of division) and bool (the operands of logic operators).
//
// Errors: TypeError "cannot cast an element of sequence from {} to {} " for an item that is neither
// a leaf nor a container (reported before any shape problem); ValueError "The requested array has
// an inhomogeneous shape"; RecursionError for nesting beyond the recursion limit (a list that
// contains itself). Python errors raised by iteration propagate unchanged.
#pragma once

#include "core/array/poly_array.hpp"

#include <nanobind/nanobind.h>

#include <optional>

namespace libtavo {

using DoubleArray = SharedBlockArray<double>;
using BoolArray = SharedBlockArray<bool>;

inline constexpr const char* kInhomogeneousShape = "The requested array has an inhomogeneous shape";

// A Poly instance gives a copy; otherwise, with `convert`, a number gives its constant polynomial.
std::optional<Poly> LoadPolyValue(nanobind::handle x, bool convert);
// An exact float; with `convert`, Python's float conversion; then, with `fallback`, the number tests.
std::optional<double> LoadDoubleValue(nanobind::handle x, bool fallback, bool convert);
// LoadDoubleValue for sequence-like objects (tuples, lists, dicts, slices, iterators, sequences);
// no result for anything else, plain numbers included. Never consumes an iterator.
std::optional<double> LoadNumberFromHandle(nanobind::handle x, bool fallback, bool convert);

// The array of the leaves of `list`, copied (polynomials share their allocators).
template <class T, class L>
SharedBlockArray<T> nb_range_to_xtarray(const L& list);

extern template SharedBlockArray<Poly> nb_range_to_xtarray<Poly, nanobind::list>(const nanobind::list&);
extern template SharedBlockArray<double> nb_range_to_xtarray<double, nanobind::list>(const nanobind::list&);
extern template SharedBlockArray<bool> nb_range_to_xtarray<bool, nanobind::list>(const nanobind::list&);

}  // namespace libtavo
