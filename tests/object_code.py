"""What the compiler made of the module: the functions of its object files and the symbols each one
refers to (calls, addresses taken), read from the ELF files. The rules that tests/test_object_code.py
checks on it hold for whatever the source spells: a new call is seen however it is written."""
import bisect
import collections
import concurrent.futures
import mmap
import os
import pathlib
import re
import struct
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


# ELF64 little-endian, as the compiler writes an x86-64 or AArch64 object.
_HEADER = struct.Struct("<16sHHIQQQIHHHHHH")
_SECTION = struct.Struct("<IIQQQQIIQQ")
_SYMBOL = struct.Struct("<IBBHQQ")
_RELOCATION = struct.Struct("<QQq")
SHT_SYMTAB, SHT_RELA, SHT_SYMTAB_SHNDX, STT_FUNC, SHN_XINDEX = 2, 4, 18, 2, 0xFFFF


def _name(data, offset):
    return data[offset:data.find(b"\0", offset)].decode()


def read_object(path):
    """The functions of one object file, by name: its symbol table and the relocations of its code
    (sections with instructions), read straight from the file (debug sections are never read)."""
    with open(path, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as data:
        header = _HEADER.unpack_from(data)
        shoff, shentsize, shnum, shstrndx = header[6], header[11], header[12], header[13]
        first = _SECTION.unpack_from(data, shoff)
        shnum = shnum or first[5]  # more sections than the header counts: the first one's size
        shstrndx = first[6] if shstrndx == SHN_XINDEX else shstrndx
        sections = [_SECTION.unpack_from(data, shoff + i * shentsize) for i in range(shnum)]
        names_at = sections[shstrndx][4]
        # A symbol's section index beyond what its own field holds stands in SHT_SYMTAB_SHNDX.
        extended = next((s[4] for s in sections if s[1] == SHT_SYMTAB_SHNDX), None)
        section_names = [_name(data, names_at + s[0]) for s in sections]
        symtab = next(i for i, s in enumerate(sections) if s[1] == SHT_SYMTAB)
        _, _, _, _, sym_off, sym_size, strtab, _, _, sym_entsize = sections[symtab]
        strings_at = sections[strtab][4]
        symbols = []  # name of each symbol table entry
        functions_by_section = collections.defaultdict(list)
        for k in range(sym_size // sym_entsize):
            st_name, st_info, _, st_shndx, st_value, st_size = _SYMBOL.unpack_from(data, sym_off + k * sym_entsize)
            if st_shndx == SHN_XINDEX and extended is not None:
                st_shndx = struct.unpack_from("<I", data, extended + 4 * k)[0]
            name = _name(data, strings_at + st_name) if st_name else (
                section_names[st_shndx] if st_info & 0xF == 3 and st_shndx < shnum else "")
            symbols.append(name)
            if st_info & 0xF == STT_FUNC and 0 < st_shndx < shnum:
                functions_by_section[st_shndx].append((st_value, st_size, name))
        functions = {}
        for s in sections:
            if s[1] != SHT_RELA or s[7] not in functions_by_section:
                continue  # relocations of data or debug information
            owners = sorted(functions_by_section[s[7]])
            starts = [start for start, _, _ in owners]
            for k in range(s[5] // s[9]):
                r_offset, r_info, _ = _RELOCATION.unpack_from(data, s[4] + k * s[9])
                at = bisect.bisect_right(starts, r_offset) - 1
                if at < 0:
                    continue
                start, size, owner = owners[at]
                if r_offset >= start + max(size, 1):
                    continue
                function = functions.get(owner) or functions.setdefault(owner, Function(path, owner))
                function.refs[symbols[r_info >> 32]] += 1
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
