// Python enums IntegerEncodingMethod, QuadratizationMethod, Degree and the class AcceptableDegrees.
#include "core/model/model_binding.hpp"
#include "module/casters.hpp"

#include <fmt/format.h>
#include <nanobind/stl/string.h>

#include <string>

namespace nb = nanobind;

namespace libtavo {
namespace {

// Read in the function body.
using DegreeDictArg = TypedDict<Union<VariableType, std::string>, Union<Degree, std::string>>;

// The members in value order, with str giving the entry name and repr "{enumeration}.{entry}".
template <class E>
nb::enum_<E> BindNamedEnum(nb::module_& m, const char* name) {
  nb::enum_<E> e(m, name);
  // The table entries are std::string_view, which need not end in a null character, so each is
  // copied into a std::string for the const char* name.
  for (const auto& [entry, value] : EnumNames<E>::kEntries) e.value(std::string(entry).c_str(), value);
  e.def("__str__", [](E value) { return fmt::format("{}", value); });
  e.def("__repr__", [](E value) { return fmt::format("{:r}", value); });
  // Returned so the caller can chain more values onto the enumeration, as the QuadratizationMethod
  // aliases below do.
  return e;
}

// The entry of `dict` under `key`, or a null handle. Python errors propagate.
nb::handle Lookup(const nb::dict& dict, nb::handle key) {
  // Borrowed reference: null with no error set means the key is absent, and null with an error set
  // means hashing or comparing the key raised.
  PyObject* item = PyDict_GetItemWithError(dict.ptr(), key.ptr());
  if (!item && PyErr_Occurred()) throw nb::python_error();
  return item;
}

// For each variable kind, the Degree comes from the VariableType key, else from the kind's name as
// a str, else it is Degree::Zero. Keys that name no kind are never read. For example,
// {VariableType.Integer: "Quadratic"} sets the Integer entry through DegreeFromString and leaves
// the other kinds Zero.
DegreeTable ReadDegreeTable(const nb::dict& dict) {
  DegreeTable table{};
  for (std::size_t k = 0; k < kNumVariableTypes; ++k) {
    const auto kind = static_cast<VariableType>(k);
    const std::string_view kind_name = VariableTypeName(kind);
    nb::handle value = Lookup(dict, nb::cast(kind));
    // When a dict holds both forms for one kind, the enum key wins.
    if (!value.is_valid()) value = Lookup(dict, nb::str(kind_name.data(), kind_name.size()));
    if (!value.is_valid()) {
      table[k] = Degree::Zero;
    } else if (nb::isinstance<Degree>(value)) {
      table[k] = nb::cast<Degree>(value);
    } else if (PyUnicode_Check(value.ptr())) {
      table[k] = DegreeFromString(nb::cast<std::string>(value));
    } else {
      throw nb::type_error(fmt::format("the degree of {} must be a Degree or a str, not {}", kind_name,
                                       nb::type_name(value.type()).c_str())
                               .c_str());
    }
  }
  return table;
}

// Keyed by VariableType members with every kind present, Zero included, so ReadDegreeTable reads
// the dict back into the same table.
nb::dict DegreeDict(const DegreeTable& table) {
  nb::dict result;
  for (std::size_t k = 0; k < kNumVariableTypes; ++k) result[nb::cast(static_cast<VariableType>(k))] = nb::cast(table[k]);
  return result;
}

}  // namespace

void BindConversionEnums(nb::module_& m) {
  BindNamedEnum<IntegerEncodingMethod>(m, "IntegerEncodingMethod");
  // The aliases share the values of IshikawaKZFD and Substitute, so their str and repr give those
  // table names.
  BindNamedEnum<QuadratizationMethod>(m, "QuadratizationMethod")
      .value("ISHIKAWA_KZFD", QuadratizationMethod::IshikawaKZFD, "deprecated, use IshikawaKZFD")
      .value("SUBSTITUTION", QuadratizationMethod::Substitute, "deprecated, use Substitute");
  BindNamedEnum<Degree>(m, "Degree");
}

void BindAcceptableDegrees(nb::module_& m) {
  nb::class_<AcceptableDegrees> cls(m, "AcceptableDegrees");
  // The defaults: one dict per argument, built once; the constructor never changes them.
  auto zero_dict = [] { return DegreeDict(DegreeTable{}); };
  cls.def(
      "__init__",
      [](AcceptableDegrees* self, const DegreeDictArg& objective, const DegreeDictArg& equality,
         const DegreeDictArg& inequality) {
        // All three tables are read before self is constructed, so an error in any of them leaves
        // no half-built object.
        AcceptableDegrees degrees;
        degrees.objective = ReadDegreeTable(objective.dict);
        degrees.equality_constraints = ReadDegreeTable(equality.dict);
        degrees.inequality_constraints = ReadDegreeTable(inequality.dict);
        // nanobind hands __init__ uninitialised storage, so the object is built in place.
        new (self) AcceptableDegrees(degrees);
      },
      nb::arg("objective") = zero_dict(), nb::arg("equality_constraints") = zero_dict(),
      nb::arg("inequality_constraints") = zero_dict());
  // Each access builds a new dict, so changing it does not change the object.
  cls.def_prop_ro("objective", [](const AcceptableDegrees& d) { return DegreeDict(d.objective); });
  cls.def_prop_ro("equality_constraints", [](const AcceptableDegrees& d) { return DegreeDict(d.equality_constraints); });
  cls.def_prop_ro("inequality_constraints",
                  [](const AcceptableDegrees& d) { return DegreeDict(d.inequality_constraints); });
}

}  // namespace libtavo
