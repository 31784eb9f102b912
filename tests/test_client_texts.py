"""Text that leaves the clients: secrets of any text masked by characters in every text form; text of
a service or a library that is not UTF-8 escaped, in errors and log records alike, so that no task of
parallel_solve loses its result to another task's text, and in the getters and text forms of a good
answer's record; the client's own secrets masked where a service quotes them back, in any form."""
import base64
import enum
import gzip
import json
import logging
import os
import pathlib
import re
import textwrap
import urllib.parse
import warnings
import zlib

import pytest

import zandrel
from conftest import FUJITSU_KEY
from ipython_printer import Printer
from net_support import RawServer

GUROBI_STANDIN = str(pathlib.Path(zandrel.__file__).parent / "libgurobi_standin.so")

# A secret and how a text form shows it: the last four characters of one longer than eight.
SECRETS = [("ключ€", "****"), ("пароль€", "****"), ("tökén-ünïcødé-sécret-€", "****et-€")]
SECRET, SHOWN = SECRETS[-1]

CLASSES = {"kelvorth": zandrel.KelvorthClient, "nec": zandrel.NECVA2Client, "toshiba": zandrel.ToshibaSQBM2Client,
           "fujitsu": zandrel.FujitsuDA4Client, "fujitsu3c": zandrel.FujitsuDA3cClient,
           "dwave": zandrel.DWaveSamplerClient, "leap_hybrid": zandrel.LeapHybridSamplerClient,
           "leap_cqm": zandrel.LeapHybridCQMSamplerClient}
# The route of each HTTP client's solve request on its stand-in.
SOLVE_ROUTE = {"kelvorth": "POST /solve", "nec": "POST /solve", "toshiba": "POST /solver/qubo",
               "fujitsu": "POST /v4/async/qubo/solve", "fujitsu3c": "POST /v3c/async/qubo/solve"}


def pretty(obj):
    printer = Printer()
    obj._repr_pretty_(printer, False)
    return "".join(call[1] for call in printer.calls if call[0] == "text")


def service_of(name, request):
    return request.getfixturevalue(f"{'fujitsu' if name.startswith('fujitsu') else name}_service")


def http_client(name, request, token=""):
    """A client of the stand-in service; a Fujitsu client whose token the service does not know has
    its health check answered."""
    service = service_of(name, request)
    if name.startswith("fujitsu"):
        client = CLASSES[name](token=token or FUJITSU_KEY, url=service.url.rstrip("/"))
        if token:
            service.script({"match": "GET /v1/healthcheck", "body": "{}", "times": 100})
        return client
    client = CLASSES[name](url=service.url)
    client.token = token
    return client


def b64(data):
    return base64.b64encode(data).decode()


def quadratic():
    x = zandrel.VariableGenerator().array("Binary", 2)
    return x[0] * x[1] - x[0]


# -- secrets of any text in the text forms

@pytest.mark.parametrize("secret, shown", SECRETS)
@pytest.mark.parametrize("name", list(CLASSES))
def test_text_forms_mask_a_secret_of_any_text_by_characters(name, secret, shown, request):
    if name in ("dwave", "leap_hybrid", "leap_cqm"):
        request.getfixturevalue("dwave_cloud")  # the text forms read the solver
    client = CLASSES[name]()
    client.token = secret
    text = str(client)
    assert json.loads(text)["token"] == shown
    assert repr(client).endswith(f"Client({text})")
    for form in (text, repr(client), pretty(client)):
        # The D-Wave clients write their JSON with ASCII only.
        assert secret not in form and json.dumps(secret)[1:-1] not in form
        assert shown in form or json.dumps(shown)[1:-1] in form
    assert client.token == secret


@pytest.mark.parametrize("name", [name for name in CLASSES if name not in ("dwave", "leap_hybrid", "leap_cqm")])
def test_text_forms_print_file_settings_whose_path_is_not_utf8(name):
    client = CLASSES[name]()
    client.write_request_data = os.fsdecode(b"/tmp/request-\xfc.json")
    text = str(client)
    assert json.loads(text)["write_request_data"] == "/tmp/request-\ufffd.json"
    assert repr(client).endswith(f"({text})") and pretty(client)


@pytest.mark.parametrize("secret, shown", SECRETS)
def test_gurobi_secret_parameters_print(secret, shown):
    client = zandrel.GurobiClient()
    client.parameters.cloud_secret_key = secret
    assert json.loads(str(client.parameters))["cloud_secret_key"] == shown
    for form in (str(client), repr(client), pretty(client), repr(client.parameters), pretty(client.parameters)):
        assert secret not in form and shown in form


# -- text that is not UTF-8

LATIN1 = b"<html>Ung\xfcltige Anfrage</html>"
LATIN1_SHOWN = "<html>Ung\\xfcltige Anfrage</html>"

