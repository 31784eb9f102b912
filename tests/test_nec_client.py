"""NECVA2Client and NECVA2Client.Parameters: construction, properties and their conversions, the
endpoint rule, copies, and the text forms with the token masked."""
import datetime
import gc
import json
import pathlib

import pytest

import zandrel as z
from ipython_printer import Printer

SWITCHES = ["set_onehot", "set_fixed", "set_andzero", "set_orone", "set_supplement", "set_maxone", "set_minmaxone"]
NEW_CLIENT = ('{"url":"","token":"","parameters":{},' + ",".join(f'"{s}":true' for s in SWITCHES) + "}")


@pytest.fixture
def client():
    return z.NECVA2Client()


@pytest.fixture
def params(client):
    return client.parameters


# -- the client


def test_new_client(client):
    assert (client.url, client.token, client.proxy) == ("", "", None)
    assert (client.write_request_data, client.write_response_data) == (None, None)
    assert all(getattr(client, s) is True for s in SWITCHES)
    assert str(client) == NEW_CLIENT
    assert repr(client) == f"NECVA2Client({NEW_CLIENT})"


@pytest.mark.parametrize("args,kwargs,expected", [
    ((), {}, ("", "", None)),
    (("tok",), {}, ("tok", "", None)),
    (("tok", "not a url"), {}, ("tok", "not a url", None)),
    (("tok", ""), {}, ("tok", "", None)),
    ((), {"url": "http://127.0.0.1:1", "proxy": "http://proxy:3128"}, ("", "http://127.0.0.1:1", "http://proxy:3128")),
    (("t", "u", None), {}, ("t", "u", None)),
])
def test_constructors(args, kwargs, expected):
    c = z.NECVA2Client(*args, **kwargs)
    assert (c.token, c.url, c.proxy) == expected


@pytest.mark.parametrize("kwargs", [{"token": None}, {"url": None}, {"proxy": 1}, {"token": b"x"}])
def test_constructor_refuses_other_kinds(kwargs):
    with pytest.raises(TypeError):
        z.NECVA2Client(**kwargs)


def test_url_must_not_become_empty(client):
    client.url = "https://nec.test/v2"
    with pytest.raises(ValueError, match="^url is empty$"):
        client.url = ""
    assert client.url == "https://nec.test/v2"
    with pytest.raises(TypeError):
        client.url = None


def test_proxy_and_files(client, tmp_path):
    client.proxy = "http://proxy.test:3128"
    assert json.loads(str(client))["proxy"] == "http://proxy.test:3128"
    client.proxy = None
    assert client.proxy is None and "proxy" not in json.loads(str(client))

    client.write_request_data = tmp_path / "request.json"
    assert client.write_request_data == tmp_path / "request.json"
    assert isinstance(client.write_request_data, pathlib.Path)
    client.write_response_data = str(tmp_path / "é.json").encode()
    assert client.write_response_data == tmp_path / "é.json"
    text = json.loads(str(client))
    assert (text["write_request_data"], text["write_response_data"]) == (str(tmp_path / "request.json"),
                                                                         str(tmp_path / "é.json"))
    assert list(text)[:4] == ["url", "token", "write_request_data", "write_response_data"]
    with pytest.raises(TypeError):
        client.write_request_data = 3
    assert client.write_request_data == tmp_path / "request.json"
    client.write_request_data = None
    assert client.write_request_data is None
    # Bytes that are no UTF-8 show as U+FFFD in the text forms; the path itself keeps them.
    client.write_request_data = b"/tmp/\xffa\xe2\x82.json"
    assert json.loads(str(client))["write_request_data"] == "/tmp/\ufffda\ufffd\ufffd.json"
    assert bytes(client.write_request_data) == b"/tmp/\xffa\xe2\x82.json"


@pytest.mark.parametrize("value", [1, 0, None, "true"])
def test_switches_take_only_booleans(client, value):
    with pytest.raises(TypeError):
        client.set_fixed = value
    assert client.set_fixed is True


