"""What the local stand-in services share: the threading HTTP server on 127.0.0.1, the request log
(JSON lines, credentials masked), scripted answers, the /_control/ endpoints, request bodies, the
idle/lifetime/parent watchdog and the common command-line options.

A service subclasses `StandinService` and `StandinHandler`, keeps its own protocol (routes, answer
and error forms, solver) and starts with `run(service)`."""
import base64
import gzip
import hashlib
import hmac
import json
import os
import threading
import time
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from http_wire import end_answer, send_interim


class BadRequest(Exception):
    """A request the service refuses; answered with `status` in the service's error form (`kind`
    names the error where the form has a type)."""

    def __init__(self, text, status=400, kind=None):
        super().__init__(text)
        self.status = status
        self.kind = kind


def mask_secret(secret):
    """The project's masking rule: "****" plus the last four characters when longer than eight."""
    if not secret:
        return secret
    return "****" + secret[-4:] if len(secret) > 8 else "****"


def mask_authorization(value):
    scheme, _, credentials = value.partition(" ")
    return f"{scheme} {mask_secret(credentials)}" if credentials else mask_secret(value)


def strict_json(text):
    def refuse(name):
        raise ValueError(f"{name} is not JSON")

    return json.loads(text, parse_constant=refuse)


class StandinService(ThreadingHTTPServer):
    """The server: options, lock, request log, scripts and settings (reset to `initial_settings()`)."""

    daemon_threads = True
    # The listen backlog: a burst of parallel solves connects at once (Python's default is 5), and
    # each connection is then served on a thread of its own.
    request_queue_size = 128

    def __init__(self, options, handler):
        super().__init__(("127.0.0.1", options.port), handler)
        self.options = options
        self.lock = threading.Lock()
        self.log_file = open(options.log, "a", encoding="utf-8") if options.log else None
        self.started = self.last_activity = time.monotonic()
        self.active = 0
        self.solvers = threading.Semaphore(getattr(options, "workers", 1))
        self.request_count = 0
        self.reset()

    def initial_settings(self):
        return {}

    def reset_state(self):
        """The service's own start state, restored under the lock by reset()."""

    def reset(self):
        with self.lock:
            self.scripts = []
            self.reset_state()
            self.settings = self.initial_settings()

    @staticmethod
    def script_matches(entry, match):
        return entry.get("match") == match

    def take_script(self, match):
        with self.lock:
            for entry in self.scripts:
                if self.script_matches(entry, match):
                    entry["times"] = entry.get("times", 1) - 1
                    if entry["times"] <= 0:
                        self.scripts.remove(entry)
                    return entry
        return None

    def write_log(self, record):
        if self.log_file is None:
            return
        line = json.dumps(record, separators=(",", ":"))
        with self.lock:
            self.log_file.write(line + "\n")
            self.log_file.flush()

    def stop_later(self):
        threading.Thread(target=self.shutdown, daemon=True).start()

    def run_solve(self, solve):
        """solve(settings, rng, queue seconds) once one of the --workers solve slots is free, with a
        copy of the settings and a generator seeded by the "seed" setting and the request count."""
        import numpy as np

        waited = time.monotonic()
        with self.solvers:
            queue = time.monotonic() - waited
            with self.lock:
                settings = dict(self.settings)
                self.request_count += 1
                count = self.request_count
            seed = settings["seed"]
            rng = np.random.default_rng(None if seed is None else [seed, count])
            return solve(settings, rng, queue)


