"""https through a proxy: the tunnel (CONNECT) carries the proxy's credentials alone, every answer of
the proxy ends the exchange or opens the tunnel at once, and Ctrl-C ends every client call that waits
on a service or a proxy. Stand-ins run in processes of their own on 127.0.0.1."""

import base64
import importlib.util
import json
import os
import socket
import subprocess
import sys
import textwrap

import pytest

import zandrel as z
from isolated import ctrl_c_script, run_isolated, wait_until
from net_support import ConnectProxy, Standin, make_pki, thread_count

TOKEN = "tok-service-5XQ"
USER, PASSWORD = "user", "urlpw5"
PROXY_USER, PROXY_PASSWORD = "puser", "ppass9"

# Each client's call that waits on a service, with the route it asks for and that route's answer.
CALLS = {
    "kelvorth": ("GET /health", lambda url, token, proxy: z.KelvorthClient(url=url, token=token, proxy=proxy).version),
    "nec": ("GET /health", lambda url, token, proxy: z.NECVA2Client(url=url, token=token, proxy=proxy).version),
    "toshiba": ("GET /version",
                lambda url, token, proxy: z.ToshibaSQBM2Client(url=url, token=token, proxy=proxy).version),
    "fujitsu": ("GET /v1/healthcheck",
                lambda url, token, proxy: z.FujitsuDA4Client(url=url, token=token, proxy=proxy).health_check()),
}
VERSION = json.dumps({"version": "9.9.9"})


def basic(user, password):
    return "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


@pytest.fixture(scope="module")
def certificates(tmp_path_factory):
    return make_pki(tmp_path_factory.mktemp("pki"))


@pytest.fixture
def servers(tmp_path, certificates, monkeypatch):
    """Starts TLS stand-in services (with the test CA trusted) and tunnelling proxies; all are stopped
    at the end of the test."""
    monkeypatch.setenv("SSL_CERT_FILE", str(certificates["ca"]))
    monkeypatch.delenv("SSL_CERT_DIR", raising=False)
    started = []

    def service(routes):
        started.append(Standin(tmp_path / "service", routes, cert=certificates["good"]))
        return started[-1]

    def proxy(answer=None):
        started.append(ConnectProxy(tmp_path / "proxy", answer))
        return started[-1]

    yield service, proxy
    for s in started:
        s.stop()


# The service's credentials (the client's token or API key, the URL's user and password) reach the
# service inside the tunnel; the proxy reads its own credentials and nothing of the service's.
@pytest.mark.parametrize("client", CALLS)
@pytest.mark.parametrize("form", ["token", "url"])
def test_the_proxy_reads_no_credential_of_the_service(servers, client, form):
    start_service, start_proxy = servers
    route, call = CALLS[client]
    service = start_service({route: [{"body": VERSION}]})
    proxy = start_proxy()
    userinfo = f"{USER}:{PASSWORD}@" if form == "url" else ""
    url = f"https://{userinfo}localhost:{service.port}"
    call(url, TOKEN if form == "token" else "", f"http://{PROXY_USER}:{PROXY_PASSWORD}@127.0.0.1:{proxy.port}")

    (connect,) = proxy.requests()
    assert connect["method"] == "CONNECT" and connect["target"] == f"localhost:{service.port}"
    names = {name.lower(): value for name, value in connect["headers"]}
    assert names["proxy-authorization"] == basic(PROXY_USER, PROXY_PASSWORD)
    assert names["host"] == f"localhost:{service.port}"
    assert "authorization" not in names and "x-api-key" not in names
    for secret in (TOKEN, PASSWORD, basic(USER, PASSWORD).split()[1]):
        assert all(secret not in value for value in names.values())

    (got,) = service.requests()
    if form == "url":
        assert got["headers"]["authorization"] == basic(USER, PASSWORD)
    elif client == "fujitsu":
        assert got["headers"]["x-api-key"] == TOKEN and "authorization" not in got["headers"]
    else:
        assert got["headers"]["authorization"] == f"Bearer {TOKEN}"


# A plain-http call through a proxy sends its request (the service's credentials with it) to the proxy.
def test_a_plain_http_call_goes_to_the_proxy_as_before(tmp_path):
    proxy = Standin(tmp_path / "proxy", {"GET http://127.0.0.1:1/health": [{"body": VERSION}]})
    try:
        assert z.KelvorthClient(url="http://127.0.0.1:1", token=TOKEN, proxy=proxy.url()).version == "9.9.9"
        (got,) = proxy.requests()
        assert got["headers"]["authorization"] == f"Bearer {TOKEN}"
    finally:
        proxy.stop()


