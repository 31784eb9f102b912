#!/usr/bin/env python3
"""A local service that speaks the protocol of the NEC Vector Annealing service, for tests and for
trying NECVA2Client without an account.

    python3 tests/standins/nec/nec_service.py [--port 0] [--token TOKEN] [--base-path /api/nec] [--log FILE]

It listens on 127.0.0.1 only and prints "listening on http://127.0.0.1:PORT/BASE/" once it accepts
requests; point `NECVA2Client.url` there. It stops by itself after --idle-timeout seconds without a
request, after --max-lifetime seconds, or when the process --parent-pid ends.

Endpoints (under --base-path):
  GET  /health  {"status": "ok", "version": ...}
  POST /solve   an uncompressed application/json request {"solve_param": {...}, the native constraint
                sections "fixed", "onehot", "orone", "andzero", "maxone", "minmaxone", "supplement",
                "offset": number, "qubo": [[key, key, coefficient], ...]}, variable keys being
                decimal strings; answers {"result": [{"spin", "energy", "time", "constraint",
                "memory_usage"}, ...], "timing": {"execution_time", "solve_qubo_time", "queue_time"}}.
Errors are answered as {"message": text, "type": kind} with a 4xx or 5xx status. With --token, both
endpoints require "Authorization: Bearer TOKEN".

The native constraints are honoured as hard constraints: fixed (a variable's value), onehot (exactly
one is 1), orone (at least one is 1), andzero (not all are 1), maxone [b, keys] (at most b are 1),
minmaxone [lo, hi, keys] (between lo and hi are 1) and supplement [k, i, j] (x_k = x_i x_j). Models
of at most --exact-limit free variables are solved exactly by enumeration; larger ones by simulated
annealing (num_reads replicas, num_sweeps sweeps over beta_range or beta_list, flips and swaps
within constraints) with the constraints as penalties. The answer lists up to num_results distinct
solutions (default 1), those meeting every native constraint first ("constraint": true), then by
energy (offset + QUBO).

Every request is appended to --log as one JSON line: method, path, headers (credentials masked),
authorisation outcome, content encoding, body size, the body text (up to --log-body-limit bytes)
and the answer status.

With --control, POST /_control/script queues scripted answers {"match": "POST /solve", "status": 500,
"body": "...", "reason": ..., "headers": {...}, "delay": seconds, "drop": true, "times": n,
"interim": [{"status": 103, "headers": {...}}], "chunked": true} that
replace the next matching answers; POST /_control/config sets "exact_limit", "seed" and "version";
POST /_control/reset restores the start state; POST /_control/shutdown stops the service.
"""
import argparse
import math
import os
import re
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from service_base import (  # noqa: E402
    BadRequest, BearerHandler, StandinService, add_common_options, parse_checked, run, strict_json)

VERSION = "2.1.0"
MAX_INT32 = 2**31 - 1
KEY = re.compile(r"^(0|[1-9][0-9]{0,9})$")
SOLVE_PARAM_KEYS = ("num_reads", "num_results", "num_sweeps", "beta_range", "beta_list", "dense", "vector_mode",
                    "timeout", "ve_num", "init_spin")
KINDS = ("fixed", "onehot", "orone", "andzero", "maxone", "minmaxone", "supplement")


def is_number(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool) and math.isfinite(v)


def is_int(v):
    return isinstance(v, int) and not isinstance(v, bool)


def is_int32(v):
    return is_int(v) and -MAX_INT32 - 1 <= v <= MAX_INT32


# ---------------------------------------------------------------------------------------------------
# Reading the request


