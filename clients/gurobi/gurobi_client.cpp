/*
 * Checks the file and library-path settings of the Gurobi client, loads the Gurobi shared library
 * when first needed, and builds, writes, solves and tunes models through it. Every Solve, DryRun
 * and Tune loads the library first and then builds a model from the objective and constraints.
 * SolveModel writes the request file, installs a callback that records the objective history,
 * optimizes, writes the response file and measures the run. The loaded library is kept between
 * calls under a mutex, and setting library_path drops it so the next call loads again.
 */
#include "clients/gurobi/gurobi_client.hpp"

#include "core/runtime/diagnostics.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <stdexcept>

namespace libtavo {

namespace {

// Extension of the last name with its dot; empty for no dot, a leading dot only (".bashrc"), "."
// or ".."; e.g. "a.tar.gz" gives ".gz".
std::string ExtensionOf(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") return "";
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "";
  return name.substr(dot);
}

template <std::size_t N>
void CheckExtension(const std::optional<std::string>& value, const std::array<const char*, N>& accepted,
                    const char* message) {
  if (!value || value->empty()) return;
  // Compression suffixes are looked through, so "model.mps.gz" is checked as ".mps".
  const std::string extension = DataFileExtension(*value);
  for (const char* e : accepted)
    if (extension == e) return;
  // The message holds one {} for the extension and is formatted at run time.
  throw std::invalid_argument(fmt::format(fmt::runtime(message), extension));
}

// Steady clock, so the measured time is unaffected by changes to the wall clock.
std::int64_t SteadyNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void TuneModel(gurobi::Model& model) {
  // The best tuning result is loaded back into the model after tuning.
  model.Tune();
  model.LoadBestTuneResult();
}

}  // namespace

std::string DataFileExtension(const std::string& filename) {
  const std::filesystem::path path(filename);
  const std::string extension = ExtensionOf(path);
  // Only one compression suffix is removed: "a.lp.gz.zip" gives ".gz".
  for (const char* suffix : {".zip", ".gz", ".bz2", ".7z"}) {
    if (extension == suffix) return ExtensionOf(path.stem());
  }
  return extension;
}

void CheckGurobiRequestFile(const std::optional<std::string>& value) {
  CheckExtension(value, std::array{".mps", ".rew", ".lp", ".rlp", ".dua", ".dlp"},
                 "invalid file extension {} for saving the model. Valid extensions are .mps, .rew, .lp, or .rlp for "
                 "writing the model itself, .dua or .dlp for writing the dualized model (only pure LP).");
}

void CheckGurobiResponseFile(const std::optional<std::string>& value) {
  CheckExtension(value, std::array{".sol", ".json"},
                 "invalid file extension {} for saving the solution. Valid extensions are .sol or .json.");
}

void CheckGurobiLibraryPath(const std::optional<std::string>& value) {
  // An unset path passes; only an explicitly empty string is rejected.
  if (value && value->empty()) throw std::invalid_argument(kGurobiEmptyLibraryPath);
}

// Copies and moves carry only the settings; the loaded library and the mutex start fresh, so the
// new client loads its own library.
GurobiClient::GurobiClient(const GurobiClient& o)
    : parameters(o.parameters),
      write_request_data(o.write_request_data),
      write_response_data(o.write_response_data),
      library_path(o.library_path) {}

GurobiClient::GurobiClient(GurobiClient&& o) noexcept
    : parameters(std::move(o.parameters)),
      write_request_data(std::move(o.write_request_data)),
      write_response_data(std::move(o.write_response_data)),
      library_path(std::move(o.library_path)) {}

void GurobiClient::SetLibraryPath(const std::optional<std::string>& value) {
  CheckGurobiLibraryPath(value);
  // The check comes first, so a rejected value leaves the old library and path in place; otherwise
  // the next LoadGurobi loads from the new path.
  library_.reset();
  library_path.set(value);
}

void GurobiClient::SetSetting(Setting<std::optional<std::string>> GurobiClient::*member,
                              const std::optional<std::string>& value) {
  if (member == &GurobiClient::library_path) {
    SetLibraryPath(value);
  } else {
    (this->*member).set(value);
  }
}

gurobi::SharedLibGurobi GurobiClient::LoadGurobi() const {
  // The loading's log records go out once the lock is free: no Python code runs while it is held,
  // where a thread may stop for good at interpreter exit.
  MessageHold hold;
  gurobi::SharedLibGurobi library;
  {
    // The lock makes concurrent first calls load the library once; the returned copy keeps it
    // alive even if the member is reset later.
    std::lock_guard lock(load_mutex_);
    if (!library_) library_ = std::make_shared<gurobi::LibGurobi>(library_path.get());
    library = library_;
  }
  hold.Release();
  return library;
}

std::string GurobiClient::version() const {
  const gurobi::SharedLibGurobi library = LoadGurobi();
  int major = 0, minor = 0, technical = 0;
  // GRBversion fills three out-parameters; e.g. 1, 2, 3 gives "1.2.3".
  library->GRBversion()(&major, &minor, &technical);
  return fmt::format("{}.{}.{}", major, minor, technical);
}

AcceptableDegrees GurobiClient::acceptable_degrees() {
  AcceptableDegrees degrees;
  // The objective and both kinds of constraint get the same degrees: Ising variables get degree
  // zero, every other type up to quadratic.
  for (DegreeTable* table : {&degrees.objective, &degrees.equality_constraints, &degrees.inequality_constraints}) {
    (*table)[static_cast<std::size_t>(VariableType::Binary)] = Degree::Quadratic;
    (*table)[static_cast<std::size_t>(VariableType::Ising)] = Degree::Zero;
    (*table)[static_cast<std::size_t>(VariableType::Integer)] = Degree::Quadratic;
    (*table)[static_cast<std::size_t>(VariableType::Real)] = Degree::Quadratic;
  }
  return degrees;
}

void GurobiClient::WriteRequest(gurobi::Model& model) const {
  const auto& path = write_request_data.get();
  if (path && !path->empty()) model.Write(*path);
}

GurobiClientResult GurobiClient::SolveModel(gurobi::Model& model) const {
  WriteRequest(model);
  // The start time is taken before optimizing; the callback fills the entries during Optimize.
  ObjectiveHistory history{model.shared_library(), SteadyNanoseconds(), {}};
  gurobi::Callback cb = &ObjectiveHistoryCallback;
  // The callback receives this pointer as its user data; the local history lives through Optimize.
  ObjectiveHistory& data = history;
  model.Check(model.library().GRBsetcallbackfunc()(model.get(), cb, &data),
              "GRBsetcallbackfunc(model_.get(), cb, &data)");
  model.Optimize();
  const auto& response = write_response_data.get();
  // The response file is written after optimization, so it holds its outcome.
  if (response && !response->empty()) model.Write(*response);
  // Nanoseconds to milliseconds, including the response write; e.g. 2,500,000 ns gives 2.5.
  const double execution_time = static_cast<double>(SteadyNanoseconds() - history.start) / 1e6;
  return MakeGurobiClientResult(model, execution_time, history.entries);
}

// The library is loaded before the model is built, so that a missing library is reported first.
GurobiClientResult GurobiClient::Solve(const Poly& objective, std::span<const SharedConstraint> constraints,
                                       bool skip_check) const {
  LoadGurobi();
  return SolveModel(*BuildModel(objective, constraints, skip_check));
}

GurobiClientResult GurobiClient::Solve(const Matrix& objective, std::span<const SharedConstraint> constraints,
                                       bool skip_check) const {
  LoadGurobi();
  return SolveModel(*BuildModel(objective, constraints, skip_check));
}

void GurobiClient::DryRun(const Poly& objective, std::span<const SharedConstraint> constraints, bool skip_check) const {
  LoadGurobi();
  WriteRequest(*BuildModel(objective, constraints, skip_check));
}

void GurobiClient::DryRun(const Matrix& objective, std::span<const SharedConstraint> constraints,
                          bool skip_check) const {
  LoadGurobi();
  WriteRequest(*BuildModel(objective, constraints, skip_check));
}

void GurobiClient::Tune(const Poly& objective, std::span<const SharedConstraint> constraints) const {
  LoadGurobi();
  // Tuning always runs the model check (skip_check is false).
  TuneModel(*BuildModel(objective, constraints, false));
}

void GurobiClient::Tune(const Matrix& objective, std::span<const SharedConstraint> constraints) const {
  LoadGurobi();
  TuneModel(*BuildModel(objective, constraints, false));
}

}  // namespace libtavo
