"""Two rules of the binding layer's loaders, checked on the sources.

- A noexcept function of the binding layer (a caster's from_python, the Load*/Read* helpers it
  calls) does no work that can throw outside a try block: no container growth, allocation, throw,
  nanobind conversion or call of a project function that is not itself noexcept. An exception there
  ends the process (std::terminate) instead of refusing the argument.
- The length an object states is asked for only by the sequence reader (module/sequence_reading.*):
  no other file calls __len__ through the C API or lists an object with a list conversion that makes
  room for the stated length first (PySequence_Fast, PySequence_List, PySequence_Tuple)."""
import pathlib
import re

ROOT = pathlib.Path(__file__).resolve().parent.parent
FOLDERS = ["core", "net", "embedding", "solve", "clients", "module", "tests/ext"]


def is_binding_file(relative):
    """The binding layer as CMakeLists.txt defines it."""
    name = relative.rsplit("/", 1)[-1]
    return relative.startswith(("module/", "tests/ext/")) or name.startswith("bind_") or \
        re.search(r"_binding\.[ch]pp$", name) is not None


def blank(match):
    return re.sub(r"[^\n]", " ", match.group())


def code_of(text):
    """text without comments and string or character literals (blanked, so that offsets and lines
    stay)."""
    return re.sub(r'//[^\n]*|/\*.*?\*/|R"(\w*)\(.*?\)\1"|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', blank, text,
                  flags=re.S)


def closing(text, start, open_="(", close=")"):
    """The index of the bracket that closes the one at `start`."""
    depth = 0
    for i in range(start, len(text)):
        depth += {open_: 1, close: -1}.get(text[i], 0)
        if depth == 0:
            return i
    return len(text)


class Source:
    def __init__(self, path):
        self.relative = path.relative_to(ROOT).as_posix()
        self.raw = path.read_text(encoding="utf-8")
        self.code = code_of(self.raw)
        self.includes = re.findall(r'^\s*#\s*include\s+"([^"]+)"', self.raw, flags=re.M)

    def line(self, offset):
        number = self.code.count("\n", 0, offset) + 1
        return f"{self.relative}:{number}: {self.raw.splitlines()[number - 1].strip()}"


def sources():
    found = {}
    for folder in FOLDERS:
        for path in sorted((ROOT / folder).rglob("*")):
            if path.suffix in (".cpp", ".hpp"):
                source = Source(path)
                found[source.relative] = source
    return found


KEYWORDS = {"if", "while", "for", "switch", "return", "sizeof", "catch", "else", "case", "throw", "new", "delete",
            "decltype", "noexcept", "alignof", "static_assert", "typeid", "co_return", "requires", "not", "and", "or"}
NAME_CALL = re.compile(r"\b([A-Za-z_]\w*)\s*\(")


def declarations(source):
    """{function name: {whether it is declared noexcept}} of the functions the file declares or
    defines."""
    found = {}
    code = source.code
    for m in NAME_CALL.finditer(code):
        name = m.group(1)
        if name in KEYWORDS:
            continue
        # A declaration names its result type (or a class) right before the function's name.
        before = re.search(r"(?:(?<!&)&|\*|>|\b[A-Za-z_]\w*\s)\s*(?:[A-Za-z_]\w*::)*$",
                           code[max(0, m.start() - 200):m.start()])
        if not before or before.group().split()[0].rstrip("*&>").split("::")[0] in KEYWORDS:
            continue
        end = closing(code, m.end() - 1)
        after = code[end + 1:end + 201]
        tail = re.match(r"\s*(?:const\s*)?(?:&\s*)?(noexcept\b)?[^;{=]*?([;{]|=\s*(?:default|delete|0)\b)", after)
        if tail and not re.match(r"\s*[-+*/%<>=!&|^.,)?:\]]", after):
            found.setdefault(name, set()).add(tail.group(1) is not None)
    return found


def declarations_named(name):
    """{file: {whether it is declared noexcept}} of the declarations of `name` in the sources."""
    return {relative: kinds for relative, source in sources().items()
            if (kinds := declarations(source).get(name))}


def visible(all_sources, relative, seen=None):
    """The file and the project headers it includes, directly or not."""
    seen = set() if seen is None else seen
    if relative in seen or relative not in all_sources:
        return seen
    seen.add(relative)
    for include in all_sources[relative].includes:
        visible(all_sources, include, seen)
    return seen


