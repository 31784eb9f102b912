"""HTTP transport: URL parsing, headers, compression, status handling, retries, redirects and TLS,
against stand-in services in separate processes on 127.0.0.1."""

import base64
import gzip
import ipaddress
import json
import logging
import re
import socket
import ssl
import textwrap
import time
import urllib.parse

import pytest

import zandrel as z
from isolated import run_isolated
from net_support import (ConnectProxy, RawServer, Standin, back_off_seconds, make_pki, make_server_cert,
                         scaled_retry_waits)

AGENT = "KelvorthZandrel/1.2.1"


@pytest.fixture
def standin(tmp_path):
    """Starts stand-in services; all are stopped at the end of the test."""
    started = []

    def start(routes, **kw):
        s = Standin(tmp_path / "standin", routes, **kw)
        started.append(s)
        return s

    yield start
    for s in started:
        s.stop()


@pytest.fixture
def warnings_log(caplog):
    caplog.set_level(logging.WARNING, logger="zandrel")
    return lambda: [r.getMessage() for r in caplog.records if r.name == "zandrel"]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def basic(user, password):
    return "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


# --- URL parsing ---------------------------------------------------------------------------------

@pytest.mark.parametrize("url,parsed,bases", [
    ("service.example", ("http", "service.example", "80", "", "", ""), ("http://service.example:80", "")),
    ("https://service.example/", ("https", "service.example", "443", "", "", ""),
     ("https://service.example:443", "")),
    ("http://10.0.0.1:8080/api/v1/", ("http", "10.0.0.1", "8080", "/api/v1", "", ""),
     ("http://10.0.0.1:8080", "/api/v1")),
    ("https://alice:s3cret@host.example:8443/api", ("https", "host.example", "8443", "/api", "alice", "s3cret"),
     ("https://host.example:8443", "/api")),
    # A user name without a password stays part of the host name.
    ("alice@host.example", ("http", "alice@host.example", "80", "", "", ""), ("http://alice@host.example:80", "")),
    ("host:65535", ("http", "host", "65535", "", "", ""), ("http://host:65535", "")),
    ("host:0080", ("http", "host", "80", "", "", ""), ("http://host:80", "")),
])
def test_url_forms_accepted(testing, url, parsed, bases):
    assert testing.parse_url(url) == parsed
    assert testing.http_client_bases(url) == bases


@pytest.mark.parametrize("url", [
    "HTTP://host", "ftp://host", "host/path?query=1", "host/path#fragment", "host/a:b", "host/api//",
    "host:", "http://host:/api", "[::1]:80", "http://host:0", "http://host:70000", "host:99999999999",
    "",
])
def test_url_forms_refused(testing, url):
    with pytest.raises(ValueError, match=f"^Invalid URL: {re.escape(url)}$"):
        testing.parse_url(url)
    with pytest.raises(ValueError, match=f"^Invalid URL: {re.escape(url)}$"):
        testing.http_client_bases(url)


@pytest.mark.parametrize("proxy", ["proxy:70000", "proxy:12345678901", "proxy:0", "ftp://proxy", "proxy/a?b"])
def test_proxy_refused_with_its_own_text(testing, proxy):
    with pytest.raises(ValueError, match=f"^Invalid URL: {re.escape(proxy)}$"):
        testing.http_client_bases("https://service.example", proxy)


# The service calls of every HTTP client, each given a url and a proxy (None: no proxy).
HTTP_CALLS = {
    "kelvorth": lambda url, proxy: z.KelvorthClient(url=url, proxy=proxy).version,
    "nec": lambda url, proxy: z.NECVA2Client(url=url, proxy=proxy).version,
    "fujitsu_da4": lambda url, proxy: z.FujitsuDA4Client(url=url, proxy=proxy).health_check(),
    "fujitsu_da3c": lambda url, proxy: z.FujitsuDA3cClient(url=url, proxy=proxy).get_jobs(),
    "toshiba": lambda url, proxy: z.ToshibaSQBM2Client(url=url, proxy=proxy).version,
}

SECRET_URLS = [
    # bad port, non-numeric port, empty port, a scheme of capitals, a password holding "/" or ":"
    ("http://alice:S3cret@127.0.0.1:99999/", "http://****@127.0.0.1:99999/"),
    ("http://alice:S3cret@127.0.0.1:x/", "http://****@127.0.0.1:x/"),
    ("http://alice:S3cret@127.0.0.1:/", "http://****@127.0.0.1:/"),
    ("HTTP://alice:S3cret@127.0.0.1:1/", "HTTP://****@127.0.0.1:1/"),
    ("alice:S3/cret@127.0.0.1:0", "****@127.0.0.1:0"),
    ("https://alice:S3:cret@127.0.0.1:1/", "https://****@127.0.0.1:1/"),
    ("http://alice:S3cret@", "http://****@"),
    ("http://alice:S3cret@127.0.0.1:1/\r\nX: y", "http://****@127.0.0.1:1/\\r\\nX: y"),
]


@pytest.mark.parametrize("url, shown", SECRET_URLS)
def test_invalid_url_error_masks_credentials(testing, url, shown):
    for call in (lambda: testing.parse_url(url), lambda: testing.http_client_bases(url),
                 lambda: testing.http_client_bases("http://127.0.0.1:1", url)):
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == f"Invalid URL: {shown}"
        assert "S3" not in str(info.value)


@pytest.mark.parametrize("client", HTTP_CALLS)
@pytest.mark.parametrize("url, shown", SECRET_URLS[:3])
def test_every_client_masks_credentials_of_a_refused_url_and_proxy(client, url, shown):
    for args in ((url, None), ("http://127.0.0.1:1", url)):
        with pytest.raises(ValueError) as info:
            HTTP_CALLS[client](*args)
        assert str(info.value) == f"Invalid URL: {shown}"


# --- texts of any length -------------------------------------------------------------------------

# A user's URL and proxy and a service's Location are read in one pass, so that a text of any length
# is a request or the usual error on any thread's stack (each case in a child process, where a stack
# overflow ends the child alone): the main thread, and threads of 256 KiB and 1 MiB.
RUN_ON_THREAD = "worker = threading.Thread(target=call)\nworker.start()\nworker.join()"
STACKS = {
    "main thread": ("call()", 1_000_000),
    "thread, 256 KiB": ("threading.stack_size(256 << 10)\n" + RUN_ON_THREAD, 100_000),
    "thread, 1 MiB": ("threading.stack_size(1 << 20)\n" + RUN_ON_THREAD, 100_000),
}

