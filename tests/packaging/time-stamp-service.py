#!/usr/bin/env python3
"""An RFC 3161 time-stamping service on loopback, for the release check.

Answers every POST with what `openssl ts -reply` makes of the request, under
the [tsa] section of the given OpenSSL configuration (the signer, its key,
the policy). Listens on 127.0.0.1 only, on a port the system picks, which it
prints as one line ("port N") once it listens; serves at most MAX_REQUESTS
requests and stops by itself after LIFETIME seconds at the latest. With
--stall-after N it answers the first N requests only and takes every later
one without ever answering it, as a service that hangs does.

usage: time-stamp-service.py [--stall-after N] OPENSSL_CONFIG LIFETIME MAX_REQUESTS
"""
import http.server
import os
import subprocess
import sys
import tempfile
import time

MAX_REQUEST_BYTES = 64 * 1024   # a time-stamp request is a few hundred bytes


class TimeStampHandler(http.server.BaseHTTPRequestHandler):
    config = None
    served = 0
    answered_at_most = None
    deadline = None
    timeout = 10   # seconds a client may stall on its connection

    def do_POST(self):
        TimeStampHandler.served += 1
        length = int(self.headers.get("Content-Length", "0"))
        if not 0 < length <= MAX_REQUEST_BYTES:
            self.send_error(400, "no time-stamp request")
            return
        query = self.rfile.read(length)
        if self.answered_at_most is not None and self.served > self.answered_at_most:
            time.sleep(max(0.0, self.deadline - time.monotonic()))
            return
        with tempfile.TemporaryDirectory() as scratch:
            query_file = os.path.join(scratch, "query.tsq")
            reply_file = os.path.join(scratch, "reply.tsr")
            with open(query_file, "wb") as f:
                f.write(query)
            made = subprocess.run(["openssl", "ts", "-reply", "-config", self.config,
                                   "-queryfile", query_file, "-out", reply_file],
                                  capture_output=True, timeout=30)
            if made.returncode != 0:
                self.send_error(500, made.stderr.decode(errors="replace")[:200])
                return
            with open(reply_file, "rb") as f:
                reply = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    def log_message(self, *args):
        pass


def main():
    args = sys.argv[1:]
    if args[0] == "--stall-after":
        TimeStampHandler.answered_at_most = int(args[1])
        args = args[2:]
    config, lifetime, max_requests = args[0], float(args[1]), int(args[2])
    TimeStampHandler.config = config
    server = http.server.HTTPServer(("127.0.0.1", 0), TimeStampHandler)
    server.timeout = 1   # handle_request returns at least once a second
    print("port", server.server_address[1], flush=True)
    deadline = time.monotonic() + lifetime
    TimeStampHandler.deadline = deadline
    while TimeStampHandler.served < max_requests and time.monotonic() < deadline:
        server.handle_request()
    server.server_close()


if __name__ == "__main__":
    main()
