"""KelvorthClient: settings, parameters, text forms with the token masked, dry runs, and solves
against the local annealing service."""
import datetime
import itertools
import json
import logging

import numpy as np
import pytest

import zandrel

TOKEN = "0123456789abcdef"


@pytest.fixture
def gen():
    return zandrel.VariableGenerator()


@pytest.fixture
def client(kelvorth_service):
    return zandrel.KelvorthClient(url=kelvorth_service.url)


def test_defaults_and_text_forms():
    c = zandrel.KelvorthClient()
    assert c.url.startswith("https://") and c.token == "" and c.proxy is None and c.compression is True
    assert c.write_request_data is None and c.write_response_data is None
    text = json.loads(str(c))
    assert list(text) == ["url", "token", "compression", "parameters"]
    assert text["parameters"] == {"outputs": {}}
    assert repr(c) == f"KelvorthClient({c})"
    assert zandrel.KelvorthClient(url="").url == c.url


def test_secrets_masked_in_text_forms_only():
    c = zandrel.KelvorthClient(TOKEN, "https://user:pw@solver.test", "http://me:secret@proxy.test:3128")
    text = json.loads(str(c))
    assert text["token"] == "****cdef"
    assert text["url"] == "https://****@solver.test"
    assert text["proxy"] == "http://****@proxy.test:3128"
    assert TOKEN not in repr(c) and "secret" not in repr(c)
    assert c.token == TOKEN and c.proxy == "http://me:secret@proxy.test:3128"


def test_checks_keep_the_old_value():
    c = zandrel.KelvorthClient(url="https://a.test")
    with pytest.raises(ValueError, match="url is empty"):
        c.url = ""
    c.parameters.num_gpus = 2
    with pytest.raises(ValueError, match="num_gpus must be >= 0"):
        c.parameters.num_gpus = -1
    assert (c.url, c.parameters.num_gpus) == ("https://a.test", 2)


@pytest.mark.parametrize("value, stored_ms", [
    (1000, 1000),
    (2, 2),
    (2.0, 2000),
    (1.5, 1500),
    (datetime.timedelta(microseconds=1999), 1),
    (datetime.timedelta(microseconds=-500), 0),
    (datetime.timedelta(days=30), 30 * 86400000),
])
def test_parameter_timeout_forms(value, stored_ms):
    p = zandrel.KelvorthClient().parameters
    p.timeout = value
    assert p.timeout == datetime.timedelta(milliseconds=stored_ms)
    assert json.loads(str(p))["timeout"] == stored_ms
    p.timeout = None
    assert p.timeout is None and str(p) == '{"outputs":{}}'


@pytest.mark.parametrize("value, error", [(-1, ValueError), (2**31, TypeError), ("1", TypeError)])
def test_parameter_timeout_refused(value, error):
    p = zandrel.KelvorthClient().parameters
    p.timeout = 5
    with pytest.raises(error):
        p.timeout = value
    assert p.timeout == datetime.timedelta(milliseconds=5)


def test_outputs_text_and_strict_bools():
    p = zandrel.KelvorthClient().parameters
    p.outputs.spins = True
    p.outputs.num_outputs = 10
    assert str(p.outputs) == '{"spins":true,"num_outputs":10}'
    assert str(p) == '{"outputs":{"spins":true,"num_outputs":10}}'
    with pytest.raises(TypeError):
        p.outputs.sort = 1
    with pytest.raises(TypeError):
        zandrel.KelvorthClient.Parameters()


def test_acceptable_degrees_is_new_each_time():
    c = zandrel.KelvorthClient()
    assert c.acceptable_degrees is not c.acceptable_degrees


def test_dry_run_writes_request_file(tmp_path, gen):
    q = gen.array("Binary", 2)
    c = zandrel.KelvorthClient(url="https://unused.test")
    assert c.solve(q[0] * q[1] - q[0], dry_run=True) is None
    path = tmp_path / "request.json"
    c.write_request_data = path
    c.solve(q[0] * q[1] - q[0], zandrel.equal_to(q.sum(), 1), dry_run=True)
    request = json.loads(path.read_text())
    assert request["outputs"] == {} and "constraints" in request
    with pytest.raises(TypeError):
        c.solve(q[0], dry_run=1)


def brute_force(poly, variables):
    best = None
    for bits in itertools.product([0, 1], repeat=len(variables)):
        value = float(poly.substitute(dict(zip(variables, bits))))
        best = value if best is None else min(best, value)
    return best


