// The extension's entry point.
#include "module/init.hpp"

namespace nb = nanobind;
using namespace libtavo;

NB_MODULE(zandrel, m) {
  InitModule(m, {BindVariable, BindPoly, BindPolyArray, BindMatrix, BindVariableGenerator,
                 BindConstraint, BindArrayFunctions, BindModel, BindGraph, BindKelvorthClient,
                 BindFujitsuDAClients, BindDWaveClients, BindGurobiClient, BindToshibaSQBM2Client,
                 BindNECVA2Client, BindDASClient, BindResult});
}
