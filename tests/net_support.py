"""Helpers of the transport tests: the stand-in HTTP(S) service, a test certificate authority and
shortened retry waits."""

import base64
import contextlib
import json
import os
import pathlib
import re
import subprocess
import sys

SERVER = pathlib.Path(__file__).parent / "standins" / "http" / "server.py"
RAW_SERVER = pathlib.Path(__file__).parent / "standins" / "http" / "raw_server.py"
CONNECT_PROXY = pathlib.Path(__file__).parent / "standins" / "http" / "connect_proxy.py"
SLOW_RELAY = pathlib.Path(__file__).parent / "standins" / "http" / "slow_relay.py"


def stop_process(process):
    """Stops a server process by closing its standard input (it exits then), killing it if it lingers."""
    if process.poll() is None:
        process.stdin.close()
        try:
            process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    process.stdout.close()


def read_json_lines(path):
    """The JSON lines of a log file that a server appends to; none before it wrote one."""
    if not path.exists():
        return []
    return [json.loads(line) for line in path.read_text().splitlines()]


def start_server(args, what):
    """Starts a server process that prints "PORT <n>" once listening: (the process, its port)."""
    process = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    line = process.stdout.readline()
    if not line.startswith("PORT "):
        stop_process(process)
        raise RuntimeError(f"{what} did not start: {line!r}")
    return process, int(line.split()[1])


class Standin:
    """One stand-in service process on 127.0.0.1 with the given routes (see server.py)."""

    def __init__(self, workdir, routes, cert=None, listen_delay=0.0, lifetime=60.0):
        workdir = pathlib.Path(workdir)
        workdir.mkdir(parents=True, exist_ok=True)
        n = len(list(workdir.glob("scenario-*.json")))
        scenario = workdir / f"scenario-{n}.json"
        scenario.write_text(json.dumps({"routes": routes}))
        self.log_path = workdir / f"requests-{n}.jsonl"
        args = [sys.executable, str(SERVER), "--scenario", str(scenario), "--log", str(self.log_path),
                "--lifetime", str(lifetime), "--listen-delay", str(listen_delay)]
        if cert:
            args += ["--cert", str(cert[0]), "--key", str(cert[1])]
        self.process, self.port = start_server(args, "stand-in")

    def url(self, path="", scheme="http", host="127.0.0.1", userinfo=""):
        return f"{scheme}://{userinfo}{host}:{self.port}{path}"

    def requests(self):
        """The logged requests, each a dict with "method", "target", "headers" (a dict, names in
        lower case), "body" (bytes, decoded from gzip) and "content_encoding"."""
        if not self.log_path.exists():
            return []
        out = []
        for line in self.log_path.read_text().splitlines():
            entry = json.loads(line)
            entry["headers"] = {k.lower(): v for k, v in entry["headers"]}
            entry["body"] = base64.b64decode(entry.pop("body_b64"))
            out.append(entry)
        return out

    def stop(self):
        stop_process(self.process)


class RawServer:
    """One raw_server.py process on 127.0.0.1 (or `address`) at `port`: "/<n>" gets the bytes of
    answers[n] exactly as given (with a dict of answers by path, each of its paths gets its answer),
    then the connection closes (after `hold` seconds); with `cert` (a certificate and key), over TLS at
    `url` (https), noting the server name of each handshake (server_names)."""

    def __init__(self, workdir, answers, hold=0.0, lifetime=60.0, cert=None, address="127.0.0.1"):
        workdir = pathlib.Path(workdir)
        workdir.mkdir(parents=True, exist_ok=True)
        path = workdir / f"answers-{len(list(workdir.glob('answers-*.json')))}.json"
        encode = lambda a: base64.b64encode(a).decode()  # noqa: E731
        path.write_text(json.dumps({p: encode(a) for p, a in answers.items()} if isinstance(answers, dict)
                                   else [encode(a) for a in answers]))
        args = [sys.executable, str(RAW_SERVER), "--answers", str(path), "--hold", str(hold),
                "--lifetime", str(lifetime), "--address", address]
        self.names_path = path.with_suffix(".names.jsonl")
        if cert:
            args += ["--cert", str(cert[0]), "--key", str(cert[1]), "--names", str(self.names_path)]
        self.process, self.port = start_server(args, "raw server")
        self.url = f"{'https' if cert else 'http'}://{address}:{self.port}"

    def server_names(self):
        """The server name that each TLS handshake so far sent, None where it sent none."""
        return read_json_lines(self.names_path)

    def stop(self):
        stop_process(self.process)