def test_solve_reaches_the_optimum(client, kelvorth_service, gen):
    q = gen.array("Binary", 6)
    rng = np.random.default_rng(3)
    f = sum(float(rng.normal()) * q[i] * q[j] for i in range(6) for j in range(i, 6))
    client.token = TOKEN
    client.parameters.outputs.feasibilities = True
    result = client.solve(f)
    assert isinstance(result, zandrel.KelvorthClient.Result)
    assert result.energies[0] == pytest.approx(brute_force(f, list(q)))
    assert result.energies.flags.writeable is False and result.spins[0].dtype == np.int8
    assert isinstance(result.execution_time.annealing_time, datetime.timedelta)
    assert json.loads(str(result))["energies"][0] == pytest.approx(result.energies[0])
    sent = kelvorth_service.requests()[-1]
    assert TOKEN not in json.dumps(sent)


def test_response_file_and_service_message(client, kelvorth_service, gen, tmp_path, caplog):
    q = gen.array("Binary", 2)
    client.write_response_data = tmp_path / "answer.json"
    kelvorth_service.script({"match": "POST /solve", "status": 200,
                             "body": json.dumps({"energies": [0.0], "spins": [[0, 0]], "message": "hello\nforged"})})
    with caplog.at_level(logging.WARNING, logger="zandrel"):
        result = client.solve(q[0] * q[1])
    assert result.message == "hello\nforged"
    assert "hello\\nforged" in caplog.text
    assert json.loads((tmp_path / "answer.json").read_text())["message"] == "hello\nforged"


@pytest.mark.parametrize("status, body, text", [
    (400, {"error": "bad model"}, "400: Bad Request, bad model"),
    (500, "  ", "500: Internal Server Error"),
    (500, "oops", "500: Internal Server Error\noops"),
    (500, [1, 2], "500: Internal Server Error\n[1,2]"),
    # A repeated "error": the first one is the service's message.
    (400, '{"error":"first","error":"second"}', "400: Bad Request, first"),
    (400, '{"error":1,"error":"second"}', '400: Bad Request\n{"error":1,"error":"second"}'),
])
def test_error_forms(client, kelvorth_service, gen, status, body, text):
    q = gen.array("Binary", 2)
    kelvorth_service.script({"match": "POST /solve", "status": status,
                             "body": body if isinstance(body, str) else json.dumps(body, separators=(",", ":"))})
    with pytest.raises(RuntimeError) as error:
        client.solve(q[0] * q[1])
    assert str(error.value).replace(" ", "") == text.replace(" ", "")


def test_unparsable_answer(client, kelvorth_service, gen):
    q = gen.array("Binary", 2)
    kelvorth_service.script({"match": "POST /solve", "status": 200, "body": "[1]"})
    with pytest.raises(RuntimeError, match=r"Failed to parse JSON response: \[1\]"):
        client.solve(q[0] * q[1])


def test_version(client):
    assert isinstance(client.version, str)


@pytest.mark.parametrize("body, version", [
    ('{"status":"ok","version":"1.2.3"}', "1.2.3"),
    ('{"status":"ok"}', ""),
    ('{"version":"1","other":2,"version":"2"}', "2"),
    ('{"version":2}', None),
    ('{"status":1,"version":"1"}', None),
    ('{"version":"1","version":null}', None),
    ("[]", None),
    ("not json", None),
])
def test_version_answers(client, kelvorth_service, body, version):
    kelvorth_service.script({"match": "GET /health", "status": 200, "body": body})
    if version is None:
        with pytest.raises(RuntimeError) as error:
            client.version
        assert str(error.value) == "Failed to parse JSON response: " + body
    else:
        assert client.version == version


def test_pretty_form_masks_the_token():
    from ipython_printer import Printer

    printer = Printer()
    zandrel.KelvorthClient(TOKEN)._repr_pretty_(printer, False)
    assert printer.calls[0] == ("group", 4, "KelvorthClient({", "})")
    texts = [call[1] for call in printer.calls if call[0] == "text"]
    assert '"token": "****cdef",' in texts and TOKEN not in "".join(texts)
    cycle = Printer()
    zandrel.KelvorthClient()._repr_pretty_(cycle, True)
    assert cycle.calls == [("text", "KelvorthClient(...)")]


def test_dry_run_request_file_byte_for_byte(tmp_path, gen):
    q = gen.array("Binary", 3)
    c = zandrel.KelvorthClient(url="https://unused.test")
    c.write_request_data = tmp_path / "request.json"
    p = c.parameters
    p.outputs.spins, p.outputs.num_outputs = False, 2
    p.timeout, p.num_gpus, p.penalty_calibration = 1.5, 1, True
    c.solve(0.5 * q[0] * q[1] - q[2], zandrel.less_equal(q[0] + q[2], 1), dry_run=True)
    assert c.write_request_data.read_text() == (
        '{"outputs":{"spins":false,"num_outputs":2},"timeout":1500,"num_gpus":1,"penalty_calibration":true,'
        '"constraints":[{"penalty":[[0,2,1.0]],"multiplier":1.0,"condition":{"left":[[0,1.0],[2,1.0]],"op":"LE",'
        '"right":1.0}}],"polynomial":[[0,1,0.5],[2,-1.0]]}')
