#!/usr/bin/env python3
"""A local Digital Annealer service that speaks the asynchronous job API of the Fujitsu Digital
Annealer, for tests and for trying FujitsuDA4Client / FujitsuDA3cClient without an account.

    python3 tests/standins/fujitsu/fujitsu_service.py [--port 0] [--base-path /da] [--token KEY] [--log FILE]

It listens on 127.0.0.1 only and prints "listening on http://127.0.0.1:PORT/da/" once it accepts
requests; set the client's `url` to that address (without the trailing slash). It stops by itself
after --idle-timeout seconds without a request, after --max-lifetime seconds, or when the process
--parent-pid ends.

Endpoints (under --base-path; PREFIX is /v4, /v3c or /v1/<type id>):
  GET    /v1/healthcheck, /v1/<type id>/healthcheck   {}
  POST   PREFIX/async/qubo/solve                       request JSON -> {"job_id": ...}
  GET    PREFIX/async/jobs                             {"job_status_list": [{job_id, job_status, start_time}]}
  GET    PREFIX/async/jobs/result/<job id>             {"qubo_solution": ..., "status": ..., "message": ...}
  DELETE PREFIX/async/jobs/result/<job id>             the same; a finished job is deleted ("Deleted")
  POST   PREFIX/async/jobs/cancel                      {"job_id": ...} -> {"status": ...}
With --token, every endpoint requires the header "X-Api-Key: KEY" (401 otherwise). Jobs belong to
the key that submitted them. Failure answers: 400 {"message": [{message, method, time, detail}]},
429 {"message": [{"message": "Exceed limit of number of requests ..."}]} when the key holds
--max-jobs jobs, other statuses {"error": {"code", "title", "message"}}.

The request's binary_polynomial is minimised with penalty_binary_polynomial (times penalty_coef,
default 1) added, subject to the inequalities (each sum of terms <= 0) and the one-way or two-way
one-hot groups (exactly one variable of each group is 1). Models of at most --exact-limit variables
are solved exactly by enumeration, larger ones by simulated annealing. Solutions come feasible first,
then by energy + penalty energy; configuration keys are variable indices as text.

A job answers its polls from its plan (config "poll_plan", e.g. ["Waiting", "Running"]): each result
request takes the next state, and once the plan is used up the job is finished ("Done"). The job list
shows the state the next poll would see.

Every request is appended to --log as one JSON line: method, raw path, headers (X-Api-Key masked),
key check outcome, body text and the answer status ("delayed" for a scripted answer held back, logged
on arrival).

With --control: POST /_control/script queues scripted answers {"match": "POST /v4/async/qubo/solve"
(method and path after the base path; a "*" at its end matches any rest), "status", "body", "reason",
"headers", "delay", "drop", "times", "interim", "chunked"}; POST /_control/config sets "exact_limit", "seed", "sweeps",
"max_jobs", "poll_plan", "job_status" (the final state: "Done" or "Error"), "result_status";
POST /_control/jobs {"add": [{job_id, status, start_time, token}], "set": [{job_id, status,
"after": seconds}]} adds or changes jobs; GET /_control/jobs lists them; POST /_control/reset and
POST /_control/shutdown.
"""
import argparse
import datetime
import hmac
import itertools
import json
import math
import os
import sys
import threading
import time
import urllib.parse
import uuid

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from service_base import (  # noqa: E402
    StandinHandler, StandinService, add_common_options, parse_checked, mask_secret, run, strict_json)

STATUSES = ("Done", "Running", "Waiting", "Canceled", "Error", "Deleted")
FINISHED = ("Done", "Canceled", "Error")
TOLERANCE = 1e-9
EXCEED = "Exceed limit of number of requests"


class Failure(Exception):
    """A refused request: answered with `status` and an error body of the API's form."""

    def __init__(self, status, text, detail=""):
        super().__init__(text)
        self.status, self.detail = status, detail


def now_text():
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S+00:00")


# ---------------------------------------------------------------------------------------------------
# The request


def is_number(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool) and math.isfinite(v)


