// The model that DASClient hands to the solver package, built from a quadratic polynomial over
// Binary (a "qubo" model) or Ising (an "ising" model) variables, and the JSON request file that
// holds it with the client's parameters.
#pragma once

#include "clients/das/das_parameters.hpp"
#include "core/poly/poly.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace libtavo {

inline constexpr const char* kDASNoVariables = "DASClient cannot treat models with no variables";
inline constexpr const char* kDASObjectiveDegree =
    "the degree of the objective polynomial is too high to solve. The binary/Ising quadratic polynomial or "
    "binary/Ising matrix is required.";
inline constexpr const char* kDASNotQuadratic = "Input polynomial must be quadratic";
inline constexpr const char* kDASMixedKinds =
    "DASClient cannot treat a polynomial with both Binary and Ising variables; convert it to one kind first";

// The terms of a model by number of variables, each list in the polynomial's term order. A variable
// index is the variable's number in the polynomial's allocator.
struct DASModel {
  bool qubo = false;
  // The largest index in a linear or quadratic term plus 1; 1 without such a term.
  std::uint64_t size = 1;
  // The sum of the terms without variables.
  double constant = 0.0;
  std::vector<std::uint32_t> term_1;
  std::vector<double> coef_1;
  // Smaller index first.
  std::vector<std::array<std::uint32_t, 2>> term_2;
  std::vector<double> coef_2;

  const char* model_type() const noexcept { return qubo ? "qubo" : "ising"; }
};

// The input checks of a solve from Python: a polynomial without variables is a TrivialModelError
// (kDASNoVariables); one that is not a Binary or Ising quadratic fails with kDASObjectiveDegree.
void CheckDASObjective(const Poly& poly);

// Whether some term has a Binary variable.
bool HasBinaryVariable(const Poly& poly);

// The model of `poly` as a "qubo" model (`qubo` set) or an "ising" model. A term of three or more
// variables fails with kDASNotQuadratic; a variable of the other of the two kinds with
// kDASMixedKinds, an Integer or Real variable with kDASObjectiveDegree (std::invalid_argument each):
// the package reads every variable of a model as the model's kind.
DASModel MakeDASModel(const Poly& poly, bool qubo);

// The compact JSON request: {"model": {...}, "param": {...}}, without "size", and without the
// parameters' "schedule" when none of its members is set. Throws "write JSON error: nan or inf number
// is not allowed" for a NaN or infinite number.
std::string MakeDASRequestJson(const DASModel& model, const DASClientParameters& parameters);

}  // namespace libtavo
