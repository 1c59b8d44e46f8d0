#!/usr/bin/env python3
"""A fake Anthropic Messages API on loopback for engine tests.

Usage: fake_anthropic.py PORT LOGDIR [SCRIPT]. PORT 0 picks a free port; the server prints
"listening 127.0.0.1:<port>" once it accepts. Every request body is appended to
LOGDIR/requests.jsonl. SCRIPT is a JSON list of steps, each {"tool": NAME, "input": {...}} or
{"text": "..."}; the step taken is the number of tool results the conversation holds so far,
and past the end of the script the answer is the text "done".
"""

import json

from model_server import event_stream, serve, step_at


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


def answer(path, body, script, n):
    if not path.startswith("/v1/messages") or path.startswith("/v1/messages/count_tokens"):
        return "application/json", json.dumps({"input_tokens": 10}).encode(), []
    step = step_at(script, tool_results(body))
    return ("text/event-stream", event_stream(events(step, n, body.get("model", "claude-fake"))),
            [("request-id", f"req_fake_{n}")])


serve(answer)
