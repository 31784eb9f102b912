/*
 * Builds a model from the polynomial (a Matrix is first turned into one), then either only writes
 * it as a request file (dry run) or hands it to a solver handle from the process-wide maker,
 * solves, times and reads it back. The maker is an atomic function pointer that stays null until
 * the binding installs it, and while it is null every solve fails before the package is reached.
 */
#include "clients/das/das_client.hpp"

#include "core/runtime/utf8.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <stdexcept>

namespace libtavo {
namespace {

std::atomic<SoanSolverMaker> soan_solver_maker{nullptr};

std::unique_ptr<SoanSolverHandle> MakeSoanSolver() {
  const SoanSolverMaker maker = soan_solver_maker.load();
  if (!maker) throw std::runtime_error(fmt::format(kSoanSolverMakeFailed, "the solver package cannot be reached"));
  return maker();
}

}  // namespace

void SetSoanSolverMaker(SoanSolverMaker maker) noexcept { soan_solver_maker.store(maker); }

AcceptableDegrees DASClient::acceptable_degrees() {
  AcceptableDegrees degrees;
  degrees.objective = {Degree::Quadratic, Degree::Quadratic, Degree::Zero, Degree::Zero};
  return degrees;
}

DASModel DASClient::MakeModel(const Poly& objective, bool skip_check) const {
  if (!skip_check) CheckDASObjective(objective);
  return MakeDASModel(objective, HasBinaryVariable(objective));
}

void DASClient::WriteRequestData(const DASModel& model) const {
  WriteRequestFile(MakeDASRequestJson(model, parameters));
}

void DASClient::DryRun(const Poly& objective, bool skip_check) const {
  // Without a request path nothing happens: the model is not built, so even the objective checks
  // are skipped.
  if (WritesRequest()) WriteRequestData(MakeModel(objective, skip_check));
}

void DASClient::DryRun(const Matrix& objective, bool skip_check) const {
  const Poly poly = objective.ToPoly();
  DryRun(poly, skip_check);
}

DASClientResult DASClient::SolveImpl(const DASModel& model) const {
  // The request file is written before the solver is made, so it exists even when the package
  // cannot be reached.
  if (WritesRequest()) WriteRequestData(model);
  std::unique_ptr<SoanSolverHandle> solver = MakeSoanSolver();
  solver->SetModel(model);
  // Empty parameters skip set_param entirely, so the package keeps its own defaults.
  if (!parameters.empty()) solver->SetParam(parameters);
  DASClientResult result;
  const auto start = std::chrono::steady_clock::now();
  solver->Solve();
  const auto stop = std::chrono::steady_clock::now();
  solver->ReadResult(result);
  // Nanoseconds divided by 1e6 give milliseconds: 2,500,000 ns is stored as 2.5.
  result.elapsed = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(stop - start).count()) / 1e6;
  if (WritesResponse()) WriteResponseFile(fmt::format("{}", result));
  solver.reset();
  return result;
}

DASClientResult DASClient::Solve(const Poly& objective, bool skip_check) const {
  return SolveImpl(MakeModel(objective, skip_check));
}

DASClientResult DASClient::Solve(const Matrix& objective, bool skip_check) const {
  return SolveImpl(MakeModel(objective.ToPoly(), skip_check));
}

const std::string& DASClient::PathText(const std::filesystem::path& path) {
  if (!IsValidUtf8(path.native())) throw std::runtime_error("WideCharToMultiByte() failed: 0");
  return path.native();
}

}  // namespace libtavo
