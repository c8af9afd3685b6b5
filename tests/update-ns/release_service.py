#!/usr/bin/env python3
"""A local TLS server that plays the release service and the download hosts inside ns-run.

Routes are keyed by (host, path); each answers (status, headers, body). Requests are recorded.
As a program: release_service.py ROUTES.json, where the file maps "host path" to
{"status": 200, "headers": {...}, "body": "text"} or {"file": PATH} and the server runs until killed.
"""
import http.server
import json
import os
import ssl
import sys
import threading


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        svc = self.server.service
        host = (self.headers.get("Host") or "").split(":")[0]
        path = self.path
        with svc.lock:
            svc.requests.append({"host": host, "path": path, "headers": dict(self.headers)})
            route = svc.routes.get((host, path))
        if route is None:
            status, headers, body = 404, {"Content-Type": "text/plain"}, b"not found"
        else:
            status, headers, body = route
        if callable(body):
            body = body()
        self.send_response(status)
        chunked = headers.get("Transfer-Encoding") == "chunked"
        for k, v in headers.items():
            self.send_header(k, v)
        if not chunked:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if chunked:
            step = 64 * 1024
            for i in range(0, len(body), step):
                part = body[i : i + step]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
            self.wfile.write(b"0\r\n\r\n")
        else:
            self.wfile.write(body)


class ReleaseService:
    def __init__(self, cert, key, port=443):
        self.routes = {}
        self.requests = []
        self.lock = threading.Lock()
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self.httpd.daemon_threads = True
        self.httpd.service = self
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        self.httpd.socket = ctx.wrap_socket(self.httpd.socket, server_side=True)
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)

    def start(self):
        self.thread.start()
        return self

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()

    def route(self, host, path, status=200, body=b"", headers=None):
        if isinstance(body, str):
            body = body.encode()
        with self.lock:
            self.routes[(host, path)] = (status, dict(headers or {"Content-Type": "application/octet-stream"}), body)

    def clear(self):
        with self.lock:
            self.routes.clear()
            self.requests.clear()


def main():
    d = os.environ["UPDATE_NS_DIR"]
    svc = ReleaseService(os.path.join(d, "server.crt"), os.path.join(d, "server.key"))
    with open(sys.argv[1]) as f:
        for key, r in json.load(f).items():
            host, path = key.split(" ", 1)
            body = open(r["file"], "rb").read() if "file" in r else r.get("body", "")
            svc.route(host, path, r.get("status", 200), body, r.get("headers"))
    print("release service ready", flush=True)
    svc.httpd.serve_forever()


if __name__ == "__main__":
    main()