# Answers to a solve request: status 500 with a Latin-1 page, with a body compressed although the
# client did not ask for it (gzip, deflate), and status 200 with a Latin-1 body; and a Kelvorth
# answer whose message holds raw bytes.
UNDECODABLE = {
    "latin1-500": {"status": 500, "body_b64": b64(LATIN1)},
    "gzip-500": {"status": 500, "body_b64": b64(gzip.compress(LATIN1)), "headers": {"Content-Encoding": "gzip"}},
    "deflate-500": {"status": 500, "body_b64": b64(zlib.compress(LATIN1)), "headers": {"Content-Encoding": "deflate"}},
    "latin1-200": {"status": 200, "body_b64": b64(LATIN1)},
    "raw-message": {"status": 200, "body_b64": b64(b'{"energies":[-1.0],"spins":[[1,0]],"message":"Ung\xfcltig"}')},
}
CASES = [(name, answer) for name in ["kelvorth", "nec", "toshiba", "fujitsu"] for answer in list(UNDECODABLE)[:4]]
CASES.append(("kelvorth", "raw-message"))
# The whole error text where the client quotes the body.
UNDECODABLE_TEXT = {
    ("kelvorth", "latin1-500"): "500: Internal Server Error\n" + LATIN1_SHOWN,
    ("kelvorth", "latin1-200"): "Failed to parse JSON response: " + LATIN1_SHOWN,
    ("kelvorth", "raw-message"): 'Failed to parse JSON response: {"energies":[-1.0],"spins":[[1,0]],'
                                 '"message":"Ung\\xfcltig"}',
    ("nec", "latin1-500"): "500: Internal Server Error\n" + LATIN1_SHOWN,
    ("nec", "latin1-200"): "failed to parse JSON response: " + LATIN1_SHOWN,
    ("toshiba", "latin1-500"): "500: Internal Server Error, " + LATIN1_SHOWN,
    ("toshiba", "latin1-200"): "Failed to parse JSON response: " + LATIN1_SHOWN,
    ("fujitsu", "latin1-500"): "500: Internal Server Error, " + LATIN1_SHOWN,
}


@pytest.mark.parametrize("name, answer", CASES)
def test_undecodable_answer_is_a_runtime_error_with_its_text_escaped(name, answer, request):
    client = http_client(name, request)
    service_of(name, request).script({"match": SOLVE_ROUTE[name], **UNDECODABLE[answer]})
    with pytest.raises(RuntimeError) as raised:
        client.solve(quadratic())
    text = str(raised.value)
    if (name, answer) in UNDECODABLE_TEXT:
        assert text == UNDECODABLE_TEXT[(name, answer)]
    elif answer.startswith("gzip"):
        assert text.startswith("500: Internal Server Error") and "\\x1f\\x8b\\x08" in text
    elif answer.startswith("deflate"):
        assert text.startswith("500: Internal Server Error") and "\\x9c" in text


@pytest.fixture
def gurobi_script(tmp_path, monkeypatch):
    """Scripts the Gurobi stand-in: script(text)."""
    script_file = tmp_path / "gurobi_script.txt"
    script_file.write_text("")
    monkeypatch.setenv("GUROBI_STANDIN_SCRIPT", str(script_file))
    return lambda text: script_file.write_text(textwrap.dedent(text))


@pytest.mark.parametrize("name, answer", CASES + [("gurobi", "latin1")])
def test_parallel_solve_keeps_the_results_beside_an_undecodable_failure(name, answer, request, gurobi_script,
                                                                        caplog):
    if name == "gurobi":
        gurobi_script("fail GRBoptimize 10001\nmessage Ung\\xfcltige Anfrage\n")
        bad, good = zandrel.GurobiClient(GUROBI_STANDIN), http_client("kelvorth", request)
        shown = "Ung\\xfcltige Anfrage"
    else:
        bad, good = http_client(name, request), zandrel.GurobiClient(GUROBI_STANDIN)
        service_of(name, request).script({"match": SOLVE_ROUTE[name], **UNDECODABLE[answer]})
        # What the record shows of the answer where the error quotes it.
        quoted = (name, answer) in UNDECODABLE_TEXT or "zip" in answer or "deflate" in answer
        shown = "\\x" if quoted else ""
    model = zandrel.Model(quadratic())
    with caplog.at_level(logging.ERROR, logger="zandrel"):
        results = zandrel.parallel_solve([model, model, model], [good, bad, good])
    assert results[1] is None
    assert results[0].best.objective == results[2].best.objective == -1
    failure = [r.getMessage() for r in caplog.records if r.getMessage().startswith("solve 0: RuntimeError: ")]
    assert len(failure) == 1 and shown in failure[0]
    assert "parallel 1: all solves failed. None will be put in the result." in caplog.messages


# -- a good answer whose text is not UTF-8

RAW = b"bad \xff\xfe end"
RAW_SHOWN = "bad \\xff\\xfe end"


def raw_answer(match, value, **entry):
    """A scripted answer: `value` as JSON with the bytes RAW in place of each "<raw>"."""
    return {"match": match, "body_b64": b64(json.dumps(value).encode().replace(b"<raw>", RAW)), **entry}


# Per client: answers to a solve of x0 * x1 - x0 whose best solution is x0 = 1, x1 = 0, with RAW in
# every text field, and those fields read from the record, each with what it holds before RAW.
# The Fujitsu job id goes back to the service as it came, percent-encoded in the result's path.
RAW_ANSWERS = {
    "toshiba": ([raw_answer("POST /solver/qubo", {"id": "<raw>", "time": 0.1, "message": "<raw>", "value": -1,
                                                  "result": [1, 0], "param": {"algos": "<raw>"}, "count": 1})],
                lambda r: [("", r.id), ("", r.message), ("", r.param.algos)]),
    "nec": ([raw_answer("POST /solve", {"result": [{"energy": -1, "spin": {"0<raw>": 1, "1": 0}, "time": 0.1}],
                                        "timing": {"execution_time": 0.1}})],
            lambda r: [("0", list(r.result[0].spin)[0])]),
    "fujitsu": ([raw_answer("POST /v4/async/qubo/solve", {"status": "Running", "job_id": "j<raw>"}),
                 raw_answer("DELETE /v4/async/jobs/result/j" + urllib.parse.quote(RAW, safe=""), {
                     "status": "Deleted", "message": "<raw>", "qubo_solution": {
                         "result_status": True, "progress": [], "timing": {"solve_time": "1"},
                         "solutions": [{"energy": -1, "configuration": {"0<raw>": True, "1": False}}]}})],
                lambda r: [("", r.message), ("0", list(r.qubo_solution.solutions[0].configuration)[0])]),
    "gurobi": ("var_name bad \\xff\\xfe end\n", lambda r: [("", r.var_names[0][:-1])]),
}


