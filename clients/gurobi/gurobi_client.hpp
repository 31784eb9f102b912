// GurobiClient: solves models with a locally installed Gurobi optimizer, whose shared library is
// found and loaded on first use. It holds the Gurobi parameters, the library path and the request
// (model) and response (solution) files that Gurobi writes.
#pragma once

#include "clients/gurobi/gurobi_library.hpp"
#include "clients/gurobi/gurobi_parameters.hpp"
#include "clients/gurobi/gurobi_response.hpp"
#include "core/constraint/constraint.hpp"
#include "core/model/conversion/acceptable_degrees.hpp"
#include "core/model/matrix.hpp"
#include "core/poly/poly.hpp"
#include "core/runtime/fork_safety.hpp"
#include "core/runtime/setting.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <tuple>

namespace libtavo {

inline constexpr const char* kGurobiObjectiveDegree = "the degree of the objective polynomial is too high to solve";
inline constexpr const char* kGurobiPenaltyDegree = "the degree of the penalty polynomial is too high to solve";
inline constexpr const char* kGurobiEmptyLibraryPath = "library_path must not be empty";

// The extension that the file checks read: the last one, or the one before a compression suffix.
std::string DataFileExtension(const std::string& filename);
void CheckGurobiRequestFile(const std::optional<std::string>& value);
void CheckGurobiResponseFile(const std::optional<std::string>& value);
void CheckGurobiLibraryPath(const std::optional<std::string>& value);

class GurobiClient {
 public:
  GurobiClientParameters parameters;
  Setting<std::optional<std::string>> write_request_data{"write_request_data", CheckGurobiRequestFile};
  Setting<std::optional<std::string>> write_response_data{"write_response_data", CheckGurobiResponseFile};
  Setting<std::optional<std::string>> library_path{"library_path", CheckGurobiLibraryPath};

  static constexpr auto kSettings =
      std::tuple{&GurobiClient::write_request_data, &GurobiClient::write_response_data, &GurobiClient::library_path};

  GurobiClient() = default;
  // The library is not taken over: a copy loads it again on first use.
  GurobiClient(const GurobiClient& o);
  GurobiClient(GurobiClient&& o) noexcept;
  GurobiClient& operator=(const GurobiClient&) = delete;
  GurobiClient& operator=(GurobiClient&&) = delete;

  // Sets library_path through its check and drops the loaded library, so that the next use
  // searches again.
  void SetLibraryPath(const std::optional<std::string>& value);
  // The setter of the Python properties: library_path by SetLibraryPath, the others as they are.
  void SetSetting(Setting<std::optional<std::string>> GurobiClient::*member, const std::optional<std::string>& value);

  // The client's library, searched and loaded on first use (a failed search counts as done).
  gurobi::SharedLibGurobi LoadGurobi() const;
  // "major.minor.technical" of the loaded library.
  std::string version() const;
  static AcceptableDegrees acceptable_degrees();

  // A model with parameters, columns, rows (or penalties folded into the objective) and objective.
  std::unique_ptr<gurobi::Model> BuildModel(const Poly& objective, std::span<const SharedConstraint> constraints,
                                            bool skip_check) const;
  std::unique_ptr<gurobi::Model> BuildModel(const Matrix& objective, std::span<const SharedConstraint> constraints,
                                            bool skip_check) const;

  GurobiClientResult Solve(const Poly& objective, std::span<const SharedConstraint> constraints, bool skip_check) const;
  GurobiClientResult Solve(const Matrix& objective, std::span<const SharedConstraint> constraints,
                           bool skip_check) const;
  void DryRun(const Poly& objective, std::span<const SharedConstraint> constraints, bool skip_check) const;
  void DryRun(const Matrix& objective, std::span<const SharedConstraint> constraints, bool skip_check) const;
  void Tune(const Poly& objective, std::span<const SharedConstraint> constraints) const;
  void Tune(const Matrix& objective, std::span<const SharedConstraint> constraints) const;

  // "write_request_data", "write_response_data", "library_path" when set, then "parameters".
  template <class Writer>
  void WriteJson(Writer& w) const {
    WriteSettingMembers(w, *this);
    w.Key("parameters");
    WriteSettings(w, parameters);
  }

 private:
  GurobiClientResult SolveModel(gurobi::Model& model) const;
  void WriteRequest(gurobi::Model& model) const;

  mutable gurobi::SharedLibGurobi library_;
  // Held while the library loads, which logs (the records wait until it is free): a forked child gets
  // it free.
  mutable ForkRenewedMutex load_mutex_;
};

}  // namespace libtavo