def test_switch_shown_in_text(client):
    client.set_fixed = False
    assert json.loads(str(client))["set_fixed"] is False
    assert list(json.loads(str(client)))[-7:] == SWITCHES


@pytest.mark.parametrize("token,shown", [("", ""), ("abcdefgh", "****"), ("0123456789abcdef", "****cdef")])
def test_token_masked_in_every_text_form(token, shown):
    c = z.NECVA2Client(token, "https://user:secret@nec.test/v2", "http://me:pw@proxy.test:3128")
    assert c.token == token and c.url == "https://user:secret@nec.test/v2"
    text = json.loads(str(c))
    assert (text["token"], text["url"], text["proxy"]) == (shown, "https://****@nec.test/v2",
                                                           "http://****@proxy.test:3128")
    for form in (str(c), repr(c)):
        assert "secret" not in form and ":pw@" not in form and (not token or token not in form or token == shown)
    printer = Printer()
    assert c._repr_pretty_(printer, False) is None
    lines = [call[1] for call in printer.calls if call[0] == "text"]
    assert f'"token": "{shown}",' in lines
    assert printer.calls[0] == ("group", 4, "NECVA2Client({", "})")


def test_pretty_form_and_cycle(client):
    printer = Printer()
    client._repr_pretty_(printer, True)
    assert printer.calls == [("text", "NECVA2Client(...)")]
    printer = Printer()
    client._repr_pretty_(p=printer, cycle=False)
    texts = [c[1] for c in printer.calls if c[0] == "text"]
    assert texts[0] == '"url": "",' and texts[2] == '"parameters": {},' and texts[-1] == '"set_minmaxone": true'
    with pytest.raises(TypeError):
        client._repr_pretty_(printer, 1)


def test_acceptable_degrees(client):
    d = client.acceptable_degrees
    B, S, I, R = (z.VariableType.Binary, z.VariableType.Ising, z.VariableType.Integer, z.VariableType.Real)
    assert d.objective == {B: z.Degree.Quadratic, S: z.Degree.Zero, I: z.Degree.Zero, R: z.Degree.Zero}
    zero = {B: z.Degree.Zero, S: z.Degree.Zero, I: z.Degree.Zero, R: z.Degree.Zero}
    assert d.equality_constraints == zero and d.inequality_constraints == zero


def test_solve_arguments_match_no_overload(client):
    x = z.VariableGenerator().array("Binary", 2)
    for args, kwargs in [((x[0], 1), {}), ((x[0],), {"dry_run": 0}), ((x[0],), {"dry_run": None}),
                         ((x[0], z.equal_to(x[1], 1), 1), {}), ((1.5,), {})]:
        with pytest.raises(TypeError):
            client.solve(*args, **kwargs)


def test_no_endpoint(client, tmp_path):
    x = z.VariableGenerator().array("Binary", 2)
    client.write_request_data = tmp_path / "request.json"
    with pytest.raises(ValueError, match="^API token or url is empty$"):
        client.solve(x[0] * x[1])
    # The request file is written before the endpoint is chosen.
    assert json.loads((tmp_path / "request.json").read_text())["qubo"] == [["0", "1", 1.0]]
    with pytest.raises(ValueError, match="^API token or url is empty$"):
        client.version


def test_endpoint_rule(testing):
    relay, prefix, length = testing.nec_relay()
    assert relay.startswith("https://") and relay.endswith("/api/nec") and (len(prefix), length) == (4, 36)
    token = prefix + "x" * (length - len(prefix))
    assert testing.nec_endpoint(z.NECVA2Client(token)) == relay
    assert testing.nec_endpoint(z.NECVA2Client(token, "http://127.0.0.1:9")) == "http://127.0.0.1:9"
    for other in (token[:-1], token + "x", "y" * length):
        assert testing.nec_endpoint(z.NECVA2Client(other)) == ""


@pytest.mark.parametrize("url", ["ftp://nec.test", "http://nec.test:70000", "http://"])
def test_invalid_url(url):
    x = z.VariableGenerator().array("Binary", 1)
    c = z.NECVA2Client("tok", url)
    with pytest.raises(ValueError, match="^Invalid URL: "):
        c.solve(x[0])