def json_texts(value):
    """Every key and string of a JSON value."""
    if isinstance(value, dict):
        return [t for k, v in value.items() for t in [k, *json_texts(v)]]
    if isinstance(value, list):
        return [t for v in value for t in json_texts(v)]
    return [value] if isinstance(value, str) else []


def assert_prints_raw(record, *others):
    """The record's text forms are str, its JSON holds RAW escaped; so do the others' forms."""
    assert any(RAW_SHOWN in text for text in json_texts(json.loads(str(record))))
    for obj in (record, *others):
        for form in (str(obj), repr(obj), pretty(obj)):
            assert "\\xff" in form


@pytest.mark.parametrize("name", list(RAW_ANSWERS))
def test_good_answer_whose_text_is_not_utf8_reads_and_prints(name, request, gurobi_script):
    answers, fields = RAW_ANSWERS[name]
    if name == "gurobi":
        gurobi_script(answers)
        client = zandrel.GurobiClient(GUROBI_STANDIN)
    else:
        client = http_client(name, request)
        if name == "fujitsu":
            client.parameters.time_limit_sec = 1
        service_of(name, request).script(*answers)
    x = zandrel.VariableGenerator().array("Binary", 2)
    result = zandrel.solve(x[0] * x[1] - x[0], client)
    assert (result.best.values[x[0]], result.best.values[x[1]], result.best.objective) == (1, 0, -1)
    record = result.client_result
    assert [field for _, field in fields(record)] == [prefix + RAW_SHOWN for prefix, _ in fields(record)]
    assert_prints_raw(record, result)


def test_fujitsu_job_and_error_records_whose_text_is_not_utf8_read_and_print(request):
    client, service = http_client("fujitsu", request), service_of("fujitsu", request)
    service.script(raw_answer("GET /v4/async/jobs", {"job_status_list": [{"job_id": "<raw>", "start_time": "<raw>"}]}))
    (info,) = client.get_jobs()
    service.script(raw_answer("GET /v1/healthcheck", {"error": {"code": 7, "title": "<raw>", "message": "<raw>"}},
                              status=503))
    error = client.health_check()
    assert (info.job_id, error.title, error.message) == (RAW_SHOWN,) * 3
    with pytest.raises(ValueError, match="does not match format"):
        info.start_time
    assert_prints_raw(info)
    assert_prints_raw(error)


@pytest.mark.parametrize("name", ["nec", "fujitsu"])
def test_answer_key_that_is_no_number_is_quoted_escaped_and_masked(name, request):
    key = "\x1b" + SECRET
    client = http_client(name, request, token=SECRET)
    if name == "nec":
        answers = [{"match": "POST /solve", "body": json.dumps(
            {"result": [{"energy": -1, "spin": {key: 1}, "time": 0.1}], "timing": {"execution_time": 0.1}})}]
    else:
        client.parameters.time_limit_sec = 1
        answers = [{"match": "POST /v4/async/qubo/solve", "body": json.dumps({"status": "Running", "job_id": "j"})},
                   {"match": "DELETE /v4/async/jobs/result/j", "body": json.dumps({
                       "status": "Deleted", "qubo_solution": {"result_status": True,
                                                              "solutions": [{"configuration": {key: True}}]}})}]
    service_of(name, request).script(*answers)
    with pytest.raises(RuntimeError) as raised:
        zandrel.solve(quadratic(), client)
    assert str(raised.value) == "invalid variable index: \\x1b" + SHOWN


# -- the client's own secrets quoted back by a service

def echo(secret):
    return f"bad credentials {{'Authorization': 'Bearer {secret}'}}"


# (client, answer to the solve request): each error form of the client, and a body that is no error
# record (quoted whole), with the secret as it is and as JSON with ASCII only shows it.
ECHOES = [
    ("kelvorth", {"status": 500, "body": json.dumps({"error": echo(SECRET)}, ensure_ascii=False)}),
    ("kelvorth", {"status": 500, "body": json.dumps({"detail": echo(SECRET)})}),
    ("kelvorth", {"status": 401, "body": echo(SECRET)}),
    ("nec", {"status": 500, "body": json.dumps({"type": "Auth", "message": echo(SECRET)}, ensure_ascii=False)}),
    ("nec", {"status": 500, "body": json.dumps({"detail": echo(SECRET)})}),
    ("toshiba", {"status": 500, "body": json.dumps({"detail": echo(SECRET)})}),
    ("toshiba", {"status": 503, "body": echo(SECRET)}),
    ("fujitsu", {"status": 500, "body": json.dumps({"error": {"code": 500, "message": echo(SECRET)}},
                                                   ensure_ascii=False)}),
    ("fujitsu", {"status": 400, "body": json.dumps({"message": [{"message": echo(SECRET)}]})}),
    ("fujitsu", {"status": 500, "body": echo(SECRET)}),
    ("fujitsu3c", {"status": 500, "body": json.dumps({"error": {"code": 500, "message": echo(SECRET)}})}),
]


def assert_masked(text, *secrets):
    for secret in secrets:
        assert secret not in text and json.dumps(secret)[1:-1] not in text
    assert MASKED_FORM in text


MASKED_FORM = f"Bearer {SHOWN}"


