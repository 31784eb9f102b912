// DASClient: solves binary or Ising quadratic models with the outside Python package pysoan, on the
// calling thread. The record holds the parameters, the request and response file paths and the
// package's location once looked up; the calls into the package go through a SoanSolverHandle,
// which the binding layer supplies (the client itself never touches Python).
#pragma once

#include "clients/das/das_parameters.hpp"
#include "clients/das/das_request.hpp"
#include "clients/das/das_response.hpp"
#include "core/model/conversion/acceptable_degrees.hpp"
#include "core/model/matrix.hpp"
#include "core/poly/poly.hpp"
#include "net/request_files.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace libtavo {

inline constexpr const char* kSoanSolverMakeFailed = "failed to instantiate SoanSolver object: {}";
inline constexpr const char* kSoanSolverCallFailed = "error occurred in pysoan module: {}";
inline constexpr const char* kSoanSolverFreeFailed = "failed to free SoanSolver object: {}";

// One solver object of the package, for one solve. Destroying the handle frees the object (`free`);
// a failure there is logged at level error, never thrown.
class SoanSolverHandle {
 public:
  virtual ~SoanSolverHandle() = default;
  // `set_model(model=...)`; failures: std::runtime_error kSoanSolverCallFailed.
  virtual void SetModel(const DASModel& model) = 0;
  // `set_param(**parameters)` with the set parameters; failures as SetModel.
  virtual void SetParam(const DASClientParameters& parameters) = 0;
  // `solve()`, keeping the package's result; failures as SetModel.
  virtual void Solve() = 0;
  // Reads spins, energy and execution time from the kept result; errors of the package's result
  // functions propagate as they are, an answer of the wrong form is "bad cast".
  virtual void ReadResult(DASClientResult& result) = 0;
};

// Makes a handle (imports the package and creates its solver object); throws std::runtime_error
// kSoanSolverMakeFailed on any failure.
using SoanSolverMaker = std::unique_ptr<SoanSolverHandle> (*)();
// Installed by the binding layer when the module is imported; null leaves solves without a package.
void SetSoanSolverMaker(SoanSolverMaker maker) noexcept;

class DASClient : public RequestResponseFiles {
 public:
  static constexpr std::string_view kVersion = "1.0.2";

  DASClientParameters parameters;
  // Where the package lives, once the Python property has looked it up.
  std::optional<std::string> library_path;

  static constexpr auto kSettings = std::tuple{&DASClient::write_request_data, &DASClient::write_response_data};

  // Objective: Binary and Ising up to quadratic, nothing of Integer and Real; no constraints.
  static AcceptableDegrees acceptable_degrees();

  // The model of a polynomial: CheckDASObjective unless `skip_check`, then a "qubo" model when some
  // term has a Binary variable, else an "ising" model (MakeDASModel).
  DASModel MakeModel(const Poly& objective, bool skip_check) const;
  // Writes the request file (MakeDASRequestJson) to write_request_data; callers check WritesRequest.
  void WriteRequestData(const DASModel& model) const;
  // Builds and writes the request when WritesRequest, with no checks otherwise; sends nothing.
  void DryRun(const Poly& objective, bool skip_check) const;
  // The same for the matrix's polynomial (always made).
  void DryRun(const Matrix& objective, bool skip_check) const;

  // One solve of `model`: the request file first (when asked for), then the package's solver with the
  // model and the set parameters, its solve call timed, its answer read, the response file (when
  // asked for) and the solver freed.
  DASClientResult SolveImpl(const DASModel& model) const;
  // SolveImpl of the model of the objective (a Matrix: of its polynomial).
  DASClientResult Solve(const Poly& objective, bool skip_check) const;
  DASClientResult Solve(const Matrix& objective, bool skip_check) const;

  // "write_request_data" and "write_response_data" when set, then "parameters". A path whose text is
  // not UTF-8 fails with "WideCharToMultiByte() failed: 0".
  template <class Writer>
  void WriteJson(Writer& w) const {
    WritePath(w, "write_request_data", write_request_data.get());
    WritePath(w, "write_response_data", write_response_data.get());
    w.Key("parameters");
    WriteSettings(w, parameters);
  }

 private:
  template <class Writer>
  static void WritePath(Writer& w, const char* key, const std::optional<std::filesystem::path>& path) {
    if (!path) return;
    const std::string& text = PathText(*path);
    w.Key(key);
    w.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
  }
  static const std::string& PathText(const std::filesystem::path& path);
};

}  // namespace libtavo

template <>
struct fmt::formatter<libtavo::DASClient> : libtavo::SettingsJsonFormatter<libtavo::DASClient> {};