# Prints the outcome of each call, a run of eight or more of one character as "<character>*<count>".
LONG_TEXT_CALLS = textwrap.dedent("""
    import re, threading
    import zandrel
    import _zandrel_testing as testing
    SERVER, N = {server!r}, {n}

    def call():
        for attempt in ({calls},):
            try:
                attempt()
                print("no error")
            except Exception as e:
                print(type(e).__name__, re.sub(r"(.)\\1{{7,}}", lambda m: f"{{m[1]}}*{{len(m[0])}}", str(e)))

    {main}
""")

NOT_FOUND = "RuntimeError 404: Not Found, "
# A url and a proxy (Python expressions of SERVER, the stand-in's URL, and N), and what the call of
# the module's client ends in, given the stand-in's URL and N.
LONG_URLS = {
    "path": ('SERVER + "/" + "a" * N', "None", lambda server, n: NOT_FOUND),
    "path holding ':'": ('SERVER + "/" + "a" * N + ":"', "None",
                         lambda server, n: f"ValueError Invalid URL: {server}/a*{n}:"),
    "host": ('"http://" + "h" * N + ":8080/"', "SERVER", lambda server, n: NOT_FOUND),  # to the proxy
    "host before '?'": ('"http://" + "h" * N + "?"', "None",
                        lambda server, n: f"ValueError Invalid URL: http://h*{n}?"),
    "user and password": ('"http://" + "u" * N + ":" + "p" * N + "@" + SERVER[7:] + "/"', "None",
                          lambda server, n: NOT_FOUND),
    "password holding ':'": ('"http://u:" + "p" * N + ":@" + SERVER[7:]', "None",
                             lambda server, n: f"ValueError Invalid URL: http://****@{server[7:]}"),
    "proxy": ("SERVER", '"http://" + "x" * N + ":"', lambda server, n: f"ValueError Invalid URL: http://x*{n}:"),
}


@pytest.mark.testing_extension
@pytest.mark.parametrize("where", list(STACKS))
def test_urls_of_any_length_give_the_request_or_the_error(raw_server, where):
    main, n = STACKS[where]
    server = raw_server({}).url
    calls = ", ".join(f"lambda: zandrel.KelvorthClient(url={url}, proxy={proxy}).version"
                      for url, proxy, _ in LONG_URLS.values())
    out = run_isolated(LONG_TEXT_CALLS.format(server=server, n=n, calls=calls, main=main), timeout=60)
    assert out.splitlines() == [expected(server, n) for _, _, expected in LONG_URLS.values()]


# Locations as long as the library reads a field line: one of this origin is followed, one of
# another refused.
@pytest.mark.testing_extension
@pytest.mark.parametrize("where", list(STACKS))
def test_long_redirect_targets_are_followed_or_refused(raw_server, where):
    main, _ = STACKS[where]
    moved = b"HTTP/1.1 302 Found\r\nLocation: %s\r\nContent-Length: 0\r\n\r\n"
    server = raw_server({"/same": moved % (b"b" * 8000 + b"?q#" + b"f" * 100),
                         "/other": moved % (b"http://other.example/" + b"b" * 8000)}).url
    calls = ", ".join(f'lambda: testing.http_request("GET", SERVER, "{path}")' for path in ("/same", "/other"))
    out = run_isolated(LONG_TEXT_CALLS.format(server=server, n=0, calls=calls, main=main), timeout=60)
    assert out.splitlines() == [NOT_FOUND, "RuntimeError Redirect to another origin refused: "
                                           "http://other.example/b*8000"]


# A service's status line of any length is read, or refused past the limit of a line, with no matcher
# whose recursion grows with it: over HTTP and TLS, after "100 Continue", and in a proxy's answer to
# CONNECT.
@pytest.mark.testing_extension
@pytest.mark.parametrize("where", list(STACKS))
def test_status_lines_of_any_length_are_read_or_refused(raw_server, certificates, where):
    main, n = STACKS[where]
    long = b"HTTP/1.1 200 " + b"O" * n + b"\r\nContent-Length: 5\r\n\r\nhello"
    answers = {"/long": long, "/continue": b"HTTP/1.1 100 Continue\r\n\r\n" + long,
               "/longest": b"HTTP/1.1 200 " + b"O" * 8177 + b"\r\nContent-Length: 5\r\n\r\nhello"}
    servers = [raw_server(answers).url, raw_server(answers, cert=certificates["good"]).url]
    calls = [f"lambda: testing.http_send({url!r}, {path!r})" for url in servers for path in answers]
    for connected in (long, b"HTTP/1.1 200 OK\r\n\r\n"):  # the proxy's answer to CONNECT 127.0.0.1:1
        proxy = raw_server({"127.0.0.1:1": connected}).url
        calls.append(f'lambda: testing.http_request("GET", "https://127.0.0.1:1", "/", proxy={proxy!r})')
    script = LONG_TEXT_CALLS.format(server="", n=n, calls=", ".join(calls),
                                    main="testing.set_retry_wait_scale(0)\n" + main)
    out = run_isolated(script, timeout=60, env={"SSL_CERT_FILE": str(certificates["ca"])})
    assert out.splitlines() == ["RuntimeError Response error", "RuntimeError Response error", "no error"] * 2 + [
        "RuntimeError maximum retries exceeded: Response error",
        "RuntimeError maximum retries exceeded: SSL connection failed"]  # the tunnel, then no TLS at its end


# A host of digits in brackets stands for the number they spell, as cpp-httplib's Client reads a URL.
def test_a_host_of_digits_in_brackets_is_the_number(testing, standin):
    s = standin({"GET /x": [{"body": "reached"}]})
    assert testing.http_request("GET", f"http://[2130706433]:{s.port}", "/x") == b"reached"


# --- values that become headers ------------------------------------------------------------------

# Every client class whose token, url and proxy end up in a request's headers.
HEADER_CLIENTS = [z.KelvorthClient, z.NECVA2Client, z.FujitsuDA4Client, z.FujitsuDA3cClient, z.ToshibaSQBM2Client,
                  z.DWaveSamplerClient, z.LeapHybridSamplerClient, z.LeapHybridCQMSamplerClient]
CONTROL_TEXTS = ["tok\r\nX-Injected: yes\r\n", "tok\nX", "tok\x00", "tok\x7f", "tok\tx", "\x1b[2Jtok"]


