"""The Digital Annealer clients against the local service (tests/standins/fujitsu): paths and
headers, the job methods, failure answers, the job flow with its waits, the request limit and Ctrl-C."""
import http.client
import itertools
import json
import logging
import os
import subprocess
import sys
import textwrap
import threading
import time
import urllib.parse
import urllib.request

import numpy as np
import pytest

import zandrel
from conftest import FUJITSU_KEY
from isolated import ctrl_c_script, run_isolated, sigint_script, wait_until
from zandrel import ConstraintList, FujitsuDA3cClient, FujitsuDA4Client, clamp, equal_to, less_equal, greater_equal

JobStatus = FujitsuDA4Client.JobStatus
EXCEED_BODY = {"message": [{"message": "Exceed limit of number of requests (max: 1)", "method": "POST",
                            "time": "2024-05-01T10:00:00+09:00", "detail": ""}]}


def make(service, cls=FujitsuDA4Client, **kwargs):
    kwargs.setdefault("token", FUJITSU_KEY)
    return cls(url=service.url.rstrip("/"), **kwargs)


def routes(service):
    return [f"{r['method']} {r['path']}" for r in service.requests()]


@pytest.fixture
def log(caplog):
    caplog.set_level(logging.DEBUG, logger="zandrel")
    return lambda: [r.getMessage() for r in caplog.records if r.name == "zandrel"]


@pytest.fixture
def x():
    return zandrel.VariableGenerator().array("Binary", 5)


# -- paths, headers and the job methods

@pytest.mark.parametrize("cls, type_id, health, prefix", [
    (FujitsuDA4Client, None, "/v1/healthcheck", "/v4"),
    (FujitsuDA3cClient, None, "/v1/healthcheck", "/v3c"),
    (FujitsuDA4Client, "", "/v1/healthcheck", "/v4"),
    (FujitsuDA4Client, "abc", "/v1/abc/healthcheck", "/v1/abc"),
    (FujitsuDA3cClient, "abc", "/v1/abc/healthcheck", "/v1/abc"),
    (FujitsuDA4Client, "a/b c", "/v1/a%2Fb%20c/healthcheck", "/v1/a%2Fb%20c"),
])
def test_paths_and_headers(fujitsu_service, x, cls, type_id, health, prefix):
    c = make(fujitsu_service, cls, type_id=type_id)
    job_id = c.async_solve(x[0] - x[1])
    assert [j.job_id for j in c.get_jobs()] == [job_id]
    assert routes(fujitsu_service) == [f"GET /da{health}", f"POST /da{prefix}/async/qubo/solve",
                                       f"GET /da{health}", f"GET /da{prefix}/async/jobs"]
    for r in fujitsu_service.requests():
        headers = {k.lower(): v for k, v in r["headers"]}
        assert r["key"] == "valid" and headers["accept"] == "application/json"
        assert "accept-encoding" not in headers and "content-encoding" not in headers
    post = fujitsu_service.requests()[1]
    assert dict((k.lower(), v) for k, v in post["headers"])["content-type"] == "application/json"
    assert post["body_text"] == '{"fujitsuDA3":{},"binary_polynomial":{"terms":[{"c":1.0,"p":[0]},{"c":-1.0,"p":[1]}]},' \
                                '"inequalities":[]}'


def test_job_methods(fujitsu_service, x):
    c = make(fujitsu_service)
    job_id = c.async_solve(x[0] - 2 * x[1] + 3 * x[0] * x[1], less_equal(x[2] + x[3], 1))
    (info,) = c.get_jobs()
    assert (info.job_id, info.job_status) == (job_id, JobStatus.Done)
    result = c.get_job_result(job_id)
    assert result.status == JobStatus.Done and result.qubo_solution.result_status
    best = result.qubo_solution.solutions[0]
    assert (best.energy, best.configuration["0"], best.configuration["1"]) == (-2.0, False, True)
    assert c.cancel_job(job_id) == JobStatus.Done
    assert c.delete_job_result(job_id).status == JobStatus.Deleted
    assert c.get_jobs() == []
    with pytest.raises(RuntimeError) as e:
        c.get_job_result(job_id)
    assert str(e.value) == f"GET /v4/async/jobs/result/{job_id} failed: 404: Not Found, job not found: {job_id}"
    fujitsu_service.mark()
    assert c.health_check() is None
    assert routes(fujitsu_service) == ["GET /da/v1/healthcheck"]


def test_cancel_a_running_job(fujitsu_service, x):
    fujitsu_service.configure(poll_plan=["Running"] * 5)
    c = make(fujitsu_service, FujitsuDA3cClient)
    job_id = c.async_solve(equal_to(x[0] + x[1], 1))
    assert c.get_job_result(job_id).status == JobStatus.Running
    assert c.cancel_job(job_id) == JobStatus.Canceled
    assert [j.job_status for j in c.get_jobs()] == [JobStatus.Canceled]
    assert c.get_job_result(job_id).status == JobStatus.Canceled
    cancel = [r for r in fujitsu_service.requests() if r["path"].endswith("/cancel")]
    assert cancel[0]["body_text"] == json.dumps({"job_id": job_id}, separators=(",", ":"))


@pytest.mark.parametrize("job_id, segment", [
    ("../x?y#z", "..%2Fx%3Fy%23z"), ("..", "%2E%2E"), ("a b/c", "a%20b%2Fc"), ("ok-1_2.3~", "ok-1_2.3~"),
])
def test_job_ids_are_one_path_segment(fujitsu_service, job_id, segment):
    c = make(fujitsu_service)
    with pytest.raises(RuntimeError, match="404: Not Found"):
        c.delete_job_result(job_id)
    assert routes(fujitsu_service)[-1] == f"DELETE /da/v4/async/jobs/result/{segment}"


