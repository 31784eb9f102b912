"""Python errors of the vendor packages as they leave a module call: none of the client's secrets (its
token, its url's and its proxy's passwords) in any part of the error's chain (the text, args and repr of
each exception under it, its causes and contexts, notes, printed fields, group members and the exceptions
its args hold, and traceback's print of the whole), in any spelling, also as a repr writes it; a value
that is masked keeps its type where it can; an error without a secret keeps its chain as it is. The
D-Wave clients through stand-in package objects and through dwave-cloud-client against a raw local
server; the masking itself through the test extension; DASClient through its stand-in package."""
import contextlib
import json
import pathlib
import random
import re
import subprocess
import sys
import traceback
import urllib.parse
import warnings

import dwave.system.samplers
import pytest

import zandrel as z
from isolated import run_isolated
from net_support import Standin
from secret_readings import readings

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


def held_exceptions(e):
    """The exceptions that e's args hold, also inside a list, tuple or dict."""
    for arg in e.args:
        items = arg.values() if isinstance(arg, dict) else arg if isinstance(arg, (list, tuple)) else [arg]
        yield from (item for item in items if isinstance(item, BaseException))


def chain_of(error):
    """The error and each exception under it (causes, contexts also where suppressed, group members,
    exceptions in args), each once."""
    seen, out, todo = set(), [], [error]
    while todo:
        e = todo.pop()
        if e is None or id(e) in seen:
            continue
        seen.add(id(e))
        out.append(e)
        todo += [e.__cause__, e.__context__, *getattr(e, "exceptions", ()), *held_exceptions(e)]
    return out


def text_or_failure(f, value):
    try:
        return f(value)
    except Exception as e:  # noqa: BLE001 - a text that cannot be read shows nothing
        return f"<{type(e).__name__}>"


# The fields that traceback, the interpreter or an exception's own text print besides its args.
FIELDS = ("msg", "filename", "filename2", "text", "strerror", "code", "reason", "name", "path", "value")


def printed_values(e):
    """What an exception prints besides its own str and repr: its args, notes and fields."""
    values = list(e.args)
    try:
        notes = getattr(e, "__notes__", ())
        values += list(notes) if isinstance(notes, (list, tuple)) else [notes]
    except Exception:  # noqa: BLE001 - notes that cannot be read print nothing
        pass
    return values + [getattr(e, name) for name in FIELDS if getattr(e, name, None) is not None]


def own_texts(e):
    """The exception's str and repr, and the str and repr of each value it prints."""
    texts = [text_or_failure(str, e), text_or_failure(repr, e)]
    for value in printed_values(e):
        texts += [text_or_failure(str, value), text_or_failure(repr, value)]
    return texts


def texts_of(error):
    """Every text a user reads of the error: traceback's print of it, and the own texts of each exception
    under it."""
    texts = [text_or_failure(lambda e: "".join(traceback.format_exception(e)), error)]
    for e in chain_of(error):
        texts += own_texts(e)
    return texts


def shows(reading, secret):
    """Whether the text shows the secret or 8 characters of it in a row (a file name's last part)."""
    return any(secret[i:i + 8] in reading for i in range(len(secret) - 7))


def shown_secrets(error, secrets=SECRETS):
    return {secret for text in texts_of(error) for reading in readings(text) for secret in secrets
            if shows(reading, secret)}


def assert_shows_no_secret(error, secrets=SECRETS):
    assert not shown_secrets(error, secrets), [
        t for t in texts_of(error) if any(shows(r, s) for r in readings(t) for s in secrets)]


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


def group_reached_twice(secrets):
    """A group that must be made again (a member's own text quotes the secrets), also the member of its
    own context."""
    error = ExceptionGroup("several failed", [PackageError(quoting(secrets))])
    error.__context__ = ExceptionGroup("while handling", [error])
    raise error


def group_held_twice(secrets):
    inner = ExceptionGroup("several failed", [PackageError(quoting(secrets))])
    raise ExceptionGroup("outer", [inner, ExceptionGroup("second", [inner])])


def json_bytes(secrets):
    """A JSON body as bytes, "/" escaped: its repr doubles the backslashes."""
    raise ConnectionError(json.dumps({"error": f"invalid {quoting(secrets)}"}).replace("/", "\\/").encode())


def json_escapes_in_dict(secrets):
    raise ValueError({"error_msg": f"invalid {quoting([escaped(s) for s in secrets])}"})


def utf8_bytes(secrets):
    """Bytes whose repr writes each non-ASCII character as a run of "\\xHH"."""
    raise ValueError(quoting(secrets).encode())


