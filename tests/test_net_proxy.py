"""Calls through a proxy: each side reads only its own credentials (the proxy in the CONNECT of an
https call, or in each request of a plain-http one), every answer of the proxy ends the call or opens
the tunnel at once, a refusal names the proxy in every call, and Ctrl-C ends every client call that
waits on a service or a proxy, the TLS handshake included. Stand-ins run in processes of their own on
127.0.0.1."""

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
from net_support import ConnectProxy, SlowRelay, Standin, make_pki, thread_count

TOKEN = "tok-service-5XQ"
USER, PASSWORD = "user", "urlpw5"
PROXY_USER, PROXY_PASSWORD = "puser", "ppass9"
VERSION = json.dumps({"version": "9.9.9"})
Q = z.VariableGenerator().array("Binary", 2)

# Each client's calls that talk to a service, health checks included: the routes the call asks for,
# with their answers, and the call.
CALLS = {
    "kelvorth version": ({"GET /health": VERSION},
                         lambda url, token, proxy: z.KelvorthClient(url=url, token=token, proxy=proxy).version),
    "nec version": ({"GET /health": VERSION},
                    lambda url, token, proxy: z.NECVA2Client(url=url, token=token, proxy=proxy).version),
    "toshiba version": ({"GET /version": VERSION},
                        lambda url, token, proxy: z.ToshibaSQBM2Client(url=url, token=token, proxy=proxy).version),
    "toshiba health_check": ({"GET /healthcheck": VERSION}, lambda url, token, proxy: z.ToshibaSQBM2Client(
        url=url, token=token, proxy=proxy).health_check()),
    "fujitsu health_check": ({"GET /v1/healthcheck": VERSION}, lambda url, token, proxy: z.FujitsuDA4Client(
        url=url, token=token, proxy=proxy).health_check()),
    "fujitsu async_solve": ({"GET /v1/healthcheck": VERSION, "POST /v4/async/qubo/solve": '{"job_id":"j-1"}'},
                            lambda url, token, proxy: z.FujitsuDA4Client(url=url, token=token, proxy=proxy)
                            .async_solve(Q[0] * Q[1] - Q[0])),
}
CLIENTS = ["kelvorth", "nec", "toshiba", "fujitsu"]
PROXY_REFUSED = "407: Proxy Authentication Required, from the proxy {proxy}"


def basic(user, password):
    return "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


def assert_the_services_credentials(request, client, form):
    headers = request["headers"]
    if form == "url":
        assert headers["authorization"] == basic(USER, PASSWORD)
    elif client == "fujitsu":
        assert headers["x-api-key"] == TOKEN and "authorization" not in headers
    else:
        assert headers["authorization"] == f"Bearer {TOKEN}"


def assert_none_of(secrets, headers):
    for secret in secrets:
        assert all(secret not in value for value in headers.values())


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


# Through the tunnel of an https call: every CONNECT carries the proxy's credentials and nothing of
# the service's; every request inside the tunnel carries the service's (the client's token or API key,
# the URL's user and password) and nothing of the proxy's.
@pytest.mark.parametrize("call", CALLS)
@pytest.mark.parametrize("form", ["token", "url"])
def test_the_proxy_and_the_service_each_read_only_their_own_credentials(servers, call, form):
    start_service, start_proxy = servers
    routes, make_call = CALLS[call]
    service = start_service({route: [{"body": body}] for route, body in routes.items()})
    proxy = start_proxy()
    userinfo = f"{USER}:{PASSWORD}@" if form == "url" else ""
    url = f"https://{userinfo}localhost:{service.port}"
    make_call(url, TOKEN if form == "token" else "", f"http://{PROXY_USER}:{PROXY_PASSWORD}@127.0.0.1:{proxy.port}")

    connects = proxy.requests()
    assert connects
    for connect in connects:
        assert connect["method"] == "CONNECT" and connect["target"] == f"localhost:{service.port}"
        names = {name.lower(): value for name, value in connect["headers"]}
        assert names["proxy-authorization"] == basic(PROXY_USER, PROXY_PASSWORD)
        assert names["host"] == f"localhost:{service.port}"
        assert "authorization" not in names and "x-api-key" not in names
        assert_none_of([TOKEN, PASSWORD, basic(USER, PASSWORD).split()[1]], names)

    got = service.requests()
    assert sorted(f"{r['method']} {r['target']}" for r in got) == sorted(routes)
    for request in got:
        assert_the_services_credentials(request, call.split()[0], form)
        assert "proxy-authorization" not in request["headers"]
        assert_none_of([PROXY_PASSWORD, basic(PROXY_USER, PROXY_PASSWORD).split()[1]], request["headers"])


