#!/usr/bin/env python3
"""A local annealing service that speaks the protocol of the maker's service, for tests and for trying
KelvorthClient without an account.

    python3 tests/standins/kelvorth/kelvorth_service.py [--port 0] [--token TOKEN] [--log FILE]

It listens on 127.0.0.1 only and prints "listening on http://127.0.0.1:PORT/" once it accepts
requests; point `KelvorthClient.url` there. It stops by itself after --idle-timeout seconds without a
request, after --max-lifetime seconds, or when the process --parent-pid ends.

Endpoints (under --base-path):
  GET  /health  {"status": "ok", "version": ...}
  POST /solve   a JSON request (gzip allowed) with "polynomial" or "matrix" + "constant", optional
                "constraints", "outputs", "timeout", "num_gpus" and "penalty_calibration"; answers
                {"execution_time", "energies", "spins", "feasibilities", "execution_parameters", "message"}.
Errors are answered as {"error": text} with a 4xx or 5xx status. With --token, both endpoints
require "Authorization: Bearer TOKEN".

Models of binary variables only. Models of at most --exact-limit variables are solved exactly by
enumeration; larger ones by simulated annealing (replicas, geometric schedule, restarts until the
time-out or until restarts stop improving) on the objective plus the weighted penalties. Solutions are
ranked feasible first, then by the objective's energy.

Every request is appended to --log as one JSON line: method, path, headers (credentials masked),
authorisation outcome, content encoding, body size, the decoded body text (up to --log-body-limit
bytes) and the answer status.

With --control, POST /_control/script queues scripted answers {"match": "POST /solve", "status": 500,
"body": "...", "reason": ..., "headers": {...}, "delay": seconds, "drop": true, "times": n,
"interim": [{"status": 103, "headers": {...}}], "chunked": true} that
replace the next matching answers; POST /_control/config sets "exact_limit", "seed", "sweeps",
"replicas" and "patience"; POST /_control/reset restores the start state; POST /_control/shutdown
stops the service.
"""
import argparse
import math
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from service_base import (  # noqa: E402
    BadRequest, BearerHandler, StandinService, add_common_options, parse_checked, run, strict_json)

VERSION = "1.0.0"
OPERATORS = ("EQ", "LE", "GE", "LT", "GT")
TOLERANCE = 1e-9
MAX_INT32 = 2**31 - 1


# ---------------------------------------------------------------------------------------------------
# Reading the request


def is_number(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool) and math.isfinite(v)


def is_index(v):
    return isinstance(v, int) and not isinstance(v, bool) and v >= 0


def parse_terms(value, what):
    """[[id, ..., coefficient], ...] -> [(ids, coefficient)], ids distinct and ascending (x*x = x)."""
    if not isinstance(value, list):
        raise BadRequest(f"{what} must be an array of terms")
    terms = []
    for term in value:
        if not isinstance(term, list) or not term:
            raise BadRequest(f"{what}: a term must be a non-empty array")
        *ids, coefficient = term
        if not is_number(coefficient):
            raise BadRequest(f"{what}: the coefficient of a term must be a finite number")
        if not all(is_index(i) for i in ids):
            raise BadRequest(f"{what}: variable ids must be non-negative integers")
        if any(b < a for a, b in zip(ids, ids[1:])):
            raise BadRequest(f"{what}: the variable ids of a term must be in ascending order")
        terms.append((tuple(sorted(set(ids))), float(coefficient)))
    return terms


def check_degree(terms, what):
    for ids, _ in terms:
        if len(ids) > 2:
            raise BadRequest(f"{what}: a term of degree {len(ids)} (at most 2 is supported)")


def get_optional(obj, key, check, text):
    if key not in obj:
        return None
    value = obj[key]
    if not check(value):
        raise BadRequest(text)
    return value


def is_bool(v):
    return isinstance(v, bool)


def is_int(v):
    return isinstance(v, int) and not isinstance(v, bool)