class ConnectProxy:
    """One connect_proxy.py process on 127.0.0.1 at `url`: it opens tunnels, answering each CONNECT with
    the bytes of `answer` (None: the proxy's usual 200; b"": no answer at all); with `to`, every tunnel
    goes to that address, whatever host the CONNECT names."""

    def __init__(self, workdir, answer=None, lifetime=60.0, to=None):
        workdir = pathlib.Path(workdir)
        workdir.mkdir(parents=True, exist_ok=True)
        self.log_path = workdir / f"proxy-{len(list(workdir.glob('proxy-*.jsonl')))}.jsonl"
        args = [sys.executable, str(CONNECT_PROXY), "--log", str(self.log_path), "--lifetime", str(lifetime)]
        if answer is not None:
            args += ["--answer", base64.b64encode(answer).decode()]
        if to:
            args += ["--to", to]
        self.process, self.port = start_server(args, "proxy")
        self.url = f"http://127.0.0.1:{self.port}"

    def requests(self):
        """The request heads the proxy read: "method", "target" and "headers" (a list of pairs)."""
        return read_json_lines(self.log_path)

    def stop(self):
        stop_process(self.process)


class SlowRelay:
    """One slow_relay.py process on 127.0.0.1 at `port`: it relays each connection to 127.0.0.1:`target`
    and hands on what that server sends a byte every `byte_delay` seconds."""

    def __init__(self, target, byte_delay=0.02, lifetime=60.0):
        self.process, self.port = start_server([sys.executable, str(SLOW_RELAY), "--target", str(target),
                                                "--byte-delay", str(byte_delay), "--lifetime", str(lifetime)],
                                               "slow relay")

    def stop(self):
        stop_process(self.process)


def make_pki(directory):
    """A test CA and server certificates: a dict of "ca" (its file), "dir" (a hashed folder holding
    it), and (certificate, key) pairs "good" for localhost (and 127.0.0.1 and ::1), "capitals" for
    LOCALHOST, "wildcard" for *.Zandrel.Test and "wrong" for another name."""
    directory = pathlib.Path(directory)
    ca = make_ca(directory)
    good = make_server_cert(directory, "localhost", "DNS:localhost,IP:127.0.0.1,IP:::1")
    capitals = make_server_cert(directory, "capitals", "DNS:LOCALHOST")
    wildcard = make_server_cert(directory, "wildcard", "DNS:*.Zandrel.Test")
    wrong = make_server_cert(directory, "other", "DNS:other.test")
    hashed = directory / "hashed"
    hashed.mkdir()
    (hashed / "ca.pem").write_bytes(ca.read_bytes())
    subprocess.run(["openssl", "rehash", str(hashed)], check=True, capture_output=True)
    return {"ca": ca, "dir": hashed, "good": good, "capitals": capitals, "wildcard": wildcard, "wrong": wrong}


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


def make_ca(directory):
    """A test CA (ca.pem, ca.key) in `directory`, made with the openssl command."""
    directory = pathlib.Path(directory)
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=zandrel test CA",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=directory)
    return directory / "ca.pem"


def make_server_cert(directory, name, alt_names, common_name=None):
    """A server certificate `name`.pem with key `name`.key, signed by the CA of `directory`: its
    subjectAltName is `alt_names` as the openssl command reads it ("DNS:a.test,IP:127.0.0.1", or
    "DER:<hex>" for bytes of any kind), none for None; its common name `common_name` or `name`."""
    directory = pathlib.Path(directory)
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", f"{name}.key",
            "-out", f"{name}.csr", "-subj", f"/CN={common_name or name}", cwd=directory)
    san = f"subjectAltName={alt_names}\n" if alt_names is not None else ""
    (directory / f"{name}.ext").write_text(f"{san}basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", f"{name}.pem", "-days", "2", "-extfile", f"{name}.ext", cwd=directory)
    return directory / f"{name}.pem", directory / f"{name}.key"


def thread_count(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


# The retry waits of the test extension's HTTP clients at this fraction of the time their warnings
# name (the module's own clients wait in full).
RETRY_WAIT_SCALE = 0.02
BACK_OFF_WARNING = re.compile(r"Too Many Requests: retrying after sleep for (\d+) seconds \(([123])/3\)")


@contextlib.contextmanager
def scaled_retry_waits(testing, scale=RETRY_WAIT_SCALE):
    previous = testing.set_retry_wait_scale(scale)
    try:
        yield scale
    finally:
        testing.set_retry_wait_scale(previous)


def back_off_seconds(warnings):
    """The seconds that the 429 warnings name, checked against the rule: 10 s times the attempt
    plus one jitter of 0 to 7 s (the same for the retries of one call), attempts counted 1 to 3."""
    matches = [BACK_OFF_WARNING.fullmatch(w) for w in warnings]
    assert all(matches), warnings
    seconds = [int(m.group(1)) for m in matches]
    assert [int(m.group(2)) for m in matches] == list(range(1, len(matches) + 1))
    jitter = seconds[0] - 10
    assert 0 <= jitter <= 7 and seconds == [10 * n + jitter for n in range(1, len(seconds) + 1)], seconds
    return seconds
