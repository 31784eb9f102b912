// The error of a client handed a model without variables, which no solver can take (a ValueError in
// Python).
#pragma once

#include <stdexcept>

namespace libtavo {

class TrivialModelError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

}  // namespace libtavo