class Constraint:
    def __init__(self, penalty, multiplier, left, op, right):
        self.penalty, self.multiplier, self.left, self.op, self.right = penalty, multiplier, left, op, right

    def holds(self, x):
        """Whether the condition holds for each row of the 0/1 matrix x."""
        v = evaluate_terms(self.left, x)
        r = self.right
        if self.op == "EQ":
            return np.abs(v - r) <= TOLERANCE
        if self.op == "LE":
            return v <= r + TOLERANCE
        if self.op == "GE":
            return v >= r - TOLERANCE
        if self.op == "LT":
            return v < r - TOLERANCE
        return v > r + TOLERANCE


class Problem:
    """A parsed request: the objective as c + h.x + x^T U x (U strictly upper), the constraints with
    their own quadratic penalties, and the answer settings."""

    def __init__(self, request, max_variables, default_timeout):
        if not isinstance(request, dict):
            raise BadRequest("the request must be a JSON object")
        outputs = request.get("outputs", {})
        if not isinstance(outputs, dict):
            raise BadRequest("outputs must be an object")

        def flag(key, default):
            value = get_optional(outputs, key, is_bool, f"outputs.{key} must be true or false")
            return default if value is None else value

        self.out_spins = flag("spins", True)
        self.out_energies = flag("energies", True)
        self.out_feasibilities = flag("feasibilities", True)
        self.sort = flag("sort", True)
        self.duplicate = flag("duplicate", False)
        num_outputs = get_optional(outputs, "num_outputs", is_int, "outputs.num_outputs must be an integer")
        if num_outputs is not None and not 1 <= num_outputs <= 1000:
            raise BadRequest("outputs.num_outputs must be between 1 and 1000")
        self.num_outputs = num_outputs or 1
        timeout = get_optional(request, "timeout", is_int, "timeout must be an integer (milliseconds)")
        if timeout is not None and not 0 <= timeout <= 3_600_000:
            raise BadRequest("timeout must be between 0 and 3600000 milliseconds")
        self.timeout = default_timeout if timeout is None else timeout
        num_gpus = get_optional(request, "num_gpus", is_int, "num_gpus must be an integer")
        if num_gpus is not None and not 0 <= num_gpus <= 8:
            raise BadRequest("num_gpus must be between 0 and 8")
        self.num_gpus = 1 if num_gpus is None else num_gpus
        self.penalty_calibration = bool(
            get_optional(request, "penalty_calibration", is_bool, "penalty_calibration must be true or false"))

        entries = request.get("constraints", [])
        if not isinstance(entries, list):
            raise BadRequest("constraints must be an array")
        self.constraints = [self._parse_constraint(e, f"constraints[{k}]") for k, e in enumerate(entries)]

        has_polynomial, has_matrix = "polynomial" in request, "matrix" in request
        if has_polynomial == has_matrix:
            raise BadRequest('the request needs exactly one of "polynomial" and "matrix"')
        size = 0
        if has_polynomial:
            objective = parse_terms(request["polynomial"], "polynomial")
            check_degree(objective, "polynomial")
            rows = None
        else:
            objective = []
            rows = request["matrix"]
            if not isinstance(rows, list):
                raise BadRequest("matrix must be an array of rows")
            size = len(rows)
            for i, row in enumerate(rows):
                if not isinstance(row, list) or len(row) != size - i or not all(is_number(v) for v in row):
                    raise BadRequest(f"matrix row {i} must hold {size - i} finite numbers")
            constant = request.get("constant", 0.0)
            if not is_number(constant):
                raise BadRequest("constant must be a finite number")
            objective.append(((), float(constant)))

        all_terms = objective + [t for c in self.constraints for t in c.penalty + c.left]
        self.n = max([size] + [ids[-1] + 1 for ids, _ in all_terms if ids])
        if self.n > max_variables:
            raise BadRequest(f"the model has {self.n} variables; this service takes at most {max_variables}")

        self.c, self.h, self.u = self._quadratic(objective)
        if rows is not None:
            for i, row in enumerate(rows):
                self.h[i] += row[0]
                self.u[i, i + 1:size] += row[1:]
        self.penalties = [self._quadratic(c.penalty) for c in self.constraints]

    def _parse_constraint(self, entry, what):
        if not isinstance(entry, dict):
            raise BadRequest(f"{what} must be an object")
        for key in ("penalty", "multiplier", "condition"):
            if key not in entry:
                raise BadRequest(f'{what} needs "{key}"')
        penalty = parse_terms(entry["penalty"], f"{what}.penalty")
        check_degree(penalty, f"{what}.penalty")
        multiplier = entry["multiplier"]
        if not is_number(multiplier) or multiplier < 0:
            raise BadRequest(f"{what}.multiplier must be a finite number >= 0")
        condition = entry["condition"]
        if not isinstance(condition, dict) or not {"left", "op", "right"} <= condition.keys():
            raise BadRequest(f'{what}.condition must be an object with "left", "op" and "right"')
        left = parse_terms(condition["left"], f"{what}.condition.left")
        if condition["op"] not in OPERATORS:
            raise BadRequest(f"{what}.condition.op must be one of {', '.join(OPERATORS)}")
        if not is_number(condition["right"]):
            raise BadRequest(f"{what}.condition.right must be a finite number")
        return Constraint(penalty, float(multiplier), left, condition["op"], float(condition["right"]))

    def _quadratic(self, terms):
        c, h, u = 0.0, np.zeros(self.n), np.zeros((self.n, self.n))
        for ids, coefficient in terms:
            if not ids:
                c += coefficient
            elif len(ids) == 1:
                h[ids[0]] += coefficient
            else:
                u[ids[0], ids[1]] += coefficient
        return c, h, u

    def energy(self, x):
        """The objective's value at each row of x."""
        return self.c + x @ self.h + np.einsum("ri,ij,rj->r", x, self.u, x)

    def feasible(self, x):
        ok = np.ones(x.shape[0], dtype=bool)
        for c in self.constraints:
            ok &= c.holds(x)
        return ok


