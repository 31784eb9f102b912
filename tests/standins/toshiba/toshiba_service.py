#!/usr/bin/env python3
"""A local SQBM+ server that speaks the interface ToshibaSQBM2Client uses, for tests and for trying
the client without a server of one's own.

    python3 tests/standins/toshiba/toshiba_service.py [--port 0] [--version 2.0.1] [--log FILE]

It listens on 127.0.0.1 only and prints "listening on http://127.0.0.1:PORT/" once it accepts
requests; point `ToshibaSQBM2Client.url` there. It stops by itself after --idle-timeout seconds
without a request, after --max-lifetime seconds, or when the process --parent-pid ends.

Endpoints (under --base-path):
  GET  /version               {"version": "<--version>"}
  GET  /healthcheck           {"status": "ok"}
  POST /solver/<kind>?<query> kind qubo, qplib or pubo; query keys steps, loops, timeout, maxwait, target,
                              maxout, dt, C, algo, algos, blocks, multishot, PD3Orate, phi, detail_level,
                              detail_log, HMCweight, HMCsteps; an "application/octet-stream" body holding
                              an HDF5 file (qubo, qplib) or QPLIB text (qplib, pubo).
The answer of a solve is {"id", "time", "wait", "message", "runs", "value", "result", "param",
"count", "others"}: the best solution first, then up to maxout - 1 further ones. A model without a
feasible solution is answered 400 "no result" (a JSON object when the kind is qplib and
detail_level is 1). Malformed requests get 400 {"message": text}; unknown paths 404. With --token,
every endpoint requires "Authorization: Bearer TOKEN".

The solver is exact: it enumerates every assignment of the binary variables (up to --exact-limit of
them) and, for continuous variables, every point of a grid of step --grid-step inside their bounds.

Every request is appended to --log as one JSON line: method, path, query, headers (credentials
masked), body size, its SHA-256, the body kind and, up to --log-body-limit bytes, the body in base64,
and the answer status.

With --control, POST /_control/script queues scripted answers {"match": "POST /solver/qubo", "status":
400, "body": "...", "reason": ..., "headers": {...}, "delay": seconds, "drop": true, "times": n,
"interim": [{"status": 103, "headers": {...}}], "chunked": true} that
replace the next matching answers; POST /_control/config sets "version", "exact_limit" and
"grid_step"; POST /_control/reset restores the start state; POST /_control/shutdown stops the service.
"""
import argparse
import base64
import hashlib
import hmac
import io
import itertools
import json
import math
import os
import sys
import time
import urllib.parse
import uuid

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from service_base import (  # noqa: E402
    BadRequest, StandinHandler, StandinService, add_common_options, parse_checked, run)

HDF5_SIGNATURE = b"\x89HDF\r\n\x1a\n"
TOLERANCE = 1e-6
INT_KEYS = ("steps", "loops", "maxout", "algo", "blocks", "multishot", "PD3Orate", "detail_level", "detail_log",
            "HMCweight", "HMCsteps")
FLOAT_KEYS = ("target", "dt", "C", "phi")
SECONDS_KEYS = ("timeout", "maxwait")
QUERY_ORDER = ("steps", "loops", "timeout", "maxwait", "target", "maxout", "dt", "C", "algo", "algos", "blocks",
               "multishot", "PD3Orate", "phi", "detail_level", "detail_log", "HMCweight", "HMCsteps")


# ---------------------------------------------------------------------------------------------------
# The problem: terms over variables, linear constraints rows lower <= a.x <= upper, variable kinds.


class Problem:
    def __init__(self, n):
        self.n = n
        self.terms = []  # (ids tuple, coefficient); ids may repeat (a square)
        self.rows = []  # (list of (id, coefficient), lower, upper)
        self.continuous = set()
        self.bounds = {}  # id -> (lower, upper) of continuous variables

    def energy(self, x):
        e = np.zeros(x.shape[0])
        for ids, c in self.terms:
            e += c * np.prod(x[:, list(ids)], axis=1) if ids else c
        return e

    def feasible(self, x):
        ok = np.ones(x.shape[0], dtype=bool)
        for coefficients, lower, upper in self.rows:
            v = np.zeros(x.shape[0])
            for i, a in coefficients:
                v += a * x[:, i]
            ok &= (v >= lower - TOLERANCE) & (v <= upper + TOLERANCE)
        return ok