def test_empty_job_ids_and_relay_tokens(fujitsu_service):
    c = make(fujitsu_service)
    for method in (c.get_job_result, c.delete_job_result, c.cancel_job):
        with pytest.raises(ValueError, match="^job_id is empty$"):
            method("")
    relay = "kda" + "x" * 32
    for url in (None, fujitsu_service.url.rstrip("/")):
        r = FujitsuDA4Client(token=relay) if url is None else FujitsuDA4Client(token=relay, url=url)
        with pytest.raises(RuntimeError, match="^cancel job is prohibited$"):
            r.cancel_job("j")
        with pytest.raises(ValueError, match="^job_id is empty$"):
            r.cancel_job("")
    r = make(fujitsu_service, token=relay)
    with pytest.raises(RuntimeError, match="^delete job result is prohibited$"):
        r.delete_job_result("j")
    # The client made before the id is checked: its url is reported first.
    bad = FujitsuDA4Client(url="http://host:99999/da")
    with pytest.raises(ValueError, match="^Invalid URL: http://host:99999/da$"):
        bad.get_job_result("")
    with pytest.raises(ValueError, match="^job_id is empty$"):
        bad.cancel_job("")
    assert routes(fujitsu_service) == []
    # Tokens of another length or without the prefix may delete and cancel.
    for token in ("kda" + "x" * 31, "kda" + "x" * 33, "xyz" + "x" * 32):
        with pytest.raises(RuntimeError, match="401: Unauthorized"):
            make(fujitsu_service, token=token).cancel_job("j")


@pytest.mark.parametrize("status, body, text", [
    (400, EXCEED_BODY | {"message": [{"message": "bad\nthing"}]},
     "POST /v4/async/qubo/solve failed: 400: Bad Request, bad\\nthing"),
    (400, {"message": []}, "POST /v4/async/qubo/solve failed: 400: Bad Request, "),
    (400, {"error": {"message": "from the error object"}},
     "POST /v4/async/qubo/solve failed: 400: Bad Request, from the error object"),
    (404, {"error": {"code": 404, "title": "Not Found", "message": "nope"}},
     "POST /v4/async/qubo/solve failed: 404: Not Found, nope"),
    (500, "oops\x1b[2J", "500: Internal Server Error, oops\\x1b[2J"),
    (503, {"message": 3}, "POST /v4/async/qubo/solve failed: 503: Service Unavailable, "),
    (400, {"message": "text"}, '400: Bad Request, {"message":"text"}'),
])
def test_failure_answers(fujitsu_service, x, status, body, text):
    fujitsu_service.script({"match": "POST /v4/async/qubo/solve", "status": status,
                            "body": body if isinstance(body, str) else json.dumps(body, separators=(",", ":"))})
    with pytest.raises(RuntimeError) as e:
        make(fujitsu_service).async_solve(x[0])
    assert str(e.value) == text
    assert len(fujitsu_service.requests()) == 2  # the probe and one POST: not repeated


def test_failing_probe_stops_the_call(fujitsu_service):
    fujitsu_service.script({"match": "GET /v1/healthcheck", "status": 503, "body": '{"error":{"message":"down"}}'})
    with pytest.raises(RuntimeError, match="^GET /v1/healthcheck failed: 503: Service Unavailable, down$"):
        make(fujitsu_service).get_jobs()
    with pytest.raises(RuntimeError, match="^GET /v1/healthcheck failed: 401: Unauthorized, a valid X-Api-Key"):
        make(fujitsu_service, token="wrong-key").get_jobs()
    assert routes(fujitsu_service) == ["GET /da/v1/healthcheck"] * 2


def test_exceed_limit_on_submission_raises_at_once(fujitsu_service, x):
    fujitsu_service.configure(max_jobs=0)
    with pytest.raises(RuntimeError) as e:
        make(fujitsu_service).async_solve(x[0])
    assert str(e.value) == ("POST /v4/async/qubo/solve failed: 429: Too Many Requests, "
                            "Exceed limit of number of requests (max: 0)")


@pytest.mark.slow
@pytest.mark.parametrize("match, body, call", [
    # A message one character short of the rule is no exceed-limit answer: waited out.
    ("POST /v4/async/qubo/solve", {"message": [{"message": "Exceed limit of number of reques"}]},
     lambda c, x: c.async_solve(x[0])),
    # Calls other than the submission wait out even the exceed-limit answer.
    ("GET /v4/async/jobs", EXCEED_BODY, lambda c, x: c.get_jobs()),
])
def test_other_429_answers_are_waited_out(fujitsu_service, x, log, match, body, call):
    fujitsu_service.script({"match": match, "status": 429, "body": json.dumps(body)})
    start = time.monotonic()
    call(make(fujitsu_service), x)
    assert 10 <= time.monotonic() - start < 20
    (warning,) = log()
    assert warning.startswith("Too Many Requests: retrying after sleep for 1") and warning.endswith(" seconds (1/3)")


def test_health_check_answers(fujitsu_service):
    c = make(fujitsu_service)
    fujitsu_service.script({"match": "GET /v1/healthcheck", "status": 503,
                            "body": '{"error":{"code":7,"title":"T","message":"down"}}'})
    e = c.health_check()
    assert isinstance(e, FujitsuDA4Client.CommonError) and (e.code, e.title, e.message) == (7, "T", "down")
    assert str(e) == '{"code":7,"title":"T","message":"down"}'
    assert repr(e) == 'FujitsuDA4Client.CommonError({"error":{"code":7,"title":"T","message":"down"}})'
    for body, text in (("[]", "^Could not cast to JSON object$"), ("x", "^Read JSON error: Invalid value. at position: 0$")):
        fujitsu_service.script({"match": "GET /v1/healthcheck", "body": body})
        with pytest.raises(RuntimeError, match=text):
            c.health_check()
    assert routes(fujitsu_service) == ["GET /da/v1/healthcheck"] * 3


