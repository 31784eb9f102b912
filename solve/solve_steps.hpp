// The steps of a client in the solve pipeline: what SolveWithClient calls for each solve and each
// answer. A client's steps class lives in its folder (clients/<name>/<name>_solve.hpp), is made by
//   <Steps> MakeSolveSteps(const Client&);                          // found by argument-dependent lookup
// and derives from SolveSteps<Client, ClientResult>, which holds the client and gives the defaults.
// It writes what its client does:
//   double ResponseTime(const ClientResult&) const;                // milliseconds
//   double ExecutionTime(const ClientResult&) const;               // milliseconds
//   void AppendValues(const ClientResult&, const AllocatorPtr&, std::uint32_t n, std::vector<Values>& out) const;
//   std::vector<double> SolutionTimes(const ClientResult&) const;  // one per answer, as far as known
// and replaces a default where its client differs:
//   ClientResult SolveOnce(const Poly& objective, std::span<const SharedConstraint> constraints) const;
//   ClientResult SolveOnce(const Matrix& objective, std::span<const SharedConstraint> constraints) const;
//       one solve: the client's Solve overload with the input checks skipped;
//   void DryRunOnce(const Poly& / const Matrix& objective, std::span<const SharedConstraint>) const;
//       the request of one solve built (and written): the client's DryRun overload, checks skipped;
//   AcceptableDegrees acceptable_degrees() const;     the client's acceptable_degrees();
//   void set_embedding(const GraphEmbeddingParameters&);  ignored (read by the D-Wave sampler only);
//   static constexpr bool kFoldsConstraints = true;   every solve gets the objective with each
//       constraint's penalty folded in (MakeUnconstrainedObjective) and no constraints, and the model
//       is trivial when that objective has no variable term; by default the objective and the
//       constraints, trivial by IsTrivialModel;
//   static constexpr bool kRunsOnCallingThread = true;  the solves call Python (they need the
//       interpreter lock): parallel_solve runs them on the calling thread, never on a pool worker.
// The pipeline decides between a Poly and a Matrix objective once (VisitSolveInput); a steps class
// or client offers an overload, or a template, for each.
#pragma once

#include "core/constraint/constraint.hpp"
#include "core/model/conversion/acceptable_degrees.hpp"
#include "core/model/matrix.hpp"
#include "core/model/model.hpp"
#include "embedding/embedding_method.hpp"

#include <span>

namespace libtavo {

template <class ClientType, class ClientResultType>
class SolveSteps {
 public:
  using Client = ClientType;
  using ClientResult = ClientResultType;

  static constexpr bool kFoldsConstraints = false;
  static constexpr bool kRunsOnCallingThread = false;

  explicit SolveSteps(const Client& client) : client_(client) {}

  AcceptableDegrees acceptable_degrees() const { return client_.acceptable_degrees(); }
  void set_embedding(const GraphEmbeddingParameters&) {}

  template <class Objective>
  ClientResult SolveOnce(const Objective& objective, std::span<const SharedConstraint> constraints) const {
    return client_.Solve(objective, constraints, true);
  }
  template <class Objective>
  void DryRunOnce(const Objective& objective, std::span<const SharedConstraint> constraints) const {
    client_.DryRun(objective, constraints, true);
  }

 protected:
  const Client& client_;
};

// The objective as a polynomial, for the clients that take no Matrix: a Poly as it is, a Matrix by
// ToPoly (made anew for every solve).
inline const Poly& AsPoly(const Poly& poly) { return poly; }
inline Poly AsPoly(const Matrix& matrix) { return matrix.ToPoly(); }

}  // namespace libtavo
