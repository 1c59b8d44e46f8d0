"""The HTTP side shared by the fake model APIs: argument reading, the request log, the step
counter and the answer's framing. Each fake gives only how a step becomes its wire events."""

import json
import os
import select
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def event_stream(events):
    return "".join(f"event: {name}\ndata: {json.dumps(data)}\n\n" for name, data in events).encode()


def held(connection, seconds):
    """Waits `seconds` before an answer; false as soon as the client closed its connection."""
    until = time.monotonic() + seconds
    while (left := until - time.monotonic()) > 0:
        readable, _, _ = select.select([connection], [], [], min(left, 0.1))
        if readable and not connection.recv(1, 0x2):  # MSG_PEEK: an empty read is a close
            return False
    return True


def serve(answer, chosen=None):
    """Serve on argv's PORT (or ADDRESS:PORT; loopback when no address is given), logging every
    request to LOGDIR/requests.jsonl with the monotonic time it came at and the key it carried. `answer(path, body,
    script, n)` returns (content type, payload bytes, extra headers) for the n-th request, and
    optionally a fourth item, the HTTP status (200 when left out). `chosen(path, body, script)`
    gives the step a request takes: a step with "hold": N holds its answer N seconds, and a
    client that leaves meanwhile gets none; each hold's end is logged to LOGDIR/held.jsonl. A
    step with "writes": {PATH: TEXT} writes each file before it answers, as another program of
    the machine might while the engine waits for its model."""
    address, _, port = sys.argv[1].rpartition(":")
    address = address or "127.0.0.1"
    port = int(port)
    logdir = sys.argv[2]
    script = json.load(open(sys.argv[3])) if len(sys.argv) > 3 else []
    lock = threading.Lock()
    counter = [0]

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            body = json.loads(self.rfile.read(length) or b"{}")
            with lock:
                counter[0] += 1
                n = counter[0]
                with open(f"{logdir}/requests.jsonl", "a") as log:
                    # How the client authenticated: the tests check which key it sent.
                    auth = self.headers.get("Authorization") or self.headers.get("x-api-key")
                    log.write(json.dumps({"path": self.path, "body": body, "at": time.monotonic(),
                                          "auth": auth}) + "\n")
            step = chosen(self.path, body, script) if chosen else {}
            for path, text in step.get("writes", {}).items():
                with open(f"{path}.writing", "w") as written:
                    written.write(text)
                os.replace(f"{path}.writing", path)
            if "hold" in step:
                answered = held(self.connection, step["hold"])
                with lock, open(f"{logdir}/held.jsonl", "a") as log:
                    log.write(json.dumps({"request": n, "answered": answered, "at": time.monotonic()}) + "\n")
                if not answered:
                    self.close_connection = True
                    return
            content_type, payload, headers, *status = answer(self.path, body, script, n)
            self.send_response(status[0] if status else 200)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(payload)))
            for name, value in headers:
                self.send_header(name, value)
            self.end_headers()
            self.wfile.write(payload)

    server = ThreadingHTTPServer((address, port), Handler)
    print(f"listening {address}:{server.server_address[1]}", flush=True)
    server.serve_forever()


def step_at(script, index):
    """The step the script takes once `index` tool results are in; past its end, the text "done"."""
    return script[index] if index < len(script) else {"text": "done"}