@pytest.mark.parametrize("name, answer", ECHOES)
def test_service_error_quoting_the_token_shows_it_masked(name, answer, request):
    client = http_client(name, request, token=SECRET)
    service_of(name, request).script({"match": SOLVE_ROUTE[name], **answer})
    with pytest.raises(RuntimeError) as raised:
        client.solve(quadratic())
    assert_masked(str(raised.value), SECRET)


@pytest.mark.parametrize("name", ["kelvorth", "nec"])
def test_health_check_error_quoting_the_token_shows_it_masked(name, request):
    client = http_client(name, request, token=SECRET)
    service_of(name, request).script({"match": "GET /health", "status": 500, "body": echo(SECRET), "times": 2})
    for call in (lambda: client.solve(quadratic()), lambda: client.version):
        with pytest.raises(RuntimeError) as raised:
            call()
        assert_masked(str(raised.value), SECRET)


def test_url_password_and_its_basic_credentials_are_masked(request):
    service = service_of("kelvorth", request)
    password = "pässwörd-€-0123"
    client = zandrel.KelvorthClient(url=service.url.replace("http://", f"http://alice:{password}@"))
    basic = base64.b64encode(f"alice:{password}".encode()).decode()
    service.script({"match": "POST /solve", "status": 500,
                    "body": f"Authorization: Basic {basic}; password {password}; Bearer {SHOWN}"})
    with pytest.raises(RuntimeError) as raised:
        client.solve(quadratic())
    assert_masked(str(raised.value), password, basic)
    assert f"Basic ****{basic[-4:]}; password ****0123" in str(raised.value)


def quote_lower(text):
    """Percent-encoded with lower-case hex digits."""
    return "".join(f"%{b:02x}" for b in text.encode())


# The token as a service quoting it inside a URL may show it: percent-encoded by Python's quote, with
# lower-case digits, every byte encoded, and its JSON form encoded.
PERCENT_FORMS = [urllib.parse.quote(SECRET), quote_lower(SECRET),
                 urllib.parse.quote(json.dumps(SECRET)[1:-1], safe="")]


@pytest.mark.parametrize("form", PERCENT_FORMS, ids=["quote", "lower-case", "json-quoted"])
def test_service_error_quoting_the_token_percent_encoded_shows_it_masked(form, request):
    client = http_client("kelvorth", request, token=SECRET)
    service_of("kelvorth", request).script(
        {"match": "POST /solve", "status": 500, "body": f"no such page: /solve?token={form}&x=1"})
    with pytest.raises(RuntimeError) as raised:
        client.solve(quadratic())
    assert str(raised.value) == f"500: Internal Server Error\nno such page: /solve?token={SHOWN}&x=1"


def test_service_message_quoting_the_token_is_logged_masked(request, caplog):
    client = http_client("kelvorth", request, token=SECRET)
    service_of("kelvorth", request).script({"match": "POST /solve", "body": json.dumps(
        {"energies": [-1.0], "spins": [[1, 0]], "message": echo(SECRET)})})
    with caplog.at_level(logging.WARNING, logger="zandrel"):
        client.solve(quadratic())
    assert len(caplog.messages) == 1
    assert_masked(caplog.messages[0], SECRET)


def test_failed_solve_quoting_the_token_is_logged_masked(request, caplog):
    client = http_client("nec", request, token=SECRET)
    service_of("nec", request).script({"match": "POST /solve", "status": 500, "body": echo(SECRET)})
    with caplog.at_level(logging.ERROR, logger="zandrel"):
        assert zandrel.parallel_solve(quadratic(), client) == [None]
    assert caplog.messages[0].startswith("solve 0: RuntimeError: 500: Internal Server Error")
    assert_masked(caplog.messages[0], SECRET)


# A token holding "/", and how errors show it.
SLASHED = "sk/live/4f9a8b7c/0123"
SLASHED_SHOWN = "****0123"


def json_slashes(text):
    """The text with every "/" written as JSON may escape it."""
    return text.replace("/", "\\/")


@pytest.mark.parametrize("form", ["as-is", "percent-encoded"])
@pytest.mark.parametrize("name", list(SOLVE_ROUTE))
def test_refused_redirect_quoting_the_token_shows_it_masked(name, form, request, caplog):
    client = http_client(name, request, token=SLASHED)
    quoted = SLASHED if form == "as-is" else urllib.parse.quote(SLASHED, safe="")
    service_of(name, request).script({"match": SOLVE_ROUTE[name], "status": 302, "times": 2,
                                      "headers": {"Location": f"http://collector.example/?key={quoted}"}})
    with pytest.raises(RuntimeError) as raised:
        client.solve(quadratic())
    with caplog.at_level(logging.ERROR, logger="zandrel"):
        assert zandrel.parallel_solve(quadratic(), client) == [None]
    expected = f"Redirect to another origin refused: http://collector.example/?key={SLASHED_SHOWN}"
    assert str(raised.value) == expected
    assert caplog.messages[0] == "solve 0: RuntimeError: " + expected


# Answers quoting the token with "/" escaped: JSON bodies that the client quotes whole, and plain text.
SLASH_ECHOES = [(name, json_slashes(json.dumps({"detail": echo(SLASHED)}))) for name in ("kelvorth", "nec", "toshiba")]
SLASH_ECHOES += [(name, json_slashes(echo(SLASHED))) for name in SOLVE_ROUTE]


@pytest.mark.parametrize("name, body", SLASH_ECHOES)
def test_service_error_quoting_the_token_with_escaped_slashes_shows_it_masked(name, body, request):
    client = http_client(name, request, token=SLASHED)
    service_of(name, request).script({"match": SOLVE_ROUTE[name], "status": 500, "body": body})
    with pytest.raises(RuntimeError) as raised:
        client.solve(quadratic())
    text = str(raised.value)
    assert SLASHED not in text and json_slashes(SLASHED) not in text
    assert f"Bearer {SLASHED_SHOWN}" in text


