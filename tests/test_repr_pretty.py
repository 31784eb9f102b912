"""The pretty-printing helper driving a recording stand-in of IPython's printer."""
import pytest

SCHEDULE = "DASClient.Parameters.Schedule"
TWO_FIELDS = '{\n    "beta": [0.1, 1.0],\n    "num_sweeps": 10\n}'


class Recorder:
    def __init__(self, fail_on=None):
        self.calls = []
        self.fail_on = fail_on

    def _record(self, *call):
        self.calls.append(call)
        if call[0] == self.fail_on:
            raise KeyError("printer failed")

    def text(self, s):
        self._record("text", s)

    def breakable(self, *sep):
        self._record("breakable", *sep)

    def group(self, indent, open_, close):
        self._record("group", indent, open_, close)
        return Group(self)


class Group:
    def __init__(self, printer):
        self.printer = printer

    def __enter__(self):
        self.printer._record("__enter__")

    def __exit__(self, *exc):
        self.printer._record("__exit__", *exc)


def pretty(testing, body, class_path, cycle=False, printer=None):
    printer = printer or Recorder()
    assert testing.repr_pretty(printer, cycle, body, 4, class_path) is None
    return printer.calls


@pytest.mark.parametrize("class_path, text", [(SCHEDULE, SCHEDULE + "(...)"), ("", "...")])
def test_cycle(testing, class_path, text):
    assert pretty(testing, TWO_FIELDS, class_path, cycle=True) == [("text", text)]


def test_two_fields(testing):
    assert pretty(testing, TWO_FIELDS, SCHEDULE) == [
        ("group", 4, SCHEDULE + "({", "})"),
        ("__enter__",),
        ("breakable", ""),
        ("text", '"beta": [0.1, 1.0],'),
        ("breakable",),
        ("text", '"num_sweeps": 10'),
        ("breakable", ""),
        ("__exit__", None, None, None),
    ]


def test_without_class_path_and_short_line(testing):
    assert pretty(testing, "{\n    \n        \"x\": 1\n}", "") == [
        ("group", 4, "{", "}"),
        ("__enter__",),
        ("breakable", ""),
        ("text", ""),
        ("breakable",),
        ("text", '    "x": 1'),
        ("breakable", ""),
        ("__exit__", None, None, None),
    ]


@pytest.mark.parametrize("class_path, text", [(SCHEDULE, SCHEDULE + "({})"), ("", "{}")])
def test_body_on_one_line(testing, class_path, text):
    assert pretty(testing, "{}", class_path) == [("text", text)]


@pytest.mark.parametrize("fail_on", ["group", "text", "breakable", "__exit__"])
def test_printer_errors_propagate(testing, fail_on):
    with pytest.raises(KeyError, match="printer failed"):
        pretty(testing, TWO_FIELDS, SCHEDULE, printer=Recorder(fail_on))
