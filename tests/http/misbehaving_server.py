#!/usr/bin/env python3
"""A web server that misbehaves on purpose, for the tests of archives read over HTTP.

Usage: misbehaving_server.py PORT FILE MODE

It serves FILE at every path. The first request of each connection that asks for the range
starting at 0 is answered properly (so that the archive opens); later requests get what MODE
says:
  cut     the status and headers of the range asked, then half of its bytes, then the
          connection closed
  stall   the status and headers, then nothing, for a minute
  wrong   a range other than the one asked (shifted by one byte)
  bare    every range properly, but with neither ETag nor Last-Modified
  replaced every range properly, with another ETag than the first reply's (the file replaced)
  claims  a file of 2 GiB - 1 (FILE, then zeros): later ranges get their status and headers,
          then 1 MiB of zeros, then the connection closed
It prints "ready" once it listens."""
import http.server
import re
import sys
import time

PORT, PATH, MODE = int(sys.argv[1]), sys.argv[2], sys.argv[3]
with open(PATH, "rb") as f:
    DATA = f.read()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        match = re.fullmatch(r"bytes=(\d+)-(\d+)", self.headers.get("Range", ""))
        if not match:
            self.send_error(400)
            return
        size = 2**31 - 1 if MODE == "claims" else len(DATA)
        first, last = int(match.group(1)), min(int(match.group(2)), size - 1)
        proper = first == 0
        shown_first, shown_last = first, last
        if not proper and MODE == "wrong":
            shown_first, shown_last = first + 1, min(last + 1, len(DATA) - 1)
        body = DATA[shown_first:shown_last + 1]
        if MODE == "claims":
            body += bytes(shown_last + 1 - shown_first - len(body)) if proper else bytes(1 << 20)
        self.send_response(206)
        self.send_header("Content-Range", f"bytes {shown_first}-{shown_last}/{size}")
        self.send_header("Content-Length", str(shown_last + 1 - shown_first if MODE == "claims" else len(body)))
        if MODE == "replaced" and not proper:
            self.send_header("ETag", '"other"')
        elif MODE != "bare":
            self.send_header("ETag", '"fixed"')
        self.end_headers()
        if proper or MODE in ("wrong", "bare", "replaced"):
            self.wfile.write(body)
        elif MODE == "claims":
            self.wfile.write(body)
            self.wfile.flush()
            self.close_connection = True
        elif MODE == "cut":
            self.wfile.write(body[:len(body) // 2])
            self.wfile.flush()
            self.close_connection = True
        elif MODE == "stall":
            self.wfile.flush()
            time.sleep(60)


server = http.server.ThreadingHTTPServer(("127.0.0.1", PORT), Handler)
server.daemon_threads = True
print("ready", flush=True)
server.serve_forever()
