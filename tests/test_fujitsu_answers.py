"""The answer classes of the Digital Annealer clients, read from answers of the local service:
reading rules and their errors, properties, views, durations and text forms."""
import datetime
import gc
import json
import math

import pytest

import zandrel
from conftest import FUJITSU_KEY
from ipython_printer import Printer

DA4 = zandrel.FujitsuDA4Client
JobStatus = DA4.JobStatus

SOLUTION_LIST = {
    "progress": [{"energy": -3.5, "penalty_energy": 0, "time": 0.25}, {"energy": -4, "penalty_energy": 1, "time": 4.35}],
    "result_status": True,
    "solutions": [{"energy": -4, "penalty_energy": 1, "frequency": 3, "configuration": {"1": True, "0": False}}],
    "timing": {"solve_time": "1.5e3", "total_elapsed_time": "abc"},
}


@pytest.fixture
def client(fujitsu_service):
    return DA4(token=FUJITSU_KEY, url=fujitsu_service.url.rstrip("/"))


def answer(service, client, body, status=200):
    """get_job_result of an answer scripted as `body` (JSON text or a value)."""
    service.script({"match": "GET /v4/async/jobs/result/j1", "status": status,
                    "body": body if isinstance(body, str) else json.dumps(body)})
    return client.get_job_result("j1")


def test_result_properties_and_text(fujitsu_service, client):
    r = answer(fujitsu_service, client, {"qubo_solution": SOLUTION_LIST, "status": "Deleted", "message": "m"})
    assert isinstance(r, DA4.Result) and isinstance(r, DA4.QuboResponse)
    assert (r.status, r.message) == (JobStatus.Deleted, "m")
    q = r.qubo_solution
    assert q.result_status is True and len(q.progress) == 2 and len(q.solutions) == 1
    p0, p1 = q.progress
    assert (p0.energy, p0.penalty_energy, p0.time) == (-3.5, 0.0, datetime.timedelta(microseconds=250000))
    # Truncated, never rounded: 4.35 s lies just below 4.35.
    assert p1.time == datetime.timedelta(seconds=4, microseconds=349999)
    s = q.solutions[0]
    assert (s.energy, s.penalty_energy, s.frequency, s.configuration) == (-4.0, 1.0, 3, {"1": True, "0": False})
    assert list(s.configuration) == ["1", "0"]
    assert q.timing.solve_time == datetime.timedelta(seconds=1.5) and q.timing.total_elapsed_time == datetime.timedelta(0)
    assert str(p0) == '{"energy":-3.5,"penalty_energy":0.0,"time":0.25}'
    assert repr(p0) == f"FujitsuDA4Client.Progress({p0})"
    assert str(s) == '{"energy":-4.0,"penalty_energy":1.0,"frequency":3,"configuration":{"1":true,"0":false}}'
    assert str(q.timing) == '{"solve_time":1500.0,"total_elapsed_time":0.0}'
    assert json.loads(str(r)) == {"qubo_solution": json.loads(str(q)), "status": "Deleted", "message": "m"}
    assert list(json.loads(str(q))) == ["progress", "result_status", "solutions", "timing"]
    assert repr(r).startswith('FujitsuDA4Client.Result({"qubo_solution":{"progress":[{"energy":-3.5')


def test_views_keep_their_owner_alive(fujitsu_service, client):
    r = answer(fujitsu_service, client, {"qubo_solution": SOLUTION_LIST})
    q = r.qubo_solution
    assert r.qubo_solution is q and q.timing is q.timing
    solutions = q.solutions
    del r, q
    gc.collect()
    assert solutions[0].configuration == {"1": True, "0": False}


def test_empty_and_default_answers(fujitsu_service, client):
    r = answer(fujitsu_service, client, {})
    assert (r.status, r.message) == (JobStatus.Done, "")
    assert r.qubo_solution.progress == [] and r.qubo_solution.solutions == []
    assert str(r) == ('{"qubo_solution":{"progress":[],"result_status":false,"solutions":[],'
                      '"timing":{"solve_time":0.0,"total_elapsed_time":0.0}},"status":"Done","message":""}')


def test_negative_and_tiny_durations(fujitsu_service, client):
    lists = {"progress": [{"time": -1.5}], "timing": {"solve_time": "0.25", "total_elapsed_time": "-0.0005"}}
    q = answer(fujitsu_service, client, {"qubo_solution": lists}).qubo_solution
    assert q.progress[0].time == datetime.timedelta(seconds=-1.5)
    assert q.timing.solve_time == datetime.timedelta(microseconds=250)
    assert q.timing.total_elapsed_time == datetime.timedelta(0)


