#!/usr/bin/env python3
"""HTTPS server for the update tests: answers scripted per path, logs requests.

Usage: https_test_server.py --cert C --key K --script S --log L
Prints the chosen port on the first line of standard output. The script file is
read again for every request: a JSON object from path to answer, where an answer
has "status", "headers" (list of [name, value]), and one of "body" (text),
"body_file" (path) or "endless" (true); optional "length" announces another
Content-Length, "no_length" announces none (the body ends with the connection),
"stall_after" sends that many body bytes and then stops sending.
Each request is appended to the log as one JSON line.
"""
import argparse
import http.server
import json
import os
import ssl
import sys
import threading
import time

_log_lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        entry = {"method": self.command, "path": self.path,
                 "headers": [[k, v] for k, v in self.headers.items()],
                 "body": body.decode("utf-8", "replace")}
        with _log_lock, open(self.server.log_path, "a") as log:
            log.write(json.dumps(entry) + "\n")
        with open(self.server.script_path) as f:
            script = json.load(f)
        answer = script.get(self.path.split("?")[0])
        if answer is None:
            answer = {"status": 404, "body": "not found"}
        if "body_file" in answer:
            with open(answer["body_file"], "rb") as f:
                data = f.read()
        else:
            data = answer.get("body", "").encode("utf-8")
        self.send_response(answer.get("status", 200))
        for name, value in answer.get("headers", []):
            self.send_header(name, value)
        if answer.get("endless"):
            self.send_header("Connection", "close")
            self.end_headers()
            chunk = b"x" * 16384
            try:
                while True:
                    self.wfile.write(chunk)
            except OSError:
                return
        if answer.get("no_length"):
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
            self.wfile.write(data)
            return
        self.send_header("Content-Length", str(answer.get("length", len(data))))
        self.end_headers()
        stall = answer.get("stall_after")
        try:
            if stall is not None:
                self.wfile.write(data[:stall])
                self.wfile.flush()
                time.sleep(120)
                return
            self.wfile.write(data)
        except OSError:
            return

    def do_GET(self):
        self._answer()

    def do_POST(self):
        self._answer()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--script", required=True)
    parser.add_argument("--log", required=True)
    args = parser.parse_args()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.script_path = args.script
    server.log_path = args.log
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    sys.stdout.write("%d\n" % server.server_address[1])
    sys.stdout.flush()
    # Ends with the test: standard input closes when the test process goes.
    threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
