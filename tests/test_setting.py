"""Settings declared once: properties, checks, copies and the JSON text forms with masking."""
import copy
import datetime
import json
import pathlib

import pytest


@pytest.fixture
def params(testing):
    return testing.ExampleParameters()


def test_declaration_order_and_defaults(params):
    assert params.names() == ["timeout", "token", "url", "proxy", "compression", "beta", "schedule",
                              "write_request_data", "time_limit"]
    assert (params.timeout, params.token, params.url, params.compression) == (None, "", "https://solver.test/v1", True)
    assert str(params) == '{"token":"","url":"https://solver.test/v1","compression":true}'


@pytest.mark.parametrize("name, value", [
    ("timeout", 7),
    ("proxy", "http://proxy.test:3128"),
    ("beta", 0.1),
    ("schedule", [1.0, 2.5]),
    ("write_request_data", pathlib.Path("/tmp/request.json")),
    ("time_limit", datetime.timedelta(milliseconds=250)),
])
def test_optional_set_get_unset(params, name, value):
    setattr(params, name, value)
    assert getattr(params, name) == value
    setattr(params, name, None)
    assert getattr(params, name) is None
    assert name not in json.loads(str(params))


def test_check_runs_and_keeps_the_old_value(params):
    params.timeout = 5
    with pytest.raises(ValueError, match="timeout must be positive"):
        params.timeout = 0
    assert params.timeout == 5


def test_copies_and_moves_own_their_records(params):
    params.timeout = 5
    other = copy.copy(params)
    other.timeout = 9
    assert params.timeout == 5 and other.timeout == 9
    with pytest.raises(ValueError):
        other.timeout = -1
    assert other.timeout == 9
    moved = params.moved()
    moved.timeout = 11
    assert moved.timeout == 11


@pytest.mark.parametrize("token, shown", [
    ("", ""),
    ("abcdefgh", "****"),
    ("abcdefghi", "****fghi"),
])
def test_secret_is_masked_in_text_but_not_in_the_getter(params, token, shown):
    params.token = token
    assert params.token == token
    assert json.loads(str(params))["token"] == shown


@pytest.mark.parametrize("url, shown", [
    ("https://user:pw@solver.test/v1", "https://****@solver.test/v1"),
    ("https://solver.test/v1?a=b@c", "https://solver.test/v1?a=b@c"),
    ("user:pw@proxy.test:3128", "****@proxy.test:3128"),
    # The HTTP client takes "user:password@" before the host even when the password holds "/".
    ("https://user:p/w@solver.test/v1", "https://****@solver.test/v1"),
    ("user:p/w@proxy.test:3128", "****@proxy.test:3128"),
    ("https://solver.test/v1/a@b", "https://solver.test/v1/a@b"),
])
def test_url_credentials_masked(params, url, shown):
    params.url = url
    params.proxy = url
    text = json.loads(str(params))
    assert (text["url"], text["proxy"]) == (shown, shown)
    assert params.url == url


def test_indented_and_values(params):
    params.timeout = 3
    params.beta = 0.1
    params.schedule = [1.0, 2.5]
    params.time_limit = datetime.timedelta(seconds=2)
    text = params.indented(2)
    assert text.startswith('{\n  "timeout": 3,\n')
    loaded = json.loads(text)
    assert loaded["beta"] == 0.1 and loaded["schedule"] == [1.0, 2.5] and loaded["time_limit"] == 2000


@pytest.mark.parametrize("name, good, bad", [
    ("beta", 0.5, [float("nan"), float("inf"), -float("inf")]),
    ("schedule", [1.0], [[1.0, float("nan")], [float("inf")]]),
])
def test_non_finite_floats_refused_when_set(params, name, good, bad):
    setattr(params, name, good)
    for value in bad:
        with pytest.raises(ValueError, match=f"^{name} must be finite$"):
            setattr(params, name, value)
        assert getattr(params, name) == good
    assert json.loads(str(params))[name] == good


def client_settings():
    """(path, owner) of every settings object a new client exposes: the clients and their parameters."""
    import zandrel as z

    for name in ["KelvorthClient", "NECVA2Client", "FujitsuDA4Client", "FujitsuDA3cClient", "ToshibaSQBM2Client",
                 "GurobiClient", "DASClient", "DWaveSamplerClient", "LeapHybridSamplerClient",
                 "LeapHybridCQMSamplerClient"]:
        client = getattr(z, name)()
        yield name, client
        if name.startswith(("Kelvorth", "NEC", "Fujitsu", "Toshiba", "Gurobi", "DAS")):
            yield f"{name}.parameters", client.parameters
        if name == "KelvorthClient":
            yield f"{name}.parameters.outputs", client.parameters.outputs
        if name == "DASClient":
            yield f"{name}.parameters.schedule", client.parameters.schedule


def test_every_unset_optional_setting_accepts_none():
    """A setting that reads None while unset is optional: assigning None unsets it again."""
    refused = []
    for path, owner in client_settings():
        for attr, member in vars(type(owner)).items():
            if attr.startswith("_") or not isinstance(member, property) or member.fset is None:
                continue
            try:
                if getattr(owner, attr) is not None:
                    continue
            except ValueError:  # a D-Wave solver read needs the vendor's cloud
                continue
            try:
                setattr(owner, attr, None)
            except TypeError:
                refused.append(f"{path}.{attr}")
            else:
                assert getattr(owner, attr) is None
    assert refused == []


@pytest.mark.parametrize("client, name", [
    ("KelvorthClient", "timeout"), ("NECVA2Client", "timeout"), ("FujitsuDA4Client", "time_limit_sec"),
    ("ToshibaSQBM2Client", "timeout"), ("ToshibaSQBM2Client", "maxwait"),
])
@pytest.mark.parametrize("value", [float("nan"), float("inf"), -float("inf")])
def test_durations_refuse_non_finite_seconds(client, name, value):
    import zandrel as z

    p = getattr(z, client)().parameters
    setattr(p, name, 2.0)
    with pytest.raises(ValueError, match=f"^{name} must be finite$"):
        setattr(p, name, value)
    assert getattr(p, name) == datetime.timedelta(seconds=2)