def read_hdf5(data):
    import h5py

    try:
        f = h5py.File(io.BytesIO(data), "r")
    except Exception as e:  # noqa: BLE001 - any failure of the reader is a bad body
        raise BadRequest(f"the body is not an HDF5 file: {e}")
    with f:
        if "qubo" not in f or "data" not in f["qubo"]:
            raise BadRequest('the HDF5 body has no "/qubo" matrix')
        with_constraints = "constraints" in f
        scale = 0.5 if with_constraints else 1.0
        entries, n = read_matrix(f["qubo"])
        linear = None
        if with_constraints:
            linear = np.asarray(f["linear/data"][:], dtype=np.float64)
            n = max(n, linear.size)
            coeff, m = read_matrix(f["constraints/coeff"])
            lower = np.asarray(f["constraints/lower/data"][:], dtype=np.float64)
            upper = np.asarray(f["constraints/upper/data"][:], dtype=np.float64)
            n = max(n, m)
        problem = Problem(n)
        for i, j, v in entries:
            problem.terms.append(((i,) if i == j else (j, i), scale * float(v)))
        if linear is not None:
            for i, v in enumerate(linear):
                if v:
                    problem.terms.append(((i,), float(v)))
            rows = {}
            for r, i, v in coeff:
                rows.setdefault(r, []).append((i, float(v)))
            for r in range(lower.size):
                problem.rows.append((rows.get(r, []), float(lower[r]), float(upper[r])))
        return problem


def read_matrix(group):
    """[(row, column, value)] and the size of a "csr" or "dense" matrix group."""
    data = group["data"]
    kind = data.attrs.get("format")
    kind = kind.decode() if isinstance(kind, bytes) else kind
    if kind == "csr":
        values = np.asarray(data[:], dtype=np.float64)
        indptr = np.asarray(group["indptr"][:], dtype=np.int64)
        indices = np.asarray(group["indices"][:], dtype=np.int64)
        entries = []
        for r in range(indptr.size - 1):
            for k in range(indptr[r], indptr[r + 1]):
                entries.append((r, int(indices[k]), values[k]))
        size = max([indptr.size - 1] + [int(i) + 1 for i in indices])
        return entries, size
    if kind == "dense":
        table = np.asarray(data[:], dtype=np.float64)
        if table.ndim != 2 or table.shape[0] != table.shape[1]:
            raise BadRequest("a dense matrix must be square")
        rows, columns = np.nonzero(table)
        return [(int(r), int(c), table[r, c]) for r, c in zip(rows, columns)], table.shape[0]
    raise BadRequest(f"unknown matrix format {kind!r}")


def read_qplib(text, pubo):
    lines = [line.split("#")[0].split() for line in text.splitlines()]
    lines = [line for line in lines if line]
    pos = 0

    def take():
        nonlocal pos
        if pos >= len(lines):
            raise BadRequest("the QPLIB text ends too early")
        pos += 1
        return lines[pos - 1]

    def count():
        return int(take()[0])

    take()  # name
    kind = take()[0]
    if len(kind) != 3 or kind[0] not in "QL" or kind[1] not in "BCG" or kind[2] not in "BL":
        raise BadRequest(f"unknown problem type {kind}")
    if take()[0] not in ("minimize", "maximize"):
        raise BadRequest("expected minimize")
    n = count()
    problem = Problem(n)
    rows = 0
    if not pubo:
        rows = count()
        if rows:
            take()
            take()
    take()  # default linear coefficient
    default_type = 0
    if kind[1] == "G":
        default_type = int(float(take()[0]))
    if kind[1] != "B":
        default_upper = float(take()[0])
        default_lower = float(take()[0])
    for _ in range(count()):
        i, j, v = take()
        i, j = int(i) - 1, int(j) - 1
        problem.terms.append(((j, i) if j <= i else (i, j), 0.5 * float(v)))
    if pubo:
        for _ in range(count()):
            *ids, v = take()
            ids = tuple(sorted(int(i) - 1 for i in ids))
            problem.terms.append((ids, float(v) / math.factorial(len(ids))))
    for _ in range(count()):
        i, v = take()
        problem.terms.append(((int(i) - 1,), float(v)))
    if not pubo and kind[2] == "L":
        coefficients = {}
        for _ in range(count()):
            r, i, v = take()
            coefficients.setdefault(int(r) - 1, []).append((int(i) - 1, float(v)))
        lower = [-math.inf] * rows
        upper = [math.inf] * rows
        for _ in range(count()):
            r, v = take()
            lower[int(r) - 1] = float(v)
        for _ in range(count()):
            r, v = take()
            upper[int(r) - 1] = float(v)
        for r in range(rows):
            problem.rows.append((coefficients.get(r, []), lower[r], upper[r]))
    types = {i: (default_type if kind[1] == "G" else (1 if kind[1] == "B" else 0)) for i in range(n)}
    if kind[1] != "B":
        upper_bounds = {i: default_upper for i in range(n)}
        lower_bounds = {i: default_lower for i in range(n)}
        for _ in range(count()):
            i, v = take()
            upper_bounds[int(i) - 1] = float(v)
        for _ in range(count()):
            i, v = take()
            lower_bounds[int(i) - 1] = float(v)
        if kind[1] == "G" and pos < len(lines):
            for _ in range(count()):
                i, t = take()
                types[int(i) - 1] = int(t)
        for i in range(n):
            if types[i] == 0:
                problem.continuous.add(i)
                problem.bounds[i] = (lower_bounds[i], upper_bounds[i])
    if pos != len(lines):
        raise BadRequest("unexpected lines after the QPLIB text")
    return problem