@pytest.mark.parametrize("cls", HEADER_CLIENTS, ids=lambda c: c.__name__)
@pytest.mark.parametrize("name, make", [
    ("token", lambda bad: bad),
    ("url", lambda bad: f"http://127.0.0.1:1/{bad}"),
    ("proxy", lambda bad: f"http://user:{bad}@127.0.0.1:3128"),
])
@pytest.mark.parametrize("bad", CONTROL_TEXTS)
def test_header_values_with_control_characters_refused(cls, name, make, bad):
    value = make(bad)
    with pytest.raises(ValueError, match=f"^{name} must not contain control characters$"):
        cls(**{name: value})
    client = cls()
    before = getattr(client, name)
    with pytest.raises(ValueError, match=f"^{name} must not contain control characters$"):
        setattr(client, name, value)
    assert getattr(client, name) == before


# --- headers, paths and bodies -------------------------------------------------------------------

def test_token_form_headers_and_paths(testing, standin):
    s = standin({"GET /api/health": [{"body": "up"}], "POST /api/solve": [{"body": "solved"}]})
    assert testing.http_request("GET", s.url("/api/"), "/health", token="tok-123") == b"up"
    assert testing.http_request("GET", s.url("/api"), "/health") == b"up"
    assert testing.http_request("POST", s.url("/api"), "/solve", body=b'{"a":1}', token="tok-123") == b"solved"
    first, second, post = s.requests()
    assert [r["target"] for r in (first, second, post)] == ["/api/health", "/api/health", "/api/solve"]
    for r in (first, second, post):
        assert r["headers"]["user-agent"] == AGENT
        assert "accept-encoding" not in r["headers"]
    assert first["headers"]["authorization"] == "Bearer tok-123"
    assert "authorization" not in second["headers"]
    assert post["headers"]["authorization"] == "Bearer tok-123"
    assert post["headers"]["content-type"] == "application/json"
    assert post["body"] == b'{"a":1}' and post["content_encoding"] == ""


def test_basic_auth_from_url_and_header_form(testing, standin):
    s = standin({"GET /v4/jobs": [{"body": "[]"}], "DELETE /v4/jobs/7": [{"body": ""}],
                 "POST /v4/jobs": [{"body": "{}"}]})
    url = s.url("/v4", userinfo="alice:s3cret@")
    headers = [("X-Api-Key", "key-1"), ("Accept", "application/json")]
    assert testing.http_request("GET", url, "/jobs", headers=headers) == b"[]"
    assert testing.http_request("DELETE", url, "/jobs/7", headers=headers) == b""
    assert testing.http_request("POST", url, "/jobs", headers=headers, body=b"x" * 100000) == b"{}"
    reqs = s.requests()
    assert [r["method"] for r in reqs] == ["GET", "DELETE", "POST"]
    for r in reqs:
        assert r["headers"]["authorization"] == basic("alice", "s3cret")
        assert r["headers"]["x-api-key"] == "key-1"
        assert r["headers"]["accept"] == "application/json"
        assert r["headers"]["user-agent"] == AGENT
    assert reqs[2]["body"] == b"x" * 100000


def test_proxy_receives_absolute_target_and_its_credentials(testing, standin):
    proxy = standin({"GET http://127.0.0.1:1/api/health": [{"body": "via proxy"}]})
    got = testing.http_request("GET", "http://127.0.0.1:1/api", "/health", token="t",
                               proxy=f"http://carol:pw@127.0.0.1:{proxy.port}")
    assert got == b"via proxy"
    (r,) = proxy.requests()
    assert r["target"] == "http://127.0.0.1:1/api/health"
    assert r["headers"]["proxy-authorization"] == basic("carol", "pw")
    assert r["headers"]["authorization"] == "Bearer t"


def test_gzip_request_bodies_and_answers(testing, standin):
    body = b'{"polynomial": [[0, 1, 2.5]]}\n\x00\xff' * 1000
    s = standin({"POST /solve": [{"body": "compressed answer", "gzip": True}],
                 "GET /health": [{"body": "compressed answer", "gzip": True}]})
    assert testing.http_request("POST", s.url(), "/solve", body=body, compress=True, accept_gzip=True) \
        == b"compressed answer"
    raw = testing.http_request("GET", s.url(), "/health", accept_gzip=False)
    assert gzip.decompress(raw) == b"compressed answer"
    assert testing.http_request("GET", s.url(), "/health", headers=[], accept_gzip=True) == b"compressed answer"
    post, plain_get, gzip_get = s.requests()
    assert post["content_encoding"] == "gzip" and post["body"] == body
    assert post["headers"]["accept-encoding"] == "gzip"
    assert "accept-encoding" not in plain_get["headers"]
    assert gzip_get["headers"]["accept-encoding"] == "gzip"


# --- statuses ------------------------------------------------------------------------------------

@pytest.mark.parametrize("status,reason", [
    (302, "Found"), (400, "Bad Request"), (404, "Not Found"), (413, "Payload Too Large"),
    (418, "I'm a teapot"), (422, "Unprocessable Entity"), (500, "Internal Server Error"),
    (504, "Gateway Time-out"), (599, ""), (421, ""),
])
def test_error_status_text(testing, standin, warnings_log, status, reason):
    s = standin({"GET /x": [{"status": status, "body": "went wrong"}]})
    with pytest.raises(RuntimeError, match=f"^{status}: {re.escape(reason)}, went wrong$"):
        testing.http_request("GET", s.url(), "/x")
    assert len(s.requests()) == 1 and warnings_log() == []


EARLY_HINTS = {"status": 103, "headers": {"Link": "</style.css>; rel=preload", "X-Hint": "1"}}


# Interim answers ahead of the final one, which comes with a length, in chunks, compressed, as an
# error, as a redirect or without a body.
@pytest.mark.parametrize("answer, expected", [
    ({"interim": [EARLY_HINTS], "body": "done"}, b"done"),
    ({"interim": [{"status": 102}, EARLY_HINTS, {"status": 100}], "body": "done"}, b"done"),
    ({"interim": [EARLY_HINTS], "body": "done in two chunks", "chunked": True}, b"done in two chunks"),
    ({"interim": [EARLY_HINTS], "body": "done", "gzip": True}, b"done"),
    ({"interim": [EARLY_HINTS], "status": 204}, b""),
    ({"interim": [EARLY_HINTS], "status": 500, "body": "went wrong"}, "500: Internal Server Error, went wrong"),
    ({"interim": [EARLY_HINTS], "status": 303, "headers": {"Location": "/next"}}, b"arrived"),
])
def test_interim_answers_before_the_final_one_are_skipped(testing, standin, warnings_log, answer, expected):
    s = standin({"POST /solve": [answer], "GET /next": [{"body": "arrived"}]})
    call = lambda: testing.http_request("POST", s.url(), "/solve", body=b"{}", accept_gzip=True)  # noqa: E731
    if isinstance(expected, str):
        with pytest.raises(RuntimeError) as info:
            call()
        assert str(info.value) == expected
    else:
        assert call() == expected
    assert len(s.requests()) == 1 + ("Location" in answer.get("headers", {})) and warnings_log() == []


