// Python class Model, the model-building operators of Poly, and the registrar of the subsystem.
#include "core/model/model_binding.hpp"
#include "core/model/model_format.hpp"
#include "core/poly/poly_binding.hpp"
#include "module/registrars.hpp"

#include <nanobind/stl/string.h>
#include <nanobind/stl/variant.h>

namespace nb = nanobind;

namespace libtavo {

// It tries a shared Constraint first, then a ConstraintList. The list is held by pointer, not
// copied, so the argument must not outlive the Python list it was loaded from. Failure is reported
// only by returning false, which lets the type caster reject the argument and try another
// overload.
bool LoadConstraintArgument(nb::handle src, ConstraintArgument& out) noexcept {
  if (SharedConstraint constraint = LoadShared<Constraint>(src)) {
    out.value = std::move(constraint);
    return true;
  }
  if (const ConstraintList* list = LoadInstance<ConstraintList>(src)) {
    out.value = list;
    return true;
  }
  return false;
}

namespace {

using ModelSelf = nb::typed<nb::object, Model>;

// Str and Repr share one text builder and differ only in the TextForm passed.
std::string Format(const Model& model, TextForm form) {
  fmt::memory_buffer out;
  AppendModelText(model, form, out);
  return fmt::to_string(out);
}

// A set poly takes precedence: it is added to the model. Otherwise the operand's constraint items
// are added. Both __add__ and __radd__ route here and return a new Model.
Model Add(const Model& model, const ModelOperand& operand) {
  if (operand.poly) return model + *operand.poly;
  return model + operand.constraints.items();
}

using VariableList = nb::typed<nb::list, VariableWrapper>;

// Each id is wrapped together with the allocator GetVariables reports, so the Python variable
// objects resolve against that allocator. The list keeps the order of variables.ids.
VariableList VariablesList(const Model& model, bool with_penalty) {
  const ModelVariables variables = model.GetVariables(with_penalty);
  VariableList result;
  for (std::uint32_t id : variables.ids) result.append(nb::cast(VariableWrapper{id, variables.allocator}));
  return result;
}

using ObjectiveObject = nb::typed<nb::object, std::variant<Poly, Matrix>>;

// The objective variant holds either a Poly or a Matrix. std::visit casts whichever one is
// present, so Python receives an object of that same class.
ObjectiveObject GetObjective(const Model& model) {
  return std::visit([](const auto& p) { return nb::borrow<ObjectiveObject>(nb::cast(p)); }, model.objective);
}

using ConversionResult = nb::typed<nb::tuple, Model, IntermediateMapping>;

// The method arguments are resolved into one ConversionOptions. The intermediate model and its
// mapping are moved into Python objects and returned as a two-item tuple.
ConversionResult ToIntermediateModel(Model& model, const AcceptableDegrees& degrees,
                              const IntegerEncodingMethodArg& integer_encoding_method,
                              const QuadratizationMethodArg& quadratization_method, double substitution_multiplier) {
  ConversionOptions options;
  options.integer_encoding_method = ResolveIntegerEncodingMethod(integer_encoding_method);
  options.quadratization_method = ResolveQuadratizationMethod(quadratization_method);
  options.substitution_multiplier = substitution_multiplier;
  auto [intermediate, mapping] = model.ToIntermediateModel(degrees, options);
  return nb::borrow<ConversionResult>(nb::make_tuple(nb::cast(std::move(intermediate)), nb::cast(std::move(mapping))));
}

}  // namespace

void BindModelClass(nb::module_& m) {
  nb::class_<Model> cls(m, "Model");
  const auto op = nb::is_operator();
  // There are four constructors: empty, objective only, constraints only, and objective with
  // constraints.
  cls.def(nb::init<>());
  cls.def(
      "__init__", [](Model* self, ObjectiveArg objective) { new (self) Model(std::move(objective.value)); },
      nb::arg("objective"));
  cls.def(
      "__init__", [](Model* self, const ConstraintArgument& c) { new (self) Model(c.items()); },
      nb::arg("constraint"));
  cls.def(
      "__init__",
      [](Model* self, ObjectiveArg objective, const ConstraintArgument& c) {
        new (self) Model(std::move(objective.value), c.items());
      },
      nb::arg("objective"), nb::arg("constraint"));
  cls.def("__eq__", [](const Model& a, const Model& b) { return a == b; }, op);
  cls.def("__ne__", [](const Model& a, const Model& b) { return a != b; }, op);
  // The model changes in place and the same Python object is returned, so model += x keeps its
  // identity. A poly operand takes precedence over constraints, as in Add.
  cls.def(
      "__iadd__",
      [](nb::pointer_and_handle<Model> self, const ModelOperand& operand) {
        if (operand.poly) {
          *self.p += *operand.poly;
        } else {
          *self.p += operand.constraints.items();
        }
        return nb::borrow<ModelSelf>(self.h);
      },
      op);
  cls.def("__add__", &Add, op);
  cls.def("__radd__", &Add, op);
  // This changes the model in place and returns the same object, like __iadd__.
  cls.def(
      "__isub__",
      [](nb::pointer_and_handle<Model> self, const Poly& p) {
        *self.p -= p;
        return nb::borrow<ModelSelf>(self.h);
      },
      op);
  cls.def("__sub__", [](const Model& model, const Poly& p) { return model - p; }, op);
  cls.def_prop_rw(
      "objective", &GetObjective,
      [](Model& model, ObjectiveArg objective) { model.objective = std::move(objective.value); });
  // The getter returns the model's own list under reference_internal. The list object therefore
  // keeps the model alive, and changes made through it change the model.
  cls.def_prop_rw(
      "constraints", [](Model& model) -> ConstraintList& { return model.constraints; },
      [](Model& model, const ConstraintArgument& c) {
        // A copy first: the argument may be this model's own list.
        const auto items = c.items();
        // Assigning replaces every existing item rather than appending.
        model.constraints.items = std::vector<SharedConstraint>(items.begin(), items.end());
      },
      nb::rv_policy::reference_internal);
  cls.def_prop_ro(
      "variables", [](const Model& model) { return VariablesList(model, false); },
      "alias of `~zandrel.Model.get_variables`");
  cls.def(
      "get_variables", [](const Model& model, StrictBool with_penalty) { return VariablesList(model, with_penalty.value); },
      nb::arg("with_penalty") = false);
  cls.def("to_intermediate_model", &ToIntermediateModel, nb::arg("acceptable_degrees"),
          nb::arg("integer_encoding_method") = IntegerEncodingMethod::Default,
          nb::arg("quadratization_method") = QuadratizationMethod::IshikawaKZFD,
          nb::arg("substitution_multiplier") = 1.0);
  cls.def("to_unconstrained_poly", &Model::ToUnconstrainedPoly,
          "The objective plus the penalty of each constraint times its weight, as one new polynomial. It "
          "converts nothing: every variable stays as it is, Integer, Real and Ising variables included "
          "(`to_intermediate_model` converts).");
  cls.def("copy", &Model::Copy);
  cls.def("__str__", [](const Model& model) { return Format(model, TextForm::Str); });
  cls.def("__repr__", [](const Model& model) { return Format(model, TextForm::Repr); });
  cls.def("_repr_latex_", [](const Model& model) { return fmt::format("$\\displaystyle {:l}$", model); });
}

// Registered on Poly as both __add__ and __radd__, this makes poly + constraints build a Model
// with the poly as objective. Because it is marked as an operator, an argument that fails to load
// lets Python try the other operand's method.
void BindPolyModelOperators(nb::handle poly_class) {
  auto build = [](std::shared_ptr<Poly> self, const ConstraintArgument& c) {
    return Model(Objective(std::move(self)), c.items());
  };
  for (const char* name : {"__add__", "__radd__"}) {
    nb::cpp_function_def(build, nb::scope(poly_class), nb::name(name), nb::is_method(), nb::is_operator());
  }
}

// The enums and AcceptableDegrees are registered before Model because Model's default arguments
// use those types. Poly and VariableGenerator must already be on the module, since they are looked
// up here to attach methods.
void BindModel(nb::module_& m) {
  BindConversionEnums(m);
  BindAcceptableDegrees(m);
  BindModelClass(m);
  BindPolyModelOperators(m.attr("Poly"));
  BindVariableGeneratorMatrix(m.attr("VariableGenerator"));
}

}  // namespace libtavo
