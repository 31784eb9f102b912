// The working record of one model conversion and the phases that rewrite it.
//
// Slots (constraint left sides and penalties) and a Matrix objective refer to the user's objects
// until a phase rewrites them; a rewritten one is owned by the state. The user's objects are never
// written through.
#pragma once

#include "core/model/conversion/matrix_remap.hpp"
#include "core/model/model.hpp"

#include <array>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace libtavo {

// Per VariableType, the highest degree (capped at 5) of the terms that hold a variable of that kind.
using KindDegrees = std::array<std::int32_t, kNumVariableTypes>;

inline constexpr std::size_t kBin = static_cast<std::size_t>(VariableType::Binary);
inline constexpr std::size_t kSpin = static_cast<std::size_t>(VariableType::Ising);
inline constexpr std::size_t kInt = static_cast<std::size_t>(VariableType::Integer);
inline constexpr std::size_t kReal = static_cast<std::size_t>(VariableType::Real);

// A polynomial held by the state, or a reference to one owned elsewhere.
class PolySlot {
 public:
  PolySlot() = default;
  static PolySlot Reference(const Poly& p) {
    PolySlot slot;
    slot.reference_ = &p;
    return slot;
  }
  explicit PolySlot(Poly&& owned) noexcept : owned_(std::move(owned)) {}

  const Poly& get() const noexcept { return reference_ ? *reference_ : owned_; }
  bool is_reference() const noexcept { return reference_ != nullptr; }
  void assign(Poly&& p) noexcept {
    owned_ = std::move(p);
    reference_ = nullptr;
  }
  // The owned polynomial moved out, or a copy of the referenced one.
  Poly take() { return reference_ ? Poly(*reference_) : std::move(owned_); }

 private:
  Poly owned_;
  const Poly* reference_ = nullptr;
};

// A Matrix objective: the user's (folded) matrix until a phase replaces it.
class MatrixSlot {
 public:
  explicit MatrixSlot(const Matrix& user) : reference_(&user) {}
  const Matrix& get() const noexcept { return reference_ ? *reference_ : *owned_; }
  bool is_reference() const noexcept { return reference_ != nullptr; }
  void assign(Matrix&& m) {
    owned_.emplace(std::move(m));
    reference_ = nullptr;
  }
  // The owned matrix moved out, or a copy of the user's.
  Matrix take() { return reference_ ? Matrix(*reference_) : std::move(*owned_); }

 private:
  std::optional<Matrix> owned_;
  const Matrix* reference_ = nullptr;
};

struct ConversionState {
  std::variant<PolySlot, MatrixSlot> objective;
  // Two per constraint (2i left side, 2i+1 penalty): the user constraints, then the product ones.
  std::vector<PolySlot> slots;
  SubstitutionMap mapping;
  // After compaction: the user variables kept as they were, with their new ids on kept_allocator.
  KeptVariables kept;
  AllocatorPtr kept_allocator;
  std::vector<Constraint> product_constraints;
  KindDegrees objective_degrees{};
  std::vector<KindDegrees> slot_degrees;
  // One per user constraint: empty when it goes by its penalty (or is dropped), else "is EQ".
  std::vector<std::optional<bool>> keep_as_constraint;
  std::vector<double> weights;
  // What the planning scans learnt of the polynomials they read, for as long as no phase rewrites
  // them: the ids they hold (flags by id over `planned_allocator`; unusable once `planned_ids_valid`
  // is cleared) and whether their coefficients are all finite (the objective, and one flag per slot).
  std::vector<std::uint8_t> planned_ids;
  const VariableAllocator* planned_allocator = nullptr;
  bool planned_ids_valid = true;
  bool objective_finite = true;
  std::vector<std::uint8_t> slot_finite;
  // The objective's term map stamp when planning read it.
  std::uint64_t objective_stamp = 0;
  // AsPlanned() before compaction (which replaces the slots).
  bool as_planned = false;
  bool needs_integer_encoding = false;
  bool needs_degree_reduction = false;
  bool binary_to_ising = false;
  bool ising_to_binary = false;

  bool has_matrix() const noexcept { return objective.index() == 1; }
  // No phase has run (every slot stays as planning read it) and the objective has not changed since.
  bool AsPlanned() const noexcept {
    return !needs_integer_encoding && !needs_degree_reduction && !binary_to_ising && !ising_to_binary &&
           (has_matrix() || std::get<PolySlot>(objective).get().terms().stamp() == objective_stamp);
  }
  PolySlot& objective_slot() { return std::get<PolySlot>(objective); }
  MatrixSlot& matrix_slot() { return std::get<MatrixSlot>(objective); }
  const Matrix& matrix() const { return std::get<MatrixSlot>(objective).get(); }
};

// A table old id -> new id over the ids below a fixed bound; kNone marks an absent entry.
class VariableIdMap {
 public:
  static constexpr std::uint32_t kNone = 0xffffffffu;
  explicit VariableIdMap(std::size_t bound) : ids_(bound, kNone) {}
  std::uint32_t find(std::uint32_t old_id) const noexcept { return old_id < ids_.size() ? ids_[old_id] : kNone; }
  void set(std::uint32_t old_id, std::uint32_t new_id) { ids_.at(old_id) = new_id; }
  std::size_t size() const noexcept { return ids_.size(); }