def test_non_finite_values(fujitsu_service, client):
    lists = {"progress": [{"energy": 1}], "timing": {"solve_time": "inf", "total_elapsed_time": "2"}}
    q = answer(fujitsu_service, client, {"qubo_solution": lists}).qubo_solution
    with pytest.raises(OverflowError):
        q.timing.solve_time
    assert q.timing.total_elapsed_time == datetime.timedelta(milliseconds=2)
    for form in (str, repr):
        with pytest.raises(RuntimeError, match="^write JSON error: nan or inf number is not allowed$"):
            form(q)
    with pytest.raises(RuntimeError, match="^write JSON error: "):
        q._repr_pretty_(Printer(), False)
    assert str(q.progress[0]) == '{"energy":1.0,"penalty_energy":0.0,"time":0.0}'


@pytest.mark.parametrize("text, error, message", [
    ("inf", OverflowError, "cannot convert float infinity to integer"),
    ("-1e20", OverflowError, "days=-1157407407407; must have magnitude <= 999999999"),
    ("nan", OverflowError, "cannot convert float NaN to integer"),
])
def test_durations_beyond_timedelta(fujitsu_service, client, text, error, message):
    """The shared duration rules of every result class, with the interpreter's own texts."""
    lists = {"progress": [{"time": 1e20}], "timing": {"solve_time": text}}
    q = answer(fujitsu_service, client, {"qubo_solution": lists}).qubo_solution
    with pytest.raises(error, match=f"^{message}$"):
        q.timing.solve_time
    with pytest.raises(OverflowError, match="^days=1157407407407407; must have magnitude <= 999999999$"):
        q.progress[0].time


@pytest.mark.parametrize("body, value", [
    ({"status": "done"}, "JSON string, done, is not convertible to FujitsuDA4ClientJobStatusEnum"),
    ({"status": 1}, "std::basic_string_view<char> is not constructible from JSON integer"),
    ([], "libtavo::FujitsuDA4ClientQuboResponse is not constructible from JSON array"),
    ({"message": 5}, "std::basic_string<char> is not constructible from JSON integer"),
    ({"message": None}, "std::basic_string<char> is not constructible from JSON null"),
    ({"qubo_solution": 3}, "libtavo::FujitsuDA4ClientQuboSolutionList is not constructible from JSON integer"),
    # Lists are read from arrays only: a count never allocates records.
    ({"qubo_solution": {"solutions": 1e12}}, "std::vector<libtavo::FujitsuDA4ClientQuboSolution> is not "
                                              "constructible from JSON number"),
    ({"qubo_solution": {"progress": 3}}, "std::vector<libtavo::FujitsuDA4ClientProgress> is not constructible "
                                         "from JSON integer"),
    ({"qubo_solution": {"progress": {}}}, "std::vector<libtavo::FujitsuDA4ClientProgress> is not constructible "
                                          "from JSON object"),
    # Booleans from booleans and 0/1 only.
    ({"qubo_solution": {"result_status": "false"}}, "bool is not constructible from JSON string"),
    ({"qubo_solution": {"solutions": [{"configuration": {"0": "no"}}]}}, "bool is not constructible from JSON string"),
    ({"qubo_solution": {"solutions": [{"configuration": []}]}},
     "std::unordered_map<std::basic_string<char>, bool> is not constructible from JSON array"),
    ({"qubo_solution": {"solutions": ["x"]}}, "libtavo::FujitsuDA4ClientQuboSolution is not constructible from "
                                              "JSON string"),
    ({"qubo_solution": {"solutions": [{"frequency": 1e10}]}}, "int is not constructible from JSON number"),
    ({"qubo_solution": {"timing": []}}, "FujitsuDA4ClientSolverTiming is not constructible from JSON"),
    ({"qubo_solution": {"timing": {"solve_time": 12}}}, "Bad optional access"),
    ('{"status": "Done",}', "Read JSON error: Missing a name for object member. at position: 18"),
    ("", "Read JSON error: The document is empty. at position: 0"),
])
def test_reading_errors(fujitsu_service, client, body, value):
    with pytest.raises(RuntimeError) as e:
        answer(fujitsu_service, client, body)
    assert str(e.value) == value


def test_lenient_readings(fujitsu_service, client):
    # A repeated configuration key keeps its first value; a repeated member replaces the earlier one.
    r = answer(fujitsu_service, client, (
        '{"qubo_solution": {"progress": [2, true], "solutions": [{"configuration": {"0": 1, "1": 0, "0": false},'
        ' "frequency": 2.7, "energy": false}], "result_status": 1, "unknown": [1, 2]},'
        ' "status": "Done", "status": "Error", "message": [104, 105], "extra": {"a": null}}'))
    q = r.qubo_solution
    assert [p.energy for p in q.progress] == [2.0, 1.0] and q.result_status is True
    s = q.solutions[0]
    assert (s.configuration, s.frequency, s.energy) == ({"0": True, "1": False}, 2, 0.0)
    assert (r.status, r.message) == (JobStatus.Error, "hi")


