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
A request for a listing of a bucket (ListObjectsV2: "list-type=2" in its query) gets what MODE
says:
  endless     page after page that goes on from the same token, each with one key
  alternating page after page that goes on from two tokens in turn, the first key again
  empty       page after page, each with a new token and no key
  broken      a listing cut off inside an element: not well-formed XML
  long-key    a key of 5,000 bytes (S3's are at most 1,024)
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

    def list_bucket(self):
        query = self.path.split("?", 1)[1]
        page = sum(1 for part in query.split("&") if part.startswith("continuation-token="))
        if MODE == "endless":
            body = ("<ListBucketResult><IsTruncated>true</IsTruncated><Contents><Key>k.qar</Key>"
                    "<Size>1</Size></Contents><NextContinuationToken>again</NextContinuationToken>"
                    "</ListBucketResult>")
        elif MODE == "alternating":
            token = re.search(r"continuation-token=([^&]*)", query)
            second = token is not None and token.group(1) == "a"
            body = ("<ListBucketResult><IsTruncated>true</IsTruncated><Contents><Key>"
                    f"k{2 if second else 1}.qar</Key><Size>1</Size></Contents>"
                    f"<NextContinuationToken>{'b' if second else 'a'}</NextContinuationToken>"
                    "</ListBucketResult>")
        elif MODE == "empty":
            body = ("<ListBucketResult><IsTruncated>true</IsTruncated><NextContinuationToken>"
                    f"t{page}{time.monotonic_ns()}</NextContinuationToken></ListBucketResult>")
        elif MODE == "broken":
            body = "<ListBucketResult><IsTruncated>false</IsTruncated><Contents><Key>k.q"
        else:
            body = (f"<ListBucketResult><Contents><Key>{'k' * 5000}.qar</Key><Size>1</Size>"
                    "</Contents></ListBucketResult>")
        data = body.encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if "list-type=2" in self.path:
            self.list_bucket()
            return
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
