#!/usr/bin/env python3
"""A fake Anthropic Messages API on loopback for engine tests.

Usage: fake_anthropic.py [ADDRESS:]PORT LOGDIR [SCRIPT]. PORT 0 picks a free port; the server
prints "listening <address>:<port>" once it accepts (the address is 127.0.0.1 unless given). Every request body is appended to
LOGDIR/requests.jsonl. SCRIPT is a JSON list of steps, each {"tool": NAME, "input": {...}} or
{"text": "..."} or {"error": {"status": N, "type": "...", "message": "..."}}; the step taken is
the number of tool results the conversation holds so far, and past the end of the script the
answer is the text "done". A step with "for": TEXT is taken out of that count and answers every
request whose first message holds TEXT instead (a subagent's own conversation, say). A step with
"hold": SECONDS answers only after that long (with its tool or text, else the text "done"), and
not at all when the client leaves first.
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
                                      "delta": {"type": "text_delta", "text": step.get("text", "done")}}
        stop = "end_turn"
    yield "content_block_stop", {"type": "content_block_stop", "index": 0}
    yield "message_delta", {"type": "message_delta", "delta": {"stop_reason": stop, "stop_sequence": None},
                            "usage": {"output_tokens": 5}}
    yield "message_stop", {"type": "message_stop"}


def first_text(body):
    messages = body.get("messages") or [{}]
    content = messages[0].get("content")
    return content if isinstance(content, str) else json.dumps(content)


def chosen(script, body):
    opening = first_text(body)
    for step in script:
        if "for" in step and step["for"] in opening:
            return step
    return step_at([step for step in script if "for" not in step], tool_results(body))


def counted(path):
    return path.startswith("/v1/messages") and not path.startswith("/v1/messages/count_tokens")


def answer(path, body, script, n):
    if not counted(path):
        return "application/json", json.dumps({"input_tokens": 10}).encode(), []
    step = chosen(script, body)
    if "error" in step:
        error = step["error"]
        payload = {"type": "error", "error": {"type": error.get("type", "api_error"),
                                              "message": error.get("message", "boom")}}
        return "application/json", json.dumps(payload).encode(), [("request-id", f"req_fake_{n}")], \
            error.get("status", 500)
    return ("text/event-stream", event_stream(events(step, n, body.get("model", "claude-fake"))),
            [("request-id", f"req_fake_{n}")])


serve(answer, lambda path, body, script: chosen(script, body) if counted(path) else {})
