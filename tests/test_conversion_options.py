"""IntegerEncodingMethod, QuadratizationMethod and Degree: members, text forms, names; AcceptableDegrees."""
import pytest

from zandrel import AcceptableDegrees, Degree, IntegerEncodingMethod, Model, QuadratizationMethod, VariableType

B, S, I, R = VariableType.Binary, VariableType.Ising, VariableType.Integer, VariableType.Real
KINDS = [B, S, I, R]

ENUMS = [
    (IntegerEncodingMethod, ["Unary", "Linear", "Binary", "Default"]),
    (QuadratizationMethod, ["IshikawaKZFD", "Substitute"]),
    (Degree, ["Zero", "Linear", "Quadratic", "Cubic", "Quartic", "HighOrder"]),
]


def failure(text, enum):
    return f"conversion from string {text} to enum type {enum} failed"


@pytest.mark.parametrize("enum,names", ENUMS)
def test_members_and_text(enum, names):
    for value, name in enumerate(names):
        member = getattr(enum, name)
        assert member.value == value
        assert str(member) == name
        assert repr(member) == f"{enum.__name__}.{name}"


@pytest.mark.parametrize(
    "alias,entry,doc",
    [("ISHIKAWA_KZFD", "IshikawaKZFD", "deprecated, use IshikawaKZFD"), ("SUBSTITUTION", "Substitute", "deprecated, use Substitute")],
)
def test_quadratization_aliases(alias, entry, doc):
    member = getattr(QuadratizationMethod, alias)
    assert member.value == getattr(QuadratizationMethod, entry).value
    assert str(member) == entry and repr(member) == f"QuadratizationMethod.{entry}"
    assert member.__doc__ == doc


def test_degrees_compare_by_value():
    assert [d.value for d in Degree] == sorted(d.value for d in Degree)


@pytest.mark.parametrize("value,spec,text", [(5, "", "HighOrder"), (2, "r", "Degree.Quadratic")])
def test_native_format(testing, value, spec, text):
    assert testing.format_degree(value, spec) == text


@pytest.mark.parametrize("spec", ["l", "x", "rr"])
def test_native_bad_spec(testing, spec):
    with pytest.raises(Exception, match="invalid format"):
        testing.format_degree(0, spec)


# Names are looked up by to_intermediate_model, which resolves them before it converts anything.
@pytest.fixture
def model():
    return Model()


@pytest.fixture
def degrees():
    return AcceptableDegrees()


def assert_converted(result):
    """The pair of an intermediate Model and its mapping (empty for an empty model)."""
    intermediate, mapping = result
    assert isinstance(intermediate, Model) and len(mapping) == 0


@pytest.mark.parametrize("name", ["UNARY", "unary", "Unary", "binary", "DEFAULT", "lInEaR"])
def test_encoding_names(model, degrees, name):
    assert_converted(model.to_intermediate_model(degrees, integer_encoding_method=name))


@pytest.mark.parametrize("name", ["ishikawakzfd", "ISHIKAWAKZFD", "substitute"])
def test_quadratization_names(model, degrees, name):
    assert_converted(model.to_intermediate_model(degrees, quadratization_method=name))


@pytest.mark.parametrize(
    "argument,text,enum",
    [
        ("integer_encoding_method", " Unary", "IntegerEncodingMethod"),
        ("integer_encoding_method", "Unary ", "IntegerEncodingMethod"),
        ("integer_encoding_method", "Un", "IntegerEncodingMethod"),
        ("quadratization_method", "ISHIKAWA_KZFD", "QuadratizationMethod"),
        ("quadratization_method", "SUBSTITUTION", "QuadratizationMethod"),
        # Letters outside A-Z are not folded: a Kelvin sign and a dotless i.
        ("quadratization_method", "Substitut\u212a", "QuadratizationMethod"),
        ("quadratization_method", "\u0131shikawaKZFD", "QuadratizationMethod"),
    ],
)
def test_bad_names(model, degrees, argument, text, enum):
    with pytest.raises(ValueError) as info:
        model.to_intermediate_model(degrees, **{argument: text})
    assert str(info.value) == failure(text, enum)