def containers(secrets):
    raise ValueError([quoting(secrets)], (1, {"detail": quoting(secrets).encode()}), pathlib.Path(f"/srv/{secrets[0]}"))


def repr_in_text(secrets):
    body = json.dumps({"error": quoting(secrets)}).replace("/", "\\/").encode()
    raise ValueError(f"unexpected answer {body!r}")


def own_str_as_argument(secrets):
    inner = PackageError(quoting(secrets))
    raise ValueError(inner) from inner


def syntax_error_fields(secrets):
    """A file name holding the token, whose last part alone str() shows."""
    raise SyntaxError("invalid token", (f"/srv/{secrets[0]}", 1, 5, f"token = {quoting(secrets)}\n", 1, 9))


def system_exit_code(secrets):
    raise SystemExit(f"exiting: {quoting(secrets)}")


SHAPES = [cause, cause_percent_encoded, context, suppressed_context, own_str, outer_from_key_error, two_args_escaped,
          oserror_strerror, error_as_argument, note, cycle, group, group_reached_twice, group_held_twice, json_bytes,
          json_escapes_in_dict, utf8_bytes, containers, repr_in_text, own_str_as_argument, syntax_error_fields,
          system_exit_code]


def plain_argument(secrets):
    raise ValueError(f"refused {quoting(secrets)}")


def no_secret(secrets):
    raise ValueError("outer") from KeyError("inner")


class UnreadableNotes(ValueError):
    @property
    def __notes__(self):
        raise RuntimeError("notes cannot be read")


def unreadable_notes(secrets):
    try:
        raise KeyError(f"inner {quoting(secrets)}")
    except KeyError:
        raise UnreadableNotes("outer")  # noqa: B904 - the implicit context is the shape


def printed(error):
    return text_or_failure(lambda e: "".join(traceback.format_exception(e)), error)


class Raiser:
    """Raises a new error of `shape` at each call, noting the exceptions of its chain and their own
    texts."""

    def __init__(self, shape, secrets=SECRETS):
        self.shape, self.secrets, self.made = shape, secrets, []

    def __call__(self, *args, **kwargs):
        try:
            self.shape(self.secrets)
        except BaseException as e:
            self.made = chain_of(e)
            self.texts = [own_texts(x) for x in self.made]
            self.printed_types = {type(x).__qualname__ for x in self.made} & set(re.findall(r"\w+", printed(e)))
            raise

    def assert_chain_masked(self, error):
        """No secret anywhere; each type that traceback printed of the package's chain named still, and
        the frame that raised it."""
        assert_shows_no_secret(error)
        text = printed(error)
        assert self.printed_types <= set(re.findall(r"\w+", text))
        assert f"in {self.shape.__name__}\n" in text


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


def raised_by_sampler(name, shape, gen, monkeypatch, expected=BaseException, secrets=SECRETS):
    """The error that a module call of the client leaves with when its sampler call raises one of
    `shape` quoting `secrets`, and the raiser."""
    import dwave_standins

    target, method, act = SAMPLE_CALLS[name]
    raiser = Raiser(shape, secrets)
    monkeypatch.setattr(getattr(dwave_standins, target), method, raiser)
    with pytest.raises(expected) as raised:
        act(client_of(name), gen)
    return raised.value, raiser


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("name", CLIENTS)
def test_secrets_are_masked_along_the_chain(name, shape, gen, dwave_cloud, monkeypatch):
    error, raiser = raised_by_sampler(name, shape, gen, monkeypatch)
    raiser.assert_chain_masked(error)


@pytest.mark.parametrize("shape", [no_secret, unreadable_notes])
@pytest.mark.parametrize("name", CLIENTS)
def test_error_without_secret_keeps_its_chain(name, shape, gen, dwave_cloud, monkeypatch):
    """Whatever part of it cannot be read (notes)."""
    error, raiser = raised_by_sampler(name, shape, gen, monkeypatch, ValueError, secrets=OTHERS)
    assert chain_of(error) == raiser.made and [own_texts(e) for e in raiser.made] == raiser.texts
    assert shape.__name__ in [frame.name for frame in traceback.extract_tb(error.__traceback__)]


@pytest.mark.parametrize("name", CLIENTS)
def test_plain_secret_in_one_argument_is_masked_in_place(name, gen, dwave_cloud, monkeypatch):
    error, raiser = raised_by_sampler(name, plain_argument, gen, monkeypatch, ValueError)
    assert error is raiser.made[0]
    assert str(error) == f"refused {MASKED}"


