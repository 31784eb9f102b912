"""Readers of the result object that SoanSolver.solve returns."""
from pysoan import control


def _answer(name, value):
    control.record(name)
    return control.answers.get(name, value)


def GetQubits(result):
    return _answer("GetQubits", result.qubits)


def GetEnergy(result):
    return _answer("GetEnergy", result.energy)


def GetTime(result):
    return _answer("GetTime", result.seconds)
