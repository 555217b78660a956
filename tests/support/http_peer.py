#!/usr/bin/env python3
"""A scriptable loopback HTTP(S) server for tests.

Started by tests/support/http_peer.cpp. It listens on a free port of the given
loopback host, prints {"port": N} on one line, then reads commands from
standard input, one JSON object per line, and answers each with one JSON line:

  {"op": "route", "method": "POST", "path": "/api/chat", "replies": [REPLY, ...]}
      Requests to METHOD PATH ("*" matches any method; the query string is not
      part of the match) get the replies in order; the last one repeats.
  {"op": "log"}    -> {"ok": true, "requests": [{"method", "path", "headers", "body", "body_b64"}]}
  {"op": "clear"}  forgets the request log
  {"op": "quit"}

REPLY members (all optional): status, reason, headers ([[name, value], ...]),
body (text) or body_b64, delay (seconds before the status line), drop (close
without a reply), cut (send only this many body bytes, then close),
chunk_size and chunk_delay (send the body slowly), ranges (honour a
"Range: bytes=N-" request header), no_length (no Content-Length; the body ends
when the connection closes), endless (no Content-Length; the body is sent
again and again until the client hangs up).

Unknown routes answer 404. Every connection is closed after one exchange.
"""

import base64
import http.server
import json
import socket
import ssl
import sys
import threading
import time

LOCK = threading.Lock()
ROUTES = {}   # (method, path) -> [reply, ...]
LOG = []


def pick_reply(method, path):
    with LOCK:
        for key in ((method, path), ("*", path)):
            replies = ROUTES.get(key)
            if replies:
                return replies.pop(0) if len(replies) > 1 else replies[0]
    return {"status": 404, "body": "no route for %s %s" % (method, path)}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):  # keep standard error quiet
        pass

    def _serve(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        path = self.path.split("?", 1)[0]
        with LOCK:
            LOG.append({
                "method": self.command,
                "path": self.path,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": body.decode("utf-8", "replace"),
                "body_b64": base64.b64encode(body).decode("ascii"),
            })
        reply = pick_reply(self.command, path)
        self.close_connection = True
        try:
            self._reply(reply)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            pass

    def _reply(self, reply):
        delay = float(reply.get("delay", 0))
        if delay > 0:
            time.sleep(delay)
        if reply.get("drop"):
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        if "body_b64" in reply:
            data = base64.b64decode(reply["body_b64"])
        else:
            data = reply.get("body", "").encode("utf-8")
        status = int(reply.get("status", 200))
        extra = []
        if reply.get("ranges"):
            wanted = self.headers.get("Range", "")
            if wanted.startswith("bytes=") and wanted.endswith("-"):
                start = int(wanted[6:-1])
                if start >= len(data):
                    status, data = 416, b""
                    extra.append(("Content-Range", "bytes */%d" % len(data_total(reply))))
                else:
                    total = len(data)
                    data = data[start:]
                    status = 206
                    extra.append(("Content-Range", "bytes %d-%d/%d" % (start, total - 1, total)))
            extra.append(("Accept-Ranges", "bytes"))
        if reply.get("reason"):
            self.send_response(status, reply["reason"])
        else:
            self.send_response(status)
        for name, value in reply.get("headers", []):
            self.send_header(name, value)
        for name, value in extra:
            self.send_header(name, value)
        if not reply.get("no_length") and not reply.get("endless"):
            self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        if self.command == "HEAD":
            return
        if reply.get("endless"):
            while True:
                self.wfile.write(data or b"x")
        if "cut" in reply:
            data = data[:int(reply["cut"])]
        chunk = int(reply.get("chunk_size", 0)) or len(data) or 1
        pause = float(reply.get("chunk_delay", 0))
        for i in range(0, len(data), chunk):
            self.wfile.write(data[i:i + chunk])
            self.wfile.flush()
            if pause > 0 and i + chunk < len(data):
                time.sleep(pause)
        if "cut" in reply:
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_RDWR)

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = do_OPTIONS = _serve


def data_total(reply):
    if "body_b64" in reply:
        return base64.b64decode(reply["body_b64"])
    return reply.get("body", "").encode("utf-8")


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    tls = None

    def finish_request(self, request, client_address):
        # The TLS handshake runs on the connection's own thread, so a client
        # that never completes it cannot stall the others.
        if self.tls is not None:
            try:
                request = self.tls.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError):
                return
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        pass


def main():
    args = sys.argv[1:]
    host, cert, key = "127.0.0.1", None, None
    while args:
        a = args.pop(0)
        if a == "--host":
            host = args.pop(0)
        elif a == "--tls":
            cert, key = args.pop(0), args.pop(0)
    server = Server((host, 0), Handler)
    if cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        server.tls = ctx
    threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True).start()
    print(json.dumps({"port": server.server_address[1]}), flush=True)

    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        cmd = json.loads(line)
        op = cmd.get("op")
        answer = {"ok": True}
        if op == "route":
            with LOCK:
                ROUTES[(cmd.get("method", "*"), cmd["path"])] = list(cmd.get("replies") or [{}])
        elif op == "log":
            with LOCK:
                answer["requests"] = list(LOG)
        elif op == "clear":
            with LOCK:
                LOG.clear()
        elif op == "quit":
            print(json.dumps(answer), flush=True)
            break
        else:
            answer = {"ok": False, "error": "unknown op %r" % op}
        print(json.dumps(answer), flush=True)
    server.shutdown()


if __name__ == "__main__":
    main()
