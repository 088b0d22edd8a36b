#!/usr/bin/env python3
"""A scripted control server for the locator's tests.

Listens on 127.0.0.1 at a port the system chooses, prints "port N" on its
first line, and answers every request the same scripted way:

  --reply TEXT   status 200 with TEXT as the body (default "{}")
  --empty        status 200 with an empty body
  --silent       reads the request and never answers
  --big N        status 200 with a JSON object of N bytes: {"errno":0,"pad":"xx..."}
  --record FILE  appends each request as one JSON line: method, path,
                 user_agent, content_type, body

It ends by itself after --lifetime seconds (default 60).
"""
import argparse
import http.server
import json
import sys
import threading
import time


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--reply", default="{}")
    ap.add_argument("--empty", action="store_true")
    ap.add_argument("--silent", action="store_true")
    ap.add_argument("--big", type=int)
    ap.add_argument("--record")
    ap.add_argument("--lifetime", type=float, default=60.0)
    args = ap.parse_args()
    lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def handle_any(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
            if args.record:
                entry = {
                    "method": self.command,
                    "path": self.path,
                    "user_agent": self.headers.get("User-Agent"),
                    "content_type": self.headers.get("Content-Type"),
                    "body": body,
                }
                with lock, open(args.record, "a") as f:
                    f.write(json.dumps(entry) + "\n")
            if args.silent:
                time.sleep(args.lifetime)
                return
            if args.empty:
                data = b""
            elif args.big:
                head = b'{"errno":0,"pad":"'
                data = head + b"x" * max(0, args.big - len(head) - 2) + b'"}'
            else:
                data = args.reply.encode("utf-8")
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        do_POST = handle_any
        do_GET = handle_any

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print("port %d" % server.server_address[1], flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    time.sleep(args.lifetime)
    return 0


if __name__ == "__main__":
    sys.exit(main())
