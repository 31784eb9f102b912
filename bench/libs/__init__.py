"""One module per library: formulate(inst), convert(model, inst), count(qubo, inst), export(qubo, inst),
and set_threads(count) where the library has a thread pool of its own to size; keep_alive() where
the library caches freed memory while one of its objects lives (loop mode keeps it for a whole loop).

export returns the QUBO over the common variable index of problems.py as
(rows, cols, coefs, offset); a linear term has row == col.
"""


class Unavailable(Exception):
    """The library is installed but cannot build this model (reported, not an error)."""