def evaluate_terms(terms, x):
    v = np.zeros(x.shape[0])
    for ids, coefficient in terms:
        v += coefficient * (x[:, list(ids)].prod(axis=1) if ids else 1.0)
    return v


# ---------------------------------------------------------------------------------------------------
# Solvers


class Pool:
    """The solutions found: distinct ones (or every one when duplicates are asked for) with the time
    each was first found."""

    def __init__(self, keep_duplicates):
        self.keep_duplicates = keep_duplicates
        self.rows, self.energies, self.feasible, self.times = [], [], [], []
        self.seen = set()

    def add(self, x, energies, feasible, t):
        for row, e, f in zip(x, energies, feasible):
            key = row.astype(np.int8).tobytes()
            if not self.keep_duplicates and key in self.seen:
                continue
            self.seen.add(key)
            self.rows.append(row.astype(np.int8))
            self.energies.append(float(e))
            self.feasible.append(bool(f))
            self.times.append(t)

    def best_key(self):
        if not self.rows:
            return None
        return min(zip((not f for f in self.feasible), self.energies))

    def select(self, k, sort):
        """The k best (feasible first, then by energy); in rank order when sorting, else in the order
        found."""
        order = sorted(range(len(self.rows)), key=lambda i: (not self.feasible[i], self.energies[i], self.times[i]))
        chosen = order[:k]
        if not sort:
            chosen.sort(key=lambda i: (self.times[i], i))
        return chosen


def solve_exact(problem, k, clock):
    """Every assignment, in chunks; keeps the k best."""
    n = problem.n
    bits = np.int64(1) << np.arange(n, dtype=np.int64)
    best_x = np.zeros((0, n))
    best_e, best_f = np.zeros(0), np.zeros(0, dtype=bool)
    chunk = 1 << 16
    for start in range(0, 1 << n, chunk):
        index = np.arange(start, min(1 << n, start + chunk), dtype=np.int64)
        x = ((index[:, None] & bits) != 0).astype(np.float64)
        x = np.concatenate([best_x, x])
        e = np.concatenate([best_e, problem.energy(x[len(best_x):])])
        f = np.concatenate([best_f, problem.feasible(x[len(best_x):])])
        keep = np.lexsort((e, ~f))[:k]
        best_x, best_e, best_f = x[keep], e[keep], f[keep]
    pool = Pool(keep_duplicates=False)
    pool.add(best_x, best_e, best_f, clock())
    return pool, 0, False


