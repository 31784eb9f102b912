"""Decoding the answer of the maker's annealing service."""
import json

import pytest

FULL = {
    "execution_time": {"annealing_time": 1.5, "queue_time": 2, "cpu_time": 86400000.25, "time_stamps": [0.5, 3]},
    "energies": [-2, 0.125],
    "spins": [[0, 1, -128, 127], []],
    "feasibilities": [True, False],
    "execution_parameters": {
        "num_gpus": 2,
        "timeout": 2**40,
        "num_iterations": -2147483648,
        "penalty_calibration": True,
        "penalty_multipliers": [1, 2.5],
        "version": "v1.2",
    },
    "message": "note",
}

DEFAULT_TIME = {"annealing_time": 0.0, "queue_time": 0.0, "cpu_time": 0.0, "time_stamps": []}
DEFAULT_PARAMETERS = {
    "num_gpus": 0,
    "timeout": 0,
    "num_iterations": 0,
    "penalty_calibration": False,
    "penalty_multipliers": [],
    "version": "",
}
DEFAULTS = {
    "execution_time": DEFAULT_TIME,
    "energies": [],
    "spins": [],
    "feasibilities": [],
    "execution_parameters": DEFAULT_PARAMETERS,
    "message": "",
    "sort": True,
    "request_time": 0.0,
}


def decode(testing, body):
    return testing.kelvorth_answer(body.encode() if isinstance(body, str) else body)


def test_empty_object_gives_the_defaults(testing):
    assert decode(testing, " {} ") == DEFAULTS


def test_every_field(testing):
    got = decode(testing, json.dumps(FULL))
    assert got == {**FULL, "sort": True, "request_time": 0.0}
    assert all(type(v) is float for v in got["energies"] + got["execution_time"]["time_stamps"])


def test_unknown_and_case_different_keys_are_skipped(testing):
    body = (
        '{"Energies":[9],"extra":{"spins":[[300]],"deep":[[{"x":null}],true,"s"]},"energies":[1],'
        '"execution_time":{"ANNEALING_TIME":5,"other":[1,{"a":[]}],"cpu_time":3},'
        '"execution_parameters":{"Version":"x","unknown":{"num_gpus":"no"},"num_gpus":4},"tail":-1.5e3}'
    )
    got = decode(testing, body)
    assert got["energies"] == [1.0]
    assert got["execution_time"] == {**DEFAULT_TIME, "cpu_time": 3.0}
    assert got["execution_parameters"] == {**DEFAULT_PARAMETERS, "num_gpus": 4}


def test_repeated_key_takes_the_later_value(testing):
    body = (
        '{"energies":[1,2],"spins":[[1]],"energies":[3],"spins":[],'
        '"execution_parameters":{"num_gpus":2,"version":"a"},"execution_parameters":{"timeout":1000},'
        '"message":"first","message":"second"}'
    )
    got = decode(testing, body)
    assert got["energies"] == [3.0]
    assert got["spins"] == []
    # A repeated nested record starts again from its defaults.
    assert got["execution_parameters"] == {**DEFAULT_PARAMETERS, "timeout": 1000}
    assert got["message"] == "second"


def test_null_texts_read_as_empty(testing):
    got = decode(testing, '{"message":null,"execution_parameters":{"version":null}}')
    assert got["message"] == "" and got["execution_parameters"]["version"] == ""


@pytest.mark.parametrize(
    "body, message",
    [
        ("[]", "libtavo::KelvorthClientResult is not constructible from JSON"),
        ("3", "libtavo::KelvorthClientResult is not constructible from JSON"),
        ("null", "libtavo::KelvorthClientResult is not constructible from JSON"),
        ('{"execution_time":null}', "libtavo::KelvorthClientResultExecutionTime is not constructible from JSON"),
        ('{"execution_time":[1]}', "libtavo::KelvorthClientResultExecutionTime is not constructible from JSON"),
        ('{"execution_parameters":"x"}',
         "libtavo::KelvorthClientResultExecutionParameters is not constructible from JSON"),
        # Spins are signed 8-bit values: never wrapped.
        ('{"spins":[[0,128]]}', "128 is outside the range of std::int8_t"),
        ('{"spins":[[-129]]}', "-129 is outside the range of std::int8_t"),
        ('{"spins":[[1e2]]}', "std::int8_t"),
        ('{"spins":[[true]]}', "boolean to std::int8_t"),
        ('{"spins":[1,0]}', "number to std::vector<std::int8_t>"),
        ('{"spins":{}}', "object to std::vector<std::vector<std::int8_t>>"),
        ('{"energies":{"a":1}}', "object to std::vector<double>"),
        ('{"energies":["1"]}', "string to double"),
        ('{"energies":null}', "null to std::vector<double>"),
        ('{"feasibilities":[1]}', "number to bool"),
        ('{"message":5}', "number to std::string"),
        ('{"execution_time":{"annealing_time":"1"}}', "string to double"),
        ('{"execution_time":{"time_stamps":[[1]]}}', "array to double"),
        ('{"execution_parameters":{"num_gpus":2147483648}}', "outside the range of std::int32_t"),
        ('{"execution_parameters":{"num_iterations":1.5}}', "std::int32_t"),
        ('{"execution_parameters":{"timeout":9223372036854775808}}', "outside the range of std::int64_t"),
        ('{"execution_parameters":{"penalty_calibration":1}}', "number to bool"),
        ('{"execution_parameters":{"version":["v"]}}', "array to std::string"),
        # Not JSON, or not strict JSON.
        ("", "invalid JSON"),
        ("{} {}", "invalid JSON"),
        ('{"energies":[1,]}', "invalid JSON"),
        ('{"energies":[NaN]}', "invalid JSON"),
        ("{'message':'x'}", "invalid JSON"),
        ('{"message":"a\x01"}', "invalid JSON"),
        (b'{"message":"\xff"}', "invalid JSON"),
        (b'{}\x00{"energies":[1]}', "invalid JSON"),
        ('{"energies":[1', "invalid JSON"),
    ],
)
def test_refused_answers(testing, body, message):
    with pytest.raises(RuntimeError, match=message.replace("[", r"\[")):
        decode(testing, body)


@pytest.mark.parametrize(
    "body, message",
    [
        ('{"spins":[[0,128]]}', "the JSON number 128 is outside the range of std::int8_t"),
        ('{"execution_parameters":{"num_iterations":1.5}}', "cannot convert the JSON number 1.5 to std::int32_t"),
        ('{"spins":[[true]]}', "cannot convert a JSON boolean to std::int8_t"),
        ('{"energies":null}', "cannot convert a JSON null to std::vector<double>"),
        ('{"execution_time":[1]}', "libtavo::KelvorthClientResultExecutionTime is not constructible from JSON"),
        ('{"energies":[1,]}', "invalid JSON: Invalid value. (offset 15)"),
        ("", "invalid JSON: The document is empty. (offset 0)"),
        (b'{}\x00', "invalid JSON: a NUL byte in the text"),
    ],
)
def test_refusal_texts(testing, body, message):
    with pytest.raises(RuntimeError) as e:
        decode(testing, body)
    assert str(e.value) == message


def test_large_spin_table(testing):
    rows = [[(i * 7 + j) % 3 - 1 for j in range(1000)] for i in range(200)]
    got = decode(testing, json.dumps({"spins": rows, "feasibilities": [i % 2 == 0 for i in range(200)]}))
    assert got["spins"] == rows
    assert got["feasibilities"] == [i % 2 == 0 for i in range(200)]
