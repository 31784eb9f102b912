"""List arguments, found from the module's signatures. None inside a list is refused with TypeError,
as None in the argument's place is, and is never taken as a null object; a sequence that misstates
itself (its length, its items, its iterator) is a clear error, never an abort. Every call runs in a
child process: such arguments used to crash it."""
import concurrent.futures
import inspect
import json
import re
import subprocess
import textwrap

import pytest

import zandrel
from isolated import run_isolated


def split_top(text):
    """text split at the commas outside brackets."""
    parts, depth, start = [], 0, 0
    for i, ch in enumerate(text):
        depth += {"[": 1, "(": 1, "]": -1, ")": -1}.get(ch, 0)
        if depth == 0 and ch == ",":
            parts.append(text[start:i].strip())
            start = i + 1
    return [part for part in parts + [text[start:].strip()] if part]


LIST = re.compile(r"\b(List|list|Sequence|Iterable|Iterator|Tuple|tuple)\b(\[)?")


def list_elements(annotation):
    """The element annotation of each list of bound objects that `annotation` admits ("" for a bare
    `list` or `Iterator`, whose elements may be any), leaving out those whose elements may be None."""
    found = []
    for m in LIST.finditer(annotation):
        if m.group(2) is None:
            if m.group(1) in ("list", "Iterator"):
                found.append("")
            continue
        depth, end = 1, m.end()
        while depth:
            depth += {"[": 1, "]": -1}.get(annotation[end], 0)
            end += 1
        elements = [e for e in split_top(annotation[m.end():end - 1]) if e != "..."]
        if any("zandrel." in e for e in elements) and not any("None" in e or "Optional[" in e for e in elements):
            found.append(elements[0])
    return found


def parameters(signature):
    """[name, annotation, has a default, positional only] of each parameter of a nanobind signature."""
    start = signature.index("(") + 1
    depth, end = 1, start
    while depth:
        depth += {"(": 1, ")": -1, "[": 1, "]": -1}.get(signature[end], 0)
        end += 1
    params = split_top(signature[start:end - 1])
    positional_only = "/" in params
    out = []
    for param in params:
        if param == "/":
            positional_only = False
        elif not param.startswith("*"):
            name, _, rest = param.partition(":")
            annotation, _, default = rest.partition(" = ")
            out.append([name.strip(), annotation.strip(), bool(default), positional_only])
    return out


def bound_callables():
    """(owner path, name, kind, overload number, signature) of every function, method and property
    setter of the module."""
    seen = set()

    def walk(owner, path):
        for name, value in vars(owner).items():
            if isinstance(value, type) and getattr(value, "__module__", "").startswith("zandrel"):
                if value not in seen:
                    seen.add(value)
                    yield from walk(value, path + [name])
                continue
            if isinstance(value, property):
                kind, value = "setter", value.fset
            else:
                kind = "function" if not path else "init" if name == "__init__" else "method"
            for number, overload in enumerate(getattr(value, "__nb_signature__", None) or ()):
                yield ".".join(path), name, kind, number, overload[0]

    return list(walk(zandrel, []))


def list_parameters(elements=list_elements):
    """The parameters whose annotation admits a list that `elements` finds (by default: a list of
    bound objects that cannot be None), by "owner.name[overload].parameter"."""
    cases = {}
    for owner, name, kind, number, signature in bound_callables():
        params = parameters(signature)
        for i, (param, annotation, _, _) in enumerate(params):
            if param != "self" and elements(annotation):
                cases[f"{owner + '.' if owner else ''}{name}[{number}].{param}"] = {
                    "owner": owner, "name": name, "kind": kind, "params": params, "target": i,
                    "element": elements(annotation)[0]}
    return cases


CASES = list_parameters()
# Every parameter that admits a list, tuple, sequence, iterable or iterator, whatever its elements.
ANY_LIST = list_parameters(lambda annotation: [m.group(1) for m in LIST.finditer(annotation)])

