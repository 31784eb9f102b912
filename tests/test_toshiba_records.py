"""ToshibaSQBM2Client.Solution, Result and Solver: reading answers, their properties and text forms."""
import datetime
import gc
import json

import numpy as np
import pytest

import zandrel as z
from ipython_printer import Printer

EXAMPLE = ('{"value": -3, "result": [1, 0, 1], "count": 2, "runs": 5, "time": 1, "wait": 0.25, '
           '"param": {"steps": 10}, "others": [{"value": -2, "result": [0, 1, 1], "count": 1}]}')


@pytest.fixture
def example(testing):
    return testing.toshiba_parse_result(EXAMPLE)


def test_empty_answer_reads_defaults(testing):
    r = testing.toshiba_parse_result("{}")
    assert (r.id, r.message, r.value, r.count, r.runs) == ("", "", 0.0, 0, 0)
    assert r.time == r.wait == datetime.timedelta(0)
    assert r.result.shape == (0,) and r.others == [] and str(r.param) == "{}"


def test_example_and_its_json_form(example):
    assert example.value == -3.0 and example.count == 2 and example.runs == 5
    assert example.result.tolist() == [1.0, 0.0, 1.0]
    assert example.time == datetime.timedelta(seconds=1) and example.wait == datetime.timedelta(seconds=0.25)
    assert example.param.steps == 10
    (other,) = example.others
    assert type(other) is z.ToshibaSQBM2Client.Solution
    assert other.value == -2.0 and other.result.tolist() == [0.0, 1.0, 1.0] and str(other.param) == "{}"
    assert str(example) == (
        '{"id":"","time":1.0,"wait":0.25,"message":"","value":-3.0,"result":[1.0,0.0,1.0],"param":{"steps":10},'
        '"count":2,"runs":5,"others":[{"value":-2.0,"result":[0.0,1.0,1.0],"param":{},"count":1}]}')
    assert repr(example) == f"ToshibaSQBM2Client.Result({example})"
    assert str(other) == '{"value":-2.0,"result":[0.0,1.0,1.0],"param":{},"count":1}'
    assert repr(other) == f"ToshibaSQBM2Client.Solution({other})"
    assert isinstance(example, z.ToshibaSQBM2Client.Solution)


def test_written_form_reads_back(testing, example):
    again = testing.toshiba_parse_result(str(example))
    assert str(again) == str(example)


def test_indented_form(testing):
    text = testing.toshiba_result_format('{"result": [1], "param": {"steps": 1}}', "p")
    assert text.splitlines()[:4] == ["{", '    "id": "",', '    "time": 0.0,', '    "wait": 0.0,']
    assert '    "others": []' in text and '        "steps": 1' in text
    assert json.loads(text)["param"] == {"steps": 1}
    with pytest.raises(Exception, match="invalid format"):
        testing.toshiba_result_format("{}", "r")


@pytest.mark.parametrize("text, check", [
    ('{"value": 1, "value": 2.5, "zzz": [1, {"a": null}]}', lambda r: r.value == 2.5),
    ('{"count": 2.9, "runs": -2.9}', lambda r: (r.count, r.runs) == (2, -2)),
    ('{"value": true, "result": [false, true, 2]}', lambda r: r.value == 1.0 and r.result.tolist() == [0, 1, 2]),
    ('{"id": null, "message": null}', lambda r: (r.id, r.message) == ("", "")),
    ('{"id": "a\\u0000b", "message": "m"}', lambda r: (r.id, r.message) == ("a\0b", "m")),
    ('{"others": [{"value": 1, "id": "x", "others": [1]}]}', lambda r: r.others[0].value == 1.0),
    ('{"others": []}', lambda r: r.others == []),
])
def test_reading_rules(testing, text, check):
    assert check(testing.toshiba_parse_result(text))


@pytest.mark.parametrize("text, error, message", [
    ('{"value": "1"}', RuntimeError, "^cannot convert a JSON string to double$"),
    ('{"value": null}', RuntimeError, "^cannot convert a JSON null to double$"),
    ('{"others": null}', RuntimeError, "^cannot convert a JSON null to array of ToshibaSQBM2ClientSolution$"),
    ('{"others": [1]}', RuntimeError, "^libtavo::ToshibaSQBM2ClientSolution is not constructible from JSON$"),
    ('{"result": {"a": 1}}', RuntimeError, "^cannot convert a JSON object to array of double$"),
    ('{"param": null}', RuntimeError, "^libtavo::ToshibaSQBM2ClientParameters is not constructible from JSON$"),
    ('{"param": {"dt": 2}}', ValueError, r"^dt must be in \[0, 1\.5\]$"),
    ('{"id": 3}', RuntimeError, "^cannot convert a JSON number to string$"),
    ('{"count": 1e300}', RuntimeError, "^cannot convert a JSON number to int64$"),
    ("[]", RuntimeError, "^libtavo::ToshibaSQBM2ClientResult is not constructible from JSON$"),
    ('{"message": true}', RuntimeError, "^cannot convert a JSON boolean to string$"),
    ('{"others": [{"count": "2"}]}', RuntimeError, "^cannot convert a JSON string to int64$"),
    ('{"value": 1,}', RuntimeError, r"^JSON parse error at offset 12: Missing a name for object member\.$"),
    ("", RuntimeError, r"^JSON parse error at offset 0: The document is empty\.$"),
])
def test_refused_answers(testing, text, error, message):
    with pytest.raises(error, match=message):
        testing.toshiba_parse_result(text)


