"""Models large enough that conversion spreads its work over the worker pool convert exactly as
with one worker: the same terms in the same order, the same new variables, the same warnings and
errors, in the same order."""

import warnings

import numpy as np
import pytest
import zandrel

N = 40


@pytest.fixture
def one_worker():
    """Runs a function with one worker; restores the hardware count afterwards."""
    def run(f):
        zandrel.set_num_threads(1)
        try:
            return f()
        finally:
            zandrel.set_num_threads(0)
    return run


def build():
    rng = np.random.default_rng(7)
    gen = zandrel.VariableGenerator()
    q = gen.array("Binary", N, N)
    d = rng.uniform(1.0, 9.0, (N, N))
    objective = zandrel.einsum("ij,ki,kj->", d, q, q.roll(-1, axis=0))
    rows = [q[k, :].sum() for k in range(N)]
    constraints = [zandrel.equal_to(rows[k], 1) for k in range(0, N, 4)]  # plain squares
    constraints += [zandrel.less_equal(rows[k], 3) for k in range(1, N, 4)]  # integer slack variables
    constraints += [zandrel.equal_to(rows[k], 1.5) for k in range(2, 12, 4)]  # warn: no integer value
    constraints += [zandrel.equal_to(q[:, k].sum(), 1) for k in range(N)]
    return zandrel.Model(objective, 2.0 * zandrel.ConstraintList(constraints))


def convert():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        model = build()
        intermediate, mapping = model.to_intermediate_model(
            zandrel.AcceptableDegrees(objective={"Binary": "Quadratic"}))
        qubo = intermediate.to_unconstrained_poly()
        direct = build().to_unconstrained_poly()
    return ([str(w.message) for w in caught], [str(v) for v in intermediate.variables],
            list(qubo.as_dict().items()), list(direct.as_dict().items()))


def test_pool_and_one_worker_agree(one_worker):
    pooled = convert()
    single = one_worker(convert)
    # Warnings were given and slack variables were added (ids past the array's).
    assert len(pooled[0]) >= 3 and max(max(key, default=0) for key, _ in pooled[2]) >= N * N
    assert pooled == single


@pytest.mark.parametrize("objective_factor, message", [
    (1.0, "The 17th constraint contains NaN or Inf"),
    (float("nan"), "The objective function contains NaN or Inf"),
])
def test_non_finite_reported_in_order(objective_factor, message):
    gen = zandrel.VariableGenerator()
    q = gen.array("Binary", N, N)
    constraints = [zandrel.equal_to(q[k, :].sum(), 1) for k in range(N)]
    constraints[17] = zandrel.equal_to(q[17, :].sum() * float("inf"), 0)
    constraints[30] = zandrel.equal_to(q[30, :].sum() * float("inf"), 0)
    objective = zandrel.einsum("ki,kj->", q, q) + objective_factor * q[0, 0]
    model = zandrel.Model(objective, zandrel.ConstraintList(constraints))
    with pytest.raises(ValueError, match=message):
        model.to_intermediate_model(zandrel.AcceptableDegrees(objective={"Binary": "Quadratic"}))


def objective_variants():
    """Large objectives that conversion keeps, renumbers (an unused first variable) or rewrites
    (an Integer variable to encode)."""
    def kept(gen):
        q = gen.array("Binary", N, N)
        return zandrel.einsum("ki,kj->", q, q.roll(-1, axis=0))

    def renumbered(gen):
        gen.array("Binary", 1)
        return kept(gen)

    def rewritten(gen):
        n = gen.array("Integer", 1, bounds=(0, 3))
        return kept(gen) + n[0] * n[0]

    return {"kept": kept, "renumbered": renumbered, "rewritten": rewritten}


@pytest.mark.parametrize("make", objective_variants().values(), ids=objective_variants().keys())
def test_objective_variants_pool_and_one_worker_agree(make, one_worker):
    def convert_objective():
        model = zandrel.Model(make(zandrel.VariableGenerator()))
        intermediate, mapping = model.to_intermediate_model(zandrel.AcceptableDegrees(objective={"Binary": "Quadratic"}))
        return list(intermediate.to_unconstrained_poly().as_dict().items()), [str(v) for v in intermediate.variables]

    assert convert_objective() == one_worker(convert_objective)


@pytest.mark.parametrize("threads", [1, 0])
def test_warnings_hook_changing_the_objective_runs_after_the_conversion(threads):
    # A hook that ran during the conversion would change the objective it is reading.
    from isolated import run_isolated
    out = run_isolated(f"import zandrel\nzandrel.set_num_threads({threads})\n" + """
import warnings, zandrel as z
g = z.VariableGenerator()
x = g.array("Binary", 100)
def show(message, category, filename, lineno, file=None, line=None):
    seen.append(str(message)[:21])
    p = m.objective
    for k in range(50):
        p += x[k] * x[k + 1] * x[k + 2] * 3.0
warnings.showwarning = show
warnings.simplefilter("always")
ad = z.AcceptableDegrees(objective={"Binary": "Quadratic"})
for _ in range(5):
    seen = []
    obj = (x[:, None] * x[None, :]).sum() + x.sum()
    m = z.Model(obj) + z.equal_to(x[0] + x[1], 0.5)
    im, mapping = m.to_intermediate_model(ad)
    print(seen, len(im.objective.as_dict()), im.objective.degree(), len(obj.as_dict()))
""", timeout=120)
    # Delivered before the call returned; the model converted is the objective as it was.
    assert out.splitlines() == ["['infeasible constraint'] 5050 2 5100"] * 5


@pytest.mark.parametrize("change", ["user", "intermediate"])
def test_intermediate_model_independent_of_the_user_model(change):
    # A kept objective shares its terms with the user's until one side changes.
    gen = zandrel.VariableGenerator()
    x = gen.array("Binary", 60)
    model = zandrel.Model((x[:, None] * x[None, :]).sum() + x.sum(), 3.0 * zandrel.one_hot(x))
    intermediate, _ = model.to_intermediate_model(zandrel.AcceptableDegrees(objective={"Binary": "Quadratic"}))
    before = {"user": model.objective.as_dict(), "intermediate": intermediate.objective.as_dict()}
    assert before["user"] == before["intermediate"] and len(before["user"]) > 1000
    changed, kept = (model, "intermediate") if change == "user" else (intermediate, "user")
    p = changed.objective
    p *= 2.0
    p += 1.0
    assert {"user": model, "intermediate": intermediate}[kept].objective.as_dict() == before[kept]
    assert changed.objective.as_dict() == {(): 1.0, **{k: 2.0 * c for k, c in before[kept].items()}}
