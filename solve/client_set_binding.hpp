// The solver clients in their fixed order. The position of a client in `SolveClients` is its
// alternative in the client argument of solve (ClientRef) and in the Python Result (AnyResult).
// A client joins by its entry here and a SolveWithClientModel overload in its folder.
#pragma once

#include "clients/das/das_solve.hpp"
#include "clients/dwave/dwave_solve_binding.hpp"
#include "clients/fujitsu/fujitsu_solve.hpp"
#include "clients/gurobi/gurobi_solve.hpp"
#include "clients/kelvorth/kelvorth_solve.hpp"
#include "clients/nec/nec_solve.hpp"
#include "clients/toshiba/toshiba_solve.hpp"

#include <utility>
#include <variant>

namespace libtavo {

template <class... Clients>
struct ClientList {};

using SolveClients = ClientList<KelvorthClient, DWaveSamplerClient, LeapHybridSamplerClient,
                                LeapHybridCQMSamplerClient, FujitsuDA4Client, ToshibaSQBM2Client, GurobiClient,
                                NECVA2Client, DASClient>;

// The result record of a client, from its solve entry.
template <class Client>
using ClientRecordOf = typename decltype(SolveWithClientModel(std::declval<Model&>(), std::declval<const Client&>(),
                                                              std::declval<const SolveOptions&>()))::ClientResult;

template <class List>
struct ClientVariants;
template <class... Clients>
struct ClientVariants<ClientList<Clients...>> {
  using Ref = std::variant<const Clients*...>;
  using AnyResult = std::variant<Result<ClientRecordOf<Clients>>...>;
};

}  // namespace libtavo
