"""Starting the local stand-in services of tests/standins/ as separate processes on 127.0.0.1."""
import json
import os
import pathlib
import selectors
import subprocess
import sys
import urllib.parse
import urllib.request

STANDINS = pathlib.Path(__file__).parent / "standins"


class StandinService:
    """A stand-in service process: its URL, its request log and its control endpoints.

    The process watches this one and stops when it ends or after `idle_timeout` seconds without a
    request."""

    def __init__(self, script, folder, *args, idle_timeout=300):
        folder = pathlib.Path(folder)
        folder.mkdir(parents=True, exist_ok=True)
        self.log_path = folder / "requests.jsonl"
        self.stderr_path = folder / "stderr.txt"
        command = [sys.executable, str(script), "--log", str(self.log_path), "--control",
                   "--parent-pid", str(os.getpid()), "--idle-timeout", str(idle_timeout), *map(str, args)]
        with open(self.stderr_path, "wb") as stderr:
            self.process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=stderr, text=True)
        line = self._first_line(timeout=30)
        if not line.startswith("listening on "):
            self.process.kill()
            self.process.wait()
            raise RuntimeError(f"stand-in did not start: {line!r} {self.stderr_path.read_text()}")
        self.url = line[len("listening on "):].strip()
        parts = urllib.parse.urlsplit(self.url)
        self.origin = f"{parts.scheme}://{parts.netloc}"
        self.port = parts.port
        self._offset = 0

    def _first_line(self, timeout):
        with selectors.DefaultSelector() as selector:
            selector.register(self.process.stdout, selectors.EVENT_READ)
            if not selector.select(timeout):
                return ""
        return self.process.stdout.readline()

    def mark(self):
        """Later calls of requests() return only what arrives from now on."""
        self._offset = self.log_path.stat().st_size if self.log_path.exists() else 0

    def requests(self):
        """The logged requests since the last mark, oldest first."""
        if not self.log_path.exists():
            return []
        with open(self.log_path, "rb") as f:
            f.seek(self._offset)
            return [json.loads(line) for line in f.read().splitlines() if line]

    def control(self, command, payload=None):
        data = json.dumps(payload).encode() if payload is not None else b""
        request = urllib.request.Request(f"{self.origin}/_control/{command}", data=data, method="POST")
        with urllib.request.urlopen(request, timeout=30) as answer:
            return json.loads(answer.read() or b"null")

    def script(self, *entries):
        """Queues scripted answers: dicts with "match" ("POST /solve"), "status", "body" (text) or
        "body_b64" (bytes, base64), "reason", "headers", "delay", "drop", "times", "interim" (interim
        answers sent first: [{"status": 103, "reason", "headers"}]) and "chunked" (the body sent in
        chunks)."""
        return self.control("script", list(entries))

    def configure(self, **settings):
        return self.control("config", settings)

    def reset(self):
        self.control("reset")
        self.mark()

    def running(self):
        return self.process.poll() is None

    def stop(self):
        if self.running():
            try:
                self.control("shutdown")
                self.process.wait(timeout=10)
            except Exception:
                self.process.kill()
                self.process.wait()
        self.process.stdout.close()


def start_kelvorth_service(folder, *args, **kwargs):
    return StandinService(STANDINS / "kelvorth" / "kelvorth_service.py", folder, *args, **kwargs)


def start_nec_service(folder, *args, **kwargs):
    return StandinService(STANDINS / "nec" / "nec_service.py", folder, *args, **kwargs)


def start_fujitsu_service(folder, *args, **kwargs):
    return StandinService(STANDINS / "fujitsu" / "fujitsu_service.py", folder, *args, **kwargs)


def start_toshiba_service(folder, *args, **kwargs):
    return StandinService(STANDINS / "toshiba" / "toshiba_service.py", folder, *args, **kwargs)