def is_int(v):
    return isinstance(v, int) and not isinstance(v, bool)


PARAMETER_RANGES = {
    "time_limit_sec": (1, 3600), "num_run": (1, 1024), "num_group": (1, 16), "num_output_solution": (1, 1024),
    "gs_level": (0, 100), "gs_cutoff": (0, 1000000), "one_hot_level": (0, 100), "one_hot_cutoff": (0, 1000000),
    "internal_penalty": (0, 1), "penalty_auto_mode": (0, 10000), "penalty_coef": (1, 2**63 - 1),
    "penalty_inc_rate": (100, 200), "max_penalty_coef": (0, 2**63 - 1),
}


def parse_terms(value, what):
    if not isinstance(value, dict) or not isinstance(value.get("terms"), list):
        raise Failure(400, f'{what} must be an object with "terms"')
    terms = []
    for k, term in enumerate(value["terms"]):
        terms.append(parse_term(term, f"{what}.terms[{k}]"))
    return terms


def parse_term(term, what):
    if not isinstance(term, dict) or "c" not in term or "p" not in term:
        raise Failure(400, f'{what} must be an object with "c" and "p"')
    c, p = term["c"], term["p"]
    if not is_number(c):
        raise Failure(400, f"{what}.c must be a finite number")
    if not isinstance(p, list) or len(p) > 2 or not all(is_int(i) and i >= 0 for i in p):
        raise Failure(400, f"{what}.p must hold at most two variable indices")
    if len(p) == 2 and p[0] >= p[1]:
        raise Failure(400, f"{what}.p must be ascending")
    return tuple(p), float(c)


class Problem:
    def __init__(self, request, max_variables):
        if not isinstance(request, dict):
            raise Failure(400, "the request must be a JSON object")
        params = request.get("fujitsuDA3", {})
        if not isinstance(params, dict):
            raise Failure(400, "fujitsuDA3 must be an object")
        for key, (low, high) in PARAMETER_RANGES.items():
            if key in params and (not is_int(params[key]) or not low <= params[key] <= high):
                raise Failure(400, f"fujitsuDA3.{key} must be an integer in [{low}, {high}]")
        if "target_energy" in params and not is_number(params["target_energy"]):
            raise Failure(400, "fujitsuDA3.target_energy must be a number")
        self.params = params
        self.num_outputs = params.get("num_output_solution", 5)
        self.penalty_coef = params.get("penalty_coef", 1)
        if "binary_polynomial" not in request:
            raise Failure(400, "binary_polynomial is required")
        self.objective = parse_terms(request["binary_polynomial"], "binary_polynomial")
        self.penalty = parse_terms(request["penalty_binary_polynomial"], "penalty_binary_polynomial") \
            if "penalty_binary_polynomial" in request else []
        self.inequalities = []
        for k, entry in enumerate(request.get("inequalities", [])):
            if not isinstance(entry, dict) or not isinstance(entry.get("terms"), list) or not is_int(entry.get("lambda")):
                raise Failure(400, f'inequalities[{k}] must be an object with "terms" and an integer "lambda"')
            terms = [parse_term(t, f"inequalities[{k}].terms[{j}]") for j, t in enumerate(entry["terms"])]
            self.inequalities.append((terms, entry["lambda"]))
        self.groups = []  # lists of variable indices, each summing to 1
        one_way = self.group_sizes(params, "one_way_one_hot_groups")
        two_way = self.group_sizes(params, "two_way_one_hot_groups")
        if one_way and two_way:
            raise Failure(400, "one_way_one_hot_groups and two_way_one_hot_groups cannot both be given")
        offset = 0
        for size in one_way:
            self.groups.append(list(range(offset, offset + size)))
            offset += size
        for size in two_way:
            n = math.isqrt(size)
            if n * n != size or n < 2:
                raise Failure(400, "a two-way one-hot group must hold N x N variables")
            for r in range(n):
                self.groups.append([offset + r * n + j for j in range(n)])
            for j in range(n):
                self.groups.append([offset + j + r * n for r in range(n)])
            offset += size
        indices = [i for terms in [self.objective, self.penalty] + [t for t, _ in self.inequalities]
                   for p, _ in terms for i in p]
        self.n = max(indices + [offset - 1], default=-1) + 1
        if self.n > max_variables:
            raise Failure(400, f"the model has {self.n} variables; this service takes at most {max_variables}")
        # Variables named in the answer: those of the request.
        self.named = sorted(set(indices) | set(range(offset)))

    @staticmethod
    def group_sizes(params, key):
        if key not in params:
            return []
        value = params[key]
        if not isinstance(value, dict) or not isinstance(value.get("numbers"), list) or \
                not all(is_int(v) and v > 0 for v in value["numbers"]):
            raise Failure(400, f'fujitsuDA3.{key} must be an object with positive "numbers"')
        return value["numbers"]

    def quadratic(self, terms):
        c, h, u = 0.0, np.zeros(self.n), np.zeros((self.n, self.n))
        for p, coefficient in terms:
            if not p:
                c += coefficient
            elif len(p) == 1:
                h[p[0]] += coefficient
            else:
                u[p[0], p[1]] += coefficient
        return c, h, u

    @staticmethod
    def evaluate(q, x):
        c, h, u = q
        return c + x @ h + np.einsum("ri,ij,rj->r", x, u, x)

    def prepare(self):
        self.q_objective = self.quadratic(self.objective)
        self.q_penalty = self.quadratic(self.penalty)
        self.q_inequalities = [(self.quadratic(t), lam) for t, lam in self.inequalities]

    def energies(self, x):
        return self.evaluate(self.q_objective, x), self.evaluate(self.q_penalty, x)

    def violation(self, x):
        v = np.zeros(x.shape[0])
        for q, _ in self.q_inequalities:
            v += np.maximum(self.evaluate(q, x), 0.0)
        for group in self.groups:
            v += np.abs(x[:, group].sum(axis=1) - 1.0)
        return v


