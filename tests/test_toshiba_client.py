"""ToshibaSQBM2Client: settings, endpoint, server version, acceptable degrees, health check and solves
against the local SQBM+ server."""
import base64
import io
import itertools
import json
import logging
import math
import pathlib
import warnings

import numpy as np
import pytest

import zandrel as z

Solver = z.ToshibaSQBM2Client.Solver
D = z.Degree
T = z.VariableType


@pytest.fixture
def log(caplog):
    caplog.set_level(logging.DEBUG, logger="zandrel")
    return lambda level=logging.DEBUG: [(r.levelname, r.getMessage()) for r in caplog.records
                                        if r.name == "zandrel" and r.levelno >= level]


@pytest.fixture
def client(toshiba_service):
    return z.ToshibaSQBM2Client(url=toshiba_service.url)


def version_queries(service):
    return sum(1 for r in service.requests() if r["path"].endswith("/version"))


# ---------------------------------------------------------------------------------------------------
# Settings


def test_defaults():
    c = z.ToshibaSQBM2Client()
    assert str(c) == '{"token":"","url":"","compression":true,"solver":"Qubo","parameters":{}}'
    assert repr(c) == f"ToshibaSQBM2Client({c})"
    assert (c.url, c.token, c.proxy, c.compression, c.solver) == ("", "", None, True, Solver.Qubo)
    assert c.write_request_data is None and c.write_response_data is None
    assert c.acceptable_degrees.objective == {T.Binary: D.Quadratic, T.Ising: D.Zero, T.Integer: D.Zero,
                                              T.Real: D.Zero}
    c.solver = "qplib"
    for get in (lambda: c.acceptable_degrees, lambda: c.version, c.health_check):
        with pytest.raises(ValueError, match="^url is empty$"):
            get()


def test_secrets_are_masked_in_text_forms():
    c = z.ToshibaSQBM2Client("secret-token-1234", "https://user:pw@example.invalid/sqbm",
                             "http://proxyuser:proxypw@127.0.0.1:3128")
    text = str(c)
    assert "secret-token" not in text and "pw@" not in text and "proxyuser" not in text
    assert json.loads(text)["token"] == "****1234"
    assert json.loads(text)["url"] == "https://****@example.invalid/sqbm"
    assert json.loads(text)["proxy"] == "http://****@127.0.0.1:3128"
    assert c.token == "secret-token-1234" and c.proxy == "http://proxyuser:proxypw@127.0.0.1:3128"


def test_url_setting():
    c = z.ToshibaSQBM2Client(url="")
    assert c.url == ""
    c.url = "http://127.0.0.1:1/a"
    with pytest.raises(ValueError, match="^url is empty$"):
        c.url = ""
    assert c.url == "http://127.0.0.1:1/a"


@pytest.mark.parametrize("given, expected", [
    ("PUBO", Solver.Pubo), ("Qplib", Solver.Qplib), ("qubo", Solver.Qubo), (Solver.Pubo, Solver.Pubo)])
def test_solver_setter(given, expected):
    c = z.ToshibaSQBM2Client()
    c.solver = given
    assert c.solver == expected
    assert json.loads(str(c))["solver"] == str(expected)


def test_solver_setter_refusals():
    c = z.ToshibaSQBM2Client()
    with pytest.raises(ValueError, match="^conversion from string qubo2 to enum type ToshibaSQBM2ClientSolver failed$"):
        c.solver = "qubo2"
    with pytest.raises(TypeError):
        c.solver = 1
    with pytest.raises(TypeError):
        c.compression = 1


def test_paths_and_parameters(tmp_path):
    c = z.ToshibaSQBM2Client()
    c.write_request_data = str(tmp_path / "a.h5")
    c.write_response_data = tmp_path / "b.json"
    assert c.write_request_data == pathlib.Path(tmp_path / "a.h5")
    assert json.loads(str(c))["write_response_data"] == str(tmp_path / "b.json")
    c.write_request_data = None
    assert c.write_request_data is None
    p = c.parameters
    p.steps = 10
    assert json.loads(str(c))["parameters"] == {"steps": 10}
    del c
    p.steps = 11
    assert p.steps == 11


def test_relay_endpoint(testing):
    token, relay = testing.toshiba_relay_token(True)
    c = z.ToshibaSQBM2Client(token)
    assert testing.toshiba_resolve_endpoint(c) == relay and relay.endswith("/api/sqbmplus")
    c.url = "http://127.0.0.1:1/x"
    assert testing.toshiba_resolve_endpoint(c) == "http://127.0.0.1:1/x"
    short, _ = testing.toshiba_relay_token(False)
    assert testing.toshiba_resolve_endpoint(z.ToshibaSQBM2Client(short)) == ""
    assert testing.toshiba_resolve_endpoint(z.ToshibaSQBM2Client(short + "xx")) == ""


