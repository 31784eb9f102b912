"""Stand-in HTTP(S) service for the transport tests.

Serves canned answers on 127.0.0.1 at an ephemeral port and logs every request it receives.

    server.py --scenario FILE --log FILE [--lifetime S] [--listen-delay S] [--cert PEM --key PEM]

Prints "PORT <n>" on stdout once the port is bound. With --listen-delay the port is bound at once
but only listens after the delay, so connections until then are refused. Stops by itself after
--lifetime seconds or when its standard input is closed.

The scenario is a JSON object {"routes": {"METHOD target": [answer, ...]}}; the target is the
request target as sent (path and query, or the absolute URL a proxy receives). The answers of a
route are given in order and the last one repeats. An answer is an object with "status" (default
200), "body" (text, default ""), "headers" (object), "gzip" (compress the body), "chunked" (send the
body in chunks, without a Content-Length), "interim" (interim answers sent first, each an object with
"status", "reason" and "headers") and "delay" (seconds to wait before answering). "$PORT" in a body or header value becomes the server's port.
Unknown targets get 404 "no route".

Each log line is a JSON object: "time", "method", "target", "headers" (pairs as received),
"content_encoding" and "body_b64" (the body after undoing a gzip content encoding).
"""

import argparse
import base64
import gzip
import http.server
import json
import os
import socket
import ssl
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from http_wire import end_answer, send_interim, stop_in_time  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--scenario", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--lifetime", type=float, default=60.0)
    parser.add_argument("--listen-delay", type=float, default=0.0)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()

    with open(args.scenario, encoding="utf-8") as f:
        routes = json.load(f).get("routes", {})
    served = {key: 0 for key in routes}
    lock = threading.Lock()
    log = open(args.log, "a", encoding="utf-8")
    port_holder = {}

    def next_answer(key):
        with lock:
            answers = routes.get(key)
            if not answers:
                return {"status": 404, "body": "no route"}
            i = min(served[key], len(answers) - 1)
            served[key] += 1
            return answers[i]

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def setup(self):
            if isinstance(self.request, ssl.SSLSocket):
                self.request.settimeout(10)
                self.request.do_handshake()
            super().setup()

        def read_body(self):
            if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
                chunks = []
                while True:
                    size = int(self.rfile.readline().split(b";")[0].strip(), 16)
                    if size == 0:
                        while self.rfile.readline().strip():
                            pass
                        break
                    chunks.append(self.rfile.read(size))
                    self.rfile.readline()
                return b"".join(chunks)
            return self.rfile.read(int(self.headers.get("Content-Length", "0")))

        def handle_any(self):
            body = self.read_body()
            encoding = self.headers.get("Content-Encoding", "")
            if encoding.lower() == "gzip":
                body = gzip.decompress(body)
            entry = {
                "time": time.time(),
                "method": self.command,
                "target": self.path,
                "headers": [[k, v] for k, v in self.headers.items()],
                "content_encoding": encoding,
                "body_b64": base64.b64encode(body).decode(),
            }
            with lock:
                log.write(json.dumps(entry) + "\n")
                log.flush()
            answer = next_answer(f"{self.command} {self.path}")
            if answer.get("delay"):
                time.sleep(answer["delay"])
            port = str(port_holder["port"])
            payload = answer.get("body", "").replace("$PORT", port).encode()
            headers = {k: str(v).replace("$PORT", port) for k, v in answer.get("headers", {}).items()}
            if answer.get("gzip"):
                payload = gzip.compress(payload)
                headers["Content-Encoding"] = "gzip"
            for interim in answer.get("interim", []):
                send_interim(self, interim)
            self.send_response(answer.get("status", 200))
            for k, v in headers.items():
                self.send_header(k, v)
            end_answer(self, payload, answer.get("chunked", False))

        do_GET = do_POST = do_DELETE = do_PUT = handle_any

    class Server(http.server.ThreadingHTTPServer):
        daemon_threads = True
        request_queue_size = 128  # a burst of connections is accepted, not dropped

        def handle_error(self, request, client_address):
            pass  # refused TLS handshakes and dropped connections are part of the tests

    server = Server(("127.0.0.1", 0), Handler, bind_and_activate=False)
    server.socket.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.server_bind()
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    port_holder["port"] = server.server_address[1]

    stop_in_time(args.lifetime)
    if args.listen_delay:
        print(f"PORT {port_holder['port']}", flush=True)
        time.sleep(args.listen_delay)
        server.server_activate()
    else:
        server.server_activate()
        print(f"PORT {port_holder['port']}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