def test_copies_own_their_settings(testing):
    source = z.NECVA2Client("token-1", "http://127.0.0.1:9", "http://proxy.test:1")
    source.set_orone = False
    source.parameters.num_reads = 7
    source.parameters.beta_list = [1.0, 2.0]
    copy = testing.nec_copy(source)
    assert str(copy) == str(source)
    with pytest.raises(ValueError, match="^url is empty$"):
        copy.url = ""
    copy.url = "http://127.0.0.1:10"
    copy.parameters.beta_list = [3.0]
    assert source.url == "http://127.0.0.1:9" and source.parameters.beta_list == [1.0, 2.0]
    moved = testing.nec_move(copy)
    assert (moved.url, moved.token, moved.set_orone, moved.parameters.num_reads) == (
        "http://127.0.0.1:10", "token-1", False, 7)
    with pytest.raises(ValueError, match="^url is empty$"):
        moved.url = ""


@pytest.mark.parametrize("cls", [lambda: z.NECVA2Client.Parameters, lambda: z.NECVA2Client.Result,
                                 lambda: z.NECVA2Client.Result.Timing, lambda: z.NECVA2Client.Result.Result])
def test_companion_classes_have_no_constructor(cls):
    with pytest.raises(TypeError):
        cls()()


# -- the parameters


def test_new_parameters(params):
    names = ["num_reads", "num_results", "num_sweeps", "beta_range", "beta_list", "dense", "vector_mode",
             "timeout", "ve_num"]
    assert all(getattr(params, n) is None for n in names)
    assert str(params) == "{}" and repr(params) == "NECVA2Client.Parameters({})"
    assert not hasattr(params, "init_spin")


@pytest.mark.parametrize("name", ["num_reads", "num_results", "num_sweeps", "ve_num"])
@pytest.mark.parametrize("value,stored", [(-5, -5), (0, 0), (True, 1), ("12", 12), (2**31 - 1, 2**31 - 1)])
def test_integer_parameters(params, name, value, stored):
    setattr(params, name, value)
    assert getattr(params, name) == stored and type(getattr(params, name)) is int
    assert json.loads(str(params)) == {name: stored}
    setattr(params, name, None)
    assert getattr(params, name) is None and str(params) == "{}"


@pytest.mark.parametrize("value", [2**31, -2**31 - 1, 1.0, "1.5", [1]])
def test_integer_parameters_refuse(params, value):
    params.num_reads = 3
    with pytest.raises(TypeError):
        params.num_reads = value
    assert params.num_reads == 3


def test_beta_range(params):
    params.beta_range = [0.5, 10, 100]
    assert params.beta_range == (0.5, 10.0, 100) and type(params.beta_range) is tuple
    assert str(params) == '{"beta_range":[0.5,10.0,100]}'
    for bad in [(1.0, 2.0), (1.0, 2.0, 3, 4), ("a", 1.0, 2), (1.0, 2.0, 2.5), "abc"]:
        with pytest.raises(TypeError):
            params.beta_range = bad
    assert params.beta_range == (0.5, 10.0, 100)


def test_beta_list(params):
    params.beta_list = []
    assert params.beta_list == [] and str(params) == '{"beta_list":[]}'
    params.beta_list = (1, 2.5)
    got = params.beta_list
    got.append(9.0)
    assert params.beta_list == [1.0, 2.5]
    for bad in ["ab", b"ab", [1.0, "x"], 3.0]:
        with pytest.raises(TypeError):
            params.beta_list = bad
    assert params.beta_list == [1.0, 2.5]


def test_dense(params):
    params.dense = False
    assert params.dense is False and str(params) == '{"dense":false}'
    with pytest.raises(TypeError):
        params.dense = 1