# ---------------------------------------------------------------------------------------------------
# The solver


def used_variables(problem):
    used = set()
    for ids, _ in problem.terms:
        used.update(ids)
    for coefficients, _, _ in problem.rows:
        used.update(i for i, _ in coefficients)
    return sorted(used)


def solve(problem, settings, maxout):
    """The maxout best distinct feasible solutions, best first, as (energy, values)."""
    used = used_variables(problem)
    binary = [i for i in used if i not in problem.continuous]
    continuous = [i for i in used if i in problem.continuous]
    if len(binary) > settings["exact_limit"]:
        raise BadRequest(f"the model has {len(binary)} binary variables; this service takes at most "
                         f"{settings['exact_limit']}")
    step = settings["grid_step"]
    grids = []
    for i in continuous:
        lower, upper = problem.bounds[i]
        lower = max(lower, -settings["grid_limit"])
        upper = min(upper, settings["grid_limit"])
        if lower > upper:
            raise BadRequest(f"variable {i + 1} has an empty range")
        k = int(math.floor((upper - lower) / step + 1e-9))
        grids.append(np.unique(np.append(lower + step * np.arange(k + 1), upper)))
    points = math.prod(len(g) for g in grids) * 2 ** len(binary)
    if points > settings["max_points"]:
        raise BadRequest(f"the model has {points} assignments to try; this service takes at most "
                         f"{settings['max_points']}")
    best = []
    chunk = 1 << 14
    shifts = np.arange(len(binary))
    for reals in itertools.product(*grids) if grids else [()]:
        for start in range(0, 2 ** len(binary), chunk):
            bits = np.arange(start, min(2 ** len(binary), start + chunk), dtype=np.int64)
            x = np.zeros((bits.size, problem.n))
            if binary:
                x[:, binary] = ((bits[:, None] >> shifts) & 1).astype(np.float64)
            for i, v in zip(continuous, reals):
                x[:, i] = v
            ok = problem.feasible(x)
            if not ok.any():
                continue
            x = x[ok]
            e = problem.energy(x)
            order = np.argsort(e, kind="stable")[:maxout]
            best.extend((float(e[k]), x[k]) for k in order)
            best.sort(key=lambda t: t[0])
            del best[maxout:]
    return best


def parse_query(query):
    params = {}
    for key, value in urllib.parse.parse_qsl(query, keep_blank_values=True, strict_parsing=False):
        if key not in QUERY_ORDER:
            raise BadRequest(f"unknown parameter {key}")
        try:
            if key in INT_KEYS or key in SECONDS_KEYS:
                params[key] = int(value)
            elif key in FLOAT_KEYS:
                params[key] = float(value)
                if not math.isfinite(params[key]):
                    raise ValueError(value)
            else:
                params[key] = value
        except ValueError:
            raise BadRequest(f"invalid value of {key}: {value}")
    return params


# ---------------------------------------------------------------------------------------------------
# HTTP


class Service(StandinService):
    def __init__(self, options):
        super().__init__(options, Handler)

    def initial_settings(self):
        return {"version": self.options.version, "exact_limit": self.options.exact_limit,
                "grid_step": self.options.grid_step, "grid_limit": self.options.grid_limit,
                "max_points": self.options.max_points}