def test_health_check_without_answer_retries_three_times(log):
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    with pytest.raises(RuntimeError, match="^maximum retries exceeded: Connection failed$"):
        FujitsuDA4Client(url=f"http://127.0.0.1:{port}/da").health_check()
    assert log() == [f"Connection failed, retrying after sleep 1 second ({i}/3)" for i in (1, 2, 3)]


# -- the job flow

def brute_force(objective, constraints, variables):
    """The smallest objective value over the assignments that satisfy every constraint."""
    best = None
    terms = objective.as_dict().items()
    for bits in itertools.product((0, 1), repeat=len(variables)):
        if all(c.is_satisfied(dict(zip(variables, bits))) for c in constraints):
            value = sum(k * all(bits[i] for i in key) for key, k in terms)
            best = value if best is None else min(best, value)
    return best


@pytest.mark.parametrize("cls, type_id", [(FujitsuDA4Client, None), (FujitsuDA3cClient, "t")])
def test_solve_finds_the_true_optimum(fujitsu_service, cls, type_id):
    x = zandrel.VariableGenerator().array("Binary", 6)
    objective = (-3 * x[0] + 2 * x[1] - x[2] * x[3] + 4 * x[0] * x[1] - 2 * x[4] - x[5] + 3 * x[4] * x[5]
                 - 2 * x[2] + x[3] * x[5])
    constraints = [equal_to(x[0] + x[1] + x[2], 1), less_equal(x[3] + x[4] + x[5], 1),
                   clamp(x[2] + x[3] + x[4], (1, 2)), greater_equal(x[0] + x[5], 1)]
    for c in constraints:
        c.weight = 10
    client = make(fujitsu_service, cls, type_id=type_id)
    client.parameters.time_limit_sec = 1
    client.set_one_way_one_hot_groups = True
    start = time.monotonic()
    result = client.solve(objective, ConstraintList(constraints))
    assert 3 <= time.monotonic() - start < 8
    assert result.status == JobStatus.Deleted
    best = result.qubo_solution.solutions[0]
    values = {x[int(k)]: int(v) for k, v in best.configuration.items()}
    assert all(c.is_satisfied(values) for c in constraints)
    assert best.energy == pytest.approx(brute_force(objective, constraints, list(x)))
    prefix = "/v1/t" if type_id else "/v4"
    job_id = fujitsu_service.requests()[-1]["path"].rsplit("/", 1)[1]
    assert routes(fujitsu_service) == [f"GET /da{'/v1/t' if type_id else '/v1'}/healthcheck",
                                       f"POST /da{prefix}/async/qubo/solve",
                                       f"DELETE /da{prefix}/async/jobs/result/{job_id}"]
    assert '"one_way_one_hot_groups":{"numbers":[3]}' in fujitsu_service.requests()[-2]["body_text"]


@pytest.mark.slow
def test_solve_matrix_objective_and_constraint_only(fujitsu_service):
    g = zandrel.VariableGenerator()
    m = g.matrix("Binary", 3)
    m.quadratic = np.array([[0.0, 2, 0], [0, 0, -3], [0, 0, 0]])
    m.linear = np.array([-1.0, 1, 1])
    client = make(fujitsu_service)
    client.parameters.time_limit_sec = 1
    result = client.solve(m)
    assert result.qubo_solution.solutions[0].energy == -1.0
    result = client.solve(ConstraintList([equal_to(m.variable_array[0] + m.variable_array[1], 1)]))
    assert result.qubo_solution.solutions[0].penalty_energy == 0.0


@pytest.mark.slow
def test_polling_waiting_and_running(fujitsu_service, x, log):
    fujitsu_service.configure(poll_plan=["Waiting", "Running", "Running"])
    client = make(fujitsu_service)
    client.parameters.time_limit_sec = 1
    start = time.monotonic()
    result = client.solve(x[0] - x[1], delete_after_solve=False)
    elapsed = time.monotonic() - start
    # 3 s, then 3 s after "Waiting", then 1 s after each "Running".
    assert 8 <= elapsed < 12 and result.status == JobStatus.Done
    job_id = fujitsu_service.requests()[-1]["path"].rsplit("/", 1)[1]
    assert routes(fujitsu_service)[2:] == [f"GET /da/v4/async/jobs/result/{job_id}"] * 4
    assert log() == [f"jobid {job_id} is waiting to run"] + \
        [f"jobid {job_id} is running and estimated remaining time is 1 seconds"] * 2
    # The result stays on the service.
    assert [j.job_id for j in client.get_jobs()] == [job_id]


@pytest.mark.parametrize("answer, error", [
    ({"status": "Canceled"}, "^jobid: j1 failed: canceled$"),
    ({"status": "Error", "message": "boom"}, "^jobid: j1 failed: boom$"),
    ({"status": "Deleted", "message": "no result", "qubo_solution": {"result_status": False}},
     "^jobid: j1 failed: no result$"),
    ({"status": "Done"}, "^jobid: j1 failed: $"),
])
def test_failed_jobs(fujitsu_service, x, answer, error):
    fujitsu_service.script({"match": "POST /v4/async/qubo/solve", "body": '{"job_id":"j1"}'},
                           {"match": "DELETE /v4/async/jobs/result/j1", "body": json.dumps(answer)})
    client = make(fujitsu_service)
    client.parameters.time_limit_sec = 1
    with pytest.raises(RuntimeError, match=error):
        client.solve(x[0])