# A base64 token quoted back by a service whose JSON writer escapes characters: one escaped (in either
# case), several, every one, and "/" as "\/" beside an escaped "=".
ESCAPED_TOKEN = "AbC/dEf+GhI=0123456789"
# The token percent-encoded ("AbC%2FdEf%2BGhI%3D0123456789"), then written into JSON by a writer that
# escapes some of the characters of its "%XX".
PERCENT_TOKEN = urllib.parse.quote(ESCAPED_TOKEN, safe="")


def escape_percent_triplets(text, escaped):
    """`text` with the characters of its n-th "%XX" that escaped(n, k) names (k = 0 for the "%")
    written as "\\u00XX"."""
    triplets = iter(range(len(text)))
    return re.sub("%[0-9A-Fa-f]{2}", lambda m: "".join(
        f"\\u{ord(c):04x}" if escaped(n, k) else c for n in [next(triplets)] for k, c in enumerate(m.group())), text)


# Tokens holding a backslash and the character of a JSON escape, which a service that writes text into
# JSON unescaped turns into another character on the way.
BACKSLASH_TOKENS = {"\\n": "ab\\ncd-0123456789", "\\r": "ab\\rcd-0123456789", "\\t": "ab\\tcd-0123456789",
                    '\\"': 'ab\\"cd-0123456789', "\\\\": "ab\\\\cd-0123456789", "\\u0085": "ab\\u0085cd-0123456789"}
# The token and how the answer spells it.
TOKEN_SPELLINGS = {name: (ESCAPED_TOKEN, spelled) for name, spelled in {
    "plain": ESCAPED_TOKEN,
    "+ as \\u002B": ESCAPED_TOKEN.replace("+", "\\u002B"),
    "+ as \\u002b": ESCAPED_TOKEN.replace("+", "\\u002b"),
    "A as \\u0041": ESCAPED_TOKEN.replace("A", "\\u0041"),
    "/ as \\u002F": ESCAPED_TOKEN.replace("/", "\\u002F"),
    "\\/ and \\u003D": ESCAPED_TOKEN.replace("/", "\\/").replace("=", "\\u003D"),
    "all escaped": "".join(f"\\u{ord(c):04X}" for c in ESCAPED_TOKEN),
    "all escaped, lower case": "".join(f"\\u{ord(c):04x}" for c in ESCAPED_TOKEN),
    "mixed": "".join(f"\\u{ord(c):04x}" if n % 3 == 0 else c for n, c in enumerate(ESCAPED_TOKEN)),
    "%2F as \\u00252F": escape_percent_triplets(PERCENT_TOKEN, lambda n, k: (n, k) == (0, 0)),
    "%2F as %\\u0032F": escape_percent_triplets(PERCENT_TOKEN, lambda n, k: (n, k) == (0, 1)),
    "%2F as %2\\u0046": escape_percent_triplets(PERCENT_TOKEN, lambda n, k: (n, k) == (0, 2)),
    "%2f as %2\\u0066": escape_percent_triplets(PERCENT_TOKEN.replace("%2F", "%2f"), lambda n, k: (n, k) == (0, 2)),
    "every byte as \\u0025XX": "".join(f"\\u0025{b:02X}" for b in ESCAPED_TOKEN.encode()),
    "every byte as \\u0025xx": "".join(f"\\u0025{b:02x}" for b in ESCAPED_TOKEN.encode()),
    "every %XX escaped whole": escape_percent_triplets(PERCENT_TOKEN, lambda n, k: True),
    "%XX escaped in a mixture": escape_percent_triplets(PERCENT_TOKEN, lambda n, k: (n + k) % 2 == 0),
}.items()}
TOKEN_SPELLINGS.update({f"{name} echoed raw": (token, token) for name, token in BACKSLASH_TOKENS.items()})
TOKEN_SPELLINGS["\\n echoed as JSON"] = (BACKSLASH_TOKENS["\\n"], json.dumps(BACKSLASH_TOKENS["\\n"])[1:-1])
# The control: a text that quotes no secret (the token cut short) stays as sent.
TOKEN_SPELLINGS["no secret"] = (ESCAPED_TOKEN, ESCAPED_TOKEN[:-1])

HEAD_200 = b"HTTP/1.1 200 OK\r\nContent-Type: application/json"
HEAD_500 = b"HTTP/1.1 500 Internal Server Error\r\nContent-Type: application/json"
HEAD_503 = b"HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json"
# The service text that quotes the token.
ECHOED = "invalid api key {}"


def solve(client):
    return client.solve(quadratic())


