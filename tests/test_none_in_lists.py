"""None inside a list argument is refused with TypeError, as None in the argument's place is, and is
never taken as a null object. Every call runs in a child process: such a None used to crash it."""
import concurrent.futures
import inspect
import json
import re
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


def list_parameters():
    """The parameters that take a list of bound objects that cannot be None, by
    "owner.name[overload].parameter"."""
    cases = {}
    for owner, name, kind, number, signature in bound_callables():
        params = parameters(signature)
        for i, (param, annotation, _, _) in enumerate(params):
            if param != "self" and list_elements(annotation):
                cases[f"{owner + '.' if owner else ''}{name}[{number}].{param}"] = {
                    "owner": owner, "name": name, "kind": kind, "params": params, "target": i,
                    "element": list_elements(annotation)[0]}
    return cases


CASES = list_parameters()

# The child (after split_top): samples for the other parameters (by annotation), the form in the
# target parameter, the call; prints how it ended.
CALL = inspect.getsource(split_top) + textwrap.dedent("""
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
        "Literal[True]": True,
    }
    MISSING = object()

    def sample(annotation):
        annotation = annotation.removesuffix(" | None")
        if annotation in SAMPLES:
            return SAMPLES[annotation]
        head, _, rest = annotation.partition("[")
        items = [a for a in split_top(rest[:-1]) if a != "..."] if rest.endswith("]") else []
        if head == "Union":
            return next((v for v in map(sample, items) if v is not MISSING), MISSING)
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

    case, form = json.loads(SPEC)
    item = need(case["element"]) if case["element"] else p
    target = case["params"][case["target"]]
    value = {"None": None, "[None]": [None], "[item, None]": [item, None], "(None,)": (None,),
             "numpy": np.array([item, None], dtype=object), "iter": iter([item, None]),
             "control": iter([item]) if target[1] == "Iterator" else [item]}[form]
    owner = zandrel
    for part in filter(None, case["owner"].split(".")):
        owner = getattr(owner, part)
    args, kwargs = [], {}
    for i, (name, annotation, has_default, positional_only) in enumerate(case["params"]):
        if name == "self" or (has_default and i != case["target"]):
            continue
        v = value if i == case["target"] else need(annotation)
        if positional_only:
            args.append(v)
        else:
            kwargs[name] = v
    if form == "control" and "dry_run" in [param[0] for param in case["params"]] and target[0] != "dry_run":
        kwargs["dry_run"] = True  # nothing is sent
    if case["kind"] == "function":
        call = getattr(owner, case["name"])
    elif case["kind"] == "init":
        call = owner
    else:
        key = "zandrel." + case["owner"]
        try:
            instance = SAMPLES[key] if key in SAMPLES else owner()
        except TypeError:
            print("missing", key)
            sys.exit(0)
        if case["kind"] == "setter":
            call = lambda v: setattr(instance, case["name"], v)
        else:
            call = getattr(instance, case["name"])
    try:
        result = call(*args, **kwargs)
        print("returned", "NotImplemented" if result is NotImplemented else type(result).__name__)
    except Exception as e:
        print("raised", type(e).__name__, str(e).splitlines()[0] if str(e) else "")
""")

FORMS = ["None", "[None]", "[item, None]", "(None,)", "numpy", "iter"]


def run_call(case, form):
    return run_isolated(f"SPEC = {json.dumps([case, form])!r}\n" + CALL).strip()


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