def test_empty_job_id_is_noticed_at_the_first_poll(fujitsu_service, x):
    fujitsu_service.script({"match": "POST /v4/async/qubo/solve", "body": '{"job_id":""}'})
    client = make(fujitsu_service)
    client.parameters.time_limit_sec = 1
    start = time.monotonic()
    with pytest.raises(ValueError, match="^job_id is empty$"):
        client.solve(x[0])
    assert time.monotonic() - start >= 3


def test_done_answer_to_a_deletion_is_accepted_with_a_warning(fujitsu_service, x, log, tmp_path):
    answer = ' {"status": "Done", "qubo_solution": {"result_status": true, "solutions": [{"energy": -1}]}}\n'
    fujitsu_service.script({"match": "POST /v4/async/qubo/solve", "body": '{"job_id":"j1"}'},
                           {"match": "DELETE /v4/async/jobs/result/j1", "body": answer})
    client = make(fujitsu_service)
    client.parameters.time_limit_sec = 1
    client.write_request_data = tmp_path / "request.json"
    client.write_response_data = tmp_path / "response.json"
    result = client.solve(x[0] - x[1])
    assert result.status == JobStatus.Done and result.qubo_solution.solutions[0].energy == -1.0
    assert log() == ["jobid j1 completed but not deleted for unknown reason"]
    assert client.write_request_data.read_text() == fujitsu_service.requests()[1]["body_text"]
    assert client.write_response_data.read_text() == answer


@pytest.mark.slow
def test_response_file_failure(fujitsu_service, x, tmp_path):
    client = make(fujitsu_service)
    client.parameters.time_limit_sec = 1
    client.write_response_data = tmp_path / "missing" / "response.json"
    # Fetched with deletion: the result is kept and the file named in a warning.
    with pytest.warns(Warning, match="^the response data could not be written to .*response.json: "):
        result = client.solve(x[0] - x[1])
    assert result.qubo_solution.solutions[0].energy == -1.0
    # Without deletion the result stays on the service and the failure ends the call.
    with pytest.raises(RuntimeError):
        client.solve(x[0] - x[1], delete_after_solve=False)
    assert len(client.get_jobs()) == 1


def test_request_file_is_written_before_sending(fujitsu_service, x, tmp_path):
    fujitsu_service.script({"match": "POST /v4/async/qubo/solve", "status": 500, "body": "down"})
    client = make(fujitsu_service)
    client.write_request_data = tmp_path / "request.json"
    with pytest.raises(RuntimeError, match="^500: Internal Server Error, down$"):
        client.solve(x[0])
    assert client.write_request_data.read_text().startswith('{"fujitsuDA3":{}')


# -- the request limit

def add_jobs(service, *jobs):
    service.control("jobs", {"add": [dict(token=FUJITSU_KEY, **job) for job in jobs]})