# --- the final answer after an interim one, read as the library reads it --------------------------

INTERIM = b"HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n"
OK = b"HTTP/1.1 200 OK\r\n"
CHUNKED = OK + b"Transfer-Encoding: chunked\r\n\r\n"
GZIPPED = gzip.compress(b"hello")
RESPONSE_ERROR = "Response error"


@pytest.fixture
def raw_server(tmp_path):
    """Starts raw_server.py processes serving the given answers; all are stopped at the end."""
    started = []

    def start(answers, **kw):
        started.append(RawServer(tmp_path / "raw", answers, **kw))
        return started[-1]

    yield start
    for s in started:
        s.stop()


@pytest.mark.parametrize("answer", [
    OK + b"Content-Length: 5, 5\r\n\r\nhello",
    OK + b"Content-Length: 00000000000000000005\r\n\r\nhello",
    CHUNKED + b"00000000000000000005\r\nhello\r\n0\r\n\r\n",
    OK + b"X-Folded: a\r\n b\r\nContent-Length: 5\r\n\r\nhello",
    OK + b"Content-Length:\r\n 5\r\n\r\nhello",
], ids=["length list", "length with leading zeros", "chunk size with leading zeros", "obs-fold",
        "length on an obs-fold line"])
def test_valid_framings_are_read_after_an_interim_answer(testing, raw_server, warnings_log, answer):
    s = raw_server([INTERIM + answer])
    assert testing.http_request("GET", s.url, "/0") == b"hello"
    assert warnings_log() == []


KEEP_OPEN_CALL = textwrap.dedent("""
    import time
    import _zandrel_testing as t
    for path in ("/0", "/1"):
        start = time.monotonic()
        body = t.http_request("GET", {url!r}, path)
        print(path, body, time.monotonic() - start < 5)
""")


# The service keeps the connection open for a minute after a complete answer; the call ends at once,
# with an interim answer before it or not.
@pytest.mark.testing_extension
@pytest.mark.parametrize("answer, body", [
    (OK + b"Content-Length: 5\r\n\r\nhello", b"hello"),
    (CHUNKED + b"5\r\nhello\r\n0\r\n\r\n", b"hello"),
    (b"HTTP/1.1 204 No Content\r\n\r\n", b""),
], ids=["length", "chunks", "204"])
def test_a_complete_answer_ends_the_call_while_the_connection_stays_open(raw_server, answer, body):
    s = raw_server([INTERIM + answer, answer], hold=60)
    out = run_isolated(KEEP_OPEN_CALL.format(url=s.url), timeout=30)
    assert out.splitlines() == [f"/0 {body!r} True", f"/1 {body!r} True"]


# An interim answer has no content, whatever its fields say.
@pytest.mark.parametrize("fields", [b"Content-Length: 0", b"Content-Length: 3", b"Transfer-Encoding: chunked",
                                    b"Content-Encoding: gzip"])
def test_framing_fields_of_an_interim_answer_are_ignored(testing, raw_server, fields):
    s = raw_server([b"HTTP/1.1 103 Early Hints\r\n" + fields + b"\r\n\r\n" + OK + b"Content-Length: 5\r\n\r\nhello"])
    assert testing.http_send(s.url, "/0") == (200, b"hello")


# The library skips a "100 Continue" only when an empty line follows it at once: one with fields is
# a read error, never a wrong answer.
def test_continue_with_fields_is_a_read_error(testing, raw_server):
    final = OK + b"Content-Length: 5\r\n\r\nhello"
    s = raw_server([b"HTTP/1.1 100 Continue\r\n\r\n" + final, b"HTTP/1.1 100 Continue\r\nX-A: 1\r\n\r\n" + final])
    assert send_outcome(testing, s.url, "/0") == (200, b"hello")
    assert send_outcome(testing, s.url, "/1") == RESPONSE_ERROR


# A status line ends in CRLF or LF alone, as the library read it, after "100 Continue" too.
@pytest.mark.parametrize("end", [b"\r\n", b"\n"], ids=["CRLF", "LF"])
def test_status_lines_end_in_crlf_or_lf(testing, raw_server, end):
    final = b"HTTP/1.1 200 OK" + end + b"Content-Length: 5\r\n\r\nhello"
    s = raw_server([final, b"HTTP/1.1 100 Continue" + end + b"\r\n" + final])
    assert send_outcome(testing, s.url, "/0") == (200, b"hello")
    assert send_outcome(testing, s.url, "/1") == (200, b"hello")


def field_line(length):
    """A field line of `length` characters, without its end."""
    return b"X-A: " + b"a" * (length - 5)


