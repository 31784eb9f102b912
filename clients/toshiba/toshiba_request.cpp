// The request of ToshibaSQBM2Client: the body the solver kind takes (toshiba_hdf5_body.cpp,
// toshiba_qplib_body.cpp) and the path with the solver and its parameters.
#include "clients/toshiba/toshiba_client.hpp"
#include "clients/toshiba/toshiba_request.hpp"
#include "core/runtime/diagnostics.hpp"
#include "solve/solve_pipeline.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace libtavo {

namespace {

// Returns true as soon as any id in any term maps to a Real record. A poly without an allocator
// has none.
bool PolyHasReal(const Poly& poly) {
  const VariableAllocator* allocator = poly.allocator().get();
  if (allocator == nullptr) return false;
  for (const auto& [key, coefficient] : poly)
    for (const Symbols::index_type id : key)
      if (allocator->at(id).type == VariableType::Real) return true;
  return false;
}

// Checks only the left sides of the constraints, including always-satisfied ones.
bool ConstraintsHaveReal(std::span<const SharedConstraint> constraints) {
  for (const SharedConstraint& c : constraints)
    if (PolyHasReal(c->conditional().left)) return true;
  return false;
}

}  // namespace

bool ToshibaSQBM2Client::HasRealVariable(const Poly& objective, std::span<const SharedConstraint> constraints) {
  return PolyHasReal(objective) || ConstraintsHaveReal(constraints);
}

// The matrix's variables are read from its allocator over the consecutive ids starting at
// first_variable_id, before the constraints are checked.
bool ToshibaSQBM2Client::HasRealVariable(const Matrix& objective, std::span<const SharedConstraint> constraints) {
  for (std::size_t k = 0; k < objective.num_variables(); ++k) {
    if (objective.allocator->at(static_cast<std::uint32_t>(objective.first_variable_id + k)).type == VariableType::Real)
      return true;
  }
  return ConstraintsHaveReal(constraints);
}

ToshibaSQBM2ClientRequest ToshibaSQBM2Client::FinishRequest(double offset, std::string&& body) const {
  ToshibaSQBM2ClientRequest request;
  request.offset = offset;
  request.body = std::move(body);
  // The path is "/solver/", then the solver's path segment, then the query, which is empty when no
  // parameter is set and otherwise begins with '?'.
  request.path = fmt::format("/solver/{}{}", ToshibaSolverPath(solver.get()), parameters.ToQueryString());
  return request;
}

template <class Objective>
ToshibaBody ToshibaSQBM2Client::QplibSolverBody(const Objective& objective, std::span<const SharedConstraint> constraints,
                                                bool converted) const {
  // The Pubo kind always takes the QPLIB text with pubo terms, whatever the variable types are.
  if (solver.get() == ToshibaSQBM2ClientSolver::Pubo) return MakeQplibBody(objective, constraints, true);
  // Only a warning; the request is still built.
  if (constraints.empty()) warn(kToshibaQplibWithoutConstraints);
  // A Qplib solver sends QPLIB text only when a Real variable exists and ServerTakesRealQplib
  // agrees. Otherwise the model goes as HDF5 with its constraints.
  if (HasRealVariable(objective, constraints) && ServerTakesRealQplib()) return MakeQplibBody(objective, constraints, false);
  return MakeHdf5BodyWithConstraints(objective, constraints, converted, false);
}

ToshibaBody ToshibaSQBM2Client::QuboSolverBody(const Poly& objective, std::span<const SharedConstraint> constraints,
                                               bool converted) const {
  // Without constraints, the objective goes to HDF5 as it is.
  if (constraints.empty()) return MakeHdf5Body(objective, converted, compression.get());
  Poly sum;
  // Every constraint's weighted penalty, including always-satisfied ones, is added into a single
  // polynomial together with the objective.
  for (const SharedConstraint& c : constraints) sum += *c->weighted_penalty();
  sum += objective;
  return MakeHdf5Body(sum, converted, compression.get());
}

ToshibaBody ToshibaSQBM2Client::QuboSolverBody(const Matrix& objective, std::span<const SharedConstraint> constraints,
                                               bool converted) const {
  if (constraints.empty()) return MakeHdf5Body(objective, converted, compression.get());
  // A converted matrix keeps its matrix form: the penalties of degree kToshibaPenaltyDegree fold
  // into a copy, and the caller's objective stays unchanged.
  if (converted) {
    // The penalties fold into a copy of the matrix, whose ids are its rows and columns.
    Matrix merged = objective;
    FoldPenaltiesIntoMatrix(merged, constraints, kToshibaPenaltyDegree);
    return MakeHdf5Body(merged, true, compression.get());
  }
  warn(kToshibaMatrixWithConstraints);
  // An unconverted matrix is turned into a Poly, so the body is built from terms with converted
  // set to false.
  Poly sum = objective.ToPoly();
  for (const SharedConstraint& c : constraints) sum += *c->weighted_penalty();
  return MakeHdf5Body(sum, false, compression.get());
}

template <class Objective>
ToshibaBody ToshibaSQBM2Client::SolverBody(const Objective& objective, std::span<const SharedConstraint> constraints,
                                           bool converted) const {
  // Pubo and Qplib share the QPLIB path and Qubo always goes to HDF5; any other value throws.
  switch (solver.get()) {
    case ToshibaSQBM2ClientSolver::Pubo:
    case ToshibaSQBM2ClientSolver::Qplib:
      return QplibSolverBody(objective, constraints, converted);
    case ToshibaSQBM2ClientSolver::Qubo:
      return QuboSolverBody(objective, constraints, converted);
    default:
      throw std::invalid_argument(kToshibaInvalidSolver);
  }
}

ToshibaSQBM2ClientRequest ToshibaSQBM2Client::MakeRequest(const Poly& objective,
                                                          std::span<const SharedConstraint> constraints,
                                                          bool converted) const {
  // The body's offset is carried into the request so the constant left out of the body can be
  // added back to results.
  ToshibaBody body = SolverBody(objective, constraints, converted);
  return FinishRequest(body.offset, std::move(body.body));
}

ToshibaSQBM2ClientRequest ToshibaSQBM2Client::MakeRequest(const Matrix& objective,
                                                          std::span<const SharedConstraint> constraints,
                                                          bool converted) const {
  ToshibaBody body = SolverBody(objective, constraints, converted);
  return FinishRequest(body.offset, std::move(body.body));
}

}  // namespace libtavo
