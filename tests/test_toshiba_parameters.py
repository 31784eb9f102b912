"""ToshibaSQBM2Client.Parameters: checks, Python conversions, query string and JSON forms."""
import datetime
import math
import re

import pytest

import zandrel as z

NAMES = ["steps", "loops", "timeout", "maxwait", "target", "maxout", "dt", "C", "algo", "algos", "blocks",
         "multishot", "PD3Orate", "phi", "detail_level", "detail_log", "HMCweight", "HMCsteps"]


@pytest.fixture
def client():
    return z.ToshibaSQBM2Client()


@pytest.fixture
def poly():
    q = z.VariableGenerator().array("Binary", 2)
    return q[0] * q[1] - q[0]


def query(testing, client, poly):
    path, _, _ = testing.toshiba_request(client, poly, converted=False)
    return path


def test_nothing_set(client):
    p = client.parameters
    assert str(p) == "{}"
    assert repr(p) == "ToshibaSQBM2Client.Parameters({})"
    assert all(getattr(p, name) is None for name in NAMES)


def test_parameters_cannot_be_constructed():
    for cls in (z.ToshibaSQBM2Client.Parameters, z.ToshibaSQBM2Client.Solution, z.ToshibaSQBM2Client.Result):
        with pytest.raises(TypeError):
            cls()


@pytest.mark.parametrize("settings, expected", [
    ({}, "/solver/qubo"),
    ({"steps": 100}, "/solver/qubo?steps=100"),
    ({"algos": "15,20", "dt": 0.1, "timeout": 10, "steps": 100}, "/solver/qubo?steps=100&timeout=10&dt=0.1&algos=15%2c20"),
    ({"algos": ""}, "/solver/qubo?algos="),
    ({"algos": "a b-_.~é"}, "/solver/qubo?algos=a%20b%2d%5f%2e%7e%c3%a9"),
    ({"PD3Orate": -3, "target": -0.00001}, "/solver/qubo?target=-1e-05&PD3Orate=-3"),
    ({"dt": 1.5, "C": 1e8, "phi": 0.5}, "/solver/qubo?dt=1.5&C=1e+08&phi=0.5"),
    ({"target": -1e30, "maxwait": 100000000}, "/solver/qubo?maxwait=100000000&target=-1e+30"),
    ({"HMCsteps": 10, "HMCweight": 1, "detail_log": 0, "detail_level": 1, "multishot": 10, "blocks": 40,
      "algo": 305, "maxout": 3, "loops": 0},
     "/solver/qubo?loops=0&maxout=3&algo=305&blocks=40&multishot=10&detail_level=1&detail_log=0&HMCweight=1"
     "&HMCsteps=10"),
])
def test_query_string(testing, client, poly, settings, expected):
    for name, value in settings.items():
        setattr(client.parameters, name, value)
    assert query(testing, client, poly) == expected


@pytest.mark.parametrize("name, accepted, refused, message", [
    ("steps", [0, 100000000], [100000001, -1], "steps must be in [0, 100000000]"),
    ("loops", [0, 100000000], [100000001, -1], "loops must be in [0, 100000000]"),
    ("timeout", [1, 2**31 - 1], [0, -5], "timeout must be > 0"),
    ("maxwait", [1, 100000000], [0, 100000001, -1], "maxwait must be in (0, 100000000]"),
    ("maxout", [1], [0, -1], "maxout must be >= 1"),
    ("dt", [0, 1.5, 1.5000000001], [1.6, -0.1], "dt must be in [0, 1.5]"),
    ("C", [0, 1e30], [-0.001], "C must be >= 0"),
    ("algo", [15, 20, 25, 30, 151, 154, 155, 201, 204, 205, 251, 254, 255, 301, 304, 305], [16, 0],
     "algo must be in {15, 151, 154, 155, 20, 201, 204, 205, 25, 251, 254, 255, 30, 301, 304, 305}"),
    ("blocks", [0, 40], [41, -1], "blocks must be an integer between 0 and 40"),
    ("multishot", [0, 10], [11, -1], "multishot must be an integer between 0 and 10"),
    ("phi", [0, 1, 0.5], [-0.1, 1.1], "phi must be in [0.0, 1.0]"),
    ("detail_level", [0, 1], [2, -1], "detail_level must be 0 or 1"),
    ("detail_log", [0, 1], [2], "detail_log must be 0 or 1"),
    ("HMCweight", [1], [2, 0], "HMCweight must be 1"),
    ("HMCsteps", [10, 100], [9, 101], "HMCsteps must be in [10, 100]"),
    ("target", [-1e30, 1e30], [], None),
    ("PD3Orate", [-3, 2**31 - 1], [], None),
    ("algos", ["", "15,20"], [], None),
])
def test_checks(client, name, accepted, refused, message):
    p = client.parameters
    for value in accepted:
        setattr(p, name, value)
        stored = getattr(p, name)
        assert stored is not None
        setattr(p, name, None)
        assert getattr(p, name) is None
    setattr(p, name, accepted[0])
    kept = getattr(p, name)
    for value in refused:
        with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
            setattr(p, name, value)
        assert getattr(p, name) == kept


