"""A proxy that opens tunnels (HTTP CONNECT) on 127.0.0.1, for the transport tests.

    connect_proxy.py --log FILE [--answer B64] [--to ADDRESS] [--lifetime S]

Each connection's request head is logged to FILE (a JSON line: "method", "target", "headers" as a
list of [name, value]). A CONNECT gets the bytes of --answer (by default "HTTP/1.1 200 Connection
established" and an empty line; an empty answer: none at all). When its last status is 2xx, the
proxy connects to the CONNECT's target (with --to, to ADDRESS at the target's port, whatever host it
names) and relays bytes both ways until either side closes; else it keeps the connection open, as a
proxy may, until the client closes it. Another method gets a 405. Prints "PORT <n>" once listening;
stops by itself after --lifetime seconds or when its standard input is closed.
"""

import argparse
import base64
import json
import os
import re
import socket
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from http_wire import read_head, relay_both_ways, serve_connections  # noqa: E402

DEFAULT_ANSWER = b"HTTP/1.1 200 Connection established\r\n\r\n"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--log", required=True)
    parser.add_argument("--answer", default=base64.b64encode(DEFAULT_ANSWER).decode())
    parser.add_argument("--to")
    parser.add_argument("--lifetime", type=float, default=60.0)
    args = parser.parse_args()
    answer = base64.b64decode(args.answer)
    statuses = re.findall(rb"(?:^|\n)HTTP/1\.[01] (\d\d\d)", answer)
    opens = bool(statuses) and statuses[-1].startswith(b"2")  # the final answer's
    log_lock = threading.Lock()

    def serve(conn):
        with conn:
            got = read_head(conn)
            if got is None:
                return
            head, rest = got
            lines = head.decode("latin-1").split("\r\n")
            method, target = lines[0].split(" ")[:2]
            headers = [[name.strip(), value.strip()] for name, _, value in (line.partition(":") for line in lines[1:])]
            with log_lock, open(args.log, "a", encoding="utf-8") as log:
                log.write(json.dumps({"method": method, "target": target, "headers": headers}) + "\n")
            if method != "CONNECT":
                conn.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
                return
            if answer:
                conn.sendall(answer)
            if not opens:
                while conn.recv(65536):  # held open until the client closes
                    pass
                return
            host, _, port = target.rpartition(":")
            try:
                upstream = socket.create_connection((args.to or host, int(port)), timeout=5)
            except OSError:
                return
            upstream.settimeout(None)
            with upstream:
                if rest:
                    upstream.sendall(rest)
                relay_both_ways(conn, upstream)

    serve_connections(serve, args.lifetime)


if __name__ == "__main__":
    main()