# The child (after split_top): samples for the parameters (by annotation) and `prepare(case)`, the
# call with the other parameters filled; `outcome` runs it with a value and tells how it ended.
CHILD = inspect.getsource(split_top) + textwrap.dedent("""
    import json, sys
    import numpy as np
    import zandrel

    x = zandrel.VariableGenerator().array("Binary", 3)
    p = x[0] + x[1]
    c = zandrel.equal_to(p, 1)
    SAMPLES = {
        "zandrel.Poly": p, "zandrel.PolyArray": x, "zandrel.Constraint": c,
        "zandrel.ConstraintList": zandrel.ConstraintList([c]), "zandrel.Model": zandrel.Model(p),
        "zandrel.KelvorthClient": zandrel.KelvorthClient(url="http://127.0.0.1:9"),
        "float": 1.0, "int": 1, "bool": False, "str": "a", "slice": slice(None), "Literal[False]": False,
        "Literal[True]": True, "Any": p,
        "zandrel.NECVA2Client.Parameters": zandrel.NECVA2Client().parameters,
        "zandrel.DASClient.Parameters.Schedule": zandrel.DASClient().parameters.schedule,
    }
    MISSING = object()
    LISTS = ("List", "list", "Sequence", "collections.abc.Sequence", "Iterable", "Iterator", "Tuple", "tuple")

    def sample(annotation):
        annotation = annotation.removesuffix(" | None")
        if annotation in SAMPLES:
            return SAMPLES[annotation]
        head, _, rest = annotation.partition("[")
        items = [a for a in split_top(rest[:-1]) if a != "..."] if rest.endswith("]") else []
        if head in ("Union", "Optional"):
            return next((v for v in map(sample, items) if v is not MISSING), MISSING)
        if head == "Callable":
            return lambda *args: p
        if head in ("List", "list", "Sequence", "collections.abc.Sequence", "Tuple", "tuple") and items:
            values = [sample(a) for a in items]
            if any(v is MISSING for v in values):
                return MISSING
            return tuple(values) if head in ("Tuple", "tuple") else values
        return MISSING

    def need(annotation):
        value = sample(annotation)
        if value is MISSING:
            print("missing", annotation)
            sys.exit(0)
        return value

    def prepare(case):
        owner = zandrel
        for part in filter(None, case["owner"].split(".")):
            owner = getattr(owner, part)
        target = case["params"][case["target"]]
        args, kwargs, place = [], {}, None
        for i, (name, annotation, has_default, positional_only) in enumerate(case["params"]):
            if name == "self" or (has_default and i != case["target"]):
                continue
            if i == case["target"]:
                place = len(args) if positional_only else name
            v = None if i == case["target"] else need(annotation)
            if positional_only:
                args.append(v)
            else:
                kwargs[name] = v
        if "dry_run" in [param[0] for param in case["params"]] and target[0] != "dry_run":
            kwargs["dry_run"] = True  # nothing is sent
        if case["kind"] == "function":
            function = getattr(owner, case["name"])
        elif case["kind"] == "init":
            function = owner
        else:
            key = "zandrel." + case["owner"]
            try:
                instance = SAMPLES[key] if key in SAMPLES else owner()
            except TypeError:
                print("missing", key)
                sys.exit(0)
            if case["kind"] == "setter":
                function = lambda v: setattr(instance, case["name"], v)
            else:
                function = getattr(instance, case["name"])

        def call(value):
            if isinstance(place, int):
                args[place] = value
            else:
                kwargs[place] = value
            return function(*args, **kwargs)
        return call

    def outcome(call, value):
        try:
            result = call(value)
            return "returned " + ("NotImplemented" if result is NotImplemented else type(result).__name__)
        except Exception as e:
            return f"raised {type(e).__name__} {str(e).splitlines()[0] if str(e) else ''}"
""")

# The none sweep's child: one form in the target parameter.
NONE_CALL = CHILD + textwrap.dedent("""
    case, form = json.loads(SPEC)
    item = need(case["element"]) if case["element"] else p
    target = case["params"][case["target"]]
    value = {"None": None, "[None]": [None], "[item, None]": [item, None], "(None,)": (None,),
             "numpy": np.array([item, None], dtype=object), "iter": iter([item, None]),
             "control": iter([item]) if target[1] == "Iterator" else [item]}[form]
    print(outcome(prepare(case), value))
""")

FORMS = ["None", "[None]", "[item, None]", "(None,)", "numpy", "iter"]


def run_call(case, form):
    return run_isolated(f"SPEC = {json.dumps([case, form])!r}\n" + NONE_CALL).strip()


