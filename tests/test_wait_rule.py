"""A call that Ctrl-C guards (SigintHandlerGuard) waits for its work only in the guard's passes
(WaitPass), which give the interpreter lock up for the main thread's turn after a Ctrl-C; no file that
keeps such a guard waits for a future, a condition or a time by itself, so no such wait keeps the
main thread from running its handler."""
import pathlib
import re

ROOT = pathlib.Path(__file__).resolve().parent.parent
FOLDERS = ["core", "net", "embedding", "solve", "clients", "module"]
# The guard and the runner's own helpers: WaitPass itself, the abandonment's sleep, the exit hook's wait.
DEFINITIONS = {"net/interruptible.hpp", "net/interruptible.cpp"}
WAIT = re.compile(r"(\.|->)\s*wait(_for|_until)?\s*\(|\bsleep_(for|until)\s*\(")


def guarded_files():
    for folder in FOLDERS:
        for path in (ROOT / folder).rglob("*"):
            if path.suffix in (".cpp", ".hpp") and "SigintHandlerGuard" in path.read_text(encoding="utf-8"):
                yield path.relative_to(ROOT).as_posix(), path.read_text(encoding="utf-8")


def test_guarded_calls_wait_only_in_the_guards_passes():
    files = dict(guarded_files())
    assert {"solve/parallel_solve.hpp", "clients/gurobi/gurobi_library.cpp"} <= set(files)  # still found
    waits = {name: [m.group(0) for m in WAIT.finditer(text)] for name, text in files.items()
             if name not in DEFINITIONS}
    assert not {name: found for name, found in waits.items() if found}, "wait with SigintHandlerGuard::WaitPass"
