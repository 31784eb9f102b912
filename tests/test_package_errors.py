"""Python errors of the vendor packages as they leave a module call: none of the client's secrets (its
token, its url's and its proxy's passwords) in any part of the error's chain (the text, args and repr of
each exception under it, its causes and contexts, notes and group members, and traceback's print of the
whole), in any spelling; an error without a secret keeps its chain as it is. The D-Wave clients through
stand-in package objects and through dwave-cloud-client against a raw local server; DASClient through
its stand-in package."""
import contextlib
import json
import re
import traceback
import urllib.parse
import warnings

import dwave.system.samplers
import pytest

import zandrel as z
from net_support import Standin

TOKEN = "AbC/dEf+GhI=0123456789"
PASSWORD = "pässwörd-€-0123"
PROXY_PASSWORD = "prøxy-sécret-4567"
SECRETS = (TOKEN, PASSWORD, PROXY_PASSWORD)
URL = f"https://alice:{PASSWORD}@cloud.example/sapi"
PROXY = f"http://bob:{PROXY_PASSWORD}@127.0.0.1:3128"
CLIENTS = {"dwave": z.DWaveSamplerClient, "leap_hybrid": z.LeapHybridSamplerClient,
           "leap_cqm": z.LeapHybridCQMSamplerClient}


def escaped(text):
    """Each character as a JSON "\\uXXXX" escape."""
    return "".join(f"\\u{ord(c):04x}" for c in text)


def quoting(secrets):
    token, password, proxy_password = secrets
    return f"token {token}, url password {password}, proxy password {proxy_password}"


def chain_of(error):
    """The error and each exception under it (causes, contexts also where suppressed, group members),
    each once."""
    seen, out, todo = set(), [], [error]
    while todo:
        e = todo.pop()
        if e is None or id(e) in seen:
            continue
        seen.add(id(e))
        out.append(e)
        todo += [e.__cause__, e.__context__, *getattr(e, "exceptions", ())]
    return out


def text_or_failure(f, value):
    try:
        return f(value)
    except Exception as e:  # noqa: BLE001 - a text that cannot be read shows nothing
        return f"<{type(e).__name__}>"


def texts_of(error):
    """Every text a user reads of the error: traceback's print of it, and of each exception under it
    its str, repr, each argument's str and repr, and its notes."""
    texts = ["".join(traceback.format_exception(error))]
    for e in chain_of(error):
        texts += [text_or_failure(str, e), text_or_failure(repr, e)]
        for arg in e.args:
            texts += [text_or_failure(str, arg), text_or_failure(repr, arg)]
        texts += [text_or_failure(str, note) for note in getattr(e, "__notes__", [])]
    return texts


JSON_ESCAPE = re.compile(r'\\u[dD][89abAB][0-9a-fA-F]{2}\\u[dD][c-fC-F][0-9a-fA-F]{2}|\\u[0-9a-fA-F]{4}|\\["\\/bfnrt]')


def json_decoded(text):
    return JSON_ESCAPE.sub(lambda m: json.loads(f'"{m.group(0)}"'), text)


def readings(text):
    """The text as it is, decoded as JSON and as percent-encoding, and both ways twice."""
    j, u = json_decoded(text), urllib.parse.unquote(text)
    return {text, j, u, json_decoded(j), urllib.parse.unquote(j), json_decoded(u)}


def assert_shows_no_secret(error, secrets=SECRETS):
    for text in texts_of(error):
        for reading in readings(text):
            for secret in secrets:
                assert secret not in reading, text


# -- the error shapes of a package: each raises a new error quoting `secrets`

class PackageError(Exception):
    """A package's error with a text of its own, not its args."""

    def __init__(self, detail):
        super().__init__()
        self.detail = detail

    def __str__(self):
        return f"refused: {self.detail}"


def cause(secrets):
    raise RuntimeError("sampler failed") from ConnectionError(f"refused {quoting(secrets)}")


def cause_percent_encoded(secrets):
    query = urllib.parse.urlencode(dict(zip(["token", "password", "proxy"], secrets)))
    raise RuntimeError("sampler failed") from ConnectionError(f"no answer from /sapi?{query}")


def context(secrets):
    try:
        raise KeyError(f"inner {quoting(secrets)}")
    except KeyError:
        raise ValueError("outer")  # noqa: B904 - the implicit context is the shape


def suppressed_context(secrets):
    try:
        raise KeyError(f"inner {quoting(secrets)}")
    except KeyError:
        raise ValueError("outer") from None


def own_str(secrets):
    raise PackageError(quoting(secrets)) from ConnectionError(quoting(secrets))


