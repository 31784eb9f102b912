/*
 * Range checks for the timeout and num_gpus settings: an unset value passes, zero is allowed and a
 * negative value throws std::invalid_argument.
 */
#include "clients/kelvorth/kelvorth_parameters.hpp"

#include <stdexcept>

namespace libtavo {

void CheckKelvorthTimeout(const std::optional<std::chrono::milliseconds>& value) {
  if (value && value->count() < 0) throw std::invalid_argument("timeout must be >= 0");
}

void CheckKelvorthNumGpus(const std::optional<std::int32_t>& value) {
  if (value && *value < 0) throw std::invalid_argument("num_gpus must be >= 0");
}

}  // namespace libtavo
