#!/usr/bin/env python3
"""A fake OpenAI Responses API on loopback for engine tests.

Usage: fake_openai.py [ADDRESS:]PORT LOGDIR [SCRIPT]. PORT 0 picks a free port; the server
prints "listening <address>:<port>" once it accepts (the address is 127.0.0.1 unless given). Every request body is appended to
LOGDIR/requests.jsonl. SCRIPT is a JSON list of steps, each {"call": NAME, "arguments": {...}}
or {"text": "..."}, a call within a namespace of tools with "namespace": NAMESPACE beside its
name, or {"search": QUERY, "limit": N}, a search of the client's deferred tools; the step taken
is the number of tool outputs the input holds so far (a search that found nothing counts for
none), and past the end of the script the answer is the text "done". A step with "hold": SECONDS answers
only after that long (with its call or text, else the text "done"), and not at all when the
client leaves first.
"""

import json

from model_server import event_stream, serve, step_at

OUTPUTS = ("function_call_output", "custom_tool_call_output", "tool_search_output")


def outputs(body):
    """The tool outputs the input holds; a tool search that found nothing counts for none, so the
    search is made again (its tools may not be there yet)."""
    return sum(1 for item in body.get("input", []) if isinstance(item, dict) and item.get("type") in OUTPUTS
               and (item["type"] != "tool_search_output" or item.get("tools")))


def events(step, n):
    response = {"id": f"resp_fake_{n}", "object": "response", "status": "in_progress", "output": []}
    yield "response.created", {"type": "response.created", "response": response}
    if "search" in step:
        item = {"type": "tool_search_call", "id": f"ts_fake_{n}", "call_id": f"call_fake_{n}",
                "execution": "client", "status": "completed",
                "arguments": {"query": step["search"], "limit": step.get("limit", 8)}}
        yield "response.output_item.added", {"type": "response.output_item.added", "output_index": 0,
                                             "item": dict(item, status="in_progress")}
    elif "call" in step:
        item = {"type": "function_call", "id": f"fc_fake_{n}", "call_id": f"call_fake_{n}",
                "name": step["call"], "arguments": json.dumps(step["arguments"]), "status": "completed"}
        if "namespace" in step:
            item["namespace"] = step["namespace"]
        yield "response.output_item.added", {"type": "response.output_item.added", "output_index": 0,
                                             "item": dict(item, arguments="", status="in_progress")}
    else:
        item = {"type": "message", "id": f"msg_fake_{n}", "role": "assistant", "status": "completed",
                "content": [{"type": "output_text", "text": step.get("text", "done"), "annotations": []}]}
        yield "response.output_item.added", {"type": "response.output_item.added", "output_index": 0,
                                             "item": dict(item, content=[], status="in_progress")}
        yield "response.output_text.delta", {"type": "response.output_text.delta", "output_index": 0,
                                             "content_index": 0, "item_id": item["id"], "delta": step.get("text", "done")}
    yield "response.output_item.done", {"type": "response.output_item.done", "output_index": 0, "item": item}
    usage = {"input_tokens": 20, "input_tokens_details": {"cached_tokens": 0}, "output_tokens": 10,
             "output_tokens_details": {"reasoning_tokens": 0}, "total_tokens": 30}
    yield "response.completed", {"type": "response.completed",
                                 "response": dict(response, status="completed", output=[item], usage=usage)}


def answer(path, body, script, n):
    return "text/event-stream", event_stream(events(step_at(script, outputs(body)), n)), []


serve(answer, lambda path, body, script: step_at(script, outputs(body)))