def outer_from_key_error(secrets):
    raise ValueError("outer") from KeyError(f"inner {quoting(secrets)}")


def two_args_escaped(secrets):
    raise ValueError("refused", quoting([escaped(s) for s in secrets]))


def oserror_strerror(secrets):
    raise ConnectionRefusedError(111, f"refused {quoting(secrets)}")


def error_as_argument(secrets):
    inner = OSError(f"refused {quoting(secrets)}")
    raise ValueError(inner) from inner


def note(secrets):
    error = ValueError("refused")
    error.add_note(f"while sending {quoting(secrets)}")
    raise error


def cycle(secrets):
    outer, inner = ValueError("outer"), KeyError(f"inner {quoting(secrets)}")
    outer.__context__, inner.__context__ = inner, outer
    raise outer


def group(secrets):
    raise ExceptionGroup("several failed", [PackageError(quoting(secrets)), KeyError(f"inner {quoting(secrets)}")])


SHAPES = [cause, cause_percent_encoded, context, suppressed_context, own_str, outer_from_key_error, two_args_escaped, oserror_strerror,
          error_as_argument, note, cycle, group]


def plain_argument(secrets):
    raise ValueError(f"refused {quoting(secrets)}")


def no_secret(secrets):
    raise ValueError("outer") from KeyError("inner")


class Raiser:
    """Raises a new error of `shape` at each call, noting the exceptions of its chain."""

    def __init__(self, shape, secrets=SECRETS):
        self.shape, self.secrets, self.made = shape, secrets, []

    def __call__(self, *args, **kwargs):
        try:
            self.shape(self.secrets)
        except BaseException as e:
            self.made = chain_of(e)
            printed = "".join(traceback.format_exception(e))
            self.printed_types = {type(x).__qualname__ for x in self.made} & set(re.findall(r"\w+", printed))
            raise

    def assert_chain_masked(self, error):
        """No secret anywhere; each type that traceback printed of the package's chain named still, and
        the frame that raised it."""
        assert_shows_no_secret(error)
        printed = "".join(traceback.format_exception(error))
        assert self.printed_types <= set(re.findall(r"\w+", printed))
        assert f"in {self.shape.__name__}\n" in printed


# -- the D-Wave clients through stand-in package objects

@pytest.fixture
def gen():
    return z.VariableGenerator()


def binary(gen):
    x = gen.array("Binary", 2)
    return x[0] - x[1] + 2 * x[0] * x[1]


def client_of(name):
    return CLIENTS[name](token=TOKEN, url=URL, proxy=PROXY)


# The sampler call of each client, and a module call that makes it.
SAMPLE_CALLS = {
    "dwave": ("StandInDWaveSampler", "sample_qubo", lambda c, gen: c.solve(binary(gen))),
    "leap_hybrid": ("StandInLeapHybridSampler", "sample_qubo", lambda c, gen: z.solve(binary(gen), c)),
    "leap_cqm": ("StandInLeapHybridCQMSampler", "sample_cqm", lambda c, gen: z.parallel_solve([binary(gen)], c)),
}


def raised_by_sampler(name, shape, gen, monkeypatch, expected=BaseException):
    """The error that a module call of the client leaves with when its sampler call raises one of
    `shape`, and the raiser."""
    import dwave_standins

    target, method, act = SAMPLE_CALLS[name]
    raiser = Raiser(shape)
    monkeypatch.setattr(getattr(dwave_standins, target), method, raiser)
    with pytest.raises(expected) as raised:
        act(client_of(name), gen)
    return raised.value, raiser


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("name", CLIENTS)
def test_secrets_are_masked_along_the_chain(name, shape, gen, dwave_cloud, monkeypatch):
    error, raiser = raised_by_sampler(name, shape, gen, monkeypatch)
    raiser.assert_chain_masked(error)


@pytest.mark.parametrize("name", CLIENTS)
def test_error_without_secret_keeps_its_chain(name, gen, dwave_cloud, monkeypatch):
    error, raiser = raised_by_sampler(name, no_secret, gen, monkeypatch, ValueError)
    assert chain_of(error) == raiser.made and error.__cause__.args == ("inner",) and error.args == ("outer",)
    assert "no_secret" in [frame.name for frame in traceback.extract_tb(error.__traceback__)]
    assert traceback.format_exception(error.__cause__) == ["KeyError: 'inner'\n"]