# Answers that the library and the reader after an interim answer read alike.
READ_ALIKE = {
    "length": OK + b"Content-Length: 5\r\n\r\nhello",
    "length zero": OK + b"Content-Length: 0\r\n\r\n",
    "length list": OK + b"Content-Length: 5, 5\r\n\r\nhello",
    "length repeated": OK + b"Content-Length: 5\r\nContent-Length: 5\r\n\r\nhello",
    "length with leading zeros": OK + b"Content-Length: 0005 \r\n\r\nhello",
    "length shorter than the body": OK + b"Content-Length: 3\r\n\r\nhello",
    "length longer than the body": OK + b"Content-Length: 10\r\n\r\nhello",
    "negative length": OK + b"Content-Length: -1\r\n\r\nhello",
    "length past 64 bits": OK + b"Content-Length: 99999999999999999999999\r\n\r\nhello",
    "chunks": CHUNKED + b"2\r\nhe\r\n3\r\nllo\r\n0\r\n\r\n",
    "chunked in capitals": OK + b"Transfer-Encoding: Chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
    "chunk extensions": CHUNKED + b"5;a=b\r\nhello\r\n0;x\r\n\r\n",
    "chunk sizes with leading zeros, capitals, blanks": CHUNKED + b" 000A \r\nhellohello\r\n0\r\n\r\n",
    "chunks beside a length": OK + b"Transfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
    "chunk size of other letters": CHUNKED + b"zz\r\nhello\r\n0\r\n\r\n",
    "chunk size past 64 bits": CHUNKED + b"ffffffffffffffffff\r\nhello\r\n0\r\n\r\n",
    "chunk cut": CHUNKED + b"5\r\nhel",
    "no last chunk": CHUNKED + b"5\r\nhello\r\n",
    "no end after the last chunk": CHUNKED + b"5\r\nhello\r\n0\r\n",
    "to the close": OK + b"\r\nhello",
    "empty length, to the close": OK + b"Content-Length:\r\n\r\nhello",
    "obs-fold": OK + b"X-A: a\r\n b\r\nContent-Length: 5\r\n\r\nhello",
    "obs-fold with a colon": OK + b"X-A: a\r\n b: c\r\nContent-Length: 5\r\n\r\nhello",
    "obs-fold of the length": OK + b"Content-Length:\r\n 5\r\n\r\nhello",
    "line without a colon": OK + b"garbage\r\nContent-Length: 5\r\n\r\nhello",
    "field line ended by LF": OK + b"Content-Length: 5\nX: y\r\n\r\nhello",
    "blank before the colon": OK + b"Content-Length : 5\r\n\r\nhello",
    "chunked, blank before the colon": OK + b"Transfer-Encoding : chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
    "HTTP/1.0": b"HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello",
    "status line ended by LF": b"HTTP/1.1 200 OK\nContent-Length: 5\r\n\r\nhello",
    "status line ended by CR CR LF": b"HTTP/1.1 200 OK\r\r\nContent-Length: 5\r\n\r\nhello",
    "no reason": b"HTTP/1.1 200\r\nContent-Length: 5\r\n\r\nhello",
    "HTTP/2": b"HTTP/2.0 200 OK\r\nContent-Length: 5\r\n\r\nhello",
    "four-digit status": b"HTTP/1.1 2000 OK\r\nContent-Length: 5\r\n\r\nhello",
    "gzip": OK + b"Content-Encoding: gzip\r\nContent-Length: %d\r\n\r\n%s" % (len(GZIPPED), GZIPPED),
    "gzip, chunked": OK + b"Content-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n%x\r\n%s\r\n0\r\n\r\n"
                     % (len(GZIPPED), GZIPPED),
    "gzip that is not": OK + b"Content-Encoding: gzip\r\nContent-Length: 5\r\n\r\nhello",
    "unknown coding": OK + b"Content-Encoding: zstd\r\nContent-Length: 5\r\n\r\nhello",
    "204 with bytes after it": b"HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\nhello",
    "error status": b"HTTP/1.1 500 Oops\r\nContent-Length: 5\r\n\r\nhello",
    # The library's limit of a field line counts its CRLF: 8190 characters are read, 8191 refused.
    "field line of 8190 characters": OK + field_line(8190) + b"\r\nContent-Length: 5\r\n\r\nhello",
    "field line of 8191 characters": OK + field_line(8191) + b"\r\nContent-Length: 5\r\n\r\nhello",
    "field line of 8192 characters": OK + field_line(8192) + b"\r\nContent-Length: 5\r\n\r\nhello",
    # The status line has the same limit.
    "status line of 8190 characters": b"HTTP/1.1 200 " + b"O" * 8177 + b"\r\nContent-Length: 5\r\n\r\nhello",
    "status line of 8191 characters": b"HTTP/1.1 200 " + b"O" * 8178 + b"\r\nContent-Length: 5\r\n\r\nhello",
    "CR in the reason": b"HTTP/1.1 200 O\rK\r\nContent-Length: 5\r\n\r\nhello",
    "NUL in the reason": b"HTTP/1.1 200 O\0K\r\nContent-Length: 5\r\n\r\nhello",
    "NUL after the status": b"HTTP/1.1 200\0\r\nContent-Length: 5\r\n\r\nhello",
    "NUL in a field": OK + b"X-A: a\0b\r\nContent-Length: 5\r\n\r\nhello",
}


def send_outcome(testing, url, path, decompress=True):
    try:
        status, body = testing.http_send(url, path, decompress)
        return status, body
    except RuntimeError as e:
        return str(e)


@pytest.mark.parametrize("decompress", [True, False])
def test_the_same_bytes_are_read_alike_with_or_without_an_interim_answer(testing, raw_server, decompress):
    answers = list(READ_ALIKE.values())
    s = raw_server(answers + [INTERIM + a for a in answers])
    for n, name in enumerate(READ_ALIKE):
        plain = send_outcome(testing, s.url, f"/{n}", decompress)
        assert send_outcome(testing, s.url, f"/{n + len(answers)}", decompress) == plain, name
    assert send_outcome(testing, s.url, f"/{list(READ_ALIKE).index('gzip')}", decompress) \
        == (200, b"hello" if decompress else GZIPPED)


# Where the library guesses at invalid framing the reader refuses the answer; where it refuses or
# misreads valid HTTP the reader reads it. Each: the answer, the library's reading, the reader's.
READ_OTHERWISE = {
    "list of different lengths": (OK + b"Content-Length: 5, 3\r\n\r\nhello", (200, b"hello"), RESPONSE_ERROR),
    "repeated different lengths": (OK + b"Content-Length: 3\r\nContent-Length: 5\r\n\r\nhello", (200, b"hel"),
                                   RESPONSE_ERROR),
    "length with a sign": (OK + b"Content-Length: +5\r\n\r\nhello", (200, b"hello"), RESPONSE_ERROR),
    "length and more": (OK + b"Content-Length: 5abc\r\n\r\nhello", (200, b"hello"), RESPONSE_ERROR),
    "length of letters": (OK + b"Content-Length: abc\r\n\r\nhello", (200, b""), RESPONSE_ERROR),
    "chunked inside a name": (OK + b"Transfer-Encoding: xchunkedx\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
                              (200, b"5\r\nhello\r\n0\r\n\r\n"), RESPONSE_ERROR),
    "gzip transfer coding": (OK + b"Transfer-Encoding: gzip, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
                             (200, b"5\r\nhello\r\n0\r\n\r\n"), RESPONSE_ERROR),
    "chunk size 0x": (CHUNKED + b"0x5\r\nhello\r\n0\r\n\r\n", (200, b"hello"), RESPONSE_ERROR),
    "chunk size with a sign": (CHUNKED + b"+5\r\nhello\r\n0\r\n\r\n", (200, b"hello"), RESPONSE_ERROR),
    "chunk longer than its size": (CHUNKED + b"5\r\nhelloXX\r\n5\r\nworld\r\n0\r\n\r\n", (200, b"hello"),
                                   RESPONSE_ERROR),
    "trailer fields": (CHUNKED + b"5\r\nhello\r\n0\r\nX-Sum: 1\r\n\r\n", RESPONSE_ERROR, (200, b"hello")),
    "LF line ends": (b"HTTP/1.1 200 OK\nContent-Length: 5\n\nhello", RESPONSE_ERROR, (200, b"hello")),
    "coding in capitals": (OK + b"Content-Encoding: GZIP\r\nContent-Length: %d\r\n\r\n%s" % (len(GZIPPED), GZIPPED),
                           (200, GZIPPED), (200, b"hello")),
    "304 with bytes after it": (b"HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\nhello", (304, b"hello"),
                                (304, b"")),
    # Lines that the library does not limit (it skips a field line ended by LF alone).
    "long field line ended by LF": (OK + field_line(9000) + b"\nContent-Length: 5\r\n\r\nhello", (200, b"hello"),
                                    RESPONSE_ERROR),
}


