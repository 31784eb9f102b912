"""FujitsuDA4Client and FujitsuDA3cClient: construction, properties, parameters and text forms."""
import datetime
import json
import math
import pathlib

import pytest

import zandrel
from ipython_printer import Printer

DA4, DA3C = zandrel.FujitsuDA4Client, zandrel.FujitsuDA3cClient
DEFAULT_URL = "https://api.aispf.global.fujitsu.com/da"
TYPE_ID_URL = "https://api.aispf.global.fujitsu.com/dai"
FLAGS = ["set_penalty_binary_polynomial", "set_one_way_one_hot_groups", "set_two_way_one_hot_groups",
         "set_inequalities"]


@pytest.mark.parametrize("cls, version", [(DA4, "v4"), (DA3C, "v3c")])
def test_defaults(cls, version):
    c = cls()
    assert (c.url, c.token, c.type_id, c.proxy, c.version) == (DEFAULT_URL, "", None, None, version)
    assert (c.write_request_data, c.write_response_data) == (None, None)
    assert [getattr(c, f) for f in FLAGS] == [True, False, False, True]
    assert str(c) == (f'{{"url":"{DEFAULT_URL}","token":"","parameters":{{}},"set_penalty_binary_polynomial":true,'
                      '"set_one_way_one_hot_groups":false,"set_two_way_one_hot_groups":false,"set_inequalities":true}')
    # The class name of the text forms is always the base class's.
    assert repr(c) == f"FujitsuDA4Client({c})"
    assert isinstance(c, DA4) and DA3C.Result is DA4.Result


def test_keyword_constructor_and_default_url_switch():
    c = DA3C(token="k", type_id="t")
    assert (c.url, c.type_id, c.version) == (TYPE_ID_URL, "t", "v3c")
    c.type_id = None
    assert c.url == DEFAULT_URL
    c.type_id = "u"
    assert c.url == TYPE_ID_URL
    c.type_id = ""
    assert c.url == DEFAULT_URL
    c.url = "http://127.0.0.1:1/da"
    c.type_id = "t"
    assert c.url == "http://127.0.0.1:1/da"
    # A url given with a type id stays as given; an empty url keeps the default.
    assert DA4("k", "t", "http://host/x").url == "http://host/x"
    assert DA4(url="").url == DEFAULT_URL
    assert DA4(proxy="http://p:1").proxy == "http://p:1"


def test_url_must_not_be_empty():
    c = DA4(url="http://host/da")
    with pytest.raises(ValueError, match="^url is empty$"):
        c.url = ""
    assert c.url == "http://host/da"


def test_properties_set_and_unset(tmp_path):
    c = DA4()
    c.token = "abc"
    c.proxy = "http://proxy:8080"
    c.write_request_data = str(tmp_path / "req.json")
    c.write_response_data = tmp_path / "res.json"
    assert c.write_request_data == tmp_path / "req.json" and isinstance(c.write_request_data, pathlib.Path)
    assert c.write_response_data == tmp_path / "res.json"
    for f in FLAGS:
        setattr(c, f, not getattr(c, f))
    assert [getattr(c, f) for f in FLAGS] == [False, True, True, False]
    c.proxy = c.write_request_data = None
    assert (c.proxy, c.write_request_data) == (None, None)


@pytest.mark.parametrize("name, value", [(f, 1) for f in FLAGS] + [("url", None), ("token", 5), ("type_id", 3)])
def test_property_type_errors(name, value):
    with pytest.raises(TypeError):
        setattr(DA4(), name, value)


def test_text_forms_mask_secrets_and_follow_the_member_order():
    c = DA4(token="secret-token-1234", type_id="t", url="https://user:pw@host/da", proxy="http://u:p@proxy:3128")
    c.write_request_data = "/tmp/a.json"
    c.parameters.num_run = 2
    text = json.loads(str(c))
    assert list(text) == ["url", "token", "type_id", "proxy", "write_request_data", "parameters"] + FLAGS
    assert text["token"] == "****1234" and text["url"] == "https://****@host/da"
    assert text["proxy"] == "http://****@proxy:3128" and text["parameters"] == {"num_run": 2}
    assert "secret" not in repr(c) and "pw" not in repr(c)
    # The getters give the full values.
    assert c.token == "secret-token-1234" and c.proxy == "http://u:p@proxy:3128"
    printer = Printer()
    c._repr_pretty_(printer, False)
    assert printer.calls[0] == ("group", 4, "FujitsuDA4Client({", "})")
    assert ("text", '"token": "****1234",') in printer.calls
    printer = Printer()
    DA3C()._repr_pretty_(printer, True)
    assert printer.calls == [("text", "FujitsuDA4Client(...)")]
    with pytest.raises(TypeError):
        c._repr_pretty_(printer, 1)


