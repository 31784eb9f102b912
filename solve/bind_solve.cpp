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

SolveOptions Options(IntegerEncodingMethodArg integer_encoding_method, QuadratizationMethodArg quadratization_method,
                     double substitution_multiplier, StringOrEnum<EmbeddingMethod> embedding_method,
                     Seconds embedding_timeout, double chain_strength, Exact<bool> dry_run,
                     IntArg<std::int64_t, IntConversion::IntCall> num_solves, Exact<bool> filter_solution,
                     Exact<bool> sort_solution) {
  SolveOptions options;
  options.integer_encoding_method = std::move(integer_encoding_method);
  options.quadratization_method = std::move(quadratization_method);
  options.substitution_multiplier = substitution_multiplier;
  options.embedding_method = std::move(embedding_method);
  options.embedding_timeout = embedding_timeout.value;
  options.chain_strength = chain_strength;
  options.dry_run = dry_run.value;
  options.num_solves = num_solves.value;
  options.filter_solution = filter_solution.value;
  options.sort_solution = sort_solution.value;
  return options;
}

template <class First, class Make>
void DefSolve(nb::module_& m, Make make_model) {
  m.def(
      "solve",
      [make_model](First& first, const ClientRef& client, IntegerEncodingMethodArg integer_encoding_method,
                   QuadratizationMethodArg quadratization_method, double substitution_multiplier,
                   StringOrEnum<EmbeddingMethod> embedding_method, Seconds embedding_timeout, double chain_strength,
                   Exact<bool> dry_run, IntArg<std::int64_t, IntConversion::IntCall> num_solves,
                   Exact<bool> filter_solution, Exact<bool> sort_solution) {
        const SolveOptions options =
            Options(std::move(integer_encoding_method), std::move(quadratization_method), substitution_multiplier,
                    std::move(embedding_method), embedding_timeout, chain_strength, dry_run, num_solves,
                    filter_solution, sort_solution);
        return make_model(first, [&](Model& model) { return SolveModelWith(model, client, options); });
      },
      nb::arg("model"), nb::arg("client"), nb::arg("integer_encoding_method") = IntegerEncodingMethod::Default,
      nb::arg("quadratization_method") = QuadratizationMethod::IshikawaKZFD, nb::arg("substitution_multiplier") = 1.0,
      nb::arg("embedding_method") = EmbeddingMethod::Default, nb::arg("embedding_timeout") = 10.0,
      nb::arg("chain_strength") = 1.0, nb::arg("dry_run") = false, nb::arg("num_solves") = 1,
      nb::arg("filter_solution") = true, nb::arg("sort_solution") = true);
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