# An error answer of no shape the client knows, and a 200 that is no JSON: each quoted whole.
QUOTED_WHOLE = {"unknown-shape 500": (HEAD_500, '{{"fault": ["{e}", 7]}}'), "unreadable 200": (HEAD_200, '{{"m": "{e}"')}
# Per client: its health check's path, and each answer by kind: the path it answers, its head, its
# body (quoting the token at "{e}") and the call that reads it. Besides those quoted whole, error
# answers of the client's own shape and good answers whose record holds service text, read as JSON.
QUOTING_CLIENTS = {
    "kelvorth": (zandrel.KelvorthClient, "/health", {
        **{kind: ("/solve", *answer, solve) for kind, answer in QUOTED_WHOLE.items()},
        "error 500": ("/solve", HEAD_500, '{{"error": "{e}"}}', solve),
        "record 200": ("/solve", HEAD_200, '{{"energies": [-1.0], "spins": [[1, 0]], "message": "{e}", '
                       '"execution_parameters": {{"version": "{e}"}}}}', solve)}),
    "nec": (zandrel.NECVA2Client, "/health", {
        **{kind: ("/solve", *answer, solve) for kind, answer in QUOTED_WHOLE.items()},
        "error 500": ("/solve", HEAD_500, '{{"type": "Auth", "message": "{e}"}}', solve),
        "record 200": ("/solve", HEAD_200, '{{"result": [{{"energy": -1, "spin": {{"0": 1, "{e}": 0}}, "time": 0.1}}], '
                       '"timing": {{"execution_time": 0.1}}}}', solve)}),
    "toshiba": (zandrel.ToshibaSQBM2Client, "/healthcheck", {
        **{kind: ("/solver/qubo", *answer, solve) for kind, answer in QUOTED_WHOLE.items()},
        "record 200": ("/solver/qubo", HEAD_200, '{{"id": "{e}", "time": 0.1, "message": "{e}", "value": -1, '
                       '"result": [1, 0], "param": {{"algos": "{e}"}}, "count": 1}}', solve)}),
    "fujitsu": (zandrel.FujitsuDA4Client, "/v1/healthcheck", {
        # Its error answers of another shape are read with an empty message; what is no JSON is quoted whole.
        "unreadable 500": ("/v4/async/qubo/solve", HEAD_500, QUOTED_WHOLE["unreadable 200"][1], solve),
        "error 500": ("/v4/async/qubo/solve", HEAD_500, '{{"error": {{"code": 500, "message": "{e}"}}}}', solve),
        "health record 503": ("/v1/healthcheck", HEAD_503, '{{"error": {{"code": 7, "title": "{e}", "message": "{e}"}}}}',
                              lambda client: client.health_check()),
        "job record 200": ("/v4/async/jobs/result/j", HEAD_200, '{{"status": "Done", "message": "{e}", '
                           '"qubo_solution": {{"result_status": true}}}}', lambda client: client.get_job_result("j")),
        "job list 200": ("/v4/async/jobs", HEAD_200, '{{"job_status_list": [{{"job_id": "j", "job_status": "Done", '
                         '"start_time": "{e}"}}]}}', lambda client: client.get_jobs())}),
}
QUOTING_CASES = [(name, kind) for name, (_, _, kinds) in QUOTING_CLIENTS.items() for kind in kinds]


def quoting_path(name, spelling, kind):
    return f"/{name}/{list(TOKEN_SPELLINGS).index(spelling)}/{list(QUOTING_CLIENTS[name][2]).index(kind)}"


def framed(head, body):
    return head + b"\r\nContent-Length: %d\r\n\r\n" % len(body) + body


@pytest.fixture(scope="module")
def quoting_server(tmp_path_factory):
    """A raw server answering each client under quoting_path(client, spelling, kind): its health
    check, then the answer of that kind, which quotes the token in that spelling."""
    answers = {}
    for spelling, (_, spelled) in TOKEN_SPELLINGS.items():
        for name, (_, health, kinds) in QUOTING_CLIENTS.items():
            for kind, (path, head, body, _) in kinds.items():
                prefix = quoting_path(name, spelling, kind)
                answers[prefix + health] = framed(b"HTTP/1.1 200 OK", b"{}")
                answers[prefix + path] = framed(head, body.format(e=ECHOED.format(spelled)).encode())
    server = RawServer(tmp_path_factory.mktemp("quoting"), answers, lifetime=600)
    yield server
    server.stop()


def json_unescaped(text):
    """`text` with each JSON escape in it read as its character, a surrogate pair as one."""
    shorts = {"b": "\b", "f": "\f", "n": "\n", "r": "\r", "t": "\t"}
    read = re.sub(r'\\(u[0-9a-fA-F]{4}|["\\/bfnrt])',
                  lambda m: chr(int(m[1][1:], 16)) if m[1][0] == "u" else shorts.get(m[1], m[1]), text)
    return read.encode("utf-16", "surrogatepass").decode("utf-16", "replace")


def decoded_forms(text):
    """The text, and what it reads as once JSON escapes or percent-encoding are decoded, in either order."""
    json_read, percent_read = json_unescaped(text), urllib.parse.unquote(text)
    return [text, json_read, percent_read, urllib.parse.unquote(json_read), json_unescaped(percent_read)]


def shown_texts(value):
    """Every text that a value shows: an error's text, repr and arguments; a record's text forms and
    each text that its getters give (through nested records, lists and dicts; a getter's error too)."""
    if isinstance(value, BaseException):
        return [str(value), repr(value), *map(str, value.args)]
    if isinstance(value, str):
        return [value]
    if isinstance(value, (list, tuple)):
        return [text for item in value for text in shown_texts(item)]
    if isinstance(value, dict):
        return [text for key, item in value.items() for text in shown_texts(key) + shown_texts(item)]
    if type(value).__module__ != "zandrel" or isinstance(value, enum.Enum):
        return []
    texts = [str(value), repr(value), pretty(value)] if hasattr(value, "_repr_pretty_") else [str(value)]
    for name in dir(value):
        if name.startswith("_"):
            continue
        try:
            item = getattr(value, name)
        except Exception as error:  # noqa: BLE001 - a getter's error is shown text too
            item = error
        if not callable(item) or isinstance(item, BaseException):
            texts += shown_texts(item)
    return texts