 private:
  std::vector<std::uint32_t> ids_;
};

// ---- degrees and planning ----------------------------------------------------------------------

KindDegrees PolyKindDegrees(const Poly& p);
KindDegrees ObjectiveKindDegrees(const Objective& objective);
KindDegrees MatrixKindDegrees(const Matrix& m);

// "Model conversion failed: {reason}. For details of model conversion, please see {link}".
std::string ConversionFailureText(std::string_view reason);

struct PolyPlan {
  bool integer_encoding = false;
  bool degree_reduction = false;
  std::int32_t binary_cost = 0;
  std::int32_t ising_cost = 0;
};
// The plan of one polynomial (its working degrees `d` are updated), or the failure reason.
std::variant<PolyPlan, std::string_view> PlanPolynomial(KindDegrees& d, const DegreeTable& table,
                                                        QuadratizationMethod method, bool is_objective);

// Throws std::invalid_argument with the failure text when the objective or a penalty cannot be planned.
ConversionState PlanConversion(const Objective& objective, std::span<const SharedConstraint> constraints,
                               const DegreeTable& objective_table, const DegreeTable& equality_table,
                               const DegreeTable& inequality_table, const ConversionOptions& options);

// ---- substitution maps --------------------------------------------------------------------------

// p with every variable that is a key of m replaced by its polynomial, on `allocator` (p's when empty).
Poly SubstituteThroughMap(const Poly& p, const SubstitutionMap& m, const AllocatorPtr& allocator);
// The composition "a, then b": a's entries carried through b, then b's entries new to a. Only keys
// below `limit` (when given) are kept.
SubstitutionMap ComposeSubstitutionMaps(SubstitutionMap&& a, SubstitutionMap&& b, const AllocatorPtr& allocator,
                                        std::optional<std::uint32_t> limit);

// ---- phases -------------------------------------------------------------------------------------

// New variables on an allocator: one automatically named scalar, or one automatically named
// one-dimensional array of n (ids consecutive). Return the first new id.
std::uint32_t AddScalarVariable(VariableAllocator& allocator, VariableType type);
std::uint32_t AddArrayVariables(VariableAllocator& allocator, VariableType type, std::uint64_t n);

// The encoding l + a_1 b_1 + ... + a_k b_k of an integer range [l, u] over new Binary variables.
Poly EncodeIntegerVariable(double lower, double upper, IntegerEncodingMethod method, const AllocatorPtr& allocator);
// The encoding range [ceil(lower), floor(upper)] of an Integer variable; std::invalid_argument when it
// holds no integer or does not fit in 64 bits. Both bounds must be set.
std::pair<double, double> IntegerEncodingRange(const VariableRecord& record);
SubstitutionMap EncodeIntegerVariables(ConversionState& state, IntegerEncodingMethod method);

SubstitutionMap ConvertMixedIsingToBinary(ConversionState& state, const AllocatorPtr& allocator);
SubstitutionMap ConvertAllIsingToBinary(ConversionState& state, const AllocatorPtr& allocator);
SubstitutionMap ConvertBinaryToIsing(ConversionState& state, const AllocatorPtr& allocator);

// Replacements of one high-degree term by quadratic terms over new auxiliary variables.
Poly QuadratizeBinaryTerm(const Symbols& key, double a, const AllocatorPtr& allocator);
Poly QuadratizeIsingTerm(const Symbols& key, double a, const AllocatorPtr& allocator);
Poly QuadratizePoly(const Poly& p);
void QuadratizeIshikawaKZFD(ConversionState& state);

struct SubstituteTargets {
  std::int32_t objective = 2;
  std::int32_t equality = 2;
  std::int32_t inequality = 2;
};
// The product constraints of the pairs that the reduction replaced, in creation order.
std::vector<Constraint> QuadratizeBySubstitution(ConversionState& state, const AllocatorPtr& allocator,
                                                 const SubstituteTargets& targets, double substitution_multiplier,
                                                 bool zero_penalty);
void AppendProductConstraints(ConversionState& state, std::vector<Constraint>&& constraints);

// Renumbers the variables in use into a fresh allocator and composes its map into `mapping` (keys
// below `limit` only).
void CompactVariables(ConversionState& state, const AllocatorPtr& allocator, std::uint32_t limit);

// Finiteness of the intermediate model's polynomials known without reading them again: for the
// objective and per constraint (its left side and penalty), 1 finite, 0 not, -1 unknown.
struct KnownFinite {
  std::int8_t objective = -1;
  std::vector<std::int8_t> constraints;
};

// The intermediate model and the final map (moved out of the state); `known` receives what the
// planning scans tell of its finiteness.
std::pair<Model, SubstitutionMap> AssembleIntermediateModel(ConversionState& state,
                                                            std::span<const SharedConstraint> constraints,
                                                            SkipPenaltyPredicate drop_penalty, KnownFinite& known);
// Throws std::invalid_argument when the objective or a constraint holds NaN or an infinity. Parts
// that `known` marks are not read again.
void CheckModelFinite(Model& model, const KnownFinite& known = {});

}  // namespace libtavo
