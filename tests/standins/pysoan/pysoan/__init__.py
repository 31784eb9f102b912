"""Local stand-in of the solver package `pysoan` that DASClient drives (put its parent folder first
on sys.path). It has the modules, classes and functions the client calls, a real solver behind
`SoanSolver.solve` (exhaustive search up to 12 variables, simulated annealing beyond), a log of
every call and per-call failure injection and answer overrides (see `pysoan.control`)."""