# A plain-http call through a proxy sends each request to the proxy: the proxy's credentials and the
# service's with it.
@pytest.mark.parametrize("call", CALLS)
def test_a_plain_http_call_goes_to_the_proxy_with_its_credentials(tmp_path, call):
    routes, make_call = CALLS[call]
    origin = "http://127.0.0.1:1"
    proxy = Standin(tmp_path / "proxy", {f"{route.replace(' ', ' ' + origin, 1)}": [{"body": body}]
                                         for route, body in routes.items()})
    try:
        make_call(origin, TOKEN, proxy.url(userinfo=f"{PROXY_USER}:{PROXY_PASSWORD}@"))
        got = proxy.requests()
        assert len(got) == len(routes)
        for request in got:
            assert request["headers"]["proxy-authorization"] == basic(PROXY_USER, PROXY_PASSWORD)
            assert_the_services_credentials(request, call.split()[0], "token")
    finally:
        proxy.stop()


# A proxy's refusal (an answer to CONNECT other than 2xx; a 407 over plain http) ends every call, the
# health checks included, at once and without a retry, with an error that names the proxy.
@pytest.mark.parametrize("call", CALLS)
@pytest.mark.parametrize("scheme", ["https", "http"])
def test_a_proxys_refusal_ends_every_call_and_names_the_proxy(servers, tmp_path, caplog, call, scheme):
    routes, make_call = CALLS[call]
    if scheme == "https":
        _, start_proxy = servers
        proxy = start_proxy(b"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n"
                            b"Content-Length: 0\r\n\r\n")
        port = proxy.port
    else:
        refusal = [{"status": 407, "headers": {"Proxy-Authenticate": "Basic"}}]
        proxy = Standin(tmp_path / "proxy", {route.replace(" ", " http://127.0.0.1:1", 1): refusal for route in routes})
        port = proxy.port
    try:
        with pytest.raises(RuntimeError) as e:
            make_call(f"{scheme}://127.0.0.1:1", TOKEN, f"http://{PROXY_USER}:wrong@127.0.0.1:{port}")
        assert str(e.value) == PROXY_REFUSED.format(proxy=f"127.0.0.1:{port}")
        assert len(proxy.requests()) == 1
        assert caplog.records == []
    finally:
        if scheme == "http":
            proxy.stop()


