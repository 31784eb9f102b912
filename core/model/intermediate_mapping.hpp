// The mapping from the user's variables to the variables of an intermediate model, the second
// result of Model::ToIntermediateModel.
#pragma once

#include "core/poly/poly.hpp"

namespace libtavo {

// Filled in by the model conversion (its substitution table and composition live with it).
struct IntermediateMapping {
  AllocatorPtr allocator;
};

}  // namespace libtavo