def rank(problem, x):
    """Rows of x with their energies and feasibility, feasible first, then by total energy."""
    energy, penalty = problem.energies(x)
    feasible = problem.violation(x) <= TOLERANCE
    total = energy + problem.penalty_coef * penalty
    order = np.lexsort((total, ~feasible))
    return x[order], energy[order], penalty[order], feasible[order]


def solve_exact(problem):
    n = problem.n
    bits = np.int64(1) << np.arange(n, dtype=np.int64)
    keep = max(problem.num_outputs, 1)
    best = np.zeros((0, n))
    for start in range(0, 1 << n, 1 << 15):
        index = np.arange(start, min(1 << n, start + (1 << 15)), dtype=np.int64)
        x = np.concatenate([best, ((index[:, None] & bits) != 0).astype(np.float64)])
        best = rank(problem, x)[0][:keep]
    return best


def solve_annealing(problem, rng, sweeps, replicas=16):
    """Simulated annealing on the objective, the penalties and a penalty for each one-hot group; the
    ranking puts the states that also meet the inequalities first."""
    n = problem.n
    c, h, u = problem.q_objective
    _, ph, pu = problem.q_penalty
    h, u = h + problem.penalty_coef * ph, u + problem.penalty_coef * pu
    strength = 1.0 + np.abs(h).sum() + np.abs(u).sum()
    for group in problem.groups:  # strength * (sum - 1)^2
        for i in group:
            h[i] -= strength
        for a, b in itertools.combinations(sorted(group), 2):
            u[a, b] += 2 * strength
    s = u + u.T
    x = rng.integers(0, 2, size=(replicas, n)).astype(np.float64)
    field = h + x @ s
    for beta in np.geomspace(0.1 / strength, 20.0 / max(np.abs(h).min(initial=1.0), 1e-9), sweeps):
        for i in range(n):
            d = 1.0 - 2.0 * x[:, i]
            delta = d * field[:, i]
            accept = rng.random(replicas) < np.exp(-beta * np.maximum(delta, 0.0))
            x[accept, i] += d[accept]
            field[accept] += d[accept, None] * s[i]
    return np.unique(rank(problem, x)[0], axis=0)