def test_acceptable_degrees_follow_set_inequalities():
    c = DA4()
    d = c.acceptable_degrees
    assert d.objective[zandrel.VariableType.Binary] == zandrel.Degree.Quadratic
    assert d.inequality_constraints[zandrel.VariableType.Binary] == zandrel.Degree.Linear
    assert all(v == zandrel.Degree.Zero for v in d.equality_constraints.values())
    c.set_inequalities = False
    assert all(v == zandrel.Degree.Zero for v in c.acceptable_degrees.inequality_constraints.values())


def test_parameters_are_the_clients_own():
    c = DA4()
    p = c.parameters
    del c
    p.num_run = 3
    assert p.num_run == 3
    c = DA4()
    c.parameters.num_group = 4
    assert c.parameters.num_group == 4 and json.loads(str(c))["parameters"] == {"num_group": 4}


# -- parameters

INT_RANGES = [
    ("num_run", 1, 1024), ("num_group", 1, 16), ("num_output_solution", 1, 1024), ("gs_level", 0, 100),
    ("gs_cutoff", 0, 1000000), ("one_hot_level", 0, 100), ("one_hot_cutoff", 0, 1000000), ("internal_penalty", 0, 1),
    ("penalty_auto_mode", 0, 10000), ("penalty_coef", 1, 2**63 - 1), ("penalty_inc_rate", 100, 200),
    ("max_penalty_coef", 0, 2**63 - 1),
]


@pytest.mark.parametrize("name, low, high", INT_RANGES)
def test_integer_ranges(name, low, high):
    p = DA4().parameters
    setattr(p, name, low)
    setattr(p, name, high)
    assert getattr(p, name) == high
    for bad in (low - 1, high + 1):
        if bad >= 2**63:
            with pytest.raises(TypeError):
                setattr(p, name, bad)
            continue
        with pytest.raises(ValueError, match=rf"^{name} must be in \[{low}, {high}\]$"):
            setattr(p, name, bad)
    assert getattr(p, name) == high
    with pytest.raises(TypeError):
        setattr(p, name, float(low))
    setattr(p, name, None)
    assert getattr(p, name) is None and str(p) == "{}"


@pytest.mark.parametrize("value, seconds", [
    (1, 1), (3600, 3600), (datetime.timedelta(seconds=90.9), 90), (90.9, 90), (datetime.timedelta(minutes=2), 120),
])
def test_time_limit_sec_conversions(value, seconds):
    p = DA4().parameters
    p.time_limit_sec = value
    assert p.time_limit_sec == datetime.timedelta(seconds=seconds)
    assert json.loads(str(p)) == {"time_limit_sec": seconds}


@pytest.mark.parametrize("value, error", [
    (0, ValueError), (3601, ValueError), (datetime.timedelta(seconds=0.5), ValueError), (2**31, TypeError),
    ("10", TypeError),
])
def test_time_limit_sec_refused(value, error):
    p = DA4().parameters
    p.time_limit_sec = 5
    with pytest.raises(error, match="time_limit_sec must be in \\[1, 3600\\]" if error is ValueError else None):
        p.time_limit_sec = value
    assert p.time_limit_sec == datetime.timedelta(seconds=5)


def test_parameter_text_forms_follow_storage_order():
    p = DA4().parameters
    assert (str(p), repr(p)) == ("{}", "FujitsuDA4Client.Parameters({})")
    p.max_penalty_coef = 7
    p.num_run = 16
    p.time_limit_sec = 10
    p.target_energy = -1
    assert str(p) == '{"time_limit_sec":10,"target_energy":-1.0,"num_run":16,"max_penalty_coef":7}'
    assert repr(p) == f"FujitsuDA4Client.Parameters({p})"
    printer = Printer()
    p._repr_pretty_(printer, False)
    assert printer.calls == [
        ("group", 4, "FujitsuDA4Client.Parameters({", "})"), ("breakable", ""),
        ("text", '"time_limit_sec": 10,'), ("breakable",), ("text", '"target_energy": -1.0,'), ("breakable",),
        ("text", '"num_run": 16,'), ("breakable",), ("text", '"max_penalty_coef": 7'), ("breakable", ""),
        ("exit", None, None, None)]


@pytest.mark.parametrize("value", [math.nan, math.inf, -math.inf])
def test_non_finite_target_energy_refused(value):
    client = DA4()
    p = client.parameters
    p.target_energy = -1
    with pytest.raises(ValueError, match="^target_energy must be finite$"):
        p.target_energy = value
    assert p.target_energy == -1
    assert str(p) == '{"target_energy":-1.0}' and '"parameters":{"target_energy":-1.0}' in repr(client)
