"""What the stand-in servers share: interim answers, the end of a final answer, and the lifetime of
a server process."""

import os
import socket
import sys
import threading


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


def stop_in_time(lifetime):
    """Ends the process after `lifetime` seconds, or once its standard input is closed."""
    def stop_when_stdin_closes():
        sys.stdin.read()
        os._exit(0)

    threading.Thread(target=stop_when_stdin_closes, daemon=True).start()
    threading.Timer(lifetime, lambda: os._exit(0)).start()


def serve_connections(serve, lifetime):
    """Listens on 127.0.0.1 at an ephemeral port, prints "PORT <n>" and runs serve(conn) for each
    connection on a thread of its own, until stop_in_time(lifetime) ends the process."""
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(64)
    stop_in_time(lifetime)
    print(f"PORT {server.getsockname()[1]}", flush=True)
    while True:
        conn, _ = server.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()
