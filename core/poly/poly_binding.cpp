/*
 * Converts Python arguments into numbers and substitution mappings for Poly operations.
 * ReadSubstitutionMapping first tries a pass that reads every value as a number, where a Poly
 * value must be constant. Only if that pass fails does it reread the dict, building polynomials.
 * Both passes take the keys' allocator from the first key and reject keys on any other allocator.
 * ApplySubstitution then checks that allocator against the polynomial's and dispatches on which
 * map was built.
 */
#include "core/poly/poly_binding.hpp"

#include "core/runtime/diagnostics.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace nb = nanobind;

namespace libtavo {
namespace detail {

// Exact floats and exact ints are taken even without `convert`; an int too large for a double
// fails. Other objects are tried only with `convert`, through float conversion. Because -1.0 is
// also a legitimate result, failure is detected as -1.0 with a pending error, and that error is
// cleared so no exception leaks out.
bool LoadNumber(PyObject* src, bool convert, double& out) noexcept {
  if (PyFloat_CheckExact(src)) {
    out = PyFloat_AS_DOUBLE(src);
    return true;
  }
  if (PyLong_CheckExact(src)) {
    const double v = PyLong_AsDouble(src);
    if (v == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      return false;
    }
    out = v;
    return true;
  }
  if (!convert) return false;
  const double v = PyFloat_AsDouble(src);
  if (v == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  out = v;
  return true;
}

}  // namespace detail

namespace {

const Poly* AsPoly(nb::handle h) { return LoadInstance<Poly>(h); }

// Checks a key and returns its variable id; the first key fixes the keys' allocator.
std::uint32_t KeyId(const Poly& key, AllocatorPtr& key_allocator) {
  if (!key.is_single_variable()) throw nb::type_error("key must be a single variable");
  if (!key_allocator) {
    key_allocator = key.allocator();
  } else if (key.allocator() != key_allocator) {
    throw std::invalid_argument(kAllocatorMismatch);
  }
  return key.begin()->first[0];
}

bool ReadNumberValue(nb::handle value, double& out) {
  return detail::LoadNumber(value.ptr(), true, out);
}

// Returns false at the first non-Poly key, non-constant Poly value or non-number value, leaving
// result.map unset. Errors from KeyId still propagate. For example, {x: 2, y: z} fails at z.
bool ReadValuePass(nb::handle dict, SubstitutionMapping& result) {
  IdValueMap values;
  PyObject *key_obj, *value_obj;
  Py_ssize_t pos = 0;
  while (PyDict_Next(dict.ptr(), &pos, &key_obj, &value_obj)) {
    // Hold the item: conversions may run Python code that changes the dict.
    nb::object key_ref = nb::borrow(key_obj), value_ref = nb::borrow(value_obj);
    const Poly* key = AsPoly(key_obj);
    if (!key) return false;
    const std::uint32_t id = KeyId(*key, result.key_allocator);
    double v;
    if (const Poly* value = AsPoly(value_obj)) {
      auto c = value->try_constant_value();
      if (!c) return false;
      v = *c;
    } else if (!ReadNumberValue(value_obj, v)) {
      return false;
    }
    values[id] = v;
  }
  result.map = std::move(values);
  return true;
}

void ReadPolyPass(nb::handle dict, SubstitutionMapping& result) {
  IdPolyMap polys;
  // Discards the allocator set by the failed value pass so that KeyId fixes it afresh.
  result.key_allocator.reset();
  PyObject *key_obj, *value_obj;
  Py_ssize_t pos = 0;
  while (PyDict_Next(dict.ptr(), &pos, &key_obj, &value_obj)) {
    nb::object key_ref = nb::borrow(key_obj), value_ref = nb::borrow(value_obj);
    const Poly* key = AsPoly(key_obj);
    // Failing here lets the binding layer try the next overload instead of raising.
    if (!key) throw nb::next_overload();
    const std::uint32_t id = KeyId(*key, result.key_allocator);
    if (const Poly* value = AsPoly(value_obj)) {
      polys.insert_or_assign(id, *value);
      continue;
    }
    double v;
    if (!ReadNumberValue(value_obj, v)) throw nb::next_overload();
    polys.try_emplace(id, Poly(v));
  }
  result.map = std::move(polys);
}

}  // namespace

SubstitutionMapping ReadSubstitutionMapping(nb::handle dict) {
  SubstitutionMapping result;
  // The poly pass runs only when the value pass rejects some entry, so an all-numeric dict always
  // yields an IdValueMap.
  if (!ReadValuePass(dict, result)) ReadPolyPass(dict, result);
  return result;
}

Poly ApplySubstitution(const Poly& p, const SubstitutionMapping& mapping) {
  // The check is skipped when either side has no allocator, as for a constant polynomial.
  if (mapping.key_allocator && p.allocator() && mapping.key_allocator != p.allocator())
    throw std::invalid_argument(kAllocatorMismatch);
  if (auto* values = std::get_if<IdValueMap>(&mapping.map)) return p.substitute(*values);
  return p.substitute(std::get<IdPolyMap>(mapping.map), nullptr);
}

void CheckValuesAllocator(const Poly& p, const Values& values) {
  if (p.allocator() && values.allocator() && p.allocator() != values.allocator())
    throw std::invalid_argument(kAllocatorMismatch);
}

void WarnDecodeDeprecated(std::string_view class_name) {
  warn_deprecated(fmt::format(
      "{0}.decode is deprecated since zandrel v1.0.0 and will no longer support in the near future.\n"
      "Use {0}.evaluate instead. Please see the migration guide for details: {1}",
      class_name, kMigrationGuideUrl));
}

}  // namespace libtavo