def test_encoding_is_resolved_first(model, degrees):
    with pytest.raises(ValueError) as info:
        model.to_intermediate_model(degrees, "bad", "worse")
    assert str(info.value) == failure("bad", "IntegerEncodingMethod")


@pytest.mark.parametrize(
    "kwargs",
    [
        {"integer_encoding_method": None},
        {"integer_encoding_method": QuadratizationMethod.Substitute},
        {"integer_encoding_method": 1},
        {"quadratization_method": b"Substitute"},
        {"substitution_multiplier": "x"},
    ],
)
def test_argument_kinds(model, degrees, kwargs):
    with pytest.raises(TypeError):
        model.to_intermediate_model(degrees, **kwargs)


def test_acceptable_degrees_required(model):
    with pytest.raises(TypeError):
        model.to_intermediate_model(None)


def test_members_accepted(model, degrees):
    assert_converted(
        model.to_intermediate_model(
            acceptable_degrees=degrees,
            integer_encoding_method=IntegerEncodingMethod.Unary,
            quadratization_method=QuadratizationMethod.SUBSTITUTION,
            substitution_multiplier=2,
        )
    )


class TestAcceptableDegrees:
    def test_defaults(self):
        d = AcceptableDegrees()
        for table in (d.objective, d.equality_constraints, d.inequality_constraints):
            assert list(table.items()) == [(k, Degree.Zero) for k in KINDS]

    def test_tables(self):
        d = AcceptableDegrees(
            {B: Degree.Quadratic, "Ising": "linear"},
            equality_constraints={I: "HIGHORDER", R: Degree.Cubic},
            inequality_constraints={"Real": Degree.Quartic},
        )
        assert d.objective == {B: Degree.Quadratic, S: Degree.Linear, I: Degree.Zero, R: Degree.Zero}
        assert d.equality_constraints == {B: Degree.Zero, S: Degree.Zero, I: Degree.HighOrder, R: Degree.Cubic}
        assert d.inequality_constraints == {B: Degree.Zero, S: Degree.Zero, I: Degree.Zero, R: Degree.Quartic}

    def test_member_key_wins(self):
        assert AcceptableDegrees({B: Degree.Quadratic, "Binary": "Linear"}).objective[B] == Degree.Quadratic

    @pytest.mark.parametrize("key", ["binary", "BINARY", "Spin", 0, 1.5, Degree.Linear])
    def test_other_keys_ignored(self, key):
        assert AcceptableDegrees({key: "Quadratic"}).objective[B] == Degree.Zero

    @pytest.mark.parametrize("value", ["quadratic", "QUADRATIC", "Quadratic"])
    def test_text_values(self, value):
        assert AcceptableDegrees({B: value}).objective[B] == Degree.Quadratic

    def test_bad_text_value(self):
        with pytest.raises(ValueError) as info:
            AcceptableDegrees(objective={B: "Linear"}, equality_constraints={S: "quad"},
                              inequality_constraints={I: "cube"})
        assert str(info.value) == failure("quad", "Degree")

    @pytest.mark.parametrize("value", [2, None, 2.0, VariableType.Binary, b"Linear"])
    def test_value_of_another_kind(self, value):
        with pytest.raises(TypeError, match="^the degree of Ising must be a Degree or a str, not "):
            AcceptableDegrees({B: "Linear", S: value})

    @pytest.mark.parametrize("argument", [[(B, Degree.Linear)], None, "Binary"])
    def test_not_a_dict(self, argument):
        with pytest.raises(TypeError):
            AcceptableDegrees(argument)

    def test_dict_subclass(self):
        class Table(dict):
            pass

        assert AcceptableDegrees(Table({R: Degree.Linear})).objective[R] == Degree.Linear

    def test_getters_return_new_dicts(self):
        d = AcceptableDegrees({B: Degree.Linear})
        first = d.objective
        first[B] = Degree.Cubic
        second = d.objective
        assert first is not second and second[B] == Degree.Linear

    def test_arguments_unchanged(self):
        given = {"Binary": "linear", "Spin": 3}
        AcceptableDegrees(given)
        assert given == {"Binary": "linear", "Spin": 3}
        # The shared default dicts stay as they were.
        assert AcceptableDegrees().objective[B] == Degree.Zero
