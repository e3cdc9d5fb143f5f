"""Scripted test vault for the probe tests.

Usage: vault_server.py CERT KEY LOG. Listens on 127.0.0.1 with TLS and, for the protocol check,
without; prints "TLS_PORT PLAIN_PORT" on one line, then answers each request by its path and
appends "path<TAB>header names" to LOG so that tests can see what was asked. Runs until killed.
"""

import socket
import socketserver
import ssl
import sys
import threading
import time

CAP = 262_144
TITLE = b"<title>Pelmoran</title>"
STALL = threading.Event()  # never set: waiting on it hangs a connection for good


def head(status=b"200 OK", content_type=b"text/html", length=None, extra=b""):
    out = b"HTTP/1.1 " + status + b"\r\n"
    if content_type is not None:
        out += b"Content-Type: " + content_type + b"\r\n"
    if length is not None:
        out += b"Content-Length: %d\r\n" % length
    return out + extra + b"Connection: close\r\n\r\n"


def page(body, **kwargs):
    return lambda conn: conn.sendall(head(length=len(body), **kwargs) + body)


def then_stall(data):
    def answer(conn):
        conn.sendall(data)
        STALL.wait()
    return answer


def endless(conn):
    # Never ends: only a reader that stops at the cap gets an answer before the deadline.
    conn.sendall(head() + TITLE)
    while True:
        conn.sendall(b"x" * 16_384)
        time.sleep(0.01)


def pieces(*parts, prelude=b""):
    def answer(conn):
        conn.sendall(prelude)
        for part in parts:
            conn.sendall(part)
            time.sleep(0.05)
    return answer


def interim(content_type):
    return b"HTTP/1.1 103 Early Hints\r\nContent-Type: " + content_type + b"\r\n\r\n"


def chunk(data):
    return b"%x\r\n%s\r\n" % (len(data), data)


META_NAME_FIRST = b'<meta name="application-name" content="Pelmoran">'
META_CONTENT_FIRST = b'<head><meta charset="utf-8"><meta content="Pelmoran" name="application-name">'

ROUTES = {
    "/title": page(b"<!doctype html><html><head>" + TITLE + b"</head></html>"),
    "/app/": page(b"<!doctype html><html><head>" + TITLE + b"</head></html>"),
    "/redirect-target": page(TITLE),
    "/meta-name-first": page(META_NAME_FIRST),
    "/meta-content-first": page(META_CONTENT_FIRST),
    "/meta-single-quotes": page(b"<meta name='application-name' content='Pelmoran'>"),
    "/xhtml": page(TITLE, content_type=b"application/xhtml+xml"),
    "/upper-charset": page(TITLE, content_type=b"TEXT/HTML; charset=utf-8"),
    "/padded-type": page(TITLE, content_type=b"\t text/html \t"),
    "/no-type": page(TITLE, content_type=None),
    "/type-0x80": page(TITLE, content_type=b"text/html\x80"),
    "/type-0x7f": page(TITLE, content_type=b"text/html\x7f"),
    "/type-with-tab": page(TITLE, content_type=b"text/html;\tcharset=utf-8"),
    "/type-plain-then-html": page(TITLE, content_type=b"text/plain",
                                  extra=b"Content-Type: text/html\r\n"),
    "/type-html-then-plain": page(TITLE, extra=b"Content-Type: text/plain\r\n"),
    "/ends-at-cap": page(b"x" * (CAP - len(TITLE)) + TITLE),
    "/straddles-cap": page(b"x" * (CAP - 10) + TITLE),
    "/past-cap": page(b"x" * CAP + TITLE),
    "/bad-utf8": page(b"\xff\xfe\xc0\x80\xed\xa0\x80\xf0\x9f\x98" + TITLE),
    "/endless": endless,
    # The marker is split between two pieces of the body.
    "/chunked": pieces(chunk(b"<title>Pel"), chunk(b"moran</title>"), b"0\r\n\r\n",
                       prelude=head(extra=b"Transfer-Encoding: chunked\r\n")),
    # Only the final head counts, not the interim one before it nor trailers after the body.
    "/interim-html-final-none": pieces(
        interim(b"text/html"),
        head(content_type=None, length=len(TITLE)) + TITLE),
    "/interim-plain-final-html": pieces(
        interim(b"text/plain"),
        head(length=len(TITLE)) + TITLE),
    "/trailer-type": pieces(chunk(TITLE), b"0\r\nContent-Type: text/html\r\n\r\n",
                            prelude=head(content_type=None,
                                         extra=b"Transfer-Encoding: chunked\r\n")),
    "/silent": lambda conn: STALL.wait(),
    "/stall-body": then_stall(head(length=100_000) + TITLE),
    "/stall-no-type": then_stall(head(content_type=None, length=100_000) + TITLE),
}


def status_route(code):
    # A vault page behind a non-200 status whose body never ends: reading it would hang.
    reason = b"204 No Content" if code == 204 else b"%d Status" % code
    length = None if code == 204 else 100_000
    return then_stall(head(reason, length=length, extra=b"Location: /redirect-target\r\n") +
                      (b"" if code == 204 else TITLE))


LOG_LOCK = threading.Lock()


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        piece = conn.recv(4096)
        if not piece or len(data) > 65_536:
            return None
        data += piece
    lines = data.split(b"\r\n\r\n", 1)[0].decode("latin-1").split("\r\n")
    path = lines[0].split(" ")[1] if len(lines[0].split(" ")) > 1 else ""
    names = sorted(line.split(":", 1)[0].strip().lower() for line in lines[1:] if ":" in line)
    return path, names


def make_handler(context, log_path):
    class Handler(socketserver.BaseRequestHandler):
        def handle(self):
            try:
                conn = self.request
                if context is not None:
                    conn = context.wrap_socket(conn, server_side=True)
                request = read_request(conn)
                if request is None:
                    return
                path, names = request
                with LOG_LOCK, open(log_path, "a") as log:
                    log.write(path + "\t" + ",".join(names) + "\n")
                if path.startswith("/status/"):
                    answer = status_route(int(path[len("/status/"):]))
                else:
                    answer = ROUTES.get(path, page(b"not here", status=b"404 Not Found"))
                answer(conn)
            except (OSError, ssl.SSLError):
                pass  # the client went away or refused us; that is its business

    return Handler


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    cert, key, log_path = sys.argv[1:4]
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    servers = [Server(("127.0.0.1", 0), make_handler(c, log_path)) for c in (context, None)]
    for server in servers:
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print(" ".join(str(s.server_address[1]) for s in servers), flush=True)
    STALL.wait()


if __name__ == "__main__":
    main()