@pytest.mark.parametrize("seconds, expected", [
    (1.5, datetime.timedelta(seconds=1, microseconds=500000)),
    (0.0000019, datetime.timedelta(microseconds=1)),
    (-1.5, datetime.timedelta(seconds=-1.5)),
    (90061.25, datetime.timedelta(days=1, hours=1, minutes=1, seconds=1, microseconds=250000)),
])
def test_durations(testing, seconds, expected):
    r = testing.toshiba_parse_result(json.dumps({"time": seconds, "wait": seconds}))
    assert r.time == expected and r.wait == expected


def test_durations_at_the_edge_of_timedelta(testing):
    # The last representable day still reads; one more is the interpreter's OverflowError.
    r = testing.toshiba_parse_result(json.dumps({"time": 86400 * 999999999 + 0.5, "wait": 1e20}))
    assert r.time == datetime.timedelta(days=999999999, microseconds=500000)
    with pytest.raises(OverflowError, match="^days=1157407407407407; must have magnitude <= 999999999$"):
        r.wait


def test_result_array_is_a_writable_view(testing):
    r = testing.toshiba_parse_result('{"result": [1, 2, 3]}')
    a = r.result
    assert a.dtype == np.float64 and a.flags.writeable
    a[1] = 7.5
    assert json.loads(str(r))["result"] == [1.0, 7.5, 3.0]
    del r
    gc.collect()
    assert a.tolist() == [1.0, 7.5, 3.0]


def test_others_are_copies(testing):
    r = testing.toshiba_parse_result('{"others": [{"value": 1, "result": [0], "param": {"steps": 3}}]}')
    first, second = r.others, r.others
    assert first[0] is not second[0]
    first[0].param.steps = 9
    first[0].result[0] = 5
    assert r.others[0].param.steps == 3 and r.others[0].result.tolist() == [0.0]
    r.param.steps = 4
    assert json.loads(str(r))["param"] == {"steps": 4}


def test_param_refers_into_the_record(testing):
    r = testing.toshiba_parse_result('{"param": {"steps": 3}}')
    p = r.param
    del r
    gc.collect()
    p.steps = 5
    assert p.steps == 5


def test_read_only_properties(testing):
    r = testing.toshiba_parse_result("{}")
    for name in ("value", "result", "param", "count", "id", "time", "wait", "message", "runs", "others"):
        with pytest.raises(AttributeError):
            setattr(r, name, None)


def test_nan_values_cannot_be_printed(testing):
    r = testing.toshiba_parse_result('{"result": [1]}')
    r.result[0] = float("nan")
    with pytest.raises(RuntimeError, match="^write JSON error: "):
        str(r)


def test_solver_enum():
    Solver = z.ToshibaSQBM2Client.Solver
    assert [Solver.Qubo.value, Solver.Qplib.value, Solver.Pubo.value] == [0, 1, 2]
    assert str(Solver.Pubo) == "Pubo"
    assert repr(Solver.Pubo) == "ToshibaSQBM2ClientSolver.Pubo"


def test_repr_pretty(example):
    p = Printer()
    example._repr_pretty_(p, True)
    assert p.calls == [("text", "ToshibaSQBM2Client.Result(...)")]
    p = Printer()
    example.others[0]._repr_pretty_(p, True)
    assert p.calls == [("text", "ToshibaSQBM2Client.Solution(...)")]
    p = Printer()
    example.param._repr_pretty_(p, False)
    texts = [c[1] for c in p.calls if c[0] == "text"]
    assert '"steps": 10' in texts
    assert ("group", 4, "ToshibaSQBM2Client.Parameters({", "})") in p.calls
    with pytest.raises(TypeError):
        example._repr_pretty_(p, 1)


def test_indented_forms_are_the_compact_ones_indented(testing, example):
    """Byte for byte: the pretty printer's lines are the compact text indented by four spaces."""
    client = z.ToshibaSQBM2Client("secret-token-1234", "https://user:pw@example.invalid/sqbm")
    client.write_response_data = "b\u00e9.json"
    client.parameters.steps = 10
    example.param.loops = 3
    for record in (example, example.others[0], example.param, client):
        p = Printer()
        record._repr_pretty_(p, False)
        lines = json.dumps(json.loads(str(record)), indent=4, ensure_ascii=False).split("\n")
        assert [c[1] for c in p.calls if c[0] == "text"] == [line[4:] for line in lines[1:-1]]