def test_where_the_reader_after_an_interim_answer_reads_otherwise(testing, raw_server):
    answers = [answer for answer, _, _ in READ_OTHERWISE.values()]
    s = raw_server(answers + [INTERIM + a for a in answers])
    for n, (name, (_, library, reader)) in enumerate(READ_OTHERWISE.items()):
        assert send_outcome(testing, s.url, f"/{n}") == library, name
        assert send_outcome(testing, s.url, f"/{n + len(answers)}") == reader, name


def test_service_text_cannot_forge_log_lines(testing, standin):
    s = standin({"GET /x": [{"status": 500, "body": "oops\n2024-01-01 [zandrel:ERROR] forged\r\x1b[2K\t\x7f\u0085"}]})
    with pytest.raises(RuntimeError) as info:
        testing.http_request("GET", s.url(), "/x")
    assert str(info.value) == \
        r"500: Internal Server Error, oops\n2024-01-01 [zandrel:ERROR] forged\r\x1b[2K\t\x7f\u0085"


@pytest.mark.parametrize("answer", [{"status": 204}, {"status": 200, "body": ""}, {"status": 201, "body": "made"}])
def test_success_statuses_return_the_body(testing, standin, answer):
    s = standin({"GET /x": [answer]})
    assert testing.http_request("GET", s.url(), "/x") == answer.get("body", "").encode()


def test_message_callback_text_ends_the_call(testing, standin):
    s = standin({"POST /solve": [{"status": 400, "body": '{"error": "bad"}'}]})
    seen = []

    def message(status, reason, body):
        seen.append((status, reason, body))
        return f"service refused: {body}"

    with pytest.raises(RuntimeError, match=r'^service refused: \{"error": "bad"\}$'):
        testing.http_request("POST", s.url(), "/solve", body=b"{}", on_error=message)
    assert seen == [(400, "Bad Request", '{"error": "bad"}')]


def test_answer_callback_result_retry_and_error(testing, standin, warnings_log):
    s = standin({"GET /a": [{"status": 400, "body": "no result"}],
                 "GET /b": [{"status": 503, "body": "busy"}, {"status": 200, "body": "done"}],
                 "GET /c": [{"status": 409, "body": "conflict"}]})
    calls = []

    def answer(status, reason, body):
        calls.append((status, reason, body))
        if status == 400:
            return "answered: " + body
        if status == 409:
            raise KeyError("from callback")
        return None

    assert testing.http_request("GET", s.url(), "/a", headers=[], on_error=answer, answer=True) == b"answered: no result"
    t0 = time.monotonic()
    assert testing.http_request("GET", s.url(), "/b", headers=[], on_error=answer, answer=True) == b"done"
    assert time.monotonic() - t0 >= 0.95
    with pytest.raises(KeyError, match="from callback"):
        testing.http_request("GET", s.url(), "/c", headers=[], on_error=answer, answer=True)
    assert calls == [(400, "Bad Request", "no result"), (503, "Service Unavailable", "busy"), (409, "Conflict", "conflict")]
    assert warnings_log() == ["503: Service Unavailable, retrying after sleep 1 second (1/3)"]


# --- retries -------------------------------------------------------------------------------------

def test_refused_connection_is_retried_three_times(testing, warnings_log):
    url = f"http://127.0.0.1:{free_port()}"
    t0 = time.monotonic()
    with pytest.raises(RuntimeError, match="^maximum retries exceeded: Connection failed$"):
        testing.http_request("GET", url, "/health")
    assert time.monotonic() - t0 >= 2.9
    assert warnings_log() == [f"Connection failed, retrying after sleep 1 second ({i}/3)" for i in (1, 2, 3)]


def test_success_at_second_attempt(testing, standin, warnings_log):
    s = standin({"GET /health": [{"body": "up"}]}, listen_delay=0.9)  # listens before the retry 1 s later
    assert testing.http_request("GET", s.url(), "/health") == b"up"
    assert warnings_log() == ["Connection failed, retrying after sleep 1 second (1/3)"]
    assert len(s.requests()) == 1


def test_too_many_requests_backs_off_then_shares_the_retry_count(testing, standin, warnings_log):
    s = standin({"POST /solve": [{"status": 429, "body": "slow down"}, {"status": 200, "body": "ok"}]})
    with scaled_retry_waits(testing) as scale:
        assert testing.http_request("POST", s.url(), "/solve", body=b"{}") == b"ok"
    first, second = s.requests()
    (seconds,) = back_off_seconds(warnings_log())
    # The wait is the one the warning names (at the extension's scale).
    assert seconds * scale - 0.005 <= second["time"] - first["time"] <= seconds * scale + 0.5


def test_too_many_requests_four_times(testing, standin, warnings_log):
    s = standin({"GET /x": [{"status": 429}]})
    with scaled_retry_waits(testing) as scale:
        with pytest.raises(RuntimeError, match="^maximum retries exceeded: 429: Too Many Requests$"):
            testing.http_request("GET", s.url(), "/x")
    seconds = back_off_seconds(warnings_log())
    times = [r["time"] for r in s.requests()]
    assert len(seconds) == 3 and len(times) == 4
    for wait, before, after in zip(seconds, times, times[1:]):
        assert wait * scale - 0.005 <= after - before <= wait * scale + 0.5


# --- redirects -----------------------------------------------------------------------------------

@pytest.mark.parametrize("location", ["/api/next", "next", "http://127.0.0.1:$PORT/api/next",
                                      "//127.0.0.1:$PORT/api/next", "HTTP://127.0.0.1:$PORT/api/next#frag"])
