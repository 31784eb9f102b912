"""A relay on 127.0.0.1 that hands on what a server sends slowly, for the transport tests: a TLS
handshake that takes as long as the server likes.

    slow_relay.py --target PORT [--byte-delay S] [--lifetime S]

Each connection is relayed to 127.0.0.1:PORT; the client's bytes go on at once, the server's a byte at
a time, --byte-delay seconds apart. Prints "PORT <n>" once listening; stops by itself after --lifetime
seconds or when its standard input is closed.
"""

import argparse
import os
import socket
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from http_wire import relay_both_ways, serve_connections  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--target", type=int, required=True)
    parser.add_argument("--byte-delay", type=float, default=0.02)
    parser.add_argument("--lifetime", type=float, default=60.0)
    args = parser.parse_args()

    def serve(conn):
        with conn:
            try:
                upstream = socket.create_connection(("127.0.0.1", args.target), timeout=5)
            except OSError:
                return
            upstream.settimeout(None)
            with upstream:
                relay_both_ways(conn, upstream, args.byte_delay)

    serve_connections(serve, args.lifetime)


if __name__ == "__main__":
    main()