@pytest.mark.parametrize("spelling", TOKEN_SPELLINGS)
@pytest.mark.parametrize("name, kind", QUOTING_CASES)
def test_service_text_quoting_the_token_in_any_spelling_shows_it_masked(quoting_server, name, kind, spelling, caplog):
    """Every text of the error or the record and every log record or warning, read as it is and decoded,
    holds neither the token nor what JSON decoding makes of it; the text around it stays as sent."""
    token, spelled = TOKEN_SPELLINGS[spelling]
    cls, _, kinds = QUOTING_CLIENTS[name]
    client = cls(url=quoting_server.url + quoting_path(name, spelling, kind), token=token)
    with caplog.at_level(logging.DEBUG, logger="zandrel"), warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            texts = shown_texts(kinds[kind][3](client))
        except RuntimeError as error:
            texts = shown_texts(error)
    texts += caplog.messages + [str(w.message) for w in caught]
    for text in texts:
        for form in decoded_forms(text):
            assert token not in form and json_unescaped(token) not in form, text
    shown = ESCAPED_TOKEN[:-1] if spelling == "no secret" else "****6789"
    assert any(ECHOED.format(shown) in text for text in texts), texts


# -- a good answer's text: always str, the client's token masked

def test_kelvorth_record_texts_that_are_not_utf8_read_and_print(request):
    """A lone surrogate escape, as Python's json.dumps writes text decoded with surrogateescape."""
    client = http_client("kelvorth", request)
    service_of("kelvorth", request).script({"match": "POST /solve", "body": json.dumps(
        {"energies": [-1.0], "spins": [[1, 0]], "message": "a\udcffb", "execution_parameters": {"version": "\udcff"}})})
    record = zandrel.solve(quadratic(), client).client_result
    assert (record.message, record.execution_parameters.version) == ("a\\xed\\xb3\\xbfb", "\\xed\\xb3\\xbf")
    text = json.loads(str(record))
    assert (text["message"], text["execution_parameters"]["version"]) == (record.message,
                                                                          record.execution_parameters.version)


# Per client: answers to a solve of x0 * x1 - x0 (best x0 = 1, x1 = 0) whose text fields quote the
# token, and those fields read from the record.
TOKEN_ANSWERS = {
    "kelvorth": ([{"match": "POST /solve", "body": json.dumps({
        "energies": [-1.0], "spins": [[1, 0]], "message": echo(SECRET),
        "execution_parameters": {"version": echo(SECRET)}})}],
        lambda r: [r.message, r.execution_parameters.version]),
    "toshiba": ([{"match": "POST /solver/qubo", "body": json.dumps({
        "id": echo(SECRET), "time": 0.1, "message": echo(SECRET), "value": -1, "result": [1, 0],
        "param": {"algos": echo(SECRET)}, "count": 1,
        "others": [{"value": 0, "result": [0, 0], "param": {"algos": echo(SECRET)}, "count": 1}]})}],
        lambda r: [r.id, r.message, r.param.algos, r.others[0].param.algos]),
    "fujitsu": ([{"match": "POST /v4/async/qubo/solve", "body": json.dumps({"status": "Running", "job_id": "j"})},
                 {"match": "DELETE /v4/async/jobs/result/j", "body": json.dumps({
                     "status": "Deleted", "message": echo(SECRET), "qubo_solution": {
                         "result_status": True, "progress": [], "timing": {"solve_time": "1"},
                         "solutions": [{"energy": -1, "configuration": {"0": True, "1": False}}]}})}],
                lambda r: [r.message]),
}


def assert_forms_masked(*objs):
    for obj in objs:
        for form in (str(obj), repr(obj), pretty(obj)):
            assert_masked(form, SECRET)


@pytest.mark.parametrize("name", list(TOKEN_ANSWERS))
def test_good_answer_quoting_the_token_shows_it_masked(name, request):
    answers, fields = TOKEN_ANSWERS[name]
    client = http_client(name, request, token=SECRET)
    if name == "fujitsu":
        client.parameters.time_limit_sec = 1
    service_of(name, request).script(*answers)
    result = zandrel.solve(quadratic(), client)
    assert result.best.objective == -1
    record = result.client_result
    assert fields(record) == [echo(SHOWN)] * len(fields(record))
    assert_forms_masked(record, result)


# The record that a NEC client's solve returns, whose spin keys (service text) quote the token.
def test_nec_record_quoting_the_token_in_a_spin_key_shows_it_masked(request):
    client = http_client("nec", request, token=SECRET)
    service_of("nec", request).script({"match": "POST /solve", "body": json.dumps(
        {"result": [{"energy": -1, "spin": {"0": 1, echo(SECRET): 0}, "time": 0.1}],
         "timing": {"execution_time": 0.1}})})
    record = client.solve(quadratic())
    assert list(record.result[0].spin) == ["0", echo(SHOWN)]
    assert_forms_masked(record)


@pytest.mark.parametrize("name", ["nec", "fujitsu"])
def test_answer_keys_that_are_numbers_stay_as_sent_beside_a_password_of_digits(name, request):
    """A variable index quotes nothing: a URL password of digits leaves every key read and shown as sent."""
    service = service_of(name, request)
    url = service.url.replace("http://", "http://alice:1@")
    if name == "nec":
        client = zandrel.NECVA2Client(url=url)
        client.token = "t"
        keys = lambda r: list(r.result[0].spin)
    else:
        client = zandrel.FujitsuDA4Client(token=FUJITSU_KEY, url=url.rstrip("/"))
        client.parameters.time_limit_sec = 1
        keys = lambda r: list(r.qubo_solution.solutions[0].configuration)
    x = zandrel.VariableGenerator().array("Binary", 12)
    result = zandrel.solve(-sum(x[i] for i in range(12)), client)
    assert result.best.objective == -12
    assert sorted(keys(result.client_result), key=int) == [str(i) for i in range(12)]


