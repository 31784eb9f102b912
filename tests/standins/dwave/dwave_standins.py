"""Local samplers in place of D-Wave's cloud.

The real packages (dimod, dwave-system, dwave-cloud-client, dwave-samplers) are used as they are; only
the classes that would contact the cloud are replaced: the three samplers of dwave.system.samplers and
the `Client` of dwave.cloud.qpu / dwave.cloud.hybrid. The QPU stand-in is dwave-system's own testing
sampler on a small Pegasus fabric (exact ground states for small problems); the hybrid stand-ins solve
with dimod's exact solvers. Every construction and call is logged in `LOG` for the tests.
"""

import types

import dimod
import dwave.cloud.hybrid
import dwave.cloud.qpu
import dwave.system.samplers
from dwave.system.testing import MockDWaveSampler

LOG = []

QPU_SOLVER = "Standin_Pegasus_P2"
HYBRID_SOLVER = "hybrid_binary_quadratic_model_version2"
CQM_SOLVER = "hybrid_constrained_quadratic_model_version1"
QPU_ACCESS_TIME = 12000.0  # microseconds
RUN_TIME = 1500  # microseconds
KEEP = 8  # samples returned by the hybrid stand-ins


class StandInDWaveSampler(MockDWaveSampler):
    def __init__(self, token=None, endpoint=None, proxy=None, solver=None):
        LOG.append(("DWaveSampler", dict(token=token, endpoint=endpoint, proxy=proxy, solver=solver)))
        super().__init__(topology_type="pegasus", topology_shape=[2], exact_solver_cutoff=20,
                         parameter_warnings=False)
        self.solver = types.SimpleNamespace(id=solver or QPU_SOLVER)

    def _timed(self, sample_set):
        sample_set.info["timing"]["qpu_access_time"] = QPU_ACCESS_TIME
        return sample_set

    def sample_qubo(self, Q, **parameters):
        LOG.append(("sample_qubo", dict(Q), dict(parameters)))
        return self._timed(super().sample_qubo(Q, **parameters))

    def sample_ising(self, h, J, **parameters):
        LOG.append(("sample_ising", dict(h), dict(J), dict(parameters)))
        return self._timed(super().sample_ising(h, J, **parameters))


class _HybridBase:
    default_solver = HYBRID_SOLVER
    name = "LeapHybridSampler"

    def __init__(self, token=None, endpoint=None, proxy=None, solver=None):
        LOG.append((self.name, dict(token=token, endpoint=endpoint, proxy=proxy, solver=solver)))
        self.solver = types.SimpleNamespace(id=solver or self.default_solver)
        self.properties = {"category": "hybrid", "version": "2.2"}


class StandInLeapHybridSampler(_HybridBase):
    def _sample(self, bqm):
        sample_set = dimod.ExactSolver().sample(bqm).truncate(KEEP)
        sample_set.info["run_time"] = RUN_TIME
        return sample_set

    def sample_qubo(self, Q, **parameters):
        LOG.append(("sample_qubo", dict(Q), dict(parameters)))
        return self._sample(dimod.BinaryQuadraticModel.from_qubo(Q))

    def sample_ising(self, h, J, **parameters):
        LOG.append(("sample_ising", dict(h), dict(J), dict(parameters)))
        return self._sample(dimod.BinaryQuadraticModel.from_ising(h, J))


def _as_integer_model(qm):
    """The model with every REAL variable (bounded) enumerated as an INTEGER one: true solutions, at
    integral points."""
    out = dimod.QuadraticModel()
    for v in qm.variables:
        vartype = qm.vartype(v)
        kind = dimod.INTEGER if vartype is dimod.REAL else vartype
        if kind in (dimod.INTEGER,):
            out.add_variable(kind, v, lower_bound=qm.lower_bound(v), upper_bound=qm.upper_bound(v))
        else:
            out.add_variable(kind, v)
    for v, bias in qm.iter_linear():
        out.add_linear(v, bias)
    for u, v, bias in qm.iter_quadratic():
        out.add_quadratic(u, v, bias)
    out.offset = qm.offset
    return out


class StandInLeapHybridCQMSampler(_HybridBase):
    default_solver = CQM_SOLVER
    name = "LeapHybridCQMSampler"

    def sample_cqm(self, cqm, **parameters):
        LOG.append(("sample_cqm", str(cqm), dict(parameters)))
        exact = dimod.ConstrainedQuadraticModel()
        exact.set_objective(_as_integer_model(cqm.objective))
        for constraint in cqm.constraints.values():
            exact.add_constraint(_as_integer_model(constraint.lhs), constraint.sense.value, constraint.rhs)
        sample_set = dimod.ExactCQMSolver().sample_cqm(exact)
        sample_set = sample_set.filter(lambda d: d.is_feasible).truncate(KEEP)
        sample_set.info["run_time"] = RUN_TIME
        return sample_set


class StandInCloudClient:
    def __init__(self, token=None, endpoint=None, proxy=None):
        LOG.append(("Client", dict(token=token, endpoint=endpoint, proxy=proxy)))

    def get_solvers(self, **filters):
        LOG.append(("get_solvers", dict(filters)))
        kind = filters.get("supported_problem_types__contains")
        names = {None: [QPU_SOLVER], "bqm": [HYBRID_SOLVER], "cqm": [CQM_SOLVER]}[kind]
        return [types.SimpleNamespace(name=n) for n in names]


def install(monkeypatch):
    """Puts the stand-ins in place of the cloud classes for one test."""
    LOG.clear()
    monkeypatch.setattr(dwave.system.samplers, "DWaveSampler", StandInDWaveSampler)
    monkeypatch.setattr(dwave.system.samplers, "LeapHybridSampler", StandInLeapHybridSampler)
    monkeypatch.setattr(dwave.system.samplers, "LeapHybridCQMSampler", StandInLeapHybridCQMSampler)
    # Set in the modules' namespaces: reading the packages' deprecated aliases would warn.
    monkeypatch.setitem(vars(dwave.cloud.qpu), "Client", StandInCloudClient)
    monkeypatch.setitem(vars(dwave.cloud.hybrid), "Client", StandInCloudClient)
    return LOG