@pytest.mark.parametrize("name", CLIENTS)
def test_plain_secret_in_one_argument_is_masked_in_place(name, gen, dwave_cloud, monkeypatch):
    error, raiser = raised_by_sampler(name, plain_argument, gen, monkeypatch, ValueError)
    assert error is raiser.made[0]
    assert str(error) == "refused token ****6789, url password ****0123, proxy password ****4567"


def test_replacement_of_an_error_with_a_text_of_its_own(gen, dwave_cloud, monkeypatch):
    """It takes the original's place: its type's name and masked text, its frames and its chain."""
    error, raiser = raised_by_sampler("dwave", own_str, gen, monkeypatch, RuntimeError)
    assert str(error) == ("test_package_errors.PackageError: refused: token ****6789, url password ****0123, "
                          "proxy password ****4567")
    assert "own_str" in [frame.name for frame in traceback.extract_tb(error.__traceback__)]
    assert error.__cause__ is raiser.made[0].__cause__ and error.__suppress_context__


class FailingSampleSet:
    """A sample set whose `member` raises (as a lazy one does once its answer fails)."""

    def __init__(self, inner, member, fail):
        self._inner, self._member, self._fail = inner, member, fail

    def __getattr__(self, name):
        if name == self._member:
            self._fail()
        return getattr(self._inner, name)

    def __len__(self):
        if self._member == "__len__":
            self._fail()
        return len(self._inner)

    def __repr__(self):
        if self._member == "__repr__":
            self._fail()
        return repr(self._inner)


def failing_member(cls, member, fail):
    """`cls` whose `member` raises once an instance is made (its sample sets' member, for "set.<name>")."""
    if member.startswith("set."):
        method = "sample_cqm" if "CQM" in cls.__name__ else "sample_qubo"
        answer = getattr(cls, method)
        return type(cls.__name__, (cls,), {
            method: lambda self, *a, **k: FailingSampleSet(answer(self, *a, **k), member[4:], fail)})
    if member == "__init__":
        return type(cls.__name__, (cls,), {"__init__": lambda self, *a, **k: fail()})

    def get(self, name):
        if name == member and object.__getattribute__(self, "__dict__").get("_armed"):
            fail()
        return super(made, self).__getattribute__(name)

    def init(self, *a, **k):
        super(made, self).__init__(*a, **k)
        self._armed = True

    made = type(cls.__name__, (cls,), {"__init__": init, "__getattribute__": get})
    return made


def uncached_graph(client):
    """The graph of a solver whose graph no earlier test has read."""
    client.solver = "Solver_Of_No_Cached_Graph"
    return client.graph


# Every way a module call reaches a package object made with the client's secrets: the sampler made
# lazily, its solver and properties, the graph read from it, the solver listing, and each read of a
# sample set it answers.
PATHS = [
    ("dwave", "DWaveSampler", "__init__", lambda c, gen: c.solve(binary(gen))),
    ("leap_hybrid", "LeapHybridSampler", "solver", lambda c, gen: c.solver),
    ("leap_cqm", "LeapHybridCQMSampler", "properties", lambda c, gen: c.properties),
    ("leap_hybrid", "LeapHybridSampler", "properties", lambda c, gen: c.version),
    ("dwave", "DWaveSampler", "adjacency", lambda c, gen: uncached_graph(c)),
    ("dwave", "Client", "get_solvers", lambda c, gen: c.solver_names),
    ("leap_cqm", "Client", "__init__", lambda c, gen: c.solver_names),
    ("leap_hybrid", "LeapHybridSampler", "set.record", lambda c, gen: c.solve(binary(gen))),
    ("dwave", "DWaveSampler", "set.info", lambda c, gen: z.solve(binary(gen), c)),
    ("dwave", "DWaveSampler", "set.variables", lambda c, gen: z.solve(binary(gen), c)),
    ("leap_cqm", "LeapHybridCQMSampler", "set.info", lambda c, gen: z.solve(binary(gen), c)),
    ("leap_cqm", "LeapHybridCQMSampler", "set.__len__", lambda c, gen: z.solve(binary(gen), c)),
    ("leap_cqm", "LeapHybridCQMSampler", "set.__repr__", lambda c, gen: c.solve(binary(gen))),
]