class Problem:
    """A parsed request: variables (keys in ascending index order), the QUBO as offset + h.x + x^T U x
    (U strictly upper), the native constraints and the solve settings."""

    def __init__(self, request):
        if not isinstance(request, dict):
            raise BadRequest("the request must be a JSON object")
        unknown = set(request) - {"solve_param", "offset", "qubo", *KINDS}
        if unknown:
            raise BadRequest(f"unknown members: {sorted(unknown)}")
        if "qubo" not in request:
            raise BadRequest('the request needs "qubo"')
        self.params = self._solve_param(request.get("solve_param", {}))
        offset = request.get("offset", 0.0)
        if not is_number(offset):
            raise BadRequest("offset must be a finite number")
        self.offset = float(offset)

        keys = set()
        qubo = request["qubo"]
        if not isinstance(qubo, list):
            raise BadRequest("qubo must be an array")
        terms = []
        for k, entry in enumerate(qubo):
            if not (isinstance(entry, list) and len(entry) == 3 and is_number(entry[2])):
                raise BadRequest(f"qubo[{k}] must be [key, key, coefficient]")
            i, j = self._key(entry[0], f"qubo[{k}]"), self._key(entry[1], f"qubo[{k}]")
            keys.update((i, j))
            terms.append((i, j, float(entry[2])))

        self.fixed = {}
        self.groups = []  # (kind, bounds, indices)
        self.supplements = []
        for kind in KINDS:
            if kind in request:
                getattr(self, f"_read_{kind}")(request[kind], keys)

        self.keys = sorted(keys)
        self.column = {key: c for c, key in enumerate(self.keys)}
        self.n = len(self.keys)
        self.h = np.zeros(self.n)
        self.u = np.zeros((self.n, self.n))
        for i, j, c in terms:
            a, b = sorted((self.column[i], self.column[j]))
            if a == b:
                self.h[a] += c
            else:
                self.u[a, b] += c
        self.fixed_columns = {self.column[k]: v for k, v in self.fixed.items()}
        self.group_columns = [(kind, bounds, [self.column[k] for k in ks]) for kind, bounds, ks in self.groups]
        self.supplement_columns = [tuple(self.column[k] for k in s) for s in self.supplements]
        init = self.params.get("init_spin")
        self.init = None
        if init:
            self.init = {self.column[k]: v for k, v in init.items() if k in self.column}

    # -- pieces

    @staticmethod
    def _key(value, what):
        if not isinstance(value, str) or not KEY.match(value) or int(value) > 2**32 - 1:
            raise BadRequest(f"{what}: a variable key must be the decimal text of an index")
        return int(value)

    def _keys(self, value, what, keys, least=1):
        if not isinstance(value, list) or len(value) < least:
            raise BadRequest(f"{what} must be an array of at least {least} variable keys")
        out = [self._key(v, what) for v in value]
        if len(set(out)) != len(out):
            raise BadRequest(f"{what}: a variable appears twice")
        keys.update(out)
        return out

    def _array(self, value, kind):
        if not isinstance(value, list):
            raise BadRequest(f"{kind} must be an array")
        return value

    def _read_fixed(self, value, keys):
        if not isinstance(value, dict):
            raise BadRequest("fixed must be an object")
        for name, v in value.items():
            key = self._key(name, "fixed")
            if v not in (0, 1) or isinstance(v, bool) or not is_int(v):
                raise BadRequest("fixed: a value must be 0 or 1")
            keys.add(key)
            self.fixed[key] = v

    def _read_onehot(self, value, keys):
        for k, entry in enumerate(self._array(value, "onehot")):
            self.groups.append(("onehot", None, self._keys(entry, f"onehot[{k}]", keys)))

    def _read_orone(self, value, keys):
        for k, entry in enumerate(self._array(value, "orone")):
            self.groups.append(("orone", None, self._keys(entry, f"orone[{k}]", keys)))

    def _read_andzero(self, value, keys):
        for k, entry in enumerate(self._array(value, "andzero")):
            self.groups.append(("andzero", None, self._keys(entry, f"andzero[{k}]", keys)))

    def _read_maxone(self, value, keys):
        for k, entry in enumerate(self._array(value, "maxone")):
            if not (isinstance(entry, list) and len(entry) == 2 and is_int(entry[0]) and entry[0] >= 0):
                raise BadRequest(f"maxone[{k}] must be [b, [keys]] with an integer b >= 0")
            self.groups.append(("maxone", (entry[0],), self._keys(entry[1], f"maxone[{k}]", keys)))

    def _read_minmaxone(self, value, keys):
        for k, entry in enumerate(self._array(value, "minmaxone")):
            if not (isinstance(entry, list) and len(entry) == 3 and is_int(entry[0]) and is_int(entry[1])
                    and entry[0] >= 0 and entry[1] >= 0):
                raise BadRequest(f"minmaxone[{k}] must be [lo, hi, [keys]] with integers lo, hi >= 0")
            self.groups.append(("minmaxone", (entry[0], entry[1]), self._keys(entry[2], f"minmaxone[{k}]", keys)))

    def _read_supplement(self, value, keys):
        for k, entry in enumerate(self._array(value, "supplement")):
            if not (isinstance(entry, list) and len(entry) == 3):
                raise BadRequest(f"supplement[{k}] must be [key k, key i, key j]")
            self.supplements.append(tuple(self._keys(entry, f"supplement[{k}]", keys)))

    @staticmethod
    def _solve_param(value):
        if not isinstance(value, dict):
            raise BadRequest("solve_param must be an object")
        unknown = set(value) - set(SOLVE_PARAM_KEYS)
        if unknown:
            raise BadRequest(f"solve_param: unknown members {sorted(unknown)}")
        for key in ("num_reads", "num_results", "num_sweeps", "ve_num"):
            if key in value and not (is_int32(value[key]) and value[key] >= 1):
                raise BadRequest(f"solve_param.{key} must be an integer >= 1")
        if "beta_range" in value:
            b = value["beta_range"]
            if not (isinstance(b, list) and len(b) == 3 and is_number(b[0]) and is_number(b[1]) and is_int32(b[2])
                    and 0 < b[0] <= b[1] and b[2] >= 1):
                raise BadRequest("solve_param.beta_range must be [beta_min, beta_max, steps] with 0 < min <= max")
        if "beta_list" in value:
            b = value["beta_list"]
            if not (isinstance(b, list) and b and all(is_number(v) and v > 0 for v in b)):
                raise BadRequest("solve_param.beta_list must be a non-empty array of positive numbers")
        if "dense" in value and not isinstance(value["dense"], bool):
            raise BadRequest("solve_param.dense must be true or false")
        if "vector_mode" in value and value["vector_mode"] not in ("accuracy", "speed"):
            raise BadRequest('solve_param.vector_mode must be "accuracy" or "speed"')
        if "timeout" in value and not (is_int(value["timeout"]) and 1 <= value["timeout"] <= 3600):
            raise BadRequest("solve_param.timeout must be an integer from 1 to 3600 (seconds)")
        if "init_spin" in value:
            s = value["init_spin"]
            if not (isinstance(s, dict) and all(KEY.match(k) and v in (0, 1) and is_int(v) for k, v in s.items())):
                raise BadRequest("solve_param.init_spin must map variable keys to 0 or 1")
            value = dict(value, init_spin={int(k): v for k, v in s.items()})
        return value

    # -- evaluation

    def energy(self, x):
        return self.offset + x @ self.h + np.einsum("ri,ij,rj->r", x, self.u, x)

    def violations(self, x):
        """The number of native constraints each row of the 0/1 matrix x violates."""
        bad = np.zeros(x.shape[0], dtype=np.int64)
        for c, v in self.fixed_columns.items():
            bad += x[:, c] != v
        for kind, bounds, cols in self.group_columns:
            s = x[:, cols].sum(axis=1)
            if kind == "onehot":
                bad += s != 1
            elif kind == "orone":
                bad += s < 1
            elif kind == "andzero":
                bad += s >= len(cols)
            elif kind == "maxone":
                bad += s > bounds[0]
            else:
                bad += (s < bounds[0]) | (s > bounds[1])
        for k, i, j in self.supplement_columns:
            bad += x[:, k] != x[:, i] * x[:, j]
        return bad