def test_vector_mode(params):
    VM = z.NECVA2Client.VectorMode
    assert (int(VM.Accuracy.value), int(VM.Speed.value)) == (0, 1)
    assert (str(VM.Speed), repr(VM.Speed)) == ("Speed", "NECVA2ClientVectorMode.Speed")
    params.vector_mode = "SPEED"
    assert params.vector_mode is VM.Speed and str(params) == '{"vector_mode":"speed"}'
    params.vector_mode = VM.Accuracy
    assert str(params) == '{"vector_mode":"accuracy"}'
    with pytest.raises(ValueError, match="^conversion from string fast to enum type NECVA2ClientVectorMode failed$"):
        params.vector_mode = "fast"
    with pytest.raises(TypeError):
        params.vector_mode = ["Speed"]
    with pytest.raises(TypeError):
        params.vector_mode = 1
    assert params.vector_mode is VM.Accuracy


@pytest.mark.parametrize("value,seconds,shown", [
    (90, 90, datetime.timedelta(seconds=90)),
    ("12", 12, datetime.timedelta(seconds=12)),
    (1.9, 1, datetime.timedelta(seconds=1)),
    (-1.9, -1, datetime.timedelta(days=-1, seconds=86399)),
    (datetime.timedelta(seconds=1.5), 1, datetime.timedelta(seconds=1)),
    (datetime.timedelta(microseconds=-1), 0, datetime.timedelta(0)),
    (datetime.timedelta(days=2, seconds=5), 172805, datetime.timedelta(days=2, seconds=5)),
])
def test_timeout(params, value, seconds, shown):
    params.timeout = value
    assert params.timeout == shown
    assert json.loads(str(params)) == {"timeout": seconds}


@pytest.mark.parametrize("value", [1e300, 2**31, "soon", [1]])
def test_timeout_refuses(params, value):
    params.timeout = 5
    with pytest.raises(TypeError):
        params.timeout = value
    assert params.timeout == datetime.timedelta(seconds=5)


def test_parameters_text_forms(params):
    params.num_reads = 10
    params.vector_mode = "speed"
    assert str(params) == '{"num_reads":10,"vector_mode":"speed"}'
    assert repr(params) == 'NECVA2Client.Parameters({"num_reads":10,"vector_mode":"speed"})'
    printer = Printer()
    assert params._repr_pretty_(printer, False) is None
    assert printer.calls == [
        ("group", 4, "NECVA2Client.Parameters({", "})"), ("breakable", ""), ("text", '"num_reads": 10,'),
        ("breakable",), ("text", '"vector_mode": "speed"'), ("breakable", ""), ("exit", None, None, None)]
    printer = Printer()
    params._repr_pretty_(printer, True)
    assert printer.calls == [("text", "NECVA2Client.Parameters(...)")]
    with pytest.raises(TypeError):
        params._repr_pretty_(printer, None)


@pytest.mark.parametrize("name, good, bad", [
    ("beta_range", (0.5, 10.0, 100), [(float("nan"), 1.0, 3), (0.5, float("inf"), 3), (-float("inf"), 1.0, 3)]),
    ("beta_list", [0.5, 1.0], [[0.5, float("nan")], [float("inf")], [-float("inf"), 1.0]]),
])
def test_non_finite_betas_refused(client, params, tmp_path, name, good, bad):
    setattr(params, name, good)
    for value in bad:
        with pytest.raises(ValueError, match=f"^{name} must be finite$"):
            setattr(params, name, value)
        assert getattr(params, name) == good
    assert json.loads(str(params))[name] == list(good)
    assert json.loads(str(client))["parameters"][name] == list(good)
    client.write_request_data = tmp_path / "r.json"
    client.solve(z.VariableGenerator().array("Binary", 1)[0], dry_run=True)
    assert json.loads((tmp_path / "r.json").read_text())["solve_param"][name] == list(good)


def test_parameters_are_a_live_view_that_keeps_the_client(client):
    p = client.parameters
    p.num_sweeps = 50
    assert client.parameters.num_sweeps == 50
    assert json.loads(str(client))["parameters"] == {"num_sweeps": 50}
    del client
    gc.collect()
    p.num_sweeps = 60
    assert p.num_sweeps == 60
