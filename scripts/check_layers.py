#!/usr/bin/env python3
"""Checks the layer rules of ARCHITECTURE.md: no core file includes a header of nanobind or of Python
(however it is spelled: <Python.h>, "python3.11/Python.h", <pyconfig.h>, <datetime.h>, ...), and no
include of a project header points up a layer. Usage: check_layers.py SOURCE_DIR BINDING_LIST [STAMP].

BINDING_LIST is the list of binding files that CMake writes (one path relative to SOURCE_DIR per
line): CMake decides which files are binding files, this script does not. An include is resolved as
the compiler resolves it: "..." first in the including file's folder, then (as <...>) in SOURCE_DIR;
an include that resolves to no file in SOURCE_DIR is not a project header."""
import os
import pathlib
import re
import sys
import sysconfig

# Folder prefix -> layer; the binding layer is above every other.
LAYERS = [
    ("core/runtime/", 1),
    ("core/poly/", 2),
    ("core/array/", 3),
    ("core/constraint/", 4),
    ("core/model/", 5),
    ("net/", 6),
    ("embedding/", 6),
    ("solve/", 7),
    ("clients/", 8),
]
BINDING = 9
SCANNED = ("core", "net", "embedding", "solve", "clients", "module")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
# A folder of Python's or nanobind's headers anywhere in the path (python3.11/, python3.11d/, nanobind/),
# or one that opens it (cpython/, numpy/).
PYTHON_FOLDER = re.compile(r"^(python\d+(\.\d+)*[a-z]*|nanobind)$")
PYTHON_TOP_FOLDER = {"cpython", "numpy"}
# The headers of the interpreter that runs the check (the build's), named without a folder.
PYTHON_INCLUDE = sysconfig.get_paths().get("include")
PYTHON_HEADERS = {"Python.h", "pyconfig.h"} | (
    {p.name for p in pathlib.Path(PYTHON_INCLUDE).glob("*.h")} if PYTHON_INCLUDE else set())


def is_python_header(target: str, project_header: str | None) -> bool:
    """Whether an include names a header of Python or nanobind rather than one of the project."""
    parts = [p for p in re.split(r"[\\/]+", target) if p not in ("", ".", "..")]
    if not parts or project_header is not None:
        return False
    if any(PYTHON_FOLDER.match(p) for p in parts) or parts[0] in PYTHON_TOP_FOLDER:
        return True
    return parts[-1] in ("Python.h", "pyconfig.h") or (len(parts) == 1 and parts[0] in PYTHON_HEADERS)


def layer_of(rel: str, binding: set) -> int | None:
    if rel in binding:
        return BINDING
    for prefix, layer in LAYERS:
        if rel.startswith(prefix):
            return layer
    return None


def resolve(root: pathlib.Path, including: pathlib.Path, quoted: bool, target: str) -> str | None:
    """The project file an include names, relative to root; None for a header from elsewhere."""
    folders = [including.parent, root] if quoted else [root]
    for folder in folders:
        candidate = pathlib.Path(os.path.normpath(folder / target))
        if candidate.is_file():
            try:
                return candidate.relative_to(root).as_posix()
            except ValueError:
                return None
    return None


def check(root: pathlib.Path, binding: set) -> list:
    errors = []
    for top in SCANNED:
        for path in sorted((root / top).rglob("*")):
            if path.suffix not in (".cpp", ".hpp"):
                continue
            rel = path.relative_to(root).as_posix()
            own = layer_of(rel, binding)
            if own is None:
                errors.append(f"{rel}: not in a layer folder")
                continue
            for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                target = m.group(2)
                header = resolve(root, path, m.group(1) == '"', target)
                if own != BINDING and is_python_header(target, header):
                    errors.append(f"{rel}:{number}: a core file includes {target}")
                    continue
                if header is None:
                    continue
                other = layer_of(header, binding)
                if other is None:
                    errors.append(f"{rel}:{number}: includes {target}, which is in no layer")
                elif other > own:
                    errors.append(f"{rel}:{number}: includes {target}, a layer above")
                elif other == own == 6 and rel.split("/")[0] != header.split("/")[0]:
                    errors.append(f"{rel}:{number}: net/ and embedding/ do not include each other")
    return errors


def main() -> int:
    if len(sys.argv) not in (3, 4):
        print(__doc__, file=sys.stderr)
        return 2
    root = pathlib.Path(os.path.abspath(sys.argv[1]))
    listed = pathlib.Path(sys.argv[2]).read_text(encoding="utf-8").splitlines()
    binding = {line.strip() for line in listed if line.strip()}
    errors = check(root, binding)
    for e in errors:
        print(e, file=sys.stderr)
    if errors:
        return 1
    if len(sys.argv) > 3:
        pathlib.Path(sys.argv[3]).write_text("ok\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