def run_job(job, settings):
    """Solves the job's problem and stores its answer."""
    problem = job.problem
    started = time.monotonic()
    try:
        problem.prepare()
        if problem.n <= settings["exact_limit"]:
            x = solve_exact(problem)
        else:
            seed = settings["seed"]
            x = solve_annealing(problem, np.random.default_rng(None if seed is None else [seed, job.number]),
                                settings["sweeps"])
        x, energy, penalty, _ = rank(problem, x)
        x, energy, penalty = x[:problem.num_outputs], energy[:problem.num_outputs], penalty[:problem.num_outputs]
        elapsed = time.monotonic() - started
        solutions = [{
            "energy": float(e), "penalty_energy": float(p), "frequency": 1,
            "configuration": {str(i): bool(row[i]) for i in problem.named},
        } for row, e, p in zip(x, energy, penalty)]
        progress = [{"energy": float(energy[0]), "penalty_energy": float(penalty[0]), "time": elapsed}] \
            if len(solutions) else []
        job.answer = {
            "progress": progress,
            "result_status": settings["result_status"],
            "solutions": solutions,
            "timing": {"solve_time": f"{elapsed * 1000.0:.3f}", "total_elapsed_time": f"{elapsed * 1000.0 + 1:.3f}"},
        }
        job.final = settings["job_status"]
        job.message = "" if job.final == "Done" else "the job failed"
    except Exception as e:  # the job ends in Error
        job.answer = {"progress": [], "result_status": False, "solutions": [], "timing": {}}
        job.final, job.message = "Error", f"{type(e).__name__}: {e}"


class Job:
    def __init__(self, job_id, token, problem, plan, number, start_time=None, status=None):
        self.job_id, self.token, self.problem, self.number = job_id, token, problem, number
        self.plan = list(plan)
        self.start_time = start_time or now_text()
        self.forced = status  # a state set through the control endpoint
        self.final, self.message = "Done", ""
        self.answer = {"progress": [], "result_status": status in (None, "Done"), "solutions": [], "timing": {}}

    def state(self):
        if self.forced is not None:
            return self.forced
        return self.plan[0] if self.plan else self.final

    def poll(self):
        state = self.state()
        if self.forced is None and self.plan:
            self.plan.pop(0)
        return state


# ---------------------------------------------------------------------------------------------------
# HTTP


class Service(StandinService):
    def __init__(self, options):
        self.counter = itertools.count(1)
        super().__init__(options, Handler)

    def reset_state(self):
        self.jobs = {}
        self.submitting = {}  # job id: key, for the submissions being solved

    def initial_settings(self):
        return {
            "exact_limit": self.options.exact_limit,
            "seed": self.options.seed,
            "sweeps": self.options.sweeps,
            "max_jobs": self.options.max_jobs,
            "poll_plan": [],
            "job_status": "Done",
            "result_status": True,
        }

    @staticmethod
    def script_matches(entry, match):
        pattern = entry.get("match", "")
        return pattern == match or (pattern.endswith("*") and match.startswith(pattern[:-1]))

    def set_later(self, job_id, status, after):
        def change():
            with self.lock:
                job = self.jobs.get(job_id)
                if job is not None:
                    job.forced = status

        timer = threading.Timer(after, change)
        timer.daemon = True
        timer.start()


