// The module function `solve`: a model (or a polynomial, matrix, constraint or constraint list made
// into one) solved by one of the clients.
#include "solve/solve_arguments_binding.hpp"

namespace nb = nanobind;

namespace libtavo {
namespace {

AnyResult SolveModelWith(Model& model, const ClientRef& client, const SolveOptions& options) {
  return std::visit([&](const auto* c) { return AnyResult{SolveWithClientModel(model, *c, options)}; },
                    client.client);
}

template <class First, class Make>
void DefSolve(nb::module_& m, Make make_model) {
  auto solve = WithSolveOptions(
      TypeList<First&, const ClientRef&>{}, SolveOptionParams<OneValue>{}, TypeList<>{},
      [](auto&&... options) { return SolveOptions{OptionValue(std::move(options))...}; },
      [make_model](First& first, const ClientRef& client, const SolveOptions& options) {
        return make_model(first, [&](Model& model) { return SolveModelWith(model, client, options); });
      });
  DefWithSolveOptions(m, "solve", std::move(solve));
}

}  // namespace

void BindSolve(nb::module_& m) {
  DefSolve<Model>(m, [](Model& model, const auto& solve) { return solve(model); });
  DefSolve<const ObjectiveForm>(m, [](const ObjectiveForm& form, const auto& solve) {
    Model model = ModelOf(form);
    return solve(model);
  });
}

}  // namespace libtavo
