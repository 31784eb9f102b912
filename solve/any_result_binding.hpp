// The native object of the Python Result: a result of any client. Only the units that hold one
// include this header, which takes in every client (client_set_binding.hpp).
#pragma once

#include "solve/client_set_binding.hpp"
#include "solve/result_binding.hpp"

#include <variant>

namespace libtavo {

// A result of one of the clients, in the clients' order (the alternative's index is the client's
// place in that order).
struct AnyResult {
  ClientVariants<SolveClients>::AnyResult alternative;

  ResultBase& base() {
    return std::visit([](auto& r) -> ResultBase& { return r; }, alternative);
  }
  const ResultBase& base() const {
    return std::visit([](const auto& r) -> const ResultBase& { return r; }, alternative);
  }
};

}  // namespace libtavo