class Handler(StandinHandler):
    server_version = "DigitalAnnealerStandin/1.0"
    Refusal = Failure
    do_PUT = do_DELETE = StandinHandler.do_GET

    def record_fields(self):
        return {"key": "unchecked"}

    def masked_header(self, name, value):
        return mask_secret(value) if name.lower() == "x-api-key" else value

    def serve(self, path, query):
        key = self.headers.get("X-Api-Key")
        body = self.read_body()
        self.record["body_text"] = body.decode("utf-8", errors="replace")
        route = self.route_of(path)
        if route is not None:
            script = self.server.take_script(f"{self.command} {route}")
            if script is not None:
                return self.scripted(script)
        self.record["key"] = self.check_key(key)
        if self.record["key"] in ("missing", "invalid"):
            raise Failure(401, "a valid X-Api-Key is required")
        status, answer = self.route(route, body, key or "")
        self.answer(status, answer)

    def check_key(self, key):
        expected = self.server.options.token
        if expected is None:
            return "none" if key is None else "unchecked"
        if key is None:
            return "missing"
        return "valid" if hmac.compare_digest(key.encode(), expected.encode()) else "invalid"

    # -- routes

    def route(self, route, body, key):
        if route is None:
            raise Failure(404, "not found")
        segments = route.split("/")
        # "/v1/healthcheck", "/v1/<type>/healthcheck"
        if segments[-1] == "healthcheck" and segments[1:2] == ["v1"] and len(segments) in (3, 4):
            self.require("GET")
            return 200, {}
        if len(segments) >= 3 and segments[1] in ("v4", "v3c"):
            rest = segments[2:]
        elif len(segments) >= 4 and segments[1] == "v1" and segments[2]:
            rest = segments[3:]
        else:
            raise Failure(404, "not found")
        if rest == ["async", "qubo", "solve"]:
            self.require("POST")
            return 200, self.submit(body, key)
        if rest == ["async", "jobs"]:
            self.require("GET")
            return 200, self.job_list(key)
        if len(rest) == 4 and rest[:3] == ["async", "jobs", "result"]:
            self.require("GET", "DELETE")
            return 200, self.result(urllib.parse.unquote(rest[3]), key, self.command == "DELETE")
        if rest == ["async", "jobs", "cancel"]:
            self.require("POST")
            return 200, self.cancel(body, key)
        raise Failure(404, "not found")

    def require(self, *methods):
        if self.command not in methods:
            raise Failure(405, "method not allowed")

    def submit(self, body, key):
        if (self.headers.get("Content-Type") or "").split(";")[0].strip().lower() != "application/json":
            raise Failure(415, "the request body must be application/json")
        try:
            request = strict_json(body.decode("utf-8"))
        except (UnicodeDecodeError, ValueError) as e:
            raise Failure(400, "the request body is not valid JSON", str(e))
        problem = Problem(request, self.server.options.max_variables)
        service = self.server
        # The check and the job's place are one step: a submission being solved counts against the
        # limit from its check on, so concurrent submissions never hold more than max_jobs.
        with service.lock:
            held = sum(1 for job in service.jobs.values() if job.token == key)
            held += sum(1 for token in service.submitting.values() if token == key)
            if held >= service.settings["max_jobs"]:
                raise Failure(429, f"{EXCEED} (max: {service.settings['max_jobs']})")
            settings = dict(service.settings)
            job = Job(uuid.uuid4().hex, key, problem, settings["poll_plan"], next(service.counter))
            service.submitting[job.job_id] = key
        try:
            run_job(job, settings)
        except BaseException:
            with service.lock:
                service.submitting.pop(job.job_id, None)
            raise
        with service.lock:
            # A reset meanwhile forgot the submission: its job does not outlive the reset.
            if service.submitting.pop(job.job_id, None) is not None:
                service.jobs[job.job_id] = job
        return {"job_id": job.job_id}

    def job_list(self, key):
        with self.server.lock:
            jobs = [job for job in self.server.jobs.values() if job.token == key]
            return {"job_status_list": [{"job_id": job.job_id, "job_status": job.state(), "start_time": job.start_time}
                                        for job in jobs]}

    def find(self, job_id, key):
        job = self.server.jobs.get(job_id)
        if job is None or job.token != key:
            raise Failure(404, f"job not found: {job_id}")
        return job

    def result(self, job_id, key, delete):
        with self.server.lock:
            job = self.find(job_id, key)
            state = job.poll()
            answer = {"qubo_solution": job.answer, "status": state, "message": ""}
            if state in ("Running", "Waiting"):
                answer["qubo_solution"] = {"progress": [], "result_status": False, "solutions": [], "timing": {}}
                return answer
            answer["message"] = job.message if state == job.final else ""
            if state == "Canceled":
                answer["message"] = "the job was canceled"
            if delete:
                del self.server.jobs[job_id]
                if state == "Done":
                    answer["status"] = "Deleted"
            return answer

    def cancel(self, body, key):
        try:
            request = strict_json(body.decode("utf-8"))
        except (UnicodeDecodeError, ValueError) as e:
            raise Failure(400, "the request body is not valid JSON", str(e))
        if not isinstance(request, dict) or not isinstance(request.get("job_id"), str):
            raise Failure(400, 'the request needs "job_id" as a string')
        with self.server.lock:
            job = self.find(request["job_id"], key)
            if job.state() in ("Running", "Waiting"):
                job.forced = "Canceled"
            return {"status": job.state()}

    # -- bodies

    def read_body(self):
        try:
            length = int(self.headers.get("Content-Length") or 0)
        except ValueError:
            raise Failure(400, "invalid Content-Length")
        if length < 0 or length > self.server.options.max_body:
            raise Failure(413, "the request body is too large")
        return self.rfile.read(length) if length else b""

    def refusal_body(self, failure):
        status = failure.status
        if status in (400, 429):
            return {"message": [{"message": str(failure), "method": self.command, "time": now_text(),
                                 "detail": failure.detail}]}
        from http import HTTPStatus
        try:
            title = HTTPStatus(status).phrase
        except ValueError:
            title = ""
        return {"error": {"code": status, "title": title, "message": str(failure)}}

    def fault_body(self, e):
        return self.refusal_body(Failure(500, f"internal error: {type(e).__name__}: {e}"))

    def scripted(self, script):
        if script.get("delay"):
            # Logged on arrival, so that a test sees the request while its answer is held back.
            self.finish_record("delayed")
        body = script.get("body", "")
        if not isinstance(body, str):
            script = dict(script, body=json.dumps(body, separators=(",", ":")))
        super().scripted(script)

    # -- control

    def control_body(self):
        try:
            raw = self.read_body()
        except Failure as e:
            raise ValueError(str(e))
        return strict_json(raw or b"null")

    def settings_error(self, body):
        if not isinstance(body, dict) or set(body) - set(self.server.settings):
            return "unknown settings"
        return None

    def control_extra(self, command, body):
        service = self.server
        if command == "jobs" and self.command == "GET":
            with service.lock:
                jobs = [{"job_id": j.job_id, "status": j.state(), "start_time": j.start_time, "token": j.token}
                        for j in service.jobs.values()]
            self.answer(200, jobs)
            return True
        if command == "jobs" and self.command == "POST":
            with service.lock:
                for entry in body.get("add", []):
                    job = Job(entry["job_id"], entry.get("token", ""), None, [], next(service.counter),
                              entry.get("start_time"), entry.get("status", "Done"))
                    service.jobs[job.job_id] = job
                for entry in body.get("set", []):
                    if entry.get("after"):
                        service.set_later(entry["job_id"], entry["status"], float(entry["after"]))
                    elif entry["job_id"] in service.jobs:
                        service.jobs[entry["job_id"]].forced = entry["status"]
            self.answer(200, {})
            return True
        return False


def parse_options(argv):
    parser = argparse.ArgumentParser(description="Local Digital Annealer service on 127.0.0.1.")
    add_common_options(parser, "/da", "/da", "the X-Api-Key every endpoint requires", log_body_limit=False)
    parser.add_argument("--exact-limit", type=int, default=16, help="largest model solved by enumeration")
    parser.add_argument("--max-variables", type=int, default=2048)
    parser.add_argument("--max-body", type=int, default=256 << 20)
    parser.add_argument("--max-jobs", type=int, default=8, help="jobs one key may hold")
    parser.add_argument("--sweeps", type=int, default=300)
    parser.add_argument("--seed", type=int)
    return parse_checked(parser, argv, exact_limit=22)


def main(argv=None):
    return run(Service(parse_options(argv)))


if __name__ == "__main__":
    sys.exit(main())