def test_the_service_holds_no_more_jobs_than_its_limit_under_concurrent_submissions(fujitsu_service):
    """Twelve POSTs at once against a limit of 8: the check and the adding of a job are one step, so
    exactly 4 are refused however the solves overlap."""
    fujitsu_service.configure(max_jobs=8)
    # Fourteen variables: each solve takes long enough for the others to arrive meanwhile.
    terms = [{"c": float(i % 5 - 2), "p": [i]} for i in range(14)] + \
        [{"c": 1.0, "p": [i, i + 1]} for i in range(13)]
    body = json.dumps({"fujitsuDA3": {}, "binary_polynomial": {"terms": terms}})
    address = urllib.parse.urlsplit(fujitsu_service.url)
    path = address.path.rstrip("/") + "/v4/async/qubo/solve"
    start = threading.Barrier(12)
    statuses = []

    def submit():
        connection = http.client.HTTPConnection(address.hostname, address.port, timeout=60)
        try:
            connection.connect()
            start.wait()
            connection.request("POST", path, body, {"X-Api-Key": FUJITSU_KEY, "Content-Type": "application/json"})
            answer = connection.getresponse()
            answer.read()
            statuses.append(answer.status)
        finally:
            connection.close()

    threads = [threading.Thread(target=submit) for _ in range(12)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(statuses) == [200] * 8 + [429] * 4
    with urllib.request.urlopen(f"{fujitsu_service.origin}/_control/jobs", timeout=30) as answer:
        assert len(json.load(answer)) == 8


def test_exceed_limit_deletes_the_oldest_finished_job(fujitsu_service, x, log):
    fujitsu_service.configure(max_jobs=3)
    add_jobs(fujitsu_service, {"job_id": "new", "status": "Error", "start_time": "2024-05-01T10:00:00+00:00"},
             {"job_id": "run", "status": "Running", "start_time": "2024-04-01T10:00:00+00:00"},
             {"job_id": "old", "status": "Done", "start_time": "2024-05-01T09:00:00+00:00"})
    client = make(fujitsu_service)
    client.parameters.time_limit_sec = 1
    with pytest.raises(RuntimeError, match=r"^POST /v4/async/qubo/solve failed: 429: Too Many Requests, Exceed"):
        client.solve(x[0], retry_after_delete=False)
    fujitsu_service.mark()
    result = client.solve(x[0] - x[1])
    assert result.qubo_solution.solutions[0].energy == -1.0
    assert routes(fujitsu_service)[:6] == [
        "GET /da/v1/healthcheck", "POST /da/v4/async/qubo/solve", "GET /da/v1/healthcheck", "GET /da/v4/async/jobs",
        "DELETE /da/v4/async/jobs/result/old", "POST /da/v4/async/qubo/solve"]
    first, second = log()[:2]
    assert first.startswith("exceed limit of number of requests at 20") and first.endswith("+00:00")
    assert second == ('try to delete finished result: {"job_id":"old","job_status":"Done",'
                      '"start_time":"2024-05-01T09:00:00+00:00"}')
    assert sorted(j.job_id for j in client.get_jobs()) == ["new", "run"]


@pytest.mark.slow
def test_failed_deletions_are_ignored_and_waits_for_a_finished_job(fujitsu_service, x, log):
    fujitsu_service.configure(max_jobs=1)
    add_jobs(fujitsu_service, {"job_id": "run", "status": "Running", "start_time": "2024-05-01T09:00:00+00:00"})
    fujitsu_service.control("jobs", {"set": [{"job_id": "run", "status": "Done", "after": 2}]})
    fujitsu_service.script({"match": "DELETE /v4/async/jobs/result/run", "status": 500, "body": "no"})
    client = make(fujitsu_service)
    client.parameters.time_limit_sec = 1
    start = time.monotonic()
    result = client.solve(x[0] - x[1])
    assert 13 <= time.monotonic() - start < 20
    assert result.status == JobStatus.Deleted
    messages = log()
    assert messages[0].startswith("exceed limit of number of requests at ")
    assert messages[1].startswith("no finished job found at ") and messages[1].endswith(". Wait 10 seconds.")
    assert messages[2:4] == ['try to delete finished result: {"job_id":"run","job_status":"Done",'
                             '"start_time":"2024-05-01T09:00:00+00:00"}'] * 2
    assert routes(fujitsu_service).count("DELETE /da/v4/async/jobs/result/run") == 2


@pytest.mark.slow
@pytest.mark.parametrize("tasks, max_jobs, clients", [(20, 10, "one"), (50, 25, "one"), (20, 10, "each its own")])
def test_parallel_solves_never_delete_each_others_jobs(fujitsu_service, log, tasks, max_jobs, clients):
    """More tasks than the key may hold jobs: the tasks refused wait for finished jobs that no task
    waits for, whichever client object or thread submitted them."""
    fujitsu_service.configure(max_jobs=max_jobs)
    x = zandrel.VariableGenerator().array("Binary", 3)
    if clients == "one":
        client = make(fujitsu_service)
    else:
        client = [make(fujitsu_service, (FujitsuDA4Client, FujitsuDA3cClient)[i % 2]) for i in range(tasks)]
    for c in client if isinstance(client, list) else [client]:
        c.parameters.time_limit_sec = 1
    results = zandrel.parallel_solve([zandrel.Model(x[0] - 2 * x[1] + 3 * x[0] * x[1] - x[2])] * tasks, client)
    assert [r is not None and r.best.objective for r in results] == [-3] * tasks
    deletions = [r for r in fujitsu_service.requests() if r["method"] == "DELETE"]
    # Each job deleted once, by the fetch of its own solve.
    assert [r["status"] for r in deletions] == [200] * tasks
    assert len({r["path"] for r in deletions}) == tasks
    messages = log()
    assert any(m.startswith("no finished job found at ") for m in messages)
    assert not any(m.startswith("try to delete finished result") for m in messages)


CLAIM_ENDS = textwrap.dedent("""
    import json, os, subprocess, sys, urllib.request, zandrel
    origin, url, key, end = sys.argv[1:5]

    def configure(**settings):
        request = urllib.request.Request(origin + "/_control/config", data=json.dumps(settings).encode(), method="POST")
        urllib.request.urlopen(request, timeout=30).read()

    c = zandrel.FujitsuDA4Client(token=key, url=url)
    x = zandrel.VariableGenerator().array("Binary", 2)
    c.parameters.time_limit_sec = 1
    if end == "success":
        c.solve(x[0] - x[1], delete_after_solve=False)
    elif end == "error":
        configure(job_status="Error")
        try:
            c.solve(x[0] - x[1], delete_after_solve=False)
        except RuntimeError as e:
            print("first", e)
        configure(job_status="Done")
    else:
        c.parameters.time_limit_sec = 60
        subprocess.Popen(["sh", "-c", "sleep 1; kill -INT %d" % os.getpid()])
        try:
            c.solve(x[0] - x[1])
        except RuntimeError as e:
            print("first", e)
        c.parameters.time_limit_sec = 1
    configure(max_jobs=1)
    print("second", c.solve(x[0] - x[1]).qubo_solution.solutions[0].energy)
""")


@pytest.mark.parametrize("end, first", [("success", None), ("error", "failed: the job failed"),
                                        ("Ctrl-C", "KeyboardInterrupt")])
def test_a_job_is_free_to_delete_once_its_solve_has_ended(fujitsu_service, tmp_path, end, first):
    script = tmp_path / "claims.py"
    script.write_text(CLAIM_ENDS)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    # A job still held by the process would leave the second solve waiting for room forever.
    out = subprocess.run([sys.executable, str(script), fujitsu_service.origin, fujitsu_service.url.rstrip("/"),
                          FUJITSU_KEY, end], capture_output=True, text=True, timeout=40, env=env)
    assert out.returncode == 0, out.stderr
    lines = dict(line.split(" ", 1) for line in out.stdout.splitlines())
    assert lines.get("first", "").endswith(first or "") and (first is None) == ("first" not in lines)
    assert lines["second"] == "-1.0"
    requests = fujitsu_service.requests()
    assert [r["status"] for r in requests if r["method"] == "POST"] == [200, 429, 200]
    # The second solve deleted the first job to make room, then fetched its own with deletion.
    deletions = [(r["path"].rsplit("/", 1)[1], r["status"]) for r in requests if r["method"] == "DELETE"]
    assert len(deletions) == 2 and deletions[0][0] != deletions[1][0] and [d[1] for d in deletions] == [200, 200]
    assert f'try to delete finished result: {{"job_id":"{deletions[0][0]}"' in out.stderr
    polls = [r["path"].rsplit("/", 1)[1] for r in requests if r["method"] == "GET" and "/result/" in r["path"]]
    assert polls == ([] if end == "Ctrl-C" else [deletions[0][0]])


# argv: the service's URL and the key. The daemon's submission is held by the service; a Ctrl-C gives
# the main thread its turn, and it ends. The finalizer's solve, collected in Py_FinalizeEx, meets the
# job limit.
DAEMON_SUBMITTING_AT_EXIT = textwrap.dedent("""
    import os, sys, threading, time
    os.dup2(1, 2)
    import zandrel

    url, key = sys.argv[1:3]
    x = zandrel.VariableGenerator().array("Binary", 2)


    class Finalizer:
        def __init__(self):
            self.cycle = self
            self.write, self.objective = os.write, x[0] - x[1]
            self.client = zandrel.FujitsuDA4Client(token=key, url=url)
            self.client.parameters.time_limit_sec = 1

        def __del__(self):
            result = self.client.solve(self.objective, retry_after_delete=True)
            self.write(1, b"finalizer solved %d\\n" % result.qubo_solution.solutions[0].energy)


    kept = Finalizer()
    client = zandrel.FujitsuDA4Client(token=key, url=url)
    print("ready", flush=True)
    try:
        # The daemon's call may keep the interpreter lock from its start on.
        threading.Thread(target=client.solve, args=(x[0],), daemon=True).start()
        time.sleep(30)
    except KeyboardInterrupt:
        pass
    print("main ends", flush=True)
""")


def sigint_after_first_post(service, tmp_path, program, args, waits, timeout):
    """sigint_script for `program` with the arguments `args`: its SIGINTs come `waits` apart from the
    moment the service saw its first submission."""
    script = tmp_path / "program.py"
    script.write_text(program)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))

    def ready(proc, line):
        assert line == "ready\n", line + proc.stdout.read()
        wait_until(lambda: "POST /da/v4/async/qubo/solve" in routes(service), seconds=20, step=0.05)

    return sigint_script([script, *args], env, ready, waits, timeout=timeout, stderr=subprocess.STDOUT)