def test_replacement_of_an_error_with_a_text_of_its_own(gen, dwave_cloud, monkeypatch):
    """A copy of its type, of its masked args and attributes, takes the original's place: its frames and
    its chain."""
    error, raiser = raised_by_sampler("dwave", own_str, gen, monkeypatch, PackageError)
    assert error is not raiser.made[0] and str(error) == f"refused: {MASKED}" and error.detail == MASKED
    assert "own_str" in [frame.name for frame in traceback.extract_tb(error.__traceback__)]
    assert error.__cause__ is raiser.made[0].__cause__ and error.__suppress_context__


# -- the masking itself (EscapePythonErrorText through the test extension)

MASKED = "token ****6789, url password ****0123, proxy password ****4567"
# Secrets of some other client: the same shapes quoting them show none of the mask's.
OTHERS = ("Xy/zW+vU=9876543210", "andere-pässwörd-4711", "andre-prøxy-0815")


def masked_by_module(testing, shape, secrets=SECRETS):
    raiser = Raiser(shape, secrets)
    with pytest.raises(BaseException) as raised:
        testing.call_package(raiser, list(SECRETS), [URL, PROXY])
    return raised.value, raiser


@pytest.mark.parametrize("shape", SHAPES + [unreadable_notes])
def test_each_shape_shows_the_secrets_without_the_module(shape):
    with pytest.raises(BaseException) as raised:
        shape(SECRETS)
    assert shown_secrets(raised.value) == set(SECRETS)


@pytest.mark.parametrize("shape", SHAPES + [unreadable_notes])
def test_each_shape_without_a_secret_leaves_as_it_came(shape, testing):
    error, raiser = masked_by_module(testing, shape, OTHERS)
    assert error is raiser.made[0] and chain_of(error) == raiser.made
    assert [own_texts(e) for e in raiser.made] == raiser.texts


class SlottedPackageError(Exception):
    """A package's error with a text of its own from a slot, which a copy of its type does not have."""
    __slots__ = ("detail",)

    def __init__(self, detail):
        super().__init__()
        self.detail = detail

    def __str__(self):
        return f"refused: {self.detail}"


def slotted_own_str(secrets):
    raise SlottedPackageError(quoting(secrets))


# What a masked error keeps of each shape: the type of each value and exception that changes, the
# stand-ins of a group reached twice.
KEPT = [
    (own_str, lambda e: type(e) is PackageError and e.detail == MASKED),
    (slotted_own_str,
     lambda e: type(e) is RuntimeError and str(e) == f"test_package_errors.SlottedPackageError: refused: {MASKED}"),
    (json_bytes, lambda e: type(e.args[0]) is bytes and type(e) is ConnectionError),
    (json_escapes_in_dict, lambda e: e.args == ({"error_msg": f"invalid {MASKED}"},)),
    (utf8_bytes, lambda e: e.args == (MASKED.encode(),)),
    (containers, lambda e: e.args == ([MASKED], (1, {"detail": MASKED.encode()}), pathlib.Path("/srv/****6789"))),
    (repr_in_text, lambda e: e.args == ("unexpected answer b'{\"error\": \"" + MASKED + "\"}'",)),
    (error_as_argument, lambda e: type(e.args[0]) is OSError and e.args[0] is e.__cause__),
    (own_str_as_argument, lambda e: type(e.args[0]) is PackageError and e.args[0] is e.__cause__),
    (note, lambda e: e.__notes__ == [f"while sending {MASKED}"]),
    (syntax_error_fields, lambda e: str(e) == "invalid token (****6789, line 1)" and e.text == f"token = {MASKED}\n"),
    (system_exit_code, lambda e: e.code == f"exiting: {MASKED}"),
    (group_reached_twice, lambda e: type(e) is ExceptionGroup and e.__context__.exceptions == (e,)),
    (group_held_twice,
     lambda e: e.exceptions[0] is e.exceptions[1].exceptions[0]
     and type(e.exceptions[0].exceptions[0]) is PackageError),
    (unreadable_notes, lambda e: type(e) is UnreadableNotes and e.__context__.args == (f"inner {MASKED}",)),
]


@pytest.mark.parametrize("shape, kept", KEPT, ids=[row[0].__name__ for row in KEPT])
def test_masked_values_keep_their_type(shape, kept, testing):
    error, raiser = masked_by_module(testing, shape)
    assert_shows_no_secret(error)
    assert kept(error)


