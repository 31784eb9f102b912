"""The readings of a text in which no secret may show: the text as it is, JSON-decoded, percent-decoded
and with Python's repr escapes undone, and these one after another (a repr of a str that holds JSON,
JSON that holds percent-encoding, ...)."""
import json
import re
import urllib.parse

JSON_ESCAPE = re.compile(r'\\u[dD][89abAB][0-9a-fA-F]{2}\\u[dD][c-fC-F][0-9a-fA-F]{2}|\\u[0-9a-fA-F]{4}|\\["\\/bfnrt]')
REPR_ESCAPE = re.compile(r"(?:\\x[0-9a-fA-F]{2})+|\\u[0-9a-fA-F]{4}|\\U[0-9a-fA-F]{8}|\\[\\'\"abfnrtv]")
REPR_SHORT = {"a": "\a", "b": "\b", "f": "\f", "n": "\n", "r": "\r", "t": "\t", "v": "\v"}


def json_decoded(text):
    return JSON_ESCAPE.sub(lambda m: json.loads(f'"{m.group(0)}"'), text)


def repr_undone(text):
    """The escapes of a str's or bytes' repr read back: a run of "\\xHH" as UTF-8 where it is one (the
    repr of bytes), else as one character each."""
    def undo(match):
        escape = match.group(0)
        if escape[1] == "x":
            data = bytes.fromhex(escape.replace("\\x", ""))
            try:
                return data.decode()
            except UnicodeDecodeError:
                return data.decode("latin-1")
        if escape[1] in "uU":
            return chr(int(escape[2:], 16))
        return REPR_SHORT.get(escape[1], escape[1])
    return REPR_ESCAPE.sub(undo, text)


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
