// The registrars of the module's Python classes and functions, and the order the import runs
// them in (kModuleRegistrars). A new registrar is declared and listed here, nowhere else; one that
// registers the part of another's (called by it alone) is declared beside its owner instead.
#pragma once

#include <nanobind/nanobind.h>

namespace libtavo {

void BindVariable(nanobind::module_& m);
void BindPoly(nanobind::module_& m);
void BindPolyArray(nanobind::module_& m);
void BindMatrix(nanobind::module_& m);
void BindVariableGenerator(nanobind::module_& m);
void BindConstraint(nanobind::module_& m);
void BindArrayFunctions(nanobind::module_& m);
void BindModel(nanobind::module_& m);
void BindGraph(nanobind::module_& m);
void BindKelvorthClient(nanobind::module_& m);
void BindFujitsuDAClients(nanobind::module_& m);
void BindDWaveClients(nanobind::module_& m);
void BindGurobiClient(nanobind::module_& m);
void BindToshibaSQBM2Client(nanobind::module_& m);
void BindNECVA2Client(nanobind::module_& m);
void BindDASClient(nanobind::module_& m);
void BindResult(nanobind::module_& m);

using Registrar = void (*)(nanobind::module_&);

inline constexpr Registrar kModuleRegistrars[] = {
    BindVariable,
    BindPoly,
    BindPolyArray,
    BindMatrix,
    BindVariableGenerator,
    BindConstraint,
    BindArrayFunctions,
    BindModel,
    BindGraph,
    BindKelvorthClient,
    BindFujitsuDAClients,
    BindDWaveClients,
    BindGurobiClient,
    BindToshibaSQBM2Client,
    BindNECVA2Client,
    BindDASClient,
    BindResult,
};

}  // namespace libtavo