@pytest.mark.testing_extension
@pytest.mark.parametrize("through_module", [False, True])
def test_system_exit_of_a_package_exits_with_its_code_masked(through_module):
    """The interpreter prints a SystemExit's code at exit, not its args."""
    call = f"t.call_package(leave, [{TOKEN!r}])" if through_module else "leave()"
    script = ("import _zandrel_testing as t\n"
              f"def leave(): raise SystemExit('exiting: ' + {TOKEN!r})\n"
              f"{call}\n")
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stderr) == (1, f"exiting: {'****6789' if through_module else TOKEN}\n")


def random_chain(rng, secrets):
    """Raises a random chain: exceptions of several shapes, a third of them quoting `secrets`, made into
    groups, held in args and linked by cause and context, so that some are reached along several paths
    and some links make cycles."""
    def text():
        return quoting(secrets) if rng.random() < 0.3 else "refused"

    leaves = [
        lambda: ValueError(text()), lambda: KeyError(text()), lambda: PackageError(text()),
        lambda: ConnectionError(text().encode()), lambda: ValueError({"error": [text()]}),
        lambda: FileNotFoundError(2, text(), pathlib.Path("/srv", text())),
        lambda: SyntaxError("invalid", (f"/srv/{rng.choice(secrets)}/x.py", 1, 1, text(), 1, 2)),
    ]
    made = []
    for _ in range(rng.randint(1, 8)):
        kind = rng.random()
        if made and kind < 0.25:
            error = ExceptionGroup(text(), rng.sample(made, rng.randint(1, min(3, len(made)))))
        elif made and kind < 0.4:
            error = ValueError(rng.choice(made))
        else:
            error = rng.choice(leaves)()
        if rng.random() < 0.2:
            error.add_note(text())
        made.append(error)
    for error in made:
        if rng.random() < 0.4:
            error.__context__ = rng.choice(made)
        if rng.random() < 0.2:
            error.__cause__ = rng.choice(made)
    raise rng.choice(made)


@pytest.mark.parametrize("block", range(8))
def test_random_chains(block, testing):
    """Each chain masked shows no secret; the same chain quoting other secrets leaves as it came."""
    for seed in range(block * 40, block * 40 + 40):
        error, raiser = masked_by_module(testing, lambda secrets: random_chain(random.Random(seed), secrets))
        assert not shown_secrets(error), seed
        error, raiser = masked_by_module(testing, lambda secrets: random_chain(random.Random(seed), secrets), OTHERS)
        assert error is raiser.made[0] and chain_of(error) == raiser.made, seed
        assert [own_texts(e) for e in raiser.made] == raiser.texts, seed


@pytest.mark.testing_extension
def test_long_chains_and_deep_groups_are_masked():
    """A context chain of 5,000 links, groups nested 1,000 deep and errors held in each other's args 300
    deep, the token at the bottom of each: masked without a crash, each exception keeping its type."""
    script = f"""
import _zandrel_testing as t
TOKEN = {TOKEN!r}

class OwnText(Exception):
    def __init__(self, detail):
        super().__init__()
        self.detail = detail

    def __str__(self):
        return "refused " + self.detail

def context_chain(n):
    error = KeyError("root " + TOKEN)
    for i in range(n):
        error, error.__context__ = ValueError(f"link {{i}}"), error
    raise error

def nested_groups(n):
    error = ExceptionGroup("root", [OwnText(TOKEN)])
    for i in range(n):
        error = ExceptionGroup(f"level {{i}}", [error])
    raise error

def nested_args(n):
    error = OwnText(TOKEN)
    for i in range(n):
        error = ValueError(error)
    raise error

for shape, n in [(context_chain, 5000), (nested_groups, 1000), (nested_args, 300)]:
    try:
        t.call_package(lambda: shape(n), [TOKEN])
    except Exception as e:
        seen, todo, types = set(), [e], set()
        while todo:
            x = todo.pop()
            if x is None or id(x) in seen:
                continue
            seen.add(id(x))
            types.add(type(x).__name__)
            assert "dEf+GhI" not in str(x) and not any("dEf+GhI" in a for a in x.args if isinstance(a, str))
            todo += [x.__cause__, x.__context__, *getattr(x, "exceptions", ()),
                     *(a for a in x.args if isinstance(a, BaseException))]
        print(shape.__name__, len(seen), sorted(types))
"""
    assert run_isolated(script, timeout=120).splitlines() == [
        "context_chain 5001 ['KeyError', 'ValueError']",
        "nested_groups 1002 ['ExceptionGroup', 'OwnText']",
        "nested_args 301 ['OwnText', 'ValueError']",
    ]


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
