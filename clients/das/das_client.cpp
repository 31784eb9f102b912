#include "clients/das/das_client.hpp"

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

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF).
bool IsUtf8(std::string_view text) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char c = *p++;
    if (c < 0x80) continue;
    int more;
    unsigned char low = 0x80, high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      more = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      more = 2;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      more = 3;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (end - p < more) return false;
    if (*p < low || *p > high) return false;
    for (int k = 1; k < more; ++k)
      if ((p[k] & 0xC0) != 0x80) return false;
    p += more;
  }
  return true;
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
  if (WritesRequest()) WriteRequestData(MakeModel(objective, skip_check));
}

void DASClient::DryRun(const Matrix& objective, bool skip_check) const {
  const Poly poly = objective.ToPoly();
  DryRun(poly, skip_check);
}

DASClientResult DASClient::SolveImpl(const DASModel& model) const {
  if (WritesRequest()) WriteRequestData(model);
  std::unique_ptr<SoanSolverHandle> solver = MakeSoanSolver();
  solver->SetModel(model);
  if (!parameters.empty()) solver->SetParam(parameters);
  DASClientResult result;
  const auto start = std::chrono::steady_clock::now();
  solver->Solve();
  const auto stop = std::chrono::steady_clock::now();
  solver->ReadResult(result);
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
  if (!IsUtf8(path.native())) throw std::runtime_error("WideCharToMultiByte() failed: 0");
  return path.native();
}

}  // namespace libtavo
