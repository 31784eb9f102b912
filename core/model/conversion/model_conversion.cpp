// The entry of the model conversion: the phases in order and the composition of their maps.
#include "core/model/conversion/conversion_state.hpp"

#include "core/runtime/diagnostics.hpp"

#include <optional>
#include <stdexcept>

namespace libtavo {
namespace {

// Moves every entry below the diagonal onto its mirror position; x^T Q x keeps its value.
void FoldLowerTriangle(Matrix& m) {
  // The quadratic part is read as a row-major n×n array, and entry (i, j) with i > j is added to
  // (j, i). Example with n = 2 and rows [1, 0], [4, 2]: the result is [1, 4], [0, 2], and the
  // x0·x1 coefficient stays 4.
  const std::size_t n = m.num_variables();
  double* q = m.quadratic.data();
  for (std::size_t i = 1; i < n; ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      double& lower = q[i * n + j];
      // Zero entries are skipped, which leaves the upper triangle as it is.
      if (lower == 0.0) continue;
      q[j * n + i] += lower;
      lower = 0.0;
    }
  }
}

}  // namespace

// Plans the conversion, then runs the phases in a fixed order: integer encoding, degree reduction,
// then the final kind conversion. Each phase's substitution map is composed into state.mapping.
// Then the variables are compacted and the intermediate model is assembled.
std::pair<Model, IntermediateMapping> Model::ToIntermediateModel(const DegreeTable& objective_degrees,
                                                                 const DegreeTable& equality_degrees,
                                                                 const DegreeTable& inequality_degrees,
                                                                 SkipPenaltyPredicate skip_penalty,
                                                                 const ConversionOptions& options) {
  // Changes the model's own matrix in place, before planning reads it.
  if (has_matrix_objective()) FoldLowerTriangle(*std::get<SharedMatrix>(objective));
  // Messages only queue until the conversion ends: a warnings hook could change the polynomials it
  // reads, which the intermediate model may share.
  MessageHold hold;
  // The conversion runs inside an immediately invoked lambda, so that Release happens only after
  // every phase has finished.
  auto result = [&] {
    ConversionState state = PlanConversion(objective, constraints.items, objective_degrees, equality_degrees,
                                           inequality_degrees, options);
    const AllocatorPtr reference = SharedAllocator(objective_allocator(), constraints.items);
    // The number of records before any phase adds variables; CompactVariables gets it as the first
    // id of the added variables.
    const auto start = static_cast<std::uint32_t>(reference ? reference->size() : 0);
    // Each phase's map is composed after the maps of the phases that ran before it, in the order
    // the phases run.
    const auto compose = [&](SubstitutionMap&& phase_map) {
      state.mapping = ComposeSubstitutionMaps(std::move(state.mapping), std::move(phase_map), reference, std::nullopt);
    };

    if (state.needs_integer_encoding) compose(EncodeIntegerVariables(state, options.integer_encoding_method));
    if (state.needs_degree_reduction) {
      switch (options.quadratization_method) {
        case QuadratizationMethod::IshikawaKZFD:
          // Ishikawa reduction converts spin variables to binary only where the selection requires
          // it, and then quadratizes the objective.
          compose(ConvertMixedIsingToBinary(state, reference));
          QuadratizeIshikawaKZFD(state);
          break;
        case QuadratizationMethod::Substitute: {
          // Substitution works on products of binary variables, so every spin variable is
          // converted first.
          compose(ConvertAllIsingToBinary(state, reference));
          const auto binary = [](const DegreeTable& t) { return static_cast<std::int32_t>(t[kBin]); };
          // When either kind may appear above linear degree in equality constraints, the product
          // constraints are built with a zero penalty.
          const bool zero_penalty = equality_degrees[kBin] > Degree::Linear || equality_degrees[kSpin] > Degree::Linear;
          AppendProductConstraints(
              state, QuadratizeBySubstitution(
                         state, reference,
                         {binary(objective_degrees), binary(equality_degrees), binary(inequality_degrees)},
                         options.substitution_multiplier, zero_penalty));
          break;
        }
        default: throw std::invalid_argument("unreachable");
      }
    }
    // The planning sets at most one of these two flags, since one needs e == 2 and the other e ==
    // 1.
    if (state.binary_to_ising) compose(ConvertBinaryToIsing(state, reference));
    if (state.ising_to_binary) compose(ConvertAllIsingToBinary(state, reference));
    // Records whether the result is as planned, before the compaction changes the variable ids.
    state.as_planned = state.AsPlanned();
    CompactVariables(state, reference, start);

    KnownFinite known;
    auto [intermediate, map] = AssembleIntermediateModel(state, constraints.items, skip_penalty, known);
    CheckModelFinite(intermediate, known);
    return std::pair<Model, IntermediateMapping>{std::move(intermediate),
                                                 IntermediateMapping{reference, std::move(map), std::move(state.kept),
                                                                     std::move(state.kept_allocator)}};
  }();
  // Queued messages are given out only once the result is complete.
  hold.Release();
  return result;
}

}  // namespace libtavo
