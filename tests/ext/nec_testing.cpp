// NECVA2Client internals: the request of a converted model (checks skipped), the endpoint rule,
// the relay constants, the measured exchange time, and copies and moves of a client.
#include "clients/nec/nec_client.hpp"
#include "core/constraint/constraint_binding.hpp"
#include "constraint_arg.hpp"
#include "testing.hpp"

#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>

#include <string>
#include <vector>

namespace nb = nanobind;
using namespace libtavo;


void BindNECTests(nb::module_& m) {
  m.def(
      "nec_request",
      [](const NECVA2Client& client, const Poly& objective, nb::handle constraints, bool skip_check) {
        return std::string(client.MakeRequest(objective, LoadConstraints(constraints), skip_check).text());
      },
      nb::arg("client"), nb::arg("objective"), nb::arg("constraints") = nb::list(), nb::arg("skip_check") = true);
  m.def("nec_endpoint", [](const NECVA2Client& client) { return client.ResolveEndpoint(); });
  m.def("nec_relay", [] {
    return std::make_tuple(std::string(kNECRelayUrl), std::string(kNECRelayTokenPrefix), kNECRelayTokenLength);
  });
  m.def("nec_copy", [](const NECVA2Client& client) { return NECVA2Client(client); });
  // A solve of a polynomial with the checks on, and the exchange time the client measured (ms).
  m.def("nec_solve_timed", [](const NECVA2Client& client, const Poly& objective, nb::handle constraints) {
    NECVA2ClientResult result = client.SolveImpl(client.MakeRequest(objective, LoadConstraints(constraints), false));
    const double ms = result.request_time;
    return std::make_tuple(std::move(result), ms);
  });
  m.def("nec_move", [](NECVA2Client& client) { return NECVA2Client(std::move(client)); });
}
