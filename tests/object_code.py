"""What the compiler made of the module: the functions of its object files and the symbols each one
refers to (calls, addresses taken), read with binutils' readelf. The rules that tests/test_object_code.py
checks on it hold for whatever the source spells: a new call is seen however it is written."""
import collections
import concurrent.futures
import os
import pathlib
import re
import subprocess

import zandrel

# The libraries of the module, as CMake names their object folders.
MODULE_TARGETS = ("zandrel_core", "zandrel_bind", "zandrel")


def module_objects():
    """The object files the loaded module was linked from, or None when it was not built here (a
    module installed with pip)."""
    build = pathlib.Path(zandrel.__file__).resolve().parent / "CMakeFiles"
    folders = [build / f"{target}.dir" for target in MODULE_TARGETS]
    if not all(folder.is_dir() for folder in folders):
        return None
    return sorted(path for folder in folders for path in folder.rglob("*.o"))


class Function:
    """A function of an object file: its (mangled) name and what its code refers to."""

    def __init__(self, obj, name):
        self.obj = obj
        self.name = name
        self.refs = collections.Counter()


_SECTION = re.compile(r"^\s*\[\s*(\d+)\]\s+(\S+)")
_RELOCATION = re.compile(r"^([0-9a-f]{16})\s+[0-9a-f]{16}\s+\S+\s+[0-9a-f]{16}\s+(\S+)")


def read_object(path):
    """The functions of one object file, by name."""
    text = subprocess.run(["readelf", "-W", "-S", "-s", "-r", str(path)], capture_output=True, text=True,
                          check=True).stdout
    sections, symbols, relocations = {}, collections.defaultdict(list), []
    mode = applies_to = None
    for line in text.splitlines():
        if line.startswith("Section Headers:"):
            mode = "sections"
        elif line.startswith("Relocation section"):
            mode, applies_to = "relocations", line.split("'")[1][len(".rela"):]
        elif line.startswith("Symbol table"):
            mode = "symbols"
        elif mode == "sections":
            if m := _SECTION.match(line):
                sections[int(m.group(1))] = m.group(2)
        elif mode == "symbols":
            fields = line.split()
            if len(fields) >= 8 and fields[3] == "FUNC" and fields[6].isdigit():
                symbols[sections.get(int(fields[6]))].append((int(fields[1], 16), int(fields[2]), fields[7]))
        elif mode == "relocations":
            if m := _RELOCATION.match(line):
                relocations.append((applies_to, int(m.group(1), 16), m.group(2)))
    functions = {}
    for section, offset, target in relocations:
        owner = next((name for start, size, name in symbols.get(section, ())
                      if start <= offset < start + max(size, 1)), None)
        if owner is None:
            continue  # data: tables, vtables
        function = functions.get(owner) or functions.setdefault(owner, Function(path, owner))
        function.refs[target] += 1
    return functions


def demangle(names):
    names = list(names)
    out = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True, text=True, check=True).stdout
    return dict(zip(names, out.splitlines()))


_cache = {}


def read_objects(objects):
    """Every function of the object files, as (object file, mangled name) -> Function, and the
    demangled names of the functions and their targets."""
    key = tuple(objects)
    if key not in _cache:
        with concurrent.futures.ThreadPoolExecutor(os.cpu_count() or 2) as pool:
            tables = list(pool.map(read_object, objects))
        functions = {(f.obj, f.name): f for table in tables for f in table.values()}
        names = {f.name for f in functions.values()} | {t for f in functions.values() for t in f.refs}
        _cache[key] = functions, demangle(names)
    return _cache[key]


def clean(demangled):
    """A demangled name without the compiler's clone suffixes (" [clone .cold]")."""
    return re.sub(r" \[clone [^\]]*\]", "", demangled)