def test_job_status_enum():
    assert [int(s) for s in JobStatus] == [0, 1, 2, 3, 4, 5]
    assert [str(s) for s in JobStatus] == ["Done", "Running", "Waiting", "Canceled", "Error", "Deleted"]
    assert repr(JobStatus.Canceled) == "FujitsuDA4ClientJobStatusEnum.Canceled"
    assert zandrel.FujitsuDA3cClient.JobStatus is JobStatus


def test_job_status_info(fujitsu_service, client):
    fujitsu_service.script({"match": "GET /v4/async/jobs", "body": json.dumps({"job_status_list": [
        {"job_id": "b", "job_status": "Running", "start_time": "2024-05-01T10:00:00+09:00"},
        {"job_id": "a", "start_time": "2024-05-01T09:00:00"}, "c"]})})
    c, a, b = client.get_jobs()
    assert (c.job_id, c.job_status) == ("c", JobStatus.Done)
    assert (b.job_id, b.job_status) == ("b", JobStatus.Running)
    assert b.start_time == datetime.datetime(2024, 5, 1, 10, tzinfo=datetime.timezone(datetime.timedelta(hours=9)))
    with pytest.raises(ValueError):
        a.start_time
    assert str(a) == '{"job_id":"a","job_status":"Done","start_time":"2024-05-01T09:00:00"}'
    assert repr(b) == f"FujitsuDA4Client.JobStatusInfo({b})"


def test_pretty_forms(fujitsu_service, client):
    r = answer(fujitsu_service, client, {"qubo_solution": SOLUTION_LIST})
    printer = Printer()
    r._repr_pretty_(printer, True)
    assert printer.calls == [("text", "FujitsuDA4Client.Result(...)")]
    printer = Printer()
    r.qubo_solution.progress[0]._repr_pretty_(printer, False)
    assert printer.calls == [
        ("group", 4, "FujitsuDA4Client.Progress({", "})"), ("breakable", ""), ("text", '"energy": -3.5,'),
        ("breakable",), ("text", '"penalty_energy": 0.0,'), ("breakable",), ("text", '"time": 0.25'),
        ("breakable", ""), ("exit", None, None, None)]
    with pytest.raises(TypeError):
        r._repr_pretty_(printer, 0)


def test_classes_cannot_be_created():
    for cls in (DA4.Progress, DA4.QuboSolution, DA4.SolverTiming, DA4.QuboSolutionList, DA4.Result,
                DA4.CommonError, DA4.JobStatusInfo, DA4.Parameters):
        with pytest.raises(TypeError):
            cls()


def pretty_lines(record):
    printer = Printer()
    record._repr_pretty_(printer, False)
    return [call[1] for call in printer.calls if call[0] == "text"]


def test_text_forms_of_every_record_byte_for_byte(fujitsu_service, client):
    solution_list = {
        "progress": [{"energy": -3.5, "penalty_energy": 0.0, "time": 0.25}],
        "result_status": True,
        "solutions": [{"energy": -4.0, "penalty_energy": 1.0, "frequency": 3, "configuration": {"1": True, "0": False}},
                      {"energy": 0.5, "penalty_energy": 0.0, "frequency": 1, "configuration": {}}],
        "timing": {"solve_time": 1500.0, "total_elapsed_time": 0.0},
    }
    result = {"qubo_solution": solution_list, "status": "Canceled", "message": "m\u00e9"}
    sent = dict(result, qubo_solution=dict(solution_list, timing={"solve_time": "1.5e3", "total_elapsed_time": "0"}))
    r = answer(fujitsu_service, client, sent)
    q = r.qubo_solution
    fujitsu_service.script({"match": "GET /v4/async/jobs", "body": json.dumps({"job_status_list": [
        {"job_id": "j", "job_status": "Error", "start_time": "2024-05-01T09:00:00"}]})})
    (info,) = client.get_jobs()
    fujitsu_service.script({"match": "GET /v1/healthcheck", "status": 503,
                            "body": '{"error":{"code":7,"title":"T","message":"down"}}'})
    error = client.health_check()
    records = [(r, "Result", result), (q, "QuboSolutionList", solution_list),
               (q.progress[0], "Progress", solution_list["progress"][0]),
               (q.solutions[0], "QuboSolution", solution_list["solutions"][0]),
               (q.solutions[1], "QuboSolution", solution_list["solutions"][1]),
               (q.timing, "SolverTiming", solution_list["timing"]),
               (info, "JobStatusInfo", {"job_id": "j", "job_status": "Error", "start_time": "2024-05-01T09:00:00"}),
               (error, "CommonError", {"error": {"code": 7, "title": "T", "message": "down"}})]
    for record, name, value in records:
        compact = json.dumps(value, separators=(",", ":"), ensure_ascii=False)
        shown = json.dumps(value["error"], separators=(",", ":")) if name == "CommonError" else compact
        assert (str(record), repr(record)) == (shown, f"FujitsuDA4Client.{name}({compact})")
        indented = json.dumps(value, indent=4, ensure_ascii=False).split("\n")
        assert pretty_lines(record) == [line[4:] for line in indented[1:-1]], name