def test_the_sweep_finds_the_list_parameters():
    assert {"parallel_solve[0].model", "parallel_solve[1].model", "parallel_solve[0].client",
            "parallel_solve[0].integer_encoding_method", "ConstraintList.__init__[1].object",
            "ConstraintList.extend[0].sequence", "PolyArray.__init__[0].object", "PolyArray.__add__[0].arg",
            "sum[0].arg", "sum[1].arg"} <= set(CASES)


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_none_in_a_list_parameter_is_a_type_error(case):
    annotation = case["params"][case["target"]][1]
    # None in the parameter's place too, where the parameter does not take None itself.
    forms = [f for f in FORMS if f != "None" or not ("None" in annotation or "Optional[" in annotation)]
    with concurrent.futures.ThreadPoolExecutor(len(forms) + 1) as pool:
        outcomes = dict(zip(forms + ["control"], pool.map(lambda form: run_call(case, form), forms + ["control"])))
    # Without the None the call is taken: what refuses the forms is the None.
    control = outcomes.pop("control")
    assert not control.startswith("missing"), f"add a sample of {control[8:]} to the child's SAMPLES"
    assert control != "returned NotImplemented" and "incompatible function arguments" not in control, control
    for form, outcome in outcomes.items():
        assert not outcome.startswith("missing"), f"add a sample of {outcome[8:]} to the child's SAMPLES"
        # An operator that takes no such operand leaves it to Python (NotImplemented: TypeError).
        refused = outcome.startswith("raised TypeError") or outcome == "returned NotImplemented"
        # NumPy object arrays are refused as such where NumPy arrays of numbers are taken.
        refused |= form == "numpy" and outcome == "raised ValueError incompatible with dtype code 3 tensor"
        assert refused, f"{form}: {outcome}"


@pytest.mark.parametrize("dry_run", [False, True])
@pytest.mark.parametrize("client", ["zandrel.KelvorthClient(url='http://127.0.0.1:9')", "zandrel.DASClient()"])
@pytest.mark.parametrize("objectives", ["[None]", "[p, None]", "(None,)", "np.array([None], dtype=object)"])
def test_parallel_solve_refuses_none_among_the_objectives(objectives, client, dry_run):
    out = run_isolated(textwrap.dedent(f"""
        import numpy as np
        import zandrel
        x = zandrel.VariableGenerator().array("Binary", 2)
        p = x[0] + x[1]
        try:
            zandrel.parallel_solve({objectives}, {client}, dry_run={dry_run})
        except TypeError as e:
            print("TypeError", str(e).splitlines()[0])
    """))
    assert out.startswith("TypeError parallel_solve(): incompatible function arguments."), out


# The odd sequences' child: every form of ODD_FORMS (a sequence that misstates itself, on each base
# that the parameter may take: a plain sequence, a list or a tuple subclass, or a plain one nested in
# a list) and a generator that raises midway, each call's outcome on a line of its own, printed as
# it ends.
ODD_CALLS = CHILD + textwrap.dedent("""
    class Planted(Exception):
        pass

    LENGTHS = {"huge length": sys.maxsize // 2, "trillion length": 10**12, "length beyond Py_ssize_t": 2**64,
               "negative length": -1}

    def honest_items(annotation):
        # The items of an honest value of the list alternative: two of its element, or one of each.
        def alternatives(a):
            a = a.removesuffix(" | None")
            head, _, rest = a.partition("[")
            if head in ("Union", "Optional") and rest.endswith("]"):
                return [b for alt in split_top(rest[:-1]) for b in alternatives(alt)]
            return [a]
        for alt in alternatives(annotation):
            head, _, rest = alt.partition("[")
            if head not in LISTS:
                continue
            items = split_top(rest[:-1]) if rest.endswith("]") else []
            if not items:
                if head == "tuple":
                    return [0]
                return [True, False] if "bool" in alternatives(annotation) else [p, p]
            if len(items) == 1 or items[-1] == "...":
                return [need(items[0])] * 2
            return [need(a) for a in items]

    def odd(form, base, items):
        # A reader that asks for the length, then for the items, sees the length change at each
        # reading (an argument is read again by the converting pass and by other overloads).
        original = list(items)
        items = list(items)

        def length(self):
            if form == "raising length":
                raise Planted("planted in __len__")
            if form == "shrinking":
                items[:] = original
            return LENGTHS.get(form, len(items))

        def item(self, i):
            if form == "growing" and i == 0:
                items.append(items[-1])
            if form == "shrinking" and i == 0:
                items.pop()
            if form == "raising item" and i == 1:
                raise Planted("planted in __getitem__")
            return items[i]

        def iterate(self):
            if form == "non-iterator __iter__":
                return 5
            def walk():
                i = 0
                while True:
                    try:
                        v = item(self, i)
                    except IndexError:
                        return
                    yield v
                    i += 1
            return walk()

        cls = type("Odd" + base.__name__, (base,), {"__len__": length, "__getitem__": item, "__iter__": iterate})
        return cls() if base is object else cls(items)

    def raising_generator(items):
        yield items[0]
        raise Planted("planted in a generator")

    case, forms = json.loads(SPEC)
    items = honest_items(case["params"][case["target"]][1])
    call = prepare(case)
    for form in forms:
        name, _, base = form.rpartition(" on ")
        if form == "raising generator":
            value = raising_generator(items)
        elif base == "object in a list":
            value = [odd(name, object, items)]
        else:
            value = odd(name, eval(base), items)
        print(f"{form}: {outcome(call, value)}", flush=True)
""")

