// The entry of the model conversion.
#include "core/model/model.hpp"

#include <stdexcept>

namespace libtavo {

// Ignores all its arguments and throws std::runtime_error on every call, so neither overload
// returns a model or a mapping.
std::pair<Model, IntermediateMapping> Model::ToIntermediateModel(const DegreeTable&, const DegreeTable&,
                                                                 const DegreeTable&, SkipPenaltyPredicate,
                                                                 const ConversionOptions&) {
  throw std::runtime_error("model conversion is not available yet");
}

}  // namespace libtavo