# The proxy's answers to CONNECT. A 2xx answer opens the tunnel whatever it says of the connection;
# any other ends the call at once with its status, the proxy keeping the connection open or not.
CONNECT_ANSWERS = {
    "200, close": (b"HTTP/1.1 200 Connection established\r\nConnection: close\r\n\r\n", "9.9.9"),
    "HTTP/1.0 200": (b"HTTP/1.0 200 OK\r\n\r\n", "9.9.9"),
    "200 after 100": (b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 Connection established\r\n\r\n", "9.9.9"),
    "407, close": (b"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n"
                   b"Connection: close\r\n\r\n", "RuntimeError 407: Proxy Authentication Required, "),
    "407": (b"HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n",
            "RuntimeError 407: Proxy Authentication Required, "),
    "502, close": (b"HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\nContent-Length: 3\r\n\r\nbad",
                   "RuntimeError 502: Bad Gateway, "),
    "HTTP/1.0 403": (b"HTTP/1.0 403 Forbidden\r\n\r\n", "RuntimeError 403: Forbidden, "),
}

# Each call on the calling thread (the test extension's exchange) and on a runner's worker (a
# client's call), timed.
CONNECT_CALLS = textwrap.dedent("""
    import time
    import zandrel, _zandrel_testing as testing
    url, proxy = {url!r}, {proxy!r}
    calls = [lambda: testing.http_request("GET", url, "/health", proxy=proxy),
             lambda: zandrel.KelvorthClient(url=url, proxy=proxy).version]
    for call in calls:
        start = time.monotonic()
        try:
            out = call()
            out = out.decode() if isinstance(out, bytes) else out
            out = "9.9.9" if "9.9.9" in out else out
        except RuntimeError as e:
            out = f"RuntimeError {{e}}"
        print(out, "|", time.monotonic() - start < 3, flush=True)
""")


@pytest.mark.testing_extension
@pytest.mark.parametrize("answer, outcome", CONNECT_ANSWERS.values(), ids=CONNECT_ANSWERS)
def test_every_answer_to_connect_ends_the_exchange_or_opens_the_tunnel(servers, certificates, answer, outcome):
    start_service, start_proxy = servers
    service = start_service({"GET /health": [{"body": VERSION}]})
    proxy = start_proxy(answer)
    script = CONNECT_CALLS.format(url=f"https://localhost:{service.port}", proxy=proxy.url)
    out = run_isolated(script, timeout=30, env={"SSL_CERT_FILE": str(certificates["ca"])})
    assert out.splitlines() == [f"{outcome} | True"] * 2
    assert len(service.requests()) == (2 if outcome == "9.9.9" else 0)


# A real proxy, pproxy, which answers each CONNECT with "Connection: close".
@pytest.mark.skipif(importlib.util.find_spec("pproxy") is None, reason="pproxy is not installed (install-deps.sh)")
def test_https_through_pproxy(servers, tmp_path):
    start_service, _ = servers
    service = start_service({"GET /health": [{"body": VERSION}]})
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    proxy = subprocess.Popen([sys.executable, "-m", "pproxy", "-l", f"http://127.0.0.1:{port}#{PROXY_USER}:"
                              f"{PROXY_PASSWORD}"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        def listening():
            with socket.socket() as probe:
                return probe.connect_ex(("127.0.0.1", port)) == 0
        wait_until(listening, seconds=20)
        # First without credentials: pproxy lets an address in without them once it has authenticated.
        with pytest.raises(RuntimeError, match="^407: Proxy Authentication Required, "):
            z.KelvorthClient(url=f"https://localhost:{service.port}", proxy=f"http://127.0.0.1:{port}").version
        proxy_url = f"http://{PROXY_USER}:{PROXY_PASSWORD}@127.0.0.1:{port}"
        for _ in range(2):
            assert z.KelvorthClient(url=f"https://localhost:{service.port}", token=TOKEN,
                                    proxy=proxy_url).version == "9.9.9"
        assert [r["headers"]["authorization"] for r in service.requests()] == [f"Bearer {TOKEN}"] * 2
    finally:
        proxy.kill()
        proxy.wait()


# One call of a client that waits on a service that never answers (over HTTP, or over TLS, whose
# handshake it never begins), or on a proxy that never answers CONNECT; prints how it ended and how
# long it took.
WAITING_CALL = textwrap.dedent("""
    import os, socket, sys, time
    import zandrel

    client, where = sys.argv[1:]
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)  # accepts (in the kernel), and never answers
    silent = "127.0.0.1:%d" % listener.getsockname()[1]
    url, proxy = {"service": ("http://" + silent, None), "tls": ("https://" + silent, None),
                  "proxy": ("https://localhost:1", "http://" + silent)}[where]
    make = {"kelvorth": zandrel.KelvorthClient, "nec": zandrel.NECVA2Client,
            "toshiba": zandrel.ToshibaSQBM2Client, "fujitsu": zandrel.FujitsuDA4Client}[client]
    c = make(url=url, token="t", proxy=proxy)
    call = {"kelvorth": lambda: c.version, "nec": lambda: c.version, "toshiba": lambda: c.version,
            "fujitsu": lambda: c.health_check()}[client]
    print("threads", len(os.listdir("/proc/self/task")), flush=True)
    start = time.monotonic()
    try:
        call()
        print("outcome returned")
    except RuntimeError as e:
        print("outcome", type(e).__name__, e)
    print("seconds", time.monotonic() - start)
""")


@pytest.mark.parametrize("where", ["service", "tls", "proxy"])
@pytest.mark.parametrize("client", CALLS)
def test_ctrl_c_ends_a_call_that_waits_on_a_service_or_a_proxy(tmp_path, client, where):
    script = tmp_path / "waiting_call.py"
    script.write_text(WAITING_CALL)
    env = dict(os.environ, PYTHONPATH=os.path.dirname(z.__file__))

    def ready(proc, line):
        baseline = int(line.split()[1])
        wait_until(lambda: thread_count(proc.pid) > baseline)  # the exchange's thread

    settle = 2.0
    lines, returncode = ctrl_c_script([script, client, where], env, ready, settle=settle)
    assert returncode == 0, lines
    assert lines["outcome"] == "RuntimeError KeyboardInterrupt"
    assert float(lines["seconds"]) < settle + 1.5