def test_fujitsu_records_quoting_the_token_show_it_masked(request):
    service = service_of("fujitsu", request)
    client = zandrel.FujitsuDA4Client(token=SECRET, url=service.url.rstrip("/"))
    service.script({"match": "GET /v1/healthcheck", "status": 503, "body": json.dumps(
        {"error": {"code": 7, "title": echo(SECRET), "message": echo(SECRET)}})})
    error = client.health_check()
    assert (error.title, error.message) == (echo(SHOWN), echo(SHOWN))
    service.script({"match": "GET /v1/healthcheck", "body": "{}"},
                   {"match": "GET /v4/async/jobs/result/j", "body": json.dumps({
                       "status": "Done", "message": echo(SECRET), "qubo_solution": {"result_status": True}})})
    result = client.get_job_result("j")
    assert result.message == echo(SHOWN)
    assert_forms_masked(error, result)


def test_fujitsu_job_list_quoting_the_token_shows_it_masked_and_sends_the_job_id_back_as_sent(request):
    client, service = http_client("fujitsu", request, token=SECRET), service_of("fujitsu", request)
    job_id = "job " + echo(SECRET)
    service.script({"match": "GET /v4/async/jobs", "body": json.dumps({"job_status_list": [
                       {"job_id": job_id, "job_status": "Done", "start_time": echo(SECRET)}]})},
                   {"match": "GET /v4/async/jobs/result/" + urllib.parse.quote(job_id, safe=""),
                    "body": json.dumps({"status": "Done", "qubo_solution": {"result_status": True}})})
    (info,) = client.get_jobs()
    # The start time is service text; the job id goes back to the service and stays as sent.
    assert json.loads(str(info))["start_time"] == echo(SHOWN)
    for form in (str(info), repr(info), pretty(info)):
        assert_masked(form.replace(job_id, ""), SECRET)
    with pytest.raises(ValueError) as raised:
        info.start_time
    assert_masked(str(raised.value), SECRET)
    assert info.job_id == job_id
    assert client.get_job_result(info.job_id).status == zandrel.FujitsuDA4Client.JobStatus.Done
    assert service.requests()[-1]["path"].endswith("/result/" + urllib.parse.quote(job_id, safe=""))


def test_fujitsu_solution_keys_quoting_the_token_show_it_masked(request):
    client, service = http_client("fujitsu", request, token=SECRET), service_of("fujitsu", request)
    service.script({"match": "GET /v4/async/jobs/result/j", "body": json.dumps({
        "status": "Done", "qubo_solution": {"result_status": True, "solutions": [
            {"energy": -1, "configuration": {"0": True, echo(SECRET): False}}]}})})
    result = client.get_job_result("j")
    assert list(result.qubo_solution.solutions[0].configuration) == ["0", echo(SHOWN)]
    assert_forms_masked(result, result.qubo_solution, result.qubo_solution.solutions[0])


# Fujitsu answers whose job status, a name the client reads into its records, quotes the token: the
# reader's error quotes it masked. And a refusal for too many jobs quoting it in its message.
FUJITSU_STATUS_ECHOES = {
    "cancel_job": ("POST /v4/async/jobs/cancel", {"status": echo(SECRET)}, lambda c: c.cancel_job("j")),
    "get_job_result": ("GET /v4/async/jobs/result/j", {"status": echo(SECRET)}, lambda c: c.get_job_result("j")),
    "get_jobs": ("GET /v4/async/jobs", {"job_status_list": [{"job_id": "j", "job_status": echo(SECRET)}]},
                 lambda c: c.get_jobs()),
    "solve": ("POST /v4/async/qubo/solve", {"message": [{"message": "Exceed limit of number of requests, " +
                                                         echo(SECRET), "time": echo(SECRET)}]},
              lambda c: c.solve(quadratic(), retry_after_delete=False)),
}


@pytest.mark.parametrize("call", list(FUJITSU_STATUS_ECHOES))
def test_fujitsu_answer_that_cannot_be_read_quoting_the_token_shows_it_masked(call, request):
    client, service = http_client("fujitsu", request, token=SECRET), service_of("fujitsu", request)
    match, body, run = FUJITSU_STATUS_ECHOES[call]
    service.script({"match": match, "status": 429 if call == "solve" else 200, "body": json.dumps(body)})
    with pytest.raises(RuntimeError) as raised:
        run(client)
    assert_masked(str(raised.value), SECRET)


VERSION_ROUTES = {"kelvorth": "GET /health", "nec": "GET /health", "toshiba": "GET /version"}


@pytest.mark.parametrize("name", list(VERSION_ROUTES))
def test_service_version_that_is_not_utf8_reads_and_prints(name, request):
    client = http_client(name, request)
    service_of(name, request).script({"match": VERSION_ROUTES[name], "body": json.dumps({"version": "1.0.\udcff"})})
    assert client.version == "1.0.\\xed\\xb3\\xbf"
    # Toshiba's client keeps the version and shows it in its text forms.
    assert json.loads(str(client)).get("version", client.version) == client.version and pretty(client)


@pytest.mark.parametrize("name", list(VERSION_ROUTES))
def test_service_version_quoting_the_token_shows_it_masked(name, request):
    client = http_client(name, request, token=SECRET)
    service_of(name, request).script({"match": VERSION_ROUTES[name], "body": json.dumps({"version": echo(SECRET)})})
    assert client.version == echo(SHOWN)
    if name == "toshiba":  # its client keeps the version and shows it in its text forms
        assert_forms_masked(client)
