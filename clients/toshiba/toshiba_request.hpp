// The request bodies of an SQBM+ server: an HDF5 file (the qubo solver, and the qplib solver for
// binary models; toshiba_hdf5_body.cpp) or QPLIB text (the pubo solver, and the qplib solver for
// models with Real variables on servers from 2.0.1 on; toshiba_qplib_body.cpp). Each writer returns
// the body with the objective's constant, which the body does not carry, as the offset of every
// energy in the answer. The client's request (toshiba_request.cpp) takes the body its solver kind
// takes and the path with the solver and its parameters.
//
// The HDF5 file is built in memory; nothing is written to disk.
#pragma once

#include "solve/trivial_model_error.hpp"
#include "core/constraint/constraint.hpp"
#include "core/model/matrix.hpp"
#include "core/poly/poly.hpp"
#include "core/runtime/fork_safety.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace libtavo {

inline constexpr const char* kToshibaNoVariables = "ToshibaSQBM2Client cannot treat models with no variables";
inline constexpr const char* kToshibaObjectiveDegree =
    "the degree of the objective polynomial is too high to solve. A binary quadratic polynomial or binary matrix "
    "is required.";
inline constexpr const char* kToshibaMatrixDegree =
    "the degree of the matrix is too high to solve. A binary matrix is required.";
inline constexpr const char* kToshibaPenaltyDegree = "the degree of the penalty polynomial is too high to solve";
inline constexpr const char* kToshibaFirstIdWarning =
    "the first variable id in the matrix is not 0, which may cause an inefficiency in the solver.";

// A body and the constant that it leaves out.
struct ToshibaBody {
  std::string body;
  double offset = 0.0;
};

// A sparse matrix in compressed-sparse-row form; rows and columns are variable ids.
struct ToshibaSQBM2ClientCsrMatrix {
  std::vector<float> data;
  std::vector<std::uint32_t> indices;
  std::vector<std::uint32_t> indptr{0};

  std::size_t rows() const noexcept { return indptr.size() - 1; }
  // Appends empty rows up to `rows`; fewer rows than now throws std::invalid_argument.
  void Resize(std::size_t rows);
};

// The linear constraints of an HDF5 body as matrix rows with their bounds.
struct ToshibaConstraintRows {
  ToshibaSQBM2ClientCsrMatrix coeff;
  std::vector<float> lower;
  std::vector<float> upper;
  // 1 + the largest variable id of a linear term; 0 when there is none.
  std::size_t num_columns = 0;

  // Throws std::invalid_argument "Constraint must be linear" for a term of degree 2 or more.
  explicit ToshibaConstraintRows(std::span<const Constraint* const> constraints);
};

// The lower-triangular CSR form of a quadratic polynomial (a linear term on the diagonal, x_i x_j
// with i <= j in row j), each value doubled when `double_values` is set; the constant is added to
// `offset`. A term of degree 3 or more throws std::invalid_argument "Input polynomial must be quadratic".
ToshibaSQBM2ClientCsrMatrix MakeToshibaCsr(const Poly& poly, bool double_values, double& offset);

// Serialises the HDF5 writing of every body of the process; held across fork, so that no thread is
// inside the library (nor holds its own global lock) when the process forks.
ForkHeldMutex& ToshibaHdf5Mutex();

// HDF5 bodies. With `converted` (a model converted for this client) the input checks are skipped and
// a matrix is read from its upper triangle; `compress` chunks, shuffles and deflates the datasets.
ToshibaBody MakeHdf5Body(const Poly& objective, bool converted, bool compress);
ToshibaBody MakeHdf5BodyWithConstraints(const Poly& objective, std::span<const SharedConstraint> constraints,
                                        bool converted, bool compress);
ToshibaBody MakeHdf5Body(const Matrix& objective, bool converted, bool compress);
ToshibaBody MakeHdf5BodyWithConstraints(const Matrix& objective, std::span<const SharedConstraint> constraints,
                                        bool converted, bool compress);

// QPLIB bodies: a quadratic objective with linear constraints (qplib), or terms up to degree four
// with every constraint as a penalty (`pubo`). The checks always run.
ToshibaBody MakeQplibBody(const Poly& objective, std::span<const SharedConstraint> constraints, bool pubo);
ToshibaBody MakeQplibBody(const Matrix& objective, std::span<const SharedConstraint> constraints, bool pubo);

namespace detail {

// Per variable kind (Binary, Ising, Integer, Real): the largest degree, capped at 5, of the terms that
// hold a variable of that kind; 0 when no term does.
using ToshibaDegrees = std::array<int, 4>;
ToshibaDegrees ToshibaDegreeVector(const Poly& poly);
bool FitsWithin(const ToshibaDegrees& degrees, const ToshibaDegrees& bound) noexcept;
// No term, or a single constant within 1e-10 of 0.
bool IsZeroPoly(const Poly& poly) noexcept;

}  // namespace detail

}  // namespace libtavo
