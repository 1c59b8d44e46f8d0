#!/usr/bin/env python3
"""A fake Anthropic Messages API on loopback for engine tests.

Usage: fake_anthropic.py PORT LOGDIR [SCRIPT]. PORT 0 picks a free port; the server prints
"listening 127.0.0.1:<port>" once it accepts. Every request body is appended to
LOGDIR/requests.jsonl. SCRIPT is a JSON list of steps, each {"tool": NAME, "input": {...}} or
{"text": "..."}; the step taken is the number of tool results the conversation holds so far,
and past the end of the script the answer is the text "done".
"""

import json
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PORT = int(sys.argv[1])
LOGDIR = sys.argv[2]
SCRIPT = json.load(open(sys.argv[3])) if len(sys.argv) > 3 else []
LOCK = threading.Lock()
COUNTER = [0]


def tool_results(body):
    count = 0
    for message in body.get("messages", []):
        content = message.get("content")
        if isinstance(content, list):
            count += sum(1 for block in content if isinstance(block, dict) and block.get("type") == "tool_result")
    return count


def events(step, n, model):
    message = {"id": f"msg_fake_{n}", "type": "message", "role": "assistant", "model": model,
               "content": [], "stop_reason": None, "stop_sequence": None,
               "usage": {"input_tokens": 10, "output_tokens": 1}}
    yield "message_start", {"type": "message_start", "message": message}
    if "tool" in step:
        block = {"type": "tool_use", "id": f"toolu_fake_{n}", "name": step["tool"], "input": {}}
        yield "content_block_start", {"type": "content_block_start", "index": 0, "content_block": block}
        yield "content_block_delta", {"type": "content_block_delta", "index": 0,
                                      "delta": {"type": "input_json_delta", "partial_json": json.dumps(step["input"])}}
        stop = "tool_use"
    else:
        yield "content_block_start", {"type": "content_block_start", "index": 0,
                                      "content_block": {"type": "text", "text": ""}}
        yield "content_block_delta", {"type": "content_block_delta", "index": 0,
                                      "delta": {"type": "text_delta", "text": step["text"]}}
        stop = "end_turn"
    yield "content_block_stop", {"type": "content_block_stop", "index": 0}
    yield "message_delta", {"type": "message_delta", "delta": {"stop_reason": stop, "stop_sequence": None},
                            "usage": {"output_tokens": 5}}
    yield "message_stop", {"type": "message_stop"}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = json.loads(self.rfile.read(length) or b"{}")
        with LOCK:
            COUNTER[0] += 1
            n = COUNTER[0]
            with open(f"{LOGDIR}/requests.jsonl", "a") as log:
                log.write(json.dumps({"path": self.path, "body": body}) + "\n")
        if not self.path.startswith("/v1/messages") or self.path.startswith("/v1/messages/count_tokens"):
            payload = json.dumps({"input_tokens": 10}).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(payload)))
            self.end_headers()
            self.wfile.write(payload)
            return
        index = tool_results(body)
        step = SCRIPT[index] if index < len(SCRIPT) else {"text": "done"}
        chunks = []
        for name, data in events(step, n, body.get("model", "claude-fake")):
            chunks.append(f"event: {name}\ndata: {json.dumps(data)}\n\n")
        payload = "".join(chunks).encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Content-Length", str(len(payload)))
        self.send_header("request-id", f"req_fake_{n}")
        self.end_headers()
        self.wfile.write(payload)


server = ThreadingHTTPServer(("127.0.0.1", PORT), Handler)
print(f"listening 127.0.0.1:{server.server_address[1]}", flush=True)
server.serve_forever()