def test_a_daemons_submission_holds_up_no_finalizer_at_the_job_limit(fujitsu_service, tmp_path):
    fujitsu_service.configure(max_jobs=1)
    add_jobs(fujitsu_service, {"job_id": "old", "status": "Done", "start_time": "2024-05-01T09:00:00+00:00"})
    fujitsu_service.script({"match": "POST /v4/async/qubo/solve", "delay": 120, "drop": True})
    # status None: still running 40 s after the Ctrl-C, the finalizer waiting for the parked submission.
    _, out, status = sigint_after_first_post(fujitsu_service, tmp_path, DAEMON_SUBMITTING_AT_EXIT,
                                             [fujitsu_service.url.rstrip("/"), FUJITSU_KEY], [0.5], timeout=40)
    assert status == 0, out
    assert out.partition("main ends\n")[2].endswith("finalizer solved -1\n"), out
    # The daemon's submission was held throughout; the finalizer's made room by deleting the finished job.
    posts = [r["status"] for r in fujitsu_service.requests() if r["method"] == "POST"]
    assert posts == ["delayed", 429, 200], out
    assert "DELETE /da/v4/async/jobs/result/old" in routes(fujitsu_service)


# argv: the URLs of two services and where the main thread solves. A daemon's submission is held by
# the first service; a Ctrl-C 1.5 s in; the main thread then solves on the second, which is at its job
# limit, in its `except KeyboardInterrupt` or in an atexit handler.
MAIN_SOLVES_BESIDE_A_SUBMITTING_DAEMON = textwrap.dedent("""
    import atexit, sys, threading, time
    import zandrel

    held, limited, where = sys.argv[1:4]
    q = zandrel.VariableGenerator().array("Binary", 3)
    model = zandrel.Model(q[0] - q[1] + q[0] * q[2])


    def client(url):
        c = zandrel.FujitsuDA4Client()
        c.token = "%s"
        c.url = url
        c.parameters.time_limit_sec = 1
        return c


    def main_solve():
        start = time.monotonic()
        objective = zandrel.solve(model, client(limited)).best.objective
        print("solved", objective, "in", round(time.monotonic() - start, 1), flush=True)


    if where == "atexit":
        atexit.register(main_solve)
    print("ready", flush=True)
    try:
        threading.Thread(target=lambda: zandrel.solve(model, client(held)), daemon=True).start()
        time.sleep(60)
    except KeyboardInterrupt:
        if where == "except":
            main_solve()
""" % FUJITSU_KEY)


@pytest.fixture(scope="module")
def second_fujitsu_service(tmp_path_factory):
    """Another local Digital Annealer service, for a test that needs two."""
    from standin_support import start_fujitsu_service

    service = start_fujitsu_service(tmp_path_factory.mktemp("second_fujitsu_service"), "--token", FUJITSU_KEY,
                                    idle_timeout=120)
    yield service
    service.stop()