def test_integer_conversions(client):
    p = client.parameters
    p.steps = True
    assert p.steps == 1
    for bad in (2.5, "3", 2**31):
        with pytest.raises(TypeError):
            p.steps = bad
    assert p.steps == 1


def test_floats_are_single_precision(client):
    p = client.parameters
    p.dt = 0.1
    assert p.dt == 0.10000000149011612
    p.dt = 1
    assert p.dt == 1.0
    p.dt = None
    assert p.dt is None


@pytest.mark.parametrize("name", ["target", "dt", "C", "phi"])
@pytest.mark.parametrize("value", [math.nan, math.inf, -math.inf, 1e39])  # 1e39 is an infinity in single precision
def test_non_finite_floats_refused(testing, client, poly, name, value):
    p = client.parameters
    setattr(p, name, 0.5)
    with pytest.raises(ValueError, match=f"^{name} must be finite$"):
        setattr(p, name, value)
    assert getattr(p, name) == 0.5
    assert str(p) == f'{{"{name}":0.5}}' and repr(client).endswith(f'"parameters":{{"{name}":0.5}}}})')
    assert query(testing, client, poly) == f"/solver/qubo?{name}=0.5"


@pytest.mark.parametrize("given, seconds", [
    (90, 90),
    (datetime.timedelta(minutes=2, microseconds=999999), 120),
    (2.9, 2),
    (True, 1),
    (datetime.timedelta(days=2), 172800),
])
def test_durations(client, given, seconds):
    client.parameters.timeout = given
    assert client.parameters.timeout == datetime.timedelta(seconds=seconds)
    assert str(client.parameters) == f'{{"timeout":{seconds}}}'


@pytest.mark.parametrize("given, error, message", [
    (0.5, ValueError, "timeout must be > 0"),
    (datetime.timedelta(microseconds=999999), ValueError, "timeout must be > 0"),
    (datetime.timedelta(seconds=-1.5), ValueError, "timeout must be > 0"),
    (2**31, TypeError, None),
    ("10", TypeError, None),
])
def test_refused_durations(client, given, error, message):
    client.parameters.timeout = 7
    with pytest.raises(error, match=message):
        client.parameters.timeout = given
    assert client.parameters.timeout == datetime.timedelta(seconds=7)


def test_maxwait_bounds(client):
    with pytest.raises(ValueError, match=r"^maxwait must be in \(0, 100000000\]$"):
        client.parameters.maxwait = -1
    client.parameters.maxwait = datetime.timedelta(seconds=1)
    assert client.parameters.maxwait == datetime.timedelta(seconds=1)


def test_json_forms(client):
    p = client.parameters
    p.HMCsteps = 10
    p.steps = 100
    p.dt = 0.1
    p.algos = "15,20"
    p.timeout = 10
    assert str(p) == '{"steps":100,"timeout":10,"dt":0.10000000149011612,"algos":"15,20","HMCsteps":10}'
    assert repr(p) == f"ToshibaSQBM2Client.Parameters({p})"


@pytest.mark.parametrize("param, expected", [
    ('{"steps": 10, "unknown": 1, "steps": 20}', {"steps": 20}),
    ('{"timeout": null, "algos": null, "dt": null}', {}),
    ('{"timeout": 3, "maxwait": true, "steps": 2.9, "dt": 1, "target": -2, "algos": "x"}',
     {"timeout": datetime.timedelta(seconds=3), "maxwait": datetime.timedelta(seconds=1), "steps": 2, "dt": 1.0,
      "target": -2.0, "algos": "x"}),
    ('{"PD3Orate": 4294967295}', {"PD3Orate": -1}),
    ('{"steps": -0.9}', {"steps": 0}),
])
def test_json_reading(testing, param, expected):
    result = testing.toshiba_parse_result(f'{{"param": {param}}}')
    for name in NAMES:
        assert getattr(result.param, name) == expected.get(name)


@pytest.mark.parametrize("param, error, message", [
    ('{"dt": 2}', ValueError, r"^dt must be in \[0, 1\.5\]$"),
    ('{"algo": 16}', ValueError, "^algo must be in"),
    ('{"timeout": 1.5}', RuntimeError, "^cannot convert a JSON number to seconds$"),
    ('{"steps": "1"}', RuntimeError, "^cannot convert a JSON string to int32$"),
    ('{"algos": 1}', RuntimeError, "^cannot convert a JSON number to string$"),
    ('{"dt": [1]}', RuntimeError, "^cannot convert a JSON array to float$"),
    ("[1, 2]", RuntimeError, "^libtavo::ToshibaSQBM2ClientParameters is not constructible from JSON$"),
    ("null", RuntimeError, "^libtavo::ToshibaSQBM2ClientParameters is not constructible from JSON$"),
])
def test_json_reading_refusals(testing, param, error, message):
    with pytest.raises(error, match=message):
        testing.toshiba_parse_result(f'{{"param": {param}}}')