class StandinHandler(BaseHTTPRequestHandler):
    """One exchange: the request log record, the service's routes (`serve`), scripted answers and
    the control endpoints. A service names its refusal exception (`Refusal`) and its error bodies."""

    protocol_version = "HTTP/1.1"
    sys_version = ""
    Refusal = BadRequest
    www_authenticate = None  # the challenge sent with a 401
    gzip_answers = False  # gzip the answer when the client accepts it

    def log_message(self, format, *args):  # the request log replaces the console lines
        pass

    def do_GET(self):
        self.handle_request()

    do_POST = do_GET

    def handle_request(self):
        service = self.server
        with service.lock:
            service.active += 1
            service.last_activity = time.monotonic()
        try:
            self.exchange()
        finally:
            with service.lock:
                service.active -= 1
                service.last_activity = time.monotonic()

    # -- hooks of the service

    def record_fields(self):
        """The service's own members of the log record, after the headers."""
        return {}

    def masked_header(self, name, value):
        return mask_authorization(value) if name.lower() in ("authorization", "proxy-authorization") else value

    def serve(self, path, query):
        raise NotImplementedError

    def refusal_body(self, e):
        return {"error": str(e)}

    def fault_body(self, e):
        return {"error": f"internal error: {type(e).__name__}: {e}"}

    def control_error(self, text, status=400):
        return {"error": text}

    def settings_error(self, body):
        """Why POST /_control/config refuses body, or None."""
        if not isinstance(body, dict):
            return "the settings must be an object"
        unknown = set(body) - set(self.server.settings)
        if unknown:
            return f"unknown settings: {sorted(unknown)}"
        return None

    def control_body(self):
        return strict_json(self.read_body() or b"null")

    def control_extra(self, command, body):
        """A control command of the service's own: True once answered."""
        return False

    # -- the exchange

    def exchange(self):
        options = self.server.options
        path, _, query = self.path.partition("?")
        if options.control and path.startswith("/_control/"):
            return self.control(path[len("/_control/"):])
        self.record = {
            "time": time.time(),
            "method": self.command,
            "path": path,
            "query": query,
            "headers": [[k, self.masked_header(k, v)] for k, v in self.headers.items()],
            **self.record_fields(),
        }
        try:
            self.serve(path, query)
        except self.Refusal as e:
            self.answer(e.status, self.refusal_body(e))
        except Exception as e:  # an internal fault: still answer
            self.answer(500, self.fault_body(e))
        finally:
            self.finish_record(None)

    def route_of(self, path):
        """The path after --base-path, or None outside it."""
        base = self.server.options.base_path
        return path[len(base):] if path.startswith(base) else None

    def log_body_text(self, body):
        """The body in the record: its text up to --log-body-limit bytes, else its SHA-256."""
        if len(body) <= self.server.options.log_body_limit:
            self.record["body_text"] = body.decode("utf-8", errors="replace")
        else:
            self.record["body_sha256"] = hashlib.sha256(body).hexdigest()

    def bearer_outcome(self):
        """"none" or "unchecked" without --token; else "missing", "invalid" or "valid"."""
        token = self.server.options.token
        given = self.headers.get("Authorization")
        if token is None:
            return "none" if given is None else "unchecked"
        if given is None:
            return "missing"
        return "valid" if hmac.compare_digest(given.encode(), f"Bearer {token}".encode()) else "invalid"

    def finish_record(self, status):
        """Logs the request once, before its answer goes out (so a client that has the answer finds
        the record)."""
        record, self.record = getattr(self, "record", None), None
        if record is not None:
            record["status"] = status
            self.server.write_log(record)

    # -- bodies

    def read_body(self):
        """The body by Content-Length or chunked, at most --max-body bytes."""
        limit = self.server.options.max_body
        if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
            chunks, size = [], 0
            while True:
                line = self.rfile.readline(1024)
                try:
                    length = int(line.split(b";")[0].strip(), 16)
                except ValueError:
                    raise BadRequest("malformed chunked body")
                if length == 0:
                    while self.rfile.readline(1024) not in (b"\r\n", b"\n", b""):
                        pass
                    return b"".join(chunks)
                size += length
                if size > limit:
                    raise BadRequest("the request body is too large", 413, "PayloadTooLarge")
                chunks.append(self.rfile.read(length))
                self.rfile.readline(16)
        try:
            length = int(self.headers.get("Content-Length") or 0)
        except ValueError:
            raise BadRequest("invalid Content-Length")
        if length < 0:
            raise BadRequest("invalid Content-Length")
        if length > limit:
            raise BadRequest("the request body is too large", 413, "PayloadTooLarge")
        return self.rfile.read(length) if length else b""

    def gunzip_body(self, raw):
        """raw as Content-Encoding says: identity or gzip (at most --max-body bytes inflated)."""
        encoding = (self.headers.get("Content-Encoding") or "identity").strip().lower()
        if encoding == "identity":
            return raw
        if encoding != "gzip":
            raise BadRequest(f"unsupported content encoding: {encoding}", 415)
        inflater = zlib.decompressobj(wbits=31)
        try:
            body = inflater.decompress(raw, self.server.options.max_body + 1)
        except zlib.error:
            raise BadRequest("the gzip body cannot be decompressed")
        if len(body) > self.server.options.max_body:
            raise BadRequest("the request body is too large", 413)
        if not inflater.eof or inflater.unused_data:
            raise BadRequest("the gzip body cannot be decompressed")
        return body

    # -- answers

    def answer(self, status, obj=None, reason=None, raw=None, headers=None, chunked=False):
        """Sends the answer; `chunked` sends its body in two chunks without a Content-Length."""
        data = raw if raw is not None else json.dumps(obj, separators=(",", ":")).encode()
        gzipped = False
        if self.gzip_answers:
            accepted = [t.split(";")[0].strip().lower()
                        for t in (self.headers.get("Accept-Encoding") or "").split(",")]
            gzipped = "gzip" in accepted and data
            if gzipped:
                data = gzip.compress(data)
        self.finish_record(status)
        self.send_response(status, reason)
        if raw is None:
            self.send_header("Content-Type", "application/json")
        if gzipped:
            self.send_header("Content-Encoding", "gzip")
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        if status == 401 and self.www_authenticate:
            self.send_header("WWW-Authenticate", self.www_authenticate)
        end_answer(self, data, chunked)

    def scripted(self, script):
        if script.get("delay"):
            time.sleep(float(script["delay"]))
        if script.get("drop"):
            self.finish_record(None)
            self.close_connection = True
            return
        if "body_b64" in script:  # bytes that need not be text
            raw = base64.b64decode(script["body_b64"])
        else:
            raw = script.get("body", "").encode()
        for interim in script.get("interim", []):
            send_interim(self, interim)
        self.answer(int(script.get("status", 200)), None, reason=script.get("reason"), raw=raw,
                    headers=script.get("headers"), chunked=script.get("chunked", False))

    # -- control

    def control(self, command):
        service = self.server
        try:
            body = self.control_body()
        except ValueError as e:
            return self.answer(400, self.control_error(str(e)))
        if command == "script" and self.command == "POST":
            entries = body if isinstance(body, list) else [body]
            if not all(isinstance(e, dict) for e in entries):
                return self.answer(400, self.control_error("a script entry must be an object"))
            with service.lock:
                service.scripts.extend(dict(e) for e in entries)
            return self.answer(200, {"queued": len(entries)})
        if command == "config" and self.command == "POST":
            error = self.settings_error(body)
            if error is not None:
                return self.answer(400, self.control_error(error))
            with service.lock:
                service.settings.update(body)
            return self.answer(200, service.settings)
        if self.control_extra(command, body):
            return None
        if command == "reset" and self.command == "POST":
            service.reset()
            return self.answer(200, {})
        if command == "shutdown" and self.command == "POST":
            self.answer(200, {})
            service.stop_later()
            return None
        return self.answer(404, self.control_error("no such control command", 404))