@pytest.mark.parametrize("where", ["except", "atexit"])
def test_the_main_threads_solve_at_the_job_limit_ends_beside_a_daemons_held_submission(
        fujitsu_service, second_fujitsu_service, tmp_path, where):
    held, limited = fujitsu_service, second_fujitsu_service
    limited.reset()
    held.script({"match": "POST /v4/async/qubo/solve", "delay": 5, "body": '{"job_id":"daemon-job"}'})
    limited.configure(max_jobs=1)
    add_jobs(limited, {"job_id": "old", "status": "Done", "start_time": "2024-05-01T09:00:00+00:00"})
    script = tmp_path / "beside_daemon.py"
    script.write_text(MAIN_SOLVES_BESIDE_A_SUBMITTING_DAEMON)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))

    def ready(proc, line):
        read = time.monotonic()
        assert line == "ready\n", line + proc.stdout.read()
        wait_until(lambda: "POST /da/v4/async/qubo/solve" in routes(held), seconds=20, step=0.05)
        time.sleep(max(0.0, read + 1.5 - time.monotonic()))  # the Ctrl-C comes 1.5 s in

    # status None: still running 30 s after the Ctrl-C, the main thread waiting for the daemon's
    # submission, whose end needed the interpreter lock that the main thread kept. (The daemon's own
    # solve fails on standard error: its job is not on the service.)
    _, out, status = sigint_script([script, held.url.rstrip("/"), limited.url.rstrip("/"), where], env, ready, [0],
                                   timeout=30)
    assert status == 0, out
    (line,) = [line for line in out.splitlines() if line.startswith("solved ")]
    _, objective, _, seconds = line.split()
    # The held POST answers 5 s in (3.5 s into the main thread's solve); the daemon's call then waits
    # 3 s for its job, keeping the interpreter lock, and the main thread's own job takes 3 s: about 10 s.
    assert objective == "-1.0" and float(seconds) < 15, out
    assert [r["status"] for r in limited.requests() if r["method"] == "POST"] == [429, 200], out
    assert "DELETE /da/v4/async/jobs/result/old" in routes(limited)


# argv: the service's URL. A daemon P solves and holds the only job slot; after a Ctrl-C, a daemon Q's
# parallel_solve of two models waits on both workers of the pool for that slot, and the main thread
# computes a product. P needs the interpreter lock to go on, so Q's tasks end only after the product.
PRODUCT_BESIDE_SOLVES_AT_THE_JOB_LIMIT = textwrap.dedent("""
    import json, sys, threading, time
    import zandrel

    url = sys.argv[1]
    zandrel.set_num_threads(2)
    q = zandrel.VariableGenerator().array("Binary", 3)
    model = zandrel.Model(q[0] - q[1] + q[0] * q[2])
    g = zandrel.VariableGenerator().array("Binary", (120, 120))


    def client():
        c = zandrel.FujitsuDA4Client()
        c.token = "%s"
        c.url = url
        c.parameters.time_limit_sec = 1
        return c


    solved = {}


    def p():
        solved["P"] = [zandrel.solve(model, client()).best.objective]


    def q_():
        solved["Q"] = [r.best.objective for r in zandrel.parallel_solve([model] * 2, client(), concurrency=2)]


    print("ready", flush=True)
    P = threading.Thread(target=p, daemon=True)
    try:
        P.start()
        time.sleep(60)
    except KeyboardInterrupt:
        Q = threading.Thread(target=q_, daemon=True)
        Q.start()
        time.sleep(0.5)  # in the main thread's turn: Q's tasks meet the job limit
        start = time.monotonic()
        g @ g
        print("product", round(time.monotonic() - start, 2), flush=True)
        P.join()
        Q.join()
        print("solved", json.dumps(solved, sort_keys=True), flush=True)
""" % FUJITSU_KEY)


@pytest.mark.slow
def test_a_computation_ends_beside_solves_that_hold_every_worker_at_the_job_limit(fujitsu_service, tmp_path):
    fujitsu_service.configure(max_jobs=1)

    def room_for_q_once_p_fetched_its_job():  # Q's two tasks then take one back-off, not one each
        wait_until(lambda: any(r["method"] == "DELETE" for r in fujitsu_service.requests()), seconds=60, step=0.05)
        fujitsu_service.configure(max_jobs=2)

    threading.Thread(target=room_for_q_once_p_fetched_its_job, daemon=True).start()
    # status None: still running 40 s after the Ctrl-C, the product waiting for workers that Q's tasks
    # held, and those waiting for P's job, which P could not fetch without the interpreter lock.
    _, out, status = sigint_after_first_post(fujitsu_service, tmp_path, PRODUCT_BESIDE_SOLVES_AT_THE_JOB_LIMIT,
                                             [fujitsu_service.url.rstrip("/")], [1.0], timeout=40)
    assert status == 0, out
    (product,) = [line.split()[1] for line in out.splitlines() if line.startswith("product ")]
    assert float(product) < 5, out
    assert out.splitlines()[-1] == 'solved {"P": [-1.0], "Q": [-1.0, -1.0]}', out
    assert 429 in [r["status"] for r in fujitsu_service.requests() if r["method"] == "POST"], out


# argv: the service's URL and the concurrency. Twelve tasks of time_limit_sec = 1 beside a key's limit
# of 8 jobs: prints how long they took.
TWELVE_TASKS = textwrap.dedent("""
    import sys, time
    import zandrel as z

    client = z.FujitsuDA4Client(token="%s", url=sys.argv[1])
    client.parameters.time_limit_sec = 1
    q = z.VariableGenerator().array("Binary", 3)
    start = time.monotonic()
    results = z.parallel_solve([z.Model(q[0] - q[1] + q[0] * q[2])] * 12, client, concurrency=int(sys.argv[2]))
    assert [r.best.objective for r in results] == [-1.0] * 12
    print(time.monotonic() - start)
""" % FUJITSU_KEY)


@pytest.mark.slow
@pytest.mark.parametrize("concurrency, seconds", [(0, (11, 16)), (8, (4, 8.5))])
def test_twelve_tasks_beside_a_limit_of_eight_jobs(fujitsu_service, concurrency, seconds):
    # All at once, four are refused and wait out a back-off of 10 s; eight at a time, the last four
    # follow the first eight.
    took = float(run_isolated(TWELVE_TASKS, timeout=60, args=[fujitsu_service.url.rstrip("/"), concurrency]))
    assert seconds[0] <= took < seconds[1], took
    assert [r["status"] for r in fujitsu_service.requests() if r["method"] == "POST"].count(429) == (4 if concurrency == 0 else 0)