NOEXCEPT_BODY = re.compile(r"\)\s*(?:const\s*)?noexcept\s*(?:\(\s*true\s*\)\s*)?(?:override\s*|final\s*)*"
                           r"(?:->\s*[\w:<>, *&]+?\s*)?\{")
THROWING = re.compile("|".join([
    r"(?<!cleanup)(?:\.|->)\s*(?:reserve|push_back|emplace_back|emplace|push_front|emplace_front|resize|insert|"
    r"append|assign|at)\s*\(",                                           # growth, checked access
    r"\bnew\s+(?!\()",                                                    # allocation (not placement new)
    r"\bmake_(?:shared|unique|shared_for_overwrite)\b",
    r"\bthrow\b",
    r"\b(?:nb|nanobind)::(?:cast|str|repr|int_|float_|list|tuple|dict|make_tuple|module_::import_)\s*[<(]",
    r"\.attr\s*\(",
    r"\bfmt::(?:format|to_string)\b|\bstd::to_string\b",
    r"\bstd::(?:vector|basic_string)\s*<[^;{}()]*>\s+\w+\s*[({]\s*[^)}\s]",  # a sized or filled container
    r"\bstd::string\s+\w+\s*[({]\s*[^)}\s]",
]))


PROJECT_CALL = re.compile(r"(?:\b(?:libtavo::)?(?:detail::)?)\b([A-Z]\w*)\s*\(")


def outside_try(body):
    """body with its try blocks blanked."""
    chars = list(body)
    for m in re.finditer(r"\btry\s*\{", body):
        for i in range(m.start(), closing(body, m.end() - 1, "{", "}") + 1):
            chars[i] = chars[i] if chars[i] == "\n" else " "
    return "".join(chars)


def noexcept_violations():
    all_sources = sources()
    known = {relative: declarations(source) for relative, source in all_sources.items()}
    found = []
    for relative, source in all_sources.items():
        if not is_binding_file(relative):
            continue
        names = {}
        for header in visible(all_sources, relative):
            for name, kinds in known[header].items():
                names.setdefault(name, set()).update(kinds)
        code = source.code
        for m in NOEXCEPT_BODY.finditer(code):
            start = m.end() - 1
            body = outside_try(code[start:closing(code, start, "{", "}") + 1])
            for hit in THROWING.finditer(body):
                found.append(f"{source.line(start + hit.start())}  [{hit.group().strip()}]")
            for call in PROJECT_CALL.finditer(body):
                name = call.group(1)
                # A project function (named in its style, called in its namespaces) that may throw.
                before = body[max(0, call.start() - 200):call.start()]
                word = re.search(r"\b(\w+)\s+$", before)
                if (re.search(r"(?:\.|->|::)$", before) or (word and word.group(1) not in KEYWORDS)
                        or name.startswith("Py")):
                    continue  # a member, a function of another namespace or class, a local declaration
                if False in names.get(name, {True}):
                    found.append(f"{source.line(start + call.start())}  [{name}() is not noexcept]")
    return found


def test_noexcept_loaders_do_nothing_that_throws_outside_a_try():
    throwing_loaders = [name for name, kinds in declarations_named("from_python").items() if False in kinds]
    assert not throwing_loaders, f"declare from_python noexcept: {throwing_loaders}"
    found = noexcept_violations()
    assert not found, "\n".join(["noexcept functions that may throw (a try, or a noexcept callee):", *found])


STATED_LENGTH = re.compile(r"\b(?:PySequence_(?:Size|Length|Fast|List|Tuple)|PyObject_(?:Size|Length|LengthHint)|"
                           r"(?:nb|nanobind)::(?:len|len_hint))\s*\(")
# The reader itself; the D-Wave clients read a vendor's sample set, whose length is its record's.
LENGTH_READERS = {"module/sequence_reading.hpp", "module/sequence_reading.cpp",
                  "clients/dwave/dwave_client_binding.cpp", "clients/dwave/dwave_solve_binding.cpp"}


def test_only_the_sequence_reader_asks_for_a_stated_length():
    found = {relative: [source.line(m.start()) for m in STATED_LENGTH.finditer(source.code)]
             for relative, source in sources().items() if not relative.startswith("tests/")}
    found = {relative: lines for relative, lines in found.items() if lines}
    assert "module/sequence_reading.hpp" in found  # the pattern still finds the reader
    stray = [line for relative, lines in found.items() if relative not in LENGTH_READERS for line in lines]
    assert not stray, "\n".join(["read sequences with ReadSequence (module/sequence_reading.hpp):", *stray])
