"""Time of the import-time docstring pass over a module of many two-overload functions.

Run: PYTHONPATH=build python3 bench/docstring_pass.py
"""
import _zandrel_testing as testing

for count in (1000, 3000, 10000):
    best = min(testing.time_docstring_pass(count) for _ in range(5))
    print(f"{count:6d} functions: {best * 1e3:7.2f} ms ({best / count * 1e6:.2f} us per function)")