def test_same_origin_redirect_followed_with_credentials(testing, standin, location):
    s = standin({"GET /api/start": [{"status": 302, "headers": {"Location": location}}],
                 "GET /api/next": [{"body": "arrived"}]})
    assert testing.http_request("GET", s.url("/api"), "/start", token="tok") == b"arrived"
    reqs = s.requests()
    assert [r["target"] for r in reqs] == ["/api/start", "/api/next"]
    assert all(r["headers"]["authorization"] == "Bearer tok" for r in reqs)


@pytest.mark.parametrize("status,method,body", [(307, "POST", b"payload"), (308, "POST", b"payload"), (303, "GET", b"")])
def test_redirected_post(testing, standin, status, method, body):
    s = standin({"POST /solve": [{"status": status, "headers": {"Location": "/solve2"}}],
                 f"{method} /solve2": [{"body": "done"}]})
    assert testing.http_request("POST", s.url(), "/solve", body=b"payload") == b"done"
    second = s.requests()[1]
    assert (second["method"], second["body"]) == (method, body)


@pytest.mark.parametrize("where", ["other port", "other scheme", "other host", "userinfo"])
def test_redirect_to_another_origin_refused(testing, standin, warnings_log, where):
    other = standin({"GET /api/next": [{"body": "leaked"}]})
    location = {
        "other port": f"http://127.0.0.1:{other.port}/api/next",
        "other scheme": "https://127.0.0.1:$PORT/api/next",
        "other host": "http://localhost:$PORT/api/next",
        "userinfo": "http://evil@127.0.0.1:$PORT/api/next",
    }[where]
    s = standin({"GET /api/start": [{"status": 301, "headers": {"Location": location + "?\x1b[2J"}}]})
    with pytest.raises(RuntimeError, match="^Redirect to another origin refused: ") as info:
        testing.http_request("GET", s.url("/api", userinfo="alice:pw@"), "/start", token="tok")
    assert "\x1b" not in str(info.value) and str(info.value).endswith("?\\x1b[2J")
    assert len(s.requests()) == 1 and other.requests() == [] and warnings_log() == []


def quote_json(text):
    """The text as an ASCII-only JSON string writes it, with "/" escaped, percent-encoded."""
    return urllib.parse.quote(json.dumps(text)[1:-1].replace("/", "\\/"), safe="")


@pytest.mark.parametrize("token", ["tok/en-0123456789", "tök/én-0123456789"])
def test_redirect_to_another_origin_masks_the_token(testing, standin, token):
    quoted = urllib.parse.quote(token, safe="")
    location = f"http://localhost:$PORT/next?a={quoted}&b={quoted.lower()}&c={quote_json(token)}"
    s = standin({"GET /start": [{"status": 302, "headers": {"Location": location}}]})
    with pytest.raises(RuntimeError) as info:
        testing.http_request("GET", s.url(), "/start", token=token)
    assert str(info.value) == f"Redirect to another origin refused: http://localhost:{s.port}/next?a=****6789&" \
                              f"b=****6789&c=****6789"


def test_redirect_loop_ends_at_once(testing, standin, warnings_log):
    s = standin({"GET /loop": [{"status": 302, "headers": {"Location": "/loop"}}]})
    with pytest.raises(RuntimeError, match="^Redirect count exceeded$"):
        testing.http_request("GET", s.url(), "/loop")
    assert len(s.requests()) == 21 and warnings_log() == []


# --- TLS -----------------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def certificates(tmp_path_factory):
    return make_pki(tmp_path_factory.mktemp("pki"))


# A host name's case carries no meaning: one in capitals matches the certificate's.
@pytest.mark.parametrize("host", ["localhost", "127.0.0.1", "LocalHost"])
@pytest.mark.parametrize("variable", ["SSL_CERT_FILE", "SSL_CERT_DIR"])
def test_https_accepted_with_the_test_ca(testing, standin, certificates, monkeypatch, host, variable):
    monkeypatch.delenv("SSL_CERT_FILE", raising=False)
    monkeypatch.delenv("SSL_CERT_DIR", raising=False)
    monkeypatch.setenv(variable, str(certificates["ca"] if variable == "SSL_CERT_FILE" else certificates["dir"]))
    s = standin({"POST /api/solve": [{"body": "secure"}]}, cert=certificates["good"])
    got = testing.http_request("POST", s.url("/api", scheme="https", host=host), "/solve", body=b"{}", token="tok",
                               compress=True)
    assert got == b"secure"
    (r,) = s.requests()
    assert r["headers"]["authorization"] == "Bearer tok" and r["body"] == b"{}"


TLS_OK = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"


@pytest.fixture(scope="module")
def name_servers(tmp_path_factory, certificates):
    """serve(alt_names, common_name): a raw server on 127.0.0.1 of a certificate of the test CA with
    that subjectAltName (as the openssl command reads it; None: none) and common name (None: one that
    names no host), serving TLS_OK at "/0"; one per certificate, kept for the module."""
    servers = {}

    def serve(alt_names, common_name):
        if (alt_names, common_name) not in servers:
            name = f"names-{len(servers)}"
            cert = make_server_cert(certificates["ca"].parent, name, alt_names, common_name)
            servers[alt_names, common_name] = RawServer(tmp_path_factory.mktemp(name), [TLS_OK], lifetime=900,
                                                        cert=cert)
        return servers[alt_names, common_name]

    yield serve
    for server in servers.values():
        server.stop()


@pytest.fixture(scope="module")
def tunnel(tmp_path_factory):
    """A CONNECT proxy that tunnels every host it is asked for to 127.0.0.1."""
    proxy = ConnectProxy(tmp_path_factory.mktemp("tunnel"), to="127.0.0.1", lifetime=900)
    yield proxy
    proxy.stop()


def is_address(host):
    try:
        ipaddress.ip_address(host)
        return True
    except ValueError:
        return False


def python_accepts(ca, port, host):
    """Whether Python's ssl, with OpenSSL's own host check, verifies the certificate at
    127.0.0.1:`port` for `host`."""
    context = ssl.create_default_context(cafile=str(ca))
    with socket.create_connection(("127.0.0.1", port)) as raw:
        try:
            with context.wrap_socket(raw, server_hostname=host):
                return True
        except ssl.SSLCertVerificationError:
            return False
        except ValueError:  # a name with an empty label, which names no host
            return False


def python_verdict(ca, port, host):
    """Python's verdict for the host as the module reads it: a name with the root's trailing dot is the
    same name without it (as curl reads it; Python's ssl tells the two apart), spelled either way in
    the certificate."""
    if is_address(host):
        return python_accepts(ca, port, host)
    name = host.removesuffix(".")
    return python_accepts(ca, port, name) or python_accepts(ca, port, name + ".")


