#!/usr/bin/env python3
"""A throwaway update server for the update tests.

Serves the files of a directory over HTTPS on two ephemeral loopback ports: the first presents a
certificate made out to "localhost", the second one made out to another host name. A few paths
behave badly on purpose:
  /redirect/<n>/<path>  redirects n times before serving <path>
  /to-http/<path>       redirects to the same path over plain http
  /status/<code>        answers with that status
  /stall                sends the headers and a few bytes, then goes silent
  /short/<path>         announces the file's length but sends half of it
Prints "<port> <other-port>" on one line once both listen; runs until killed.
"""
import http.server
import os
import ssl
import sys
import threading
import time
import urllib.parse


def make_handler(root):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def reply(self, status, body=b"", headers=()):
            self.send_response(status)
            for name, value in headers:
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body)

        def file_bytes(self, name):
            path = os.path.join(root, urllib.parse.unquote(name).lstrip("/"))
            with open(path, "rb") as f:
                return f.read()

        def do_GET(self):
            parts = self.path.split("/", 3)
            host = self.headers.get("Host", "localhost")
            try:
                if parts[1] == "redirect":
                    left = int(parts[2])
                    rest = parts[3]
                    nxt = ("/redirect/%d/%s" % (left - 1, rest)) if left > 1 else "/" + rest
                    return self.reply(302, headers=[("Location", nxt)])
                if parts[1] == "to-http":
                    return self.reply(302, headers=[("Location", "http://%s/%s" % (host, "/".join(parts[2:])))])
                if parts[1] == "status":
                    return self.reply(int(parts[2]), b"failure page")
                if parts[1] == "stall":
                    self.send_response(200)
                    self.send_header("Content-Length", "100")
                    self.end_headers()
                    self.wfile.write(b"0123456789")
                    self.wfile.flush()
                    time.sleep(30)
                    return
                if parts[1] == "short":
                    body = self.file_bytes("/".join(parts[2:]))
                    self.send_response(200)
                    self.send_header("Content-Length", str(len(body)))
                    self.send_header("Connection", "close")
                    self.end_headers()
                    self.wfile.write(body[: len(body) // 2])
                    self.wfile.flush()
                    self.close_connection = True
                    return
                return self.reply(200, self.file_bytes(self.path.split("?")[0]))
            except FileNotFoundError:
                return self.reply(404, b"not found")

    return Handler


def serve(root, cert, key):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), make_handler(root))
    server.daemon_threads = True
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]


def main():
    root, cert, key, other_cert, other_key = sys.argv[1:6]
    first = serve(root, cert, key)
    second = serve(root, other_cert, other_key)
    print(first, second, flush=True)
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    main()
