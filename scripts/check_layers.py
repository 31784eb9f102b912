#!/usr/bin/env python3
"""Checks the layer rules of ARCHITECTURE.md: no core file includes nanobind or Python.h, and no
include of a project header points up a layer. Usage: check_layers.py SOURCE_DIR [STAMP]."""
import pathlib
import re
import sys

# Folder prefix -> layer, longest prefix first; the binding layer is above every other.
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
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
PYTHON_HEADER = re.compile(r"^(nanobind/|Python\.h$)")


def layer_of(rel: str) -> int:
    name = rel.rsplit("/", 1)[-1]
    if rel.startswith(("module/", "tests/")) or name.startswith("bind_") or "_binding." in name:
        return BINDING
    for prefix, layer in LAYERS:
        if rel.startswith(prefix):
            return layer
    raise ValueError(f"{rel}: not in a layer folder")


def main() -> int:
    root = pathlib.Path(sys.argv[1])
    errors = []
    for top in ("core", "net", "embedding", "solve", "clients", "module"):
        for path in sorted((root / top).rglob("*")):
            if path.suffix not in (".cpp", ".hpp"):
                continue
            rel = path.relative_to(root).as_posix()
            own = layer_of(rel)
            for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                target = m.group(2)
                if own != BINDING and PYTHON_HEADER.match(target):
                    errors.append(f"{rel}:{number}: a core file includes {target}")
                elif m.group(1) == '"' and (root / target).is_file():
                    other = layer_of(target)
                    if other > own:
                        errors.append(f"{rel}:{number}: includes {target}, a layer above")
                    elif other == own == 6 and rel.split("/")[0] != target.split("/")[0]:
                        errors.append(f"{rel}:{number}: net/ and embedding/ do not include each other")
    for e in errors:
        print(e, file=sys.stderr)
    if errors:
        return 1
    if len(sys.argv) > 2:
        pathlib.Path(sys.argv[2]).write_text("ok\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
