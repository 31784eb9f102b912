// DASClient's calls that the solve pipeline makes with converted models (checks skipped).
#include "clients/das/das_client.hpp"
#include "clients/das/das_solver_binding.hpp"
#include "testing.hpp"

#include <nanobind/stl/tuple.h>

namespace nb = nanobind;
using namespace libtavo;

void BindDASTests(nb::module_& m) {
  // This extension has its own copy of the client's state: it reaches the package itself.
  InstallSoanSolverMaker();
  m.def("das_model", [](const Poly& poly, bool qubo) { return MakeDASModelDict(MakeDASModel(poly, qubo)); });
  m.def("das_client_model", [](const DASClient& client, const Poly& poly, bool skip_check) {
    return MakeDASModelDict(client.MakeModel(poly, skip_check));
  });
  m.def("das_param_dict", [](const DASClient& client) { return MakeDASParamDict(client.parameters); });
  // SolveImpl of the model the pipeline builds; the result and the measured milliseconds.
  m.def("das_solve_model", [](const DASClient& client, const Poly& poly) {
    DASClientResult result = client.SolveImpl(MakeDASModel(poly, HasBinaryVariable(poly)));
    const double elapsed = result.elapsed;
    return std::make_tuple(std::move(result), elapsed);
  });
  m.def("das_solve_matrix", [](const DASClient& client, const Matrix& matrix, bool skip_check) {
    return client.Solve(matrix, skip_check);
  });
  m.def("das_dry_run_matrix", [](const DASClient& client, const Matrix& matrix, bool skip_check) {
    client.DryRun(matrix, skip_check);
  });
}
