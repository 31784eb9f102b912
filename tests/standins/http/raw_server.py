"""Raw HTTP answers for the transport tests: bytes served exactly as given, on the loopback.

    raw_server.py --answers FILE [--hold S] [--lifetime S] [--cert PEM --key PEM [--names FILE]]
                  [--address ADDRESS]

The answers file is a JSON list of base64 texts, or an object of them by path. A request for "/<n>"
(or for a path of the object, its query string aside), once its head and a body of its
Content-Length are read, gets the bytes of that answer as they are, framed or not; the connection is
then closed, or with --hold kept open that many seconds first; with --cert and --key, over TLS, and
with --names the server name of each TLS handshake is written to FILE (a JSON line, null for none).
Listens on --address (default 127.0.0.1; ::1 for IPv6). Prints "PORT <n>" once listening; stops by
itself after --lifetime seconds or when its standard input is closed.
"""

import argparse
import base64
import json
import os
import socket
import ssl
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from http_wire import read_head, serve_connections  # noqa: E402


def read_request(conn):
    """The target of the request on `conn`, once its head and body are in; None if it breaks off."""
    got = read_head(conn)
    if got is None:
        return None
    head, body = got
    lines = head.split(b"\r\n")
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        more = conn.recv(65536)
        if not more:
            return None
        body += more
    return lines[0].split(b" ")[1].decode("latin-1")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--answers", required=True)
    parser.add_argument("--hold", type=float, default=0.0)
    parser.add_argument("--lifetime", type=float, default=60.0)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--names")
    parser.add_argument("--address", default="127.0.0.1")
    args = parser.parse_args()
    tls = None
    if args.cert:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(args.cert, args.key)
        if args.names:
            names_lock = threading.Lock()

            def note_name(connection, name, context):  # called for every hello, name or not
                with names_lock, open(args.names, "a", encoding="utf-8") as f:
                    f.write(json.dumps(name) + "\n")

            tls.sni_callback = note_name
    with open(args.answers, encoding="utf-8") as f:
        loaded = json.load(f)
    if isinstance(loaded, list):
        loaded = {f"/{n}": a for n, a in enumerate(loaded)}
    answers = {path: base64.b64decode(a) for path, a in loaded.items()}

    def serve(conn):
        if tls:
            try:
                conn = tls.wrap_socket(conn, server_side=True)
            except (OSError, ssl.SSLError):
                conn.close()
                return
        with conn:
            target = read_request(conn)
            if target is None:
                return
            try:
                conn.sendall(answers.get(target.partition("?")[0],
                                         b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"))
                if args.hold:
                    time.sleep(args.hold)
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:  # the client has gone, as one that refuses an answer does
                pass

    serve_connections(serve, args.lifetime, args.address)


if __name__ == "__main__":
    main()
