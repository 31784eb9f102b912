"""Every JSON text the module reads goes through net/json_read.hpp: ParseJson for a document,
ReadJsonEvents for a reader's events; both parse iteratively under JsonDepthLimit, so that no
answer nests deep enough to exhaust the stack. No other source file runs a RapidJSON parse."""
import pathlib
import re

ROOT = pathlib.Path(__file__).resolve().parent.parent
FOLDERS = ["core", "net", "embedding", "solve", "clients", "module"]
# The readers themselves, and JsonWriter, which reads again only the text it has just written.
ALLOWED = {"net/json_read.hpp", "net/json_read.cpp", "net/json_write.cpp"}
PARSE_CALL = re.compile(r"(\.|->)\s*(Parse|ParseStream|ParseInsitu|Populate)\s*[<(]")


def parse_calls():
    found = set()
    for folder in FOLDERS:
        for path in (ROOT / folder).rglob("*"):
            if path.suffix in (".cpp", ".hpp") and PARSE_CALL.search(path.read_text(encoding="utf-8")):
                found.add(path.relative_to(ROOT).as_posix())
    return found


def test_json_is_parsed_only_by_the_depth_limited_readers():
    found = parse_calls()
    assert "net/json_read.cpp" in found  # the pattern still finds a parse
    assert found <= ALLOWED, f"parse JSON with ParseJson or ReadJsonEvents (net/json_read.hpp): {found - ALLOWED}"
