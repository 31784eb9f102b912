"""Wire forms that the stand-in servers share: interim answers and the end of a final answer."""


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