def tls_outcome(call):
    try:
        got = call()
    except RuntimeError as e:
        return "refused" if str(e) == "SSL certificate verification failed" else str(e)
    return "accepted" if got in ((200, b"ok"), b"ok") else got


# The certificate (subjectAltName as the openssl command reads it, or None; a common name, or None
# for one that names no host) x the URL's host, and whether the certificate verifies for that host,
# as OpenSSL's own host check decides: Python's ssl, which relies on it, gives each row the same
# verdict, and so does curl but where a row says otherwise.
CERTIFICATE_NAMES = [
    # DNS names without case, the certificate's and the URL's alike.
    ("DNS:localhost,IP:127.0.0.1", None, "LOCALHOST", True),
    ("DNS:LOCALHOST", None, "localhost", True),
    ("DNS:LOCALHOST", None, "LocalHost", True),
    ("DNS:other.test", None, "OTHER.test", True),
    ("DNS:other.test", None, "localhost", False),
    # A wildcard only as the whole leftmost label, with at least two labels after it.
    ("DNS:*.Zandrel.Test", None, "api.zandrel.test", True),
    ("DNS:*.Zandrel.Test", None, "API.ZANDREL.TEST", True),
    ("DNS:*.Zandrel.Test", None, "zandrel.test", False),
    ("DNS:*.Zandrel.Test", None, "a.api.zandrel.test", False),
    ("DNS:*.test", None, "a.test", False),
    ("DNS:*", None, "localhost", False),
    ("DNS:a.*.test", None, "a.b.test", False),
    ("DNS:*.*.test", None, "a.b.test", False),
    ("DNS:a*.b.test", None, "a.b.test", False),
    # No empty or blank label, in the certificate or in the host.
    ("DNS:a..test", None, "a.test", False),
    ("DNS:.a.test", None, "a.test", False),
    ("DNS:a. test", None, "a.test", False),
    ("DNS:x.a.test", None, ".a.test", False),
    ("DNS:a.test", None, "a.test..", False),
    # The common name only when the certificate names no DNS host.
    (None, "a.test", "a.test", True),
    ("IP:127.0.0.1", "a.test", "a.test", True),  # curl alone refuses: it reads no common name beside any SAN
    ("DNS:other.test", "a.test", "a.test", False),
    ("DNS:other.test", "*.*.*.*", "a.b.c.d", False),
    # An address only against an address of its own family and length: never a name, a wildcard or
    # an IPv6 address whose first bytes are the same, nor an address of 0 or 1 bytes.
    ("DNS:localhost,IP:127.0.0.1", None, "127.0.0.1", True),
    ("DNS:127.0.0.1", None, "127.0.0.1", False),
    ("DNS:other.test", "*.*.*.*", "127.0.0.1", False),
    (None, "*.0.0.1", "127.0.0.1", False),
    ("IP:7f00:1::", None, "127.0.0.1", False),
    ("IP:::1", None, "127.0.0.1", False),
    ("IP:::", None, "127.0.0.1", False),
    ("IP:::ffff:127.0.0.1", None, "127.0.0.1", False),
    ("IP:0.0.0.0", None, "127.0.0.1", False),
    ("DER:30:02:87:00", None, "127.0.0.1", False),
    ("DER:30:03:87:01:7f", None, "127.0.0.1", False),
    # A host with the root's trailing dot is the same name.
    ("DNS:a.test", None, "a.test.", True),
    ("DNS:*.a.test", None, "x.a.test.", True),
    ("DNS:a.test.", None, "a.test.", True),
    ("DNS:a.test.", None, "a.test", True),
]


# A name reaches the server through connect_to and through a tunnel; an address directly, 20 times in
# this process (a check that reads memory it never set accepts some calls and refuses others), and
# through a tunnel.
@pytest.mark.parametrize("alt_names, common_name, host, accepted", CERTIFICATE_NAMES)
def test_certificate_names(testing, certificates, name_servers, tunnel, monkeypatch, alt_names, common_name, host,
                           accepted):
    monkeypatch.setenv("SSL_CERT_FILE", str(certificates["ca"]))
    monkeypatch.delenv("SSL_CERT_DIR", raising=False)
    server = name_servers(alt_names, common_name)
    assert python_verdict(certificates["ca"], server.port, host) == accepted
    url = f"https://{host}:{server.port}"
    address = is_address(host)
    outcomes = [tls_outcome(lambda: testing.http_send(url, "/0", connect_to="" if address else "127.0.0.1"))
                for _ in range(20 if address else 1)]
    outcomes.append(tls_outcome(lambda: testing.http_request("GET", url, "/0", proxy=tunnel.url)))
    assert set(outcomes) == {"accepted" if accepted else "refused"}


def has_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


# The server name sent in the handshake is the host's name without the root's trailing dot, and none
# for an address (RFC 6066).
@pytest.mark.parametrize("host, sent", [("localhost", "localhost"), ("LocalHost.", "LocalHost"),
                                        ("127.0.0.1", None), ("::1", None)])
def test_server_name_sent(testing, tmp_path, certificates, monkeypatch, host, sent):
    if host == "::1" and not has_ipv6_loopback():
        pytest.skip("no IPv6 loopback")
    monkeypatch.setenv("SSL_CERT_FILE", str(certificates["ca"]))
    monkeypatch.delenv("SSL_CERT_DIR", raising=False)
    server = RawServer(tmp_path, [TLS_OK], cert=certificates["good"], address="::1" if host == "::1" else "127.0.0.1")
    try:
        # An IPv6 address is the client's host as it is: no URL names one.
        got = testing.http_send(f"https://localhost:{server.port}", "/0", host=host,
                                connect_to="" if is_address(host) else "127.0.0.1")
        assert got == (200, b"ok") and server.server_names() == [sent]
    finally:
        server.stop()


@pytest.mark.parametrize("case", ["system store only", "wrong host name"])
def test_https_refused(testing, standin, certificates, monkeypatch, warnings_log, case):
    monkeypatch.delenv("SSL_CERT_DIR", raising=False)
    if case == "system store only":
        monkeypatch.delenv("SSL_CERT_FILE", raising=False)
        cert = certificates["good"]
    else:
        monkeypatch.setenv("SSL_CERT_FILE", str(certificates["ca"]))
        cert = certificates["wrong"]
    s = standin({"GET /health": [{"body": "must not be read"}]}, cert=cert)
    with pytest.raises(RuntimeError, match="^SSL certificate verification failed$"):
        testing.http_request("GET", s.url(scheme="https"), "/health", token="secret-token")
    assert s.requests() == [] and warnings_log() == []
