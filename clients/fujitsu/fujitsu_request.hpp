// The Digital Annealer request: a binary quadratic polynomial to minimise, optionally the penalties
// as a polynomial of their own, linear inequalities with their weights, and one-hot groups of
// consecutive variables starting at variable 0. Built from an objective and a constraint list;
// variable indices are used as they stand (nothing is renumbered).
#pragma once

#include "clients/fujitsu/fujitsu_parameters.hpp"
#include "core/constraint/constraint.hpp"
#include "core/poly/poly.hpp"

#include <boost/container/static_vector.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace libtavo {

inline constexpr const char* kFujitsuObjectiveDegree =
    "the degree of the objective polynomial is too high to solve. The binary quadratic polynomial or binary "
    "matrix is required.";
inline constexpr const char* kFujitsuPenaltyDegree = "the degree of the penalty polynomial is too high to solve";
inline constexpr const char* kFujitsuTermDegree = "a term of the request has more than two variables";

// One term: its coefficient and its variable indices (at most two, held inline; none for the constant).
struct FujitsuDA4ClientTerm {
  double c = 0.0;
  boost::container::static_vector<std::uint64_t, 2> p;
};

// sum(terms) <= 0, weighted by lambda.
struct FujitsuDA4ClientInequality {
  std::vector<FujitsuDA4ClientTerm> terms;
  std::int64_t lambda = 1;
};

struct FujitsuDA4ClientRequest {
  // The client's parameters; the one-hot group lists replaced by the groups found.
  FujitsuDA4ClientParameters parameters;
  std::vector<FujitsuDA4ClientTerm> binary_polynomial;
  std::optional<std::vector<FujitsuDA4ClientTerm>> penalty_binary_polynomial;
  std::optional<std::vector<FujitsuDA4ClientInequality>> inequalities;
};

// The four switches of the request build (client settings).
struct FujitsuRequestFlags {
  bool set_penalty_binary_polynomial = true;
  bool set_one_way_one_hot_groups = false;
  bool set_two_way_one_hot_groups = false;
  bool set_inequalities = true;
};

// Result of the one-hot group search: the positions of the constraints taken into groups
// (ascending) and the group sizes (at most one of the two lists is non-empty).
struct FujitsuDA4ClientOneHotGroups {
  std::vector<std::uint64_t> consumed;
  std::vector<std::uint32_t> two_way;
  std::vector<std::uint32_t> one_way;
};

// A candidate equality: indices first, first + step, ..., last; its place in the constraint list.
struct FujitsuDA4ClientOneHotRun {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::uint64_t step = 1;
  std::uint64_t position = 0;
};

// The terms of `poly` in its order. Throws std::invalid_argument(kFujitsuTermDegree) for a term of
// more than two indices.
std::vector<FujitsuDA4ClientTerm> ToRequestTerms(const Poly& poly);

// One-hot groups among the constraints: one-way groups (rows of consecutive variables from 0) and
// two-way blocks (N x N variables whose rows and columns each sum to 1); blocks win when both are
// asked for. Fills the unit-sum cache of each constraint.
FujitsuDA4ClientOneHotGroups FindFujitsuOneHotGroups(std::span<const SharedConstraint> constraints, bool one_way,
                                                     bool two_way);

// The request for `objective` and `constraints`. Without `skip_check` the objective and every
// penalty sent must be binary quadratic and all polynomials must share one allocator
// (std::invalid_argument otherwise).
FujitsuDA4ClientRequest BuildFujitsuRequest(const FujitsuDA4ClientParameters& parameters,
                                            const FujitsuRequestFlags& flags, const Poly& objective,
                                            std::span<const SharedConstraint> constraints, bool skip_check);

// The compact JSON body. Throws std::runtime_error "write JSON error: nan or inf number is not
// allowed" for a NaN or infinite number.
std::string FujitsuRequestJson(const FujitsuDA4ClientRequest& request);

}  // namespace libtavo