class Annealer:
    def __init__(self, problem, rng, replicas, sweeps, patience):
        self.p, self.rng, self.replicas, self.sweeps, self.patience = problem, rng, replicas, sweeps, patience
        self.scales = np.ones(len(problem.constraints))
        self.infeasible_best = None  # the best annealed state of the last run, when it breaks a constraint

    def multipliers(self):
        return [c.multiplier * s for c, s in zip(self.p.constraints, self.scales)]

    def total(self):
        """The annealed energy: objective plus weighted penalties, as h and the symmetric coupling S."""
        p = self.p
        h, u = p.h.copy(), p.u.copy()
        for (_, ph, pu), w in zip(p.penalties, self.multipliers()):
            h += w * ph
            u += w * pu
        return h, u + u.T

    def run(self, deadline, clock, pool):
        p, rng, n, r = self.p, self.rng, self.p.n, self.replicas
        h, s = self.total()
        x = rng.integers(0, 2, size=(r, n)).astype(np.float64)
        field = h + x @ s
        scale = np.abs(h) + np.abs(s).sum(axis=1)
        coefficients = np.abs(np.concatenate([h, s[np.triu_indices(n, 1)]]))
        coefficients = coefficients[coefficients > 1e-12]
        hot = math.log(2) / max(scale.max(initial=0.0), 1e-12)
        cold = math.log(100) / max(coefficients.min(initial=1.0), 1e-12)
        sweeps_done, cut = 0, False
        for beta in np.geomspace(hot, max(cold, hot), self.sweeps):
            if clock.now() >= deadline:
                cut = True
                break
            for i in range(n):
                d = 1.0 - 2.0 * x[:, i]
                delta = d * field[:, i]
                accept = rng.random(r) < np.exp(-beta * np.maximum(delta, 0.0))
                if accept.any():
                    x[accept, i] += d[accept]
                    field[accept] += d[accept, None] * s[i]
            sweeps_done += 1
        # Descend to a local minimum.
        for _ in range(4 * n + 4):
            delta = (1.0 - 2.0 * x) * field
            i = np.argmin(delta, axis=1)
            rows = np.nonzero(delta[np.arange(r), i] < -1e-12)[0]
            if rows.size == 0:
                break
            d = 1.0 - 2.0 * x[rows, i[rows]]
            x[rows, i[rows]] += d
            field[rows] += d[:, None] * s[i[rows]]
        feasible = p.feasible(x)
        pool.add(x, p.energy(x), feasible, clock())
        self.infeasible_best = None
        if p.constraints:
            penalized = p.energy(x) + sum(
                w * (pc + x @ ph + np.einsum("ri,ij,rj->r", x, pu, x))
                for (pc, ph, pu), w in zip(p.penalties, self.multipliers()))
            best = int(np.argmin(penalized))
            if not feasible[best]:
                self.infeasible_best = x[best:best + 1]
        return sweeps_done, cut

    def calibrate(self):
        """Doubles the weight of every constraint that the best annealed state violates."""
        state = self.infeasible_best
        if state is None:
            return
        for k, c in enumerate(self.p.constraints):
            if not c.holds(state)[0]:
                self.scales[k] = min(self.scales[k] * 2.0, 2.0**20)

    def solve(self, timeout_ms, clock, calibrate, keep_duplicates):
        pool = Pool(keep_duplicates)
        deadline = clock.now() + timeout_ms / 1000.0
        sweeps, stale, first_cut = 0, 0, None
        best = None
        while True:
            done, cut = self.run(deadline, clock, pool)
            sweeps += done
            if first_cut is None:
                first_cut = cut and done < self.sweeps
            key = pool.best_key()
            stale = stale + 1 if best is not None and key >= best else 0
            best = key if best is None or key < best else best
            calibrating = calibrate and self.infeasible_best is not None
            if calibrating:
                self.calibrate()
            # While calibration still raises weights, restarts go on until the time-out.
            if cut or clock.now() >= deadline or (stale >= self.patience and not calibrating):
                return pool, sweeps, first_cut


class Clock:
    def __init__(self):
        self.start = time.monotonic()

    def now(self):
        return time.monotonic()

    def __call__(self):
        """Milliseconds since the solve started."""
        return (time.monotonic() - self.start) * 1000.0