ODD_FORMS = [f"{form} on {base}" for base in ("object", "list", "tuple", "object in a list")
             for form in ("honest", "huge length", "trillion length", "length beyond Py_ssize_t", "negative length",
                          "raising length", "growing", "shrinking", "raising item", "non-iterator __iter__")]
ODD_FORMS.append("raising generator")


def run_odd_forms(case, forms):
    """{form: outcome} of the forms in one child process."""
    out = run_isolated(f"SPEC = {json.dumps([case, forms])!r}\n" + ODD_CALLS, timeout=120)
    if out.startswith("missing"):
        return dict.fromkeys(forms, out.strip())
    return dict(line.split(": ", 1) for line in out.splitlines())


@pytest.fixture(scope="module")
def odd_outcomes():
    """{case name: {form: outcome}}, one child per parameter, several at once. A child that fails
    (an abort, a time-out) is run again form by form, each in a child of its own, so that the
    failure names its form."""
    def run(case):
        try:
            return run_odd_forms(case, ODD_FORMS)
        except (AssertionError, subprocess.TimeoutExpired):
            outcomes = {}
            for form in ODD_FORMS:
                try:
                    outcomes.update(run_odd_forms(case, [form]))
                except (AssertionError, subprocess.TimeoutExpired) as e:
                    outcomes[form] = f"crashed: {e}"
            return outcomes

    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        return dict(zip(ANY_LIST, pool.map(run, ANY_LIST.values())))


def test_the_odd_sweep_finds_the_list_parameters():
    assert set(CASES) <= set(ANY_LIST)
    assert {"Constraint.__init__[0].bounds", "VariableGenerator.array[0].shape", "PolyArray.sum[1].axis",
            "PolyArray.take[0].indices", "PolyArray.__getitem__[0].arg", "sum[8].sequence", "sum[10].iterator",
            "NECVA2Client.Parameters.beta_list[0].arg", "DASClient.Parameters.Schedule.temper[0].arg",
            "parallel_solve[1].num_solves"} <= set(ANY_LIST)


@pytest.mark.parametrize("case", ANY_LIST, ids=ANY_LIST)
def test_a_sequence_that_misstates_itself_is_an_error(odd_outcomes, case):
    outcomes = dict(odd_outcomes[case])
    controls = {form: outcomes.pop(form) for form in ODD_FORMS if form.startswith("honest")}
    for form, outcome in {**controls, **outcomes}.items():
        assert not outcome.startswith("missing"), f"add a sample of {outcome[8:]} to the child's SAMPLES"
    # An honest sequence on some base reaches the parameter's reader: the odd ones are read too.
    assert any(not o.endswith("NotImplemented") and "incompatible function arguments" not in o
               for o in controls.values()), controls
    # Taken, or a clear error: an exception with its text. A MemoryError would mean that a length was
    # trusted; a SystemError, an error left set by a loader.
    unclear = {form: outcome for form, outcome in outcomes.items()
               if not re.fullmatch(r"returned \w+|raised (?!MemoryError|SystemError)\w+ \S.*", outcome)}
    assert not unclear


@pytest.mark.parametrize("case", ["parallel_solve[0].model", "parallel_solve[0].client", "parallel_solve[1].model",
                                  "parallel_solve[1].client", "parallel_solve[0].num_solves"])
def test_parallel_solve_refuses_a_sequence_that_misstates_itself(odd_outcomes, case):
    # Its lists are read by index up to the length stated: every odd form is refused but an __iter__
    # that it never calls.
    outcomes = {form: outcome for form, outcome in odd_outcomes[case].items()
                if not form.startswith(("honest", "non-iterator __iter__"))}
    taken = {form: outcome for form, outcome in outcomes.items()
             if not outcome.startswith("raised TypeError parallel_solve(): incompatible function arguments.")}
    assert not taken