class BearerHandler(StandinHandler):
    """A JSON service behind an optional bearer token (--token): logs the token check ("auth") and
    the content encoding, answers a script before the token check and refuses a missing or wrong
    token with 401."""

    www_authenticate = "Bearer"
    do_PUT = do_DELETE = StandinHandler.do_GET

    def record_fields(self):
        return {"auth": "unchecked", "content_encoding": self.headers.get("Content-Encoding")}

    def decode_body(self, raw):
        return raw

    def unauthorized(self):
        return BadRequest("a valid bearer token is required", 401)

    def route(self, route, body):
        raise NotImplementedError

    def serve(self, path, query):
        raw = self.read_body()
        self.record["body_size"] = len(raw)
        body = self.decode_body(raw)
        self.log_body_text(body)
        route = self.route_of(path)
        script = self.server.take_script(f"{self.command} {route}")
        if script is not None:
            return self.scripted(script)
        self.record["auth"] = self.bearer_outcome()
        if self.record["auth"] in ("missing", "invalid"):
            raise self.unauthorized()
        status, answer = self.route(route, body)
        self.answer(status, answer)


def watch(service):
    """Stops the service when idle, when its lifetime ends or when its parent process is gone."""
    options = service.options
    while True:
        time.sleep(0.2)
        now = time.monotonic()
        with service.lock:
            idle = service.active == 0 and now - service.last_activity > options.idle_timeout
        parent_gone = False
        if options.parent_pid:
            try:
                os.kill(options.parent_pid, 0)
            except ProcessLookupError:
                parent_gone = True
            except PermissionError:
                pass
        if idle or now - service.started > options.max_lifetime or parent_gone:
            service.shutdown()
            return


def add_common_options(parser, base_path, example, token_help, port_file=False, log_body_limit=True):
    """The options every service takes: port, base path, token, log, lifetime and control."""
    parser.add_argument("--port", type=int, default=0, help="0 picks a free port")
    if port_file:
        parser.add_argument("--port-file", help="file that receives the port number once listening")
    parser.add_argument("--base-path", default=base_path, help=f'path prefix of the endpoints, e.g. "{example}"')
    parser.add_argument("--token", help=token_help)
    parser.add_argument("--log", help="JSON-lines file of the requests received")
    if log_body_limit:
        parser.add_argument("--log-body-limit", type=int, default=1 << 20)
    parser.add_argument("--idle-timeout", type=float, default=600.0)
    parser.add_argument("--max-lifetime", type=float, default=3600.0)
    parser.add_argument("--parent-pid", type=int)
    parser.add_argument("--control", action="store_true", help="enable the /_control/ endpoints")


def parse_checked(parser, argv, exact_limit=None):
    """The options of argv; --base-path normalised, an --exact-limit above `exact_limit` (when
    given) refused."""
    options = parser.parse_args(argv)
    options.base_path = options.base_path.rstrip("/")
    if options.base_path and not options.base_path.startswith("/"):
        parser.error("--base-path must start with /")
    if exact_limit is not None and options.exact_limit > exact_limit:
        parser.error(f"--exact-limit above {exact_limit} would enumerate too many assignments")
    return options


def run(service):
    """Announces the service ("listening on URL", and the port in --port-file when given), serves
    until it stops and closes the log."""
    options = service.options
    port = service.server_address[1]
    if getattr(options, "port_file", None):
        temporary = options.port_file + ".tmp"
        with open(temporary, "w") as f:
            f.write(str(port))
        os.replace(temporary, options.port_file)
    print(f"listening on http://127.0.0.1:{port}{options.base_path}/", flush=True)
    threading.Thread(target=watch, args=(service,), daemon=True).start()
    try:
        service.serve_forever(poll_interval=0.1)
    except KeyboardInterrupt:
        pass
    finally:
        service.server_close()
        if service.log_file:
            service.log_file.close()
    return 0