# ---------------------------------------------------------------------------------------------------
# Solvers


def solve_exact(p, k):
    """Every assignment of the free variables, in chunks; keeps the k best (feasible first)."""
    free = [c for c in range(p.n) if c not in p.fixed_columns]
    m = len(free)
    bits = np.int64(1) << np.arange(m, dtype=np.int64)
    best_x, best_e, best_v = np.zeros((0, p.n)), np.zeros(0), np.zeros(0, dtype=np.int64)
    chunk = 1 << 16
    for start in range(0, 1 << m, chunk):
        index = np.arange(start, min(1 << m, start + chunk), dtype=np.int64)
        x = np.zeros((len(index), p.n))
        x[:, free] = (index[:, None] & bits) != 0
        for c, v in p.fixed_columns.items():
            x[:, c] = v
        x = np.concatenate([best_x, x])
        e = np.concatenate([best_e, p.energy(x[len(best_x):])])
        v = np.concatenate([best_v, p.violations(x[len(best_x):])])
        keep = np.lexsort((e, v > 0))[:k]
        best_x, best_e, best_v = x[keep], e[keep], v[keep]
    return best_x, best_e, best_v


def schedule(params, default_sweeps, unit):
    """The inverse temperatures of the sweeps: beta_list, or beta_range [min, max, steps] spread over
    num_sweeps, or a default geometric schedule scaled to the coefficients (`unit`)."""
    if "beta_list" in params:
        return np.array(params["beta_list"], dtype=float)
    sweeps = params.get("num_sweeps", default_sweeps)
    if "beta_range" in params:
        lo, hi, steps = params["beta_range"]
        return np.repeat(np.geomspace(lo, hi, steps), max(1, sweeps // steps))
    return np.geomspace(0.1, 10.0, sweeps) / unit


def solve_annealing(p, k, rng, default_sweeps, deadline):
    """Simulated annealing on the QUBO plus a penalty (above any energy change) per violated
    constraint, one replica per read. A sweep tries a flip of every free variable and, within every
    constraint over several variables, swaps of two of them (which keep its sum, so that moving the
    one of a one-hot group need not pass through a violation); then a greedy descent. Returns the k
    best distinct final states."""
    reads = p.params.get("num_reads", 32)
    magnitude = np.abs(p.h).sum() + np.abs(p.u).sum()
    penalty = 2.0 * (1.0 + magnitude)
    unit = max(magnitude / max(p.n, 1), 1e-9)
    x = (rng.random((reads, p.n)) < 0.5).astype(float)
    for c, v in (p.init or {}).items():
        x[:, c] = v
    for c, v in p.fixed_columns.items():
        x[:, c] = v
    fixed = set(p.fixed_columns)
    free = [c for c in range(p.n) if c not in fixed]
    groups = [[c for c in cols if c not in fixed] for _, _, cols in p.group_columns]
    groups = [g for g in groups if len(g) >= 2]
    cost = p.energy(x) + penalty * p.violations(x)

    def propose(columns, beta):
        y = x.copy()
        y[:, columns] = 1.0 - y[:, columns]
        new_cost = p.energy(y) + penalty * p.violations(y)
        delta = new_cost - cost
        if beta is None:
            accept = delta < -1e-12
        else:
            accept = rng.random(reads) < np.exp(-beta * np.maximum(delta, 0.0))
        x[accept] = y[accept]
        cost[accept] = new_cost[accept]
        return accept.any()

    def sweep(beta):
        moved = False
        for i in free:
            moved |= propose([i], beta)
        for g in groups:
            for _ in range(len(g)):
                i, j = rng.choice(g, size=2, replace=False)
                moved |= propose([i, j], beta)
        return moved

    for beta in schedule(p.params, default_sweeps, unit):
        if time.monotonic() > deadline:
            break
        sweep(beta)
    for _ in range(p.n + 1):  # descend to a local minimum
        if not sweep(None):
            break
    e, bad = p.energy(x), p.violations(x)
    _, first = np.unique(x, axis=0, return_index=True)
    order = sorted(first, key=lambda r: (bad[r] > 0, e[r]))[:k]
    return x[order], e[order], bad[order]


def solve(p, settings, rng, queue_time):
    start = time.monotonic()
    k = p.params.get("num_results", 1)
    free = p.n - len(p.fixed_columns)
    if free <= settings["exact_limit"]:
        x, e, v = solve_exact(p, k)
    else:
        x, e, v = solve_annealing(p, k, rng, settings["sweeps"], start + p.params.get("timeout", 60))
    elapsed = time.monotonic() - start
    result = []
    for row, energy, bad in zip(x, e, v):
        result.append({
            "spin": {str(key): int(row[c]) for c, key in enumerate(p.keys)},
            "energy": float(energy),
            "time": elapsed,
            "constraint": bool(bad == 0),
            "memory_usage": float(p.u.nbytes + p.h.nbytes) / 1e6,
        })
    return {"result": result,
            "timing": {"execution_time": time.monotonic() - start, "solve_qubo_time": elapsed,
                       "queue_time": queue_time}}


# ---------------------------------------------------------------------------------------------------
# HTTP


class Service(StandinService):
    def __init__(self, options):
        super().__init__(options, Handler)

    def initial_settings(self):
        return {"exact_limit": self.options.exact_limit, "seed": self.options.seed,
                "sweeps": self.options.sweeps, "version": VERSION}


class Handler(BearerHandler):
    server_version = "NECStandin/" + VERSION

    def refusal_body(self, e):
        return {"message": str(e), "type": e.kind or "InvalidRequest"}

    def fault_body(self, e):
        return {"message": f"{type(e).__name__}: {e}", "type": "InternalError"}

    def control_error(self, text, status=400):
        return {"message": text, "type": "NotFound" if status == 404 else "InvalidRequest"}

    def unauthorized(self):
        return BadRequest("a valid bearer token is required", 401, "Unauthorized")

    def route(self, route, body):
        if route == "/health":
            if self.command != "GET":
                raise BadRequest("method not allowed", 405, "MethodNotAllowed")
            with self.server.lock:
                version = self.server.settings["version"]
            return 200, {"status": "ok", "version": version}
        if route == "/solve":
            if self.command != "POST":
                raise BadRequest("method not allowed", 405, "MethodNotAllowed")
            return 200, self.solve(body)
        raise BadRequest("not found", 404, "NotFound")

    def solve(self, body):
        content_type = (self.headers.get("Content-Type") or "").split(";")[0].strip().lower()
        if content_type != "application/json":
            raise BadRequest("the request body must be application/json", 415, "UnsupportedMediaType")
        if (self.headers.get("Content-Encoding") or "identity").strip().lower() != "identity":
            raise BadRequest("the request body must not be compressed", 415, "UnsupportedMediaType")
        try:
            request = strict_json(body.decode("utf-8"))
        except (UnicodeDecodeError, ValueError) as e:
            raise BadRequest(f"the request body is not valid JSON: {e}")
        problem = Problem(request)
        if problem.n > self.server.options.max_variables:
            raise BadRequest(f"the model has {problem.n} variables; this service takes at most "
                             f"{self.server.options.max_variables}")
        return self.server.run_solve(lambda settings, rng, queue: solve(problem, settings, rng, queue))


def parse_options(argv):
    parser = argparse.ArgumentParser(description="Local NEC Vector Annealing service on 127.0.0.1.")
    add_common_options(parser, "", "/api/nec", "the bearer token both endpoints require")
    parser.add_argument("--exact-limit", type=int, default=16, help="most free variables solved by enumeration")
    parser.add_argument("--max-variables", type=int, default=2048)
    parser.add_argument("--max-body", type=int, default=256 << 20)
    parser.add_argument("--sweeps", type=int, default=200, help="sweeps when the request sets no schedule")
    parser.add_argument("--workers", type=int, default=2, help="solves run at the same time")
    parser.add_argument("--seed", type=int)
    return parse_checked(parser, argv, exact_limit=22)


def main(argv=None):
    return run(Service(parse_options(argv)))


if __name__ == "__main__":
    sys.exit(main())
