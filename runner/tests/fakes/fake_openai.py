#!/usr/bin/env python3
"""A fake OpenAI Responses API on loopback for engine tests.

Usage: fake_openai.py PORT LOGDIR [SCRIPT]. PORT 0 picks a free port; the server prints
"listening 127.0.0.1:<port>" once it accepts. Every request body is appended to
LOGDIR/requests.jsonl. SCRIPT is a JSON list of steps, each {"call": NAME, "arguments": {...}}
or {"text": "..."}; the step taken is the number of tool outputs the input holds so far, and
past the end of the script the answer is the text "done".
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
OUTPUTS = ("function_call_output", "custom_tool_call_output")


def outputs(body):
    return sum(1 for item in body.get("input", []) if isinstance(item, dict) and item.get("type") in OUTPUTS)


def events(step, n):
    response = {"id": f"resp_fake_{n}", "object": "response", "status": "in_progress", "output": []}
    yield "response.created", {"type": "response.created", "response": response}
    if "call" in step:
        item = {"type": "function_call", "id": f"fc_fake_{n}", "call_id": f"call_fake_{n}",
                "name": step["call"], "arguments": json.dumps(step["arguments"]), "status": "completed"}
        yield "response.output_item.added", {"type": "response.output_item.added", "output_index": 0,
                                             "item": dict(item, arguments="", status="in_progress")}
    else:
        item = {"type": "message", "id": f"msg_fake_{n}", "role": "assistant", "status": "completed",
                "content": [{"type": "output_text", "text": step["text"], "annotations": []}]}
        yield "response.output_item.added", {"type": "response.output_item.added", "output_index": 0,
                                             "item": dict(item, content=[], status="in_progress")}
        yield "response.output_text.delta", {"type": "response.output_text.delta", "output_index": 0,
                                             "content_index": 0, "item_id": item["id"], "delta": step["text"]}
    yield "response.output_item.done", {"type": "response.output_item.done", "output_index": 0, "item": item}
    usage = {"input_tokens": 20, "input_tokens_details": {"cached_tokens": 0}, "output_tokens": 10,
             "output_tokens_details": {"reasoning_tokens": 0}, "total_tokens": 30}
    yield "response.completed", {"type": "response.completed",
                                 "response": dict(response, status="completed", output=[item], usage=usage)}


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
        index = outputs(body)
        step = SCRIPT[index] if index < len(SCRIPT) else {"text": "done"}
        payload = "".join(f"event: {name}\ndata: {json.dumps(data)}\n\n" for name, data in events(step, n)).encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)


server = ThreadingHTTPServer(("127.0.0.1", PORT), Handler)
print(f"listening 127.0.0.1:{server.server_address[1]}", flush=True)
server.serve_forever()
