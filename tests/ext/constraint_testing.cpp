// Internals of constraints: ranges, caches and text forms.
#include "core/constraint/constraint.hpp"
#include "core/constraint/constraint_format.hpp"
#include "core/runtime/thread_pool.hpp"
#include "testing.hpp"
#include "module/interpreter_lock.hpp"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <cstdint>

namespace nb = nanobind;
using namespace libtavo;

namespace {

// Builds a dict snapshot of the constraint's derived state; "range" is None whenever
// left_min_max() is not marked valid.
nb::dict ConstraintState(Constraint& c) {
  nb::dict state;
  const LhsRange& range = c.left_min_max();
  // Both branches are wrapped as nb::object so the conditional expression has one type.
  state["range"] = range.valid ? nb::object(nb::make_tuple(range.min, range.max)) : nb::none();
  // The enum is exposed as its integer value.
  state["formulation"] = static_cast<int>(c.penalty_formulation());
  state["infeasible"] = c.is_infeasible();
  state["always_satisfied"] = c.is_always_satisfied();
  return state;
}

}  // namespace

void BindConstraintTests(nb::module_& m) {
  m.def("constraint_state", &ConstraintState);
  m.def("unit_sum_form", [](Constraint& c) {
    // The fields are copied into the tuple; extra itself is held only by reference.
    const ConstraintExtra& extra = c.unit_sum_form();
    return std::make_tuple(extra.constant, extra.ids, extra.valid);
  });
  // Addresses of the shared penalty and weighted penalty (0 while not generated).
  m.def("cache_addresses", [](Constraint& c, bool fill) {
    // With fill set, the weighted penalty is requested once beforehand, so its cache exists before
    // the addresses are read.
    if (fill) c.weighted_penalty();
    // An empty SharedPoly has a null get(), giving the address 0.
    auto address = [](const SharedPoly& p) { return reinterpret_cast<std::uintptr_t>(p.get()); };
    return std::make_tuple(address(c.penalty()), address(c.weighted_penalty()));
  });
  m.def("prepare_constraint", [](Constraint& c) { c.prepare(); });
  m.def("is_finite", [](Constraint& c) { return c.is_finite(); });
  m.def("format_conditional", [](const Constraint& c, const std::string& spec) {
    // The spec is spliced into a replacement field, e.g. ">10" builds "{:>10}"; fmt::runtime is
    // needed because the string is built at run time, so a bad spec throws then.
    return fmt::format(fmt::runtime("{:" + spec + "}"), c.conditional());
  });
  m.def("format_constraint", [](const Constraint& c, const std::string& spec) {
    return fmt::format(fmt::runtime("{:" + spec + "}"), c);
  });
  m.def("format_formulation", [](int f, const std::string& spec) {
    return fmt::format(fmt::runtime("{:" + spec + "}"), static_cast<PenaltyFormulation>(f));
  });
  // A constraint as the model conversion builds one (LT and GT included), penalty generated on use.
  m.def("make_constraint", [](const Poly& left, int op, double lower, double right, int formulation) {
    // An empty SharedPoly and an empty name are passed in.
    return Constraint(Conditional(left, static_cast<ConditionalOperator>(op), lower, right), SharedPoly(), "",
                      static_cast<PenaltyFormulation>(formulation));
  });
  // The model conversion's constructor with a supplied range and penalty (None: generated on use).
  m.def("make_constraint_with_range", [](const Poly& left, int op, double lower, double right, double min,
                                         double max, std::optional<Poly> penalty) {
    Conditional conditional(left, static_cast<ConditionalOperator>(op), lower, right);
    // The supplied bounds are marked valid.
    const LhsRange range{min, max, true};
    // With a penalty, the overload taking a penalty and an explicit Default formulation is used;
    // without one, the overload with no formulation.
    if (penalty)
      return Constraint(std::move(conditional), range, std::move(*penalty), "", PenaltyFormulation::Default);
    return Constraint(std::move(conditional), range, SharedPoly(), "");
  }, nb::arg("left"), nb::arg("op"), nb::arg("lower"), nb::arg("right"), nb::arg("min"), nb::arg("max"),
     nb::arg("penalty").none());
  // Prepares the constraints, then reads every weighted penalty on `threads` pool tasks at once;
  // returns the addresses each task saw.
  m.def("read_on_workers", [](const ConstraintList& list, int threads) {
    // Preparation runs on the calling thread before any task is submitted.
    PrepareConstraints(list.items);
    std::vector<std::future<std::vector<std::uintptr_t>>> futures;
    for (int t = 0; t < threads; ++t)
      futures.push_back(global_thread_pool().submit_task([&list] {
        std::vector<std::uintptr_t> seen;
        for (const SharedConstraint& c : list.items)
          seen.push_back(reinterpret_cast<std::uintptr_t>(c->weighted_penalty().get()));
        return seen;
      }));
    std::vector<std::vector<std::uintptr_t>> result;
    // The futures are awaited inside RunWithoutInterpreterLock rather than while blocking with the
    // lock held.
    RunWithoutInterpreterLock([&] {
      for (auto& f : futures) result.push_back(f.get());
    });
    // The outer index follows task submission order; each inner vector follows list.items order.
    return result;
  });
  m.def("generate_penalty", [](const Constraint& c) { return c.generate_penalty(); });
}
