#!/usr/bin/env python3
"""A small HTTPS file server for the updater's loopback tests.

Serves the files of one folder on 127.0.0.1 at a free port, which it prints as the first
line of its standard output. GET /NAME answers with a Content-Length; GET /nolength/NAME
answers without one (the body ends when the connection closes); GET /to-http/NAME
redirects to the plain-HTTP address of NAME; GET /stall/NAME sends the first 16 KiB of NAME
and then nothing more until the server ends; GET /trickle/NAME sends the first 16 KiB and
then 512 bytes every 0.8 s. It ends by itself after --lifetime seconds.
"""
import argparse
import http.server
import os
import ssl
import sys
import threading
import time


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--lifetime", type=float, default=120.0)
    args = ap.parse_args()
    root = os.path.realpath(args.root)

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.0"

        def log_message(self, *a):
            pass

        def do_GET(self):
            path = self.path.split("?", 1)[0]
            length = True
            if path.startswith("/to-http/"):
                port = self.server.server_address[1]
                self.send_response(302)
                self.send_header("Location", "http://127.0.0.1:%d/%s" % (port, path[len("/to-http/"):]))
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            stall = path.startswith("/stall/")
            if stall:
                path = path[len("/stall"):]
            trickle = path.startswith("/trickle/")
            if trickle:
                path = path[len("/trickle"):]
            if path.startswith("/nolength/"):
                length = False
                path = path[len("/nolength"):]
            name = os.path.realpath(os.path.join(root, path.lstrip("/")))
            if not name.startswith(root + os.sep) or not os.path.isfile(name):
                self.send_error(404)
                return
            with open(name, "rb") as f:
                body = f.read()
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            if length:
                self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if stall:
                self.wfile.write(body[:16384])
                self.wfile.flush()
                time.sleep(args.lifetime)
                return
            if trickle:
                self.wfile.write(body[:16384])
                self.wfile.flush()
                deadline = time.monotonic() + args.lifetime
                try:
                    for i in range(16384, len(body), 512):
                        if time.monotonic() > deadline:
                            break
                        time.sleep(0.8)
                        self.wfile.write(body[i:i + 512])
                        self.wfile.flush()
                except OSError:
                    pass  # the client gave up, as it should
                return
            # Several writes, so that the client sees the body arrive in pieces.
            for i in range(0, len(body), 16384):
                self.wfile.write(body[i:i + 16384])
                self.wfile.flush()

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    timer = threading.Timer(args.lifetime, server.shutdown)
    timer.daemon = True
    timer.start()
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