# ---------------------------------------------------------------------------------------------------
# Server version and acceptable degrees


def test_version_is_cached_until_url_or_token_change(client, toshiba_service):
    assert client.version == "2.0.1" and client.version == "2.0.1"
    assert version_queries(toshiba_service) == 1
    assert json.loads(str(client))["version"] == "2.0.1"
    client.url = client.url
    client.token = ""
    client.solver = "pubo"
    assert client.version == "2.0.1" and version_queries(toshiba_service) == 1
    client.token = "abc"
    assert "version" not in json.loads(str(client))
    assert client.version == "2.0.1" and version_queries(toshiba_service) == 2
    client.url = client.url.rstrip("/")
    assert client.version == "2.0.1" and version_queries(toshiba_service) == 3


def test_copies_are_independent(testing, client, toshiba_service):
    client.version
    client.parameters.steps = 5
    copy = testing.toshiba_copy_client(client)
    assert str(copy) == str(client)
    copy.url = "http://127.0.0.1:1/elsewhere"
    copy.parameters.steps = 6
    assert "version" not in json.loads(str(copy))
    assert client.url == toshiba_service.url and client.parameters.steps == 5
    assert json.loads(str(client))["version"] == "2.0.1"
    moved = testing.toshiba_move_client(client)
    assert moved.url == toshiba_service.url and client.url == "" and client.token == ""
    moved.url = "http://127.0.0.1:2/"
    assert "version" not in json.loads(str(moved))


@pytest.mark.parametrize("version, real", [("2.0.1", D.Quadratic), ("2.0.0", D.Zero), ("3.0.0", D.Quadratic),
                                           ("2.0.1-rc.1", D.Zero), ("2.0.2-alpha", D.Quadratic)])
def test_qplib_degrees_follow_the_version(client, toshiba_service, version, real):
    toshiba_service.configure(version=version)
    client.solver = "qplib"
    d = client.acceptable_degrees
    assert d.objective == {T.Binary: D.Quadratic, T.Ising: D.Zero, T.Integer: D.Zero, T.Real: real}
    linear = D.Linear if real == D.Quadratic else D.Zero
    assert d.equality_constraints == {T.Binary: D.Linear, T.Ising: D.Zero, T.Integer: D.Zero, T.Real: linear}
    assert d.inequality_constraints == d.equality_constraints


def test_pubo_degrees_need_no_server():
    c = z.ToshibaSQBM2Client()
    c.solver = "pubo"
    assert c.acceptable_degrees.objective == {T.Binary: D.Quartic, T.Ising: D.Zero, T.Integer: D.Zero,
                                              T.Real: D.Quartic}


@pytest.mark.parametrize("script, error, message", [
    ({"status": 404}, RuntimeError, "^GET /version failed: 404: Not Found$"),
    ({"status": 429}, RuntimeError, "^GET /version failed: 429: Too Many Requests$"),
    ({"body": "not json\n"}, RuntimeError, r"^Failed to parse JSON response: not json\\n$"),
    ({"body": "[]"}, RuntimeError, r"^Failed to parse JSON response: \[\]$"),
    ({"body": '{"version": 201}'}, RuntimeError, "^Bad optional access$"),
    ({"body": '{"v": "2.0.1"}'}, RuntimeError, "^Bad optional access$"),
    ({"body": '{"version": 201, "version": "2.0.1"}'}, RuntimeError, "^Bad optional access$"),
    ({"body": '{"version": " 2.0.1"}'}, ValueError, r"^semver::version::from_string invalid version\.$"),
    ({"body": '{"version": "2.0.1\\n"}'}, ValueError, r"^semver::version::from_string invalid version\.$"),
])
def test_version_errors(client, toshiba_service, script, error, message):
    toshiba_service.script({"match": "GET /version", **script})
    client.solver = "qplib"
    with pytest.raises(error, match=message):
        client.acceptable_degrees
    assert "version" not in json.loads(str(client)) or error is ValueError


@pytest.mark.parametrize("text, parts", [
    ("2.0.1", (2, 0, 1, 3, 0)), ("0.0.0", (0, 0, 0, 3, 0)), ("65535.1.2", (65535, 1, 2, 3, 0)),
    ("1.2.3-alpha", (1, 2, 3, 0, 0)), ("1.2.3-beta.4", (1, 2, 3, 1, 4)), ("1.2.3-rc.65535", (1, 2, 3, 2, 65535)),
])
def test_semantic_versions(testing, text, parts):
    assert testing.toshiba_semver(text) == parts


@pytest.mark.parametrize("text", ["", "2.0", "2.0.1.", "2.0.1-", "2.0.1-gamma", "2.0.1-rc.", "65536.0.0", "v2.0.1",
                                  "2.0.1 ", "2.0.-1", "2.0.1-rc.1.2", "2.0.1+build"])
