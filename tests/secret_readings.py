"""The readings of a text in which no secret may show: the text as it is, JSON-decoded, percent-decoded
and with Python's repr escapes undone, and these one after another (a repr of a str that holds JSON,
JSON that holds percent-encoding, ...)."""
import json
import re
import urllib.parse

JSON_ESCAPE = re.compile(r'\\u[dD][89abAB][0-9a-fA-F]{2}\\u[dD][c-fC-F][0-9a-fA-F]{2}|\\u[0-9a-fA-F]{4}|\\["\\/bfnrt]')
REPR_ESCAPE = re.compile(rb"\\(x[0-9a-fA-F]{2}|u[0-9a-fA-F]{4}|U[0-9a-fA-F]{8}|.)", re.S)
REPR_SHORT = {b"\\": b"\\", b"'": b"'", b'"': b'"', b"a": b"\a", b"b": b"\b", b"f": b"\f", b"n": b"\n",
              b"r": b"\r", b"t": b"\t", b"v": b"\v"}


def json_decoded(text):
    return JSON_ESCAPE.sub(lambda m: json.loads(f'"{m.group(0)}"'), text)


def repr_undone(text):
    """The text as Python reads back a repr that quotes it (of a str or of bytes): "\\xHH" as a byte, so
    that a run of them reads as UTF-8, "\\uXXXX" and "\\UXXXXXXXX" as characters, the short escapes,
    quotes and backslashes read; an escape Python does not write stays."""
    def undo(match):
        escape = match.group(1)
        if escape[:1] == b"x":
            return bytes([int(escape[1:], 16)])
        if escape[:1] in (b"u", b"U") and len(escape) > 1 and int(escape[1:], 16) <= 0x10FFFF:
            return chr(int(escape[1:], 16)).encode("utf-8", "surrogatepass")
        return REPR_SHORT.get(escape, match.group(0))
    return REPR_ESCAPE.sub(undo, text.encode("utf-8", "surrogatepass")).decode("utf-8", "replace")


DECODINGS = (json_decoded, urllib.parse.unquote, repr_undone)


def readings(text):
    """The text and what up to three decodings, in any order, make of it."""
    out = layer = {text}
    for _ in range(3):
        layer = {decode(t) for t in layer for decode in DECODINGS} - out
        out = out | layer
    return out


def assert_no_secret(texts, secrets):
    for text in texts:
        for reading in readings(text):
            for secret in secrets:
                assert secret not in reading, f"{secret!r} in {text!r}"