class Handler(StandinHandler):
    server_version = "SQBMStandin/1"

    def refusal_body(self, e):
        return {"message": str(e)}

    def fault_body(self, e):
        return {"message": f"internal error: {type(e).__name__}: {e}"}

    def control_error(self, text, status=400):
        return {"message": text}

    def serve(self, path, query):
        options, record = self.server.options, self.record
        body = self.read_body()
        record["body_size"] = len(body)
        record["body_sha256"] = hashlib.sha256(body).hexdigest()
        record["body_kind"] = ("hdf5" if body.startswith(HDF5_SIGNATURE) else "text") if body else "empty"
        if len(body) <= options.log_body_limit:
            record["body_b64"] = base64.b64encode(body).decode()
        route = self.route_of(path)
        script = self.server.take_script(f"{self.command} {route}")
        if script is not None:
            return self.scripted(script)
        self.check_token()
        status, answer = self.route(route, query, body)
        if isinstance(answer, (bytes, str)):
            self.answer(status, raw=answer.encode() if isinstance(answer, str) else answer)
        else:
            self.answer(status, answer)

    def check_token(self):
        token = self.server.options.token
        if token is None:
            return
        given = self.headers.get("Authorization") or ""
        if not hmac.compare_digest(given.encode(), f"Bearer {token}".encode()):
            raise BadRequest("a valid bearer token is required", 401)

    def route(self, route, query, body):
        settings = dict(self.server.settings)
        if route == "/version" and self.command == "GET":
            return 200, {"version": settings["version"]}
        if route == "/healthcheck" and self.command == "GET":
            return 200, {"status": "ok"}
        if route is not None and route.startswith("/solver/") and self.command == "POST":
            kind = route[len("/solver/"):]
            if kind not in ("qubo", "qplib", "pubo"):
                raise BadRequest(f"unknown solver {kind}", 404)
            return self.solve(kind, query, body, settings)
        raise BadRequest("not found", 404)

    def solve(self, kind, query, body, settings):
        content_type = (self.headers.get("Content-Type") or "").split(";")[0].strip().lower()
        if content_type != "application/octet-stream":
            raise BadRequest("the body must be application/octet-stream", 415)
        if self.headers.get("Content-Encoding"):
            raise BadRequest("the body must not be encoded", 415)
        params = parse_query(query)
        is_hdf5 = body.startswith(HDF5_SIGNATURE)
        if kind == "qubo" and not is_hdf5:
            raise BadRequest("the qubo solver takes an HDF5 file")
        if kind == "pubo" and is_hdf5:
            raise BadRequest("the pubo solver takes QPLIB text")
        if is_hdf5:
            problem = read_hdf5(body)
            if kind == "qubo" and problem.rows:
                raise BadRequest("the qubo solver takes no constraints")
        else:
            try:
                text = body.decode("ascii")
            except UnicodeDecodeError:
                raise BadRequest("the QPLIB text is not ASCII")
            try:
                problem = read_qplib(text, kind == "pubo")
            except (ValueError, IndexError) as e:
                raise BadRequest(f"malformed QPLIB text: {e}")
            if problem.continuous and settings["version"] < "2.0.1":
                raise BadRequest("continuous variables need a server of version 2.0.1 or newer")
        started = time.monotonic()
        maxout = max(1, params.get("maxout", 1))
        solutions = solve(problem, settings, maxout)
        elapsed = time.monotonic() - started
        if not solutions:
            if kind == "qplib" and params.get("detail_level") == 1:
                return 400, {"message": "no feasible solution was found", "constraints": len(problem.rows),
                             "variables": problem.n}
            return 400, "no result"
        echoed = {k: params[k] for k in QUERY_ORDER if k in params}

        def entry(energy, x):
            return {"value": energy, "result": [float(v) for v in x], "param": echoed, "count": 1}

        first = entry(*solutions[0])
        return 200, {"id": uuid.uuid4().hex, "time": elapsed, "wait": 0.0, "message": "", "runs": params.get("loops", 1),
                     **first, "others": [entry(*s) for s in solutions[1:]]}

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length > self.server.options.max_body:
            raise BadRequest("the request body is too large", 413)
        return self.rfile.read(length) if length > 0 else b""

    def control_body(self):
        return json.loads(self.read_body() or b"null")

    def settings_error(self, body):
        if not isinstance(body, dict) or set(body) - set(self.server.settings):
            return "unknown settings"
        return None


def parse_options(argv):
    parser = argparse.ArgumentParser(description="Local SQBM+ server on 127.0.0.1.")
    add_common_options(parser, "", "/sqbm", "the bearer token every endpoint requires")
    parser.add_argument("--version", default="2.0.1", help="the server version GET /version reports")
    parser.add_argument("--exact-limit", type=int, default=20, help="most binary variables enumerated")
    parser.add_argument("--grid-step", type=float, default=0.5, help="grid step of continuous variables")
    parser.add_argument("--grid-limit", type=float, default=100.0, help="grid of unbounded variables: +-this")
    parser.add_argument("--max-points", type=int, default=1 << 22, help="most assignments tried by one solve")
    parser.add_argument("--max-body", type=int, default=256 << 20)
    return parse_checked(parser, argv)


def main(argv=None):
    return run(Service(parse_options(argv)))


if __name__ == "__main__":
    sys.exit(main())