# argv: the service's URL, how many other threads solve, the pool's size. P solves and holds the only
# job slot; a second later each other thread runs a parallel_solve of two models, whose tasks wait for
# that slot on the pool. P needs the interpreter lock to fetch its job and free the slot.
SOLVES_AT_THE_JOB_LIMIT_IN_THREADS = textwrap.dedent("""
    import json, sys, threading, time
    import zandrel as z

    url, others, pool = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    z.set_num_threads(pool)
    q = z.VariableGenerator().array("Binary", 3)
    model = z.Model(q[0] - q[1] + q[0] * q[2])


    def client():
        c = z.FujitsuDA4Client(token="%s", url=url)
        c.parameters.time_limit_sec = 1
        return c


    solved = {}


    def holder():
        solved["P"] = z.solve(model, client()).best.objective


    def other(k):
        solved[f"Q{k}"] = [r.best.objective for r in z.parallel_solve([model] * 2, client(), concurrency=2)]


    threads = [threading.Thread(target=holder, daemon=True)]
    threads += [threading.Thread(target=other, args=(k,), daemon=True) for k in range(others)]
    threads[0].start()
    time.sleep(1)
    for t in threads[1:]:
        t.start()
    for t in threads:
        t.join()
    print(json.dumps(solved, sort_keys=True))
""" % FUJITSU_KEY)


def test_a_solve_holding_the_job_slot_gets_its_turns_beside_parallel_solves_that_wait_for_it(tmp_path_factory):
    from concurrent.futures import ThreadPoolExecutor
    from standin_support import start_fujitsu_service

    variants = [(2, 2), (2, 4), (3, 2), (3, 4)]  # other threads, pool size
    services = [start_fujitsu_service(tmp_path_factory.mktemp("job_slot"), "--token", FUJITSU_KEY, idle_timeout=120)
                for _ in variants]

    # Each poll of a solve fetches with deletion; P's sixth, its first after five "Running", fetches its
    # job. Until then, no other task has a job.
    def p_fetched(requests):
        return [r for r in requests if r["method"] == "DELETE"][5:6]

    def run(service, others, pool):
        service.configure(max_jobs=1, poll_plan=["Running"] * 5)
        # Once P fetched its job, room for the other tasks: they then wait out one back-off, not one each.
        room = threading.Thread(target=lambda: (
            wait_until(lambda: p_fetched(service.requests()), seconds=90, step=0.05),
            service.configure(max_jobs=8)), daemon=True)
        room.start()
        # Where a parallel_solve keeps the lock while its tasks wait for P's slot, P never gets the lock
        # to free it: still running at the time-out.
        return run_isolated(SOLVES_AT_THE_JOB_LIMIT_IN_THREADS, timeout=90, args=[service.url.rstrip("/"), others, pool])

    try:
        with ThreadPoolExecutor(len(variants)) as executor:
            outs = list(executor.map(lambda v: run(v[0], *v[1]), zip(services, variants)))
        for service, (others, _), out in zip(services, variants, outs):
            assert json.loads(out) == {"P": -1.0, **{f"Q{k}": [-1.0, -1.0] for k in range(others)}}, out
            # P's polls took their turns of the lock while the others backed off: P fetched its job
            # (submission, 3 s, five polls a second apart) without waiting out their back-offs.
            requests = service.requests()
            submitted = next(r["time"] for r in requests if r["method"] == "POST" and r["status"] == 200)
            (fetched,) = p_fetched(requests)
            assert fetched["time"] - submitted < 15, out
    finally:
        for service in services:
            service.stop()


# -- Ctrl-C

SCRIPT = textwrap.dedent("""
    import sys, time, zandrel
    url, key, mode = sys.argv[1:4]
    c = zandrel.FujitsuDA4Client(token=key, url=url)
    x = zandrel.VariableGenerator().array("Binary", 2)
    c.parameters.time_limit_sec = 60
    print("ready", flush=True)
    start = time.monotonic()
    try:
        c.solve(x[0] - x[1])
        print("outcome returned")
    except RuntimeError as e:
        print("outcome", e)
    print("seconds", time.monotonic() - start, flush=True)
""")


@pytest.mark.parametrize("mode", ["wait", "deletion"])
def test_ctrl_c_ends_the_flow(fujitsu_service, tmp_path, mode):
    if mode == "deletion":
        # The submission is refused and the deletion that would make room hangs.
        fujitsu_service.configure(max_jobs=1)
        add_jobs(fujitsu_service, {"job_id": "old", "status": "Done", "start_time": "2024-05-01T09:00:00+00:00"})
        fujitsu_service.script({"match": "DELETE /v4/async/jobs/result/old", "delay": 30, "body": "{}"})
    script = tmp_path / "solve.py"
    script.write_text(SCRIPT)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    expected = "DELETE /da/v4/async/jobs/result/old" if mode == "deletion" else "POST /da/v4/async/qubo/solve"

    def ready(proc, line):
        assert line.strip() == "ready"
        wait_until(lambda: expected in routes(fujitsu_service), seconds=20, step=0.05)

    lines, _ = ctrl_c_script([script, fujitsu_service.url.rstrip("/"), FUJITSU_KEY, mode], env, ready, settle=0.3)
    assert lines["outcome"] == "KeyboardInterrupt"
    assert float(lines["seconds"]) < 10
    # The job was neither polled nor deleted.
    assert not any(r.startswith("GET /da/v4/async/jobs/result") for r in routes(fujitsu_service))