def solve(problem, settings, rng, queue_ms):
    clock = Clock()
    cpu_start = time.thread_time()
    if problem.n <= settings["exact_limit"]:
        pool, sweeps, cut = solve_exact(problem, problem.num_outputs, clock)
        multipliers = [c.multiplier for c in problem.constraints]
    else:
        annealer = Annealer(problem, rng, settings["replicas"], settings["sweeps"], settings["patience"])
        pool, sweeps, cut = annealer.solve(problem.timeout, clock, problem.penalty_calibration, problem.duplicate)
        multipliers = annealer.multipliers()
    chosen = pool.select(problem.num_outputs, problem.sort)
    answer = {
        "execution_time": {
            "annealing_time": clock(),
            "queue_time": queue_ms,
            "cpu_time": (time.thread_time() - cpu_start) * 1000.0,
            "time_stamps": sorted(pool.times[i] for i in chosen),
        }
    }
    if problem.out_energies:
        answer["energies"] = [pool.energies[i] for i in chosen]
    if problem.out_spins:
        answer["spins"] = [pool.rows[i].tolist() for i in chosen]
    if problem.out_feasibilities:
        answer["feasibilities"] = [pool.feasible[i] for i in chosen]
    answer["execution_parameters"] = {
        "num_gpus": problem.num_gpus,
        "timeout": problem.timeout,
        "num_iterations": min(sweeps, MAX_INT32),
        "penalty_calibration": problem.penalty_calibration,
        "penalty_multipliers": [float(m) for m in multipliers],
        "version": VERSION,
    }
    answer["message"] = "the time-out ended the search before its first run finished" if cut else ""
    return answer


# ---------------------------------------------------------------------------------------------------
# HTTP


class Service(StandinService):
    def __init__(self, options):
        super().__init__(options, Handler)

    def initial_settings(self):
        return {
            "exact_limit": self.options.exact_limit,
            "seed": self.options.seed,
            "sweeps": self.options.sweeps,
            "replicas": self.options.replicas,
            "patience": self.options.patience,
        }


class Handler(BearerHandler):
    server_version = "KelvorthStandin/" + VERSION
    gzip_answers = True

    def decode_body(self, raw):
        return self.gunzip_body(raw)

    def route(self, route, body):
        if route == "/health":
            if self.command != "GET":
                raise BadRequest("method not allowed", 405)
            return 200, {"status": "ok", "version": VERSION}
        if route == "/solve":
            if self.command != "POST":
                raise BadRequest("method not allowed", 405)
            return 200, self.solve(body)
        raise BadRequest("not found", 404)

    def solve(self, body):
        content_type = (self.headers.get("Content-Type") or "").split(";")[0].strip().lower()
        if content_type != "application/json":
            raise BadRequest("the request body must be application/json", 415)
        try:
            request = strict_json(body.decode("utf-8"))
        except (UnicodeDecodeError, ValueError) as e:
            raise BadRequest(f"the request body is not valid JSON: {e}")
        options = self.server.options
        problem = Problem(request, options.max_variables, options.default_timeout)
        return self.server.run_solve(lambda settings, rng, queue: solve(problem, settings, rng, queue * 1000.0))


def parse_options(argv):
    parser = argparse.ArgumentParser(description="Local annealing service on 127.0.0.1.")
    add_common_options(parser, "", "/api", "the bearer token both endpoints require", port_file=True)
    parser.add_argument("--exact-limit", type=int, default=16, help="largest model solved by enumeration")
    parser.add_argument("--max-variables", type=int, default=4096)
    parser.add_argument("--max-body", type=int, default=256 << 20)
    parser.add_argument("--default-timeout", type=int, default=1000, help="milliseconds")
    parser.add_argument("--sweeps", type=int, default=200)
    parser.add_argument("--replicas", type=int, default=16)
    parser.add_argument("--patience", type=int, default=2, help="restarts without improvement before stopping")
    parser.add_argument("--workers", type=int, default=2, help="solves run at the same time")
    parser.add_argument("--seed", type=int)
    return parse_checked(parser, argv, exact_limit=24)


def main(argv=None):
    return run(Service(parse_options(argv)))


if __name__ == "__main__":
    sys.exit(main())
