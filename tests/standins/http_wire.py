"""What the stand-in servers share: interim answers, the end of a final answer, and the lifetime of
a server process."""

import os
import socket
import sys
import threading
import time


def send_interim(handler, interim):
    """An interim answer ahead of the final one: {"status": 103, "reason": ..., "headers": {...}}."""
    status = int(interim.get("status", 103))
    reason = interim.get("reason", handler.responses.get(status, ("",))[0])
    lines = [f"HTTP/1.1 {status} {reason}"] + [f"{k}: {v}" for k, v in interim.get("headers", {}).items()]
    handler.wfile.write(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1"))


def end_answer(handler, data, chunked=False):
    """Ends the headers of an answer begun with send_response and sends `data` as its body, in two
    chunks without a Content-Length when `chunked`; the connection closes after it."""
    if chunked:
        handler.send_header("Transfer-Encoding", "chunked")
    else:
        handler.send_header("Content-Length", str(len(data)))
    handler.send_header("Connection", "close")
    handler.end_headers()
    if chunked:
        half = len(data) // 2
        for chunk in (data[:half], data[half:]):
            if chunk:
                handler.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
        handler.wfile.write(b"0\r\n\r\n")
    else:
        handler.wfile.write(data)
    handler.close_connection = True


def read_head(conn):
    """The request head on `conn` (bytes before the empty line) and the bytes after it; None if the
    client closes first."""
    data = b""
    while b"\r\n\r\n" not in data:
        more = conn.recv(65536)
        if not more:
            return None
        data += more
    head, _, rest = data.partition(b"\r\n\r\n")
    return head, rest


def relay(source, sink, byte_delay=0.0):
    """Copies bytes from `source` to `sink` until either side closes (with `byte_delay`, a byte at a
    time, that many seconds apart), then shuts both down."""
    try:
        while True:
            data = source.recv(1 if byte_delay else 65536)
            if not data:
                break
            sink.sendall(data)
            if byte_delay:
                time.sleep(byte_delay)
    except OSError:
        pass
    for s in (source, sink):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def relay_both_ways(conn, upstream, byte_delay=0.0):
    """Relays between a client's `conn` and its `upstream` until either side closes; what comes back
    from upstream comes with `byte_delay` between its bytes."""
    back = threading.Thread(target=relay, args=(upstream, conn, byte_delay), daemon=True)
    back.start()
    relay(conn, upstream)
    back.join()


def stop_in_time(lifetime):
    """Ends the process after `lifetime` seconds, or once its standard input is closed."""
    def stop_when_stdin_closes():
        sys.stdin.read()
        os._exit(0)

    threading.Thread(target=stop_when_stdin_closes, daemon=True).start()
    threading.Timer(lifetime, lambda: os._exit(0)).start()


def serve_connections(serve, lifetime, address="127.0.0.1"):
    """Listens on `address` (IPv4 or IPv6) at an ephemeral port, prints "PORT <n>" and runs
    serve(conn) for each connection on a thread of its own, until stop_in_time(lifetime) ends the
    process."""
    server = socket.socket(socket.AF_INET6 if ":" in address else socket.AF_INET)
    server.bind((address, 0))
    server.listen(64)
    stop_in_time(lifetime)
    print(f"PORT {server.getsockname()[1]}", flush=True)
    while True:
        conn, _ = server.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()