def test_invalid_semantic_versions(testing, text):
    with pytest.raises(ValueError, match=r"^semver::version::from_string invalid version\.$"):
        testing.toshiba_semver(text)


def test_semantic_version_order(testing):
    ordered = ["1.9.9", "2.0.0", "2.0.1-alpha", "2.0.1-alpha.1", "2.0.1-beta", "2.0.1-rc.2", "2.0.1-rc.10", "2.0.1",
               "2.0.2", "2.1.0", "10.0.0"]
    for a, b in itertools.combinations(ordered, 2):
        assert testing.toshiba_semver_less(a, b) and not testing.toshiba_semver_less(b, a)


# ---------------------------------------------------------------------------------------------------
# Health check


def test_health_check(client, toshiba_service, log):
    assert client.health_check() is True
    toshiba_service.script({"match": "GET /healthcheck", "status": 503})
    with pytest.raises(RuntimeError, match="^$"):
        client.health_check()
    assert log(logging.ERROR) == [("ERROR", "GET /healthcheck failed: 503: Service Unavailable")]


def test_health_check_of_an_unreachable_server(log):
    import socket

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    c = z.ToshibaSQBM2Client(url=f"http://127.0.0.1:{port}/")
    with pytest.raises(RuntimeError, match="^maximum retries exceeded: Connection failed$"):
        c.health_check()
    assert [m for _, m in log(logging.WARNING)] == [
        f"Connection failed, retrying after sleep 1 second ({k}/3)" for k in (1, 2, 3)]


# ---------------------------------------------------------------------------------------------------
# Ctrl-C ends every exchange with the server

CTRL_C_SCRIPT = """
import os, socket, sys, time
import zandrel as z

listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(1)  # never accepts: every request waits for an answer
client = z.ToshibaSQBM2Client(url="http://127.0.0.1:%d/" % listener.getsockname()[1])
q = z.VariableGenerator().array("Binary", 2)
calls = {"version": lambda: client.version, "health": client.health_check, "solve": lambda: client.solve(q[0] * q[1])}
print("threads", len(os.listdir("/proc/self/task")), flush=True)
start = time.monotonic()
try:
    calls[sys.argv[1]]()
    print("outcome returned")
except RuntimeError as e:
    print("outcome", type(e).__name__, e)
print("seconds", time.monotonic() - start)
"""


@pytest.mark.parametrize("call", ["version", "health", "solve"])
def test_ctrl_c_ends_the_wait(tmp_path, call):
    import os

    from net_support import thread_count
    from isolated import ctrl_c_script, wait_until

    script = tmp_path / "blocking.py"
    script.write_text(CTRL_C_SCRIPT)
    env = dict(os.environ, PYTHONPATH=os.path.dirname(z.__file__))

    def ready(proc, line):
        baseline = int(line.split()[1])
        wait_until(lambda: thread_count(proc.pid) >= baseline + 1)

    lines, _ = ctrl_c_script([script, call], env, ready, settle=0.2)
    assert lines["outcome"] == "RuntimeError KeyboardInterrupt"
    assert float(lines["seconds"]) < 5


# ---------------------------------------------------------------------------------------------------
# Requests as the solve pipeline builds them (converted models)


def test_converted_matrix_folds_penalties(testing):
    h5py = pytest.importorskip("h5py")
    import io

    g = z.VariableGenerator()
    m = g.matrix("Binary", 3)
    m.quadratic = np.array([[1.0, 2, 0], [0, 0, 0], [0, 0, 0]])
    m.linear = np.array([0.0, 1, 0])
    m.constant = 1.0
    xs = m.variable_array
    c = z.ToshibaSQBM2Client()
    constraint = z.equal_to(xs[0] + xs[2], 1)
    path, body, offset = testing.toshiba_request(c, m, [constraint], True)
    # The penalty (x0 + x2 - 1)^2 = -x0 - x2 + 2 x0 x2 + 1 is folded into Q, p and the constant.
    table = h5py.File(io.BytesIO(body), "r")["qubo/data"][:].tolist()
    assert table == [[0.0, 0.0, 0.0], [2.0, 1.0, 0.0], [2.0, 0.0, -1.0]]
    assert offset == 2.0 and path == "/solver/qubo"


def test_converted_matrix_refuses_penalty_ids_outside_it(testing):
    g = z.VariableGenerator()
    m = g.matrix("Binary", 2)
    outside = g.scalar("Binary")
    c = z.ToshibaSQBM2Client()
    with pytest.raises(ValueError, match="^the variable id 2 of a penalty polynomial is outside the matrix of 2 "):
        testing.toshiba_request(c, m, [z.equal_to(m.variable_array[0] + outside, 1)], True)