# The proxy's answers to CONNECT. A 2xx answer opens the tunnel whatever it says of the connection;
# any other ends the call at once with its status, naming the proxy, whether the proxy keeps the
# connection open or not; so does a head that runs over the bound, in fields or in interim answers.
TOO_LONG = "RuntimeError Response error: the answer to CONNECT runs over 16384 bytes, from the proxy {proxy}"
CONNECT_ANSWERS = {
    "200, close": (b"HTTP/1.1 200 Connection established\r\nConnection: close\r\n\r\n", "9.9.9"),
    "HTTP/1.0 200": (b"HTTP/1.0 200 OK\r\n\r\n", "9.9.9"),
    "200 after 100": (b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 Connection established\r\n\r\n", "9.9.9"),
    "200 with a long head": (b"HTTP/1.1 200 Connection established\r\n" + b"X-Padding: 0123456789\r\n" * 600 +
                             b"\r\n", "9.9.9"),
    "407, close": (b"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n"
                   b"Connection: close\r\n\r\n", "RuntimeError " + PROXY_REFUSED),
    "407": (b"HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n",
            "RuntimeError " + PROXY_REFUSED),
    "502, close": (b"HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\nContent-Length: 3\r\n\r\nbad",
                   "RuntimeError 502: Bad Gateway, from the proxy {proxy}"),
    "HTTP/1.0 403": (b"HTTP/1.0 403 Forbidden\r\n\r\n", "RuntimeError 403: Forbidden, from the proxy {proxy}"),
    "599 of its own": (b"HTTP/1.1 599 Proxy\x7fTrouble\r\n\r\n",
                       "RuntimeError 599: Proxy\\x7fTrouble, from the proxy {proxy}"),
    "fields without end": (b"HTTP/1.1 200 Connection established\r\n" + b"X-Padding: 0123456789\r\n" * 2000,
                           TOO_LONG),
    "interim answers without end": (b"HTTP/1.1 100 Continue\r\n\r\n" * 1000, TOO_LONG),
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
    outcome = outcome.format(proxy=f"127.0.0.1:{proxy.port}")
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
        with pytest.raises(RuntimeError, match=f"^{PROXY_REFUSED.format(proxy=f'127.0.0.1:{port}')}$"):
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
# handshake it never begins), on a proxy that never answers CONNECT, or on the given URL and proxy;
# prints how it ended and how long it took.
WAITING_CALL = textwrap.dedent("""
    import os, socket, sys, time
    import zandrel

    client, where, *given = sys.argv[1:]
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)  # accepts (in the kernel), and never answers
    silent = "127.0.0.1:%d" % listener.getsockname()[1]
    url, proxy = {"service": ("http://" + silent, None), "tls": ("https://" + silent, None),
                  "proxy": ("https://localhost:1", "http://" + silent)}.get(where, given)
    make = {"kelvorth": zandrel.KelvorthClient, "nec": zandrel.NECVA2Client,
            "toshiba": zandrel.ToshibaSQBM2Client, "fujitsu": zandrel.FujitsuDA4Client}[client]
    c = make(url=url, token="t", proxy=proxy or None)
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


# The slow cases: a service that sends its TLS handshake a byte every 20 ms (through a relay), reached
# directly or through a proxy's tunnel.
@pytest.mark.parametrize("where", ["service", "tls", "proxy", "slow handshake", "slow handshake, tunnel"])
@pytest.mark.parametrize("client", CLIENTS)
def test_ctrl_c_ends_a_call_that_waits_on_a_service_or_a_proxy(tmp_path, certificates, client, where):
    script = tmp_path / "waiting_call.py"
    script.write_text(WAITING_CALL)
    env = dict(os.environ, PYTHONPATH=os.path.dirname(z.__file__), SSL_CERT_FILE=str(certificates["ca"]))
    env.pop("SSL_CERT_DIR", None)
    args = [script, client, where]
    started = []
    try:
        if where.startswith("slow"):
            started.append(Standin(tmp_path / "service", {}, cert=certificates["good"]))
            started.append(SlowRelay(started[0].port, byte_delay=0.02))
            proxy = ""
            if where.endswith("tunnel"):
                started.append(ConnectProxy(tmp_path / "proxy"))
                proxy = started[-1].url
            args += [f"https://localhost:{started[1].port}", proxy]

        def ready(proc, line):
            baseline = int(line.split()[1])
            wait_until(lambda: thread_count(proc.pid) > baseline)  # the exchange's thread

        settle = 2.0
        lines, returncode = ctrl_c_script(args, env, ready, settle=settle)
    finally:
        for server in started:
            server.stop()
    assert returncode == 0, lines
    assert lines["outcome"] == "RuntimeError KeyboardInterrupt"
    assert float(lines["seconds"]) < settle + 1.5