@pytest.mark.parametrize("name, target, member, act", PATHS, ids=[f"{p[0]}-{p[2]}" for p in PATHS])
def test_every_path_to_the_package_masks_the_chain(name, target, member, act, gen, dwave_cloud, monkeypatch,
                                                  tmp_path):
    import dwave.cloud.hybrid
    import dwave.cloud.qpu

    raiser = Raiser(cause)
    if target == "Client":
        module = dwave.cloud.qpu if name == "dwave" else dwave.cloud.hybrid
        monkeypatch.setitem(vars(module), "Client", failing_member(vars(module)["Client"], member, raiser))
    else:
        cls = getattr(dwave.system.samplers, target)
        monkeypatch.setattr(dwave.system.samplers, target, failing_member(cls, member, raiser))
    client = client_of(name)
    client.write_response_data = str(tmp_path / "response.txt")
    with pytest.raises(RuntimeError) as raised:
        act(client, gen)
    assert raiser.made, "the package's error was not reached"
    raiser.assert_chain_masked(raised.value)


# -- dwave-cloud-client against a local server that answers 401 quoting what it was sent

SAPI_PASSWORD = "Sw0rdfish-0123"  # sent as basic credentials, which take Latin-1 only
RELAY_TOKEN = "ZRL-DW" + "a1b2c3d4e5f6a7b8c9d0e1f2a3b4c5d6"  # of the relay form: sent as its digest
SAPI_TOKENS = {"token": TOKEN, "relay": RELAY_TOKEN}


@pytest.fixture(scope="module")
def refusing_sapi(tmp_path_factory):
    """A local SAPI under "/<name>/sapi" for each of SAPI_TOKENS, which answers 401 quoting the token it
    was sent and the endpoint with its password; and the token sent of each, learnt from a server that
    answers nothing."""
    workdir = tmp_path_factory.mktemp("sapi")
    learning = Standin(workdir, {})
    try:
        for name, token in SAPI_TOKENS.items():
            with warnings.catch_warnings(), contextlib.suppress(Exception):
                warnings.simplefilter("ignore", DeprecationWarning)
                z.DWaveSamplerClient(token=token, url=learning.url(f"/{name}/sapi")).solver_names
        requests = learning.requests()
    finally:
        learning.stop()
    sent, routes = {}, {}
    for request in requests:
        name = request["target"].split("/")[1]
        sent[name] = request["headers"]["x-auth-token"]
        endpoint = f"http://alice:{SAPI_PASSWORD}@127.0.0.1:$PORT/{name}/sapi"
        body = json.dumps({"error_code": 401, "error_msg": f"invalid token {sent[name]} at {endpoint}"})
        routes[f"GET {request['target']}"] = [
            {"status": 401, "body": body, "headers": {"Content-Type": "application/json"}}]
    assert sorted(sent) == sorted(SAPI_TOKENS) and sent["relay"] != RELAY_TOKEN
    server = Standin(workdir, routes, lifetime=600)
    yield server, sent
    server.stop()


@pytest.mark.filterwarnings("ignore:Importing 'Client' from 'dwave.cloud:DeprecationWarning")
@pytest.mark.parametrize("token", SAPI_TOKENS)
@pytest.mark.parametrize("name, act", [
    ("dwave", lambda c: c.solver_names),
    ("leap_hybrid", lambda c: c.solver),
    ("dwave", lambda c: c.graph),
], ids=["listing", "hybrid sampler", "qpu sampler"])
def test_cloud_client_refusing_the_token(name, act, token, refusing_sapi):
    server, sent = refusing_sapi
    url = server.url(f"/{token}/sapi", userinfo=f"alice:{SAPI_PASSWORD}@")
    client = CLIENTS[name](token=SAPI_TOKENS[token], url=url)
    with pytest.raises(Exception) as raised:
        act(client)
    assert_shows_no_secret(raised.value, (SAPI_TOKENS[token], sent[token], SAPI_PASSWORD))
    assert [type(e).__name__ for e in chain_of(raised.value)] == [
        "SolverAuthenticationError", "ResourceAuthenticationError"]
    # The endpoint as it is, its password aside.
    shown = url.replace(SAPI_PASSWORD, "****0123")
    assert str(raised.value.__cause__) == f"invalid token ****{sent[token][-4:]} at {shown}"


# -- DASClient through its stand-in package: its errors pass with their chain

@pytest.mark.parametrize("function", ["GetQubits", "GetEnergy", "GetTime"])
def test_das_result_error_keeps_its_chain(function, pysoan):
    try:
        raise LookupError("no answer") from KeyError("inner")
    except LookupError as e:
        error = e
    pysoan.failures[function] = error
    x = z.VariableGenerator().array("Binary", 2)
    with pytest.raises(LookupError) as raised:
        z.DASClient().solve(x[0] * x[1] - x[0])
    assert raised.value is error and chain_of(error) == [error, error.__cause__]
    assert [str(e) for e in chain_of(error)] == ["no answer", "'inner'"]
    assert "record" in [frame.name for frame in traceback.extract_tb(error.__traceback__)]
