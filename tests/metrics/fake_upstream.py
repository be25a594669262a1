#!/usr/bin/env python3
"""A loopback chat completions server for the Prometheus test.

Answers by what the request body holds: "overflow" gets a context-overflow
400 (with the role "local"), "cut" an event stream cut after its first event, a streamed request a
usage event and [DONE], anything else a JSON answer with usage. Prints its
port on the first line of standard output.
"""
import json
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PROMPT = int(sys.argv[1]) if len(sys.argv) > 1 else 10
COMPLETION = 3
# Only the local server runs out of context.
OVERFLOWS = len(sys.argv) > 2 and sys.argv[2] == "local"
USAGE_EVENT = 'data: {"id":"c","usage":{"prompt_tokens":%d,"completion_tokens":%d}}\n\n' % (PROMPT, COMPLETION)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def chunk(self, text):
        data = text.encode()
        self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))

    def plain(self, status, body):
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("content-length", "0"))).decode()
        if OVERFLOWS and "overflow" in body:
            return self.plain(400, {"error": "context length exceeded"})
        if '"stream":true' not in body:
            return self.plain(200, {"id": "c", "usage": {"prompt_tokens": PROMPT, "completion_tokens": COMPLETION}})
        self.send_response(200)
        self.send_header("content-type", "text/event-stream")
        self.send_header("transfer-encoding", "chunked")
        self.end_headers()
        self.chunk(USAGE_EVENT)
        self.wfile.flush()
        if "cut" in body:
            self.close_connection = True
            self.connection.shutdown(2)
            return
        self.chunk("data: [DONE]\n\n")
        self.wfile.write(b"0\r\n\r\n")


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
