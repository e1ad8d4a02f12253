#!/usr/bin/env python3
"""Loopback stand-in for the model service the host calls.

Usage: model_stub.py STATE_DIR

Binds 127.0.0.1 on an ephemeral port and writes the port to STATE_DIR/port
(atomically, once listening). Every request is recorded as one JSON line in
STATE_DIR/requests.jsonl: {"seq", "method", "path", "body"} with the body
parsed as JSON when it is JSON.

Replies come from STATE_DIR/replies.jsonl, a queue the test appends to (the
stub only reads it, so it works across network namespaces): one JSON object a
line, taken in order by each conversation request, i.e. each POST
/v1/messages that offers tools (the host's compaction request offers them
too). A file whose first line is {"queue": TOKEN} with a TOKEN not seen
before is a new queue, taken from its start: a test replaces the file that
way to drop replies still queued. A reply line is one of
  {"text": "..."}                          a text answer, stop_reason end_turn
  {"bash": "command"}                      a Bash tool_use, stop_reason tool_use
  {"tool": "Name", "input": {...}}         any other tool_use
and may add "text" to a tool_use line to put a text block before it.
A line with "to": "subagent" is only taken by a sub-agent's request (the host
runs sub-agents alongside the main conversation, so their order is not fixed);
the other lines only by the main conversation's requests.
When the queue is empty a conversation request gets the text "stub: done".
Requests without tools (the host's side queries: titles, summaries) never
take from the queue; they get the text "stub".

Every tool_use id is fresh: a random nonce per stub process plus a counter,
so ids never repeat across stub runs or resumed sessions.
"""

import json
import os
import secrets
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DEFAULT_TEXT = "stub: done"
SIDE_TEXT = "stub"


class Stub:
    def __init__(self, state_dir):
        self.state_dir = state_dir
        self.lock = threading.Lock()
        self.nonce = secrets.token_hex(6)
        self.counter = 0
        self.seq = 0
        self.queue = None  # token of the queue being taken from
        self.taken = set()  # indices of the queue's replies already given
        self.requests = open(os.path.join(state_dir, "requests.jsonl"), "a", encoding="utf-8")

    def fresh_id(self, prefix):
        self.counter += 1
        return "%s_%s%06d" % (prefix, self.nonce, self.counter)

    def record(self, method, path, raw):
        try:
            body = json.loads(raw) if raw else None
        except ValueError:
            body = raw.decode("utf-8", "replace")
        with self.lock:
            self.seq += 1
            self.requests.write(json.dumps({"seq": self.seq, "method": method, "path": path,
                                            "body": body}) + "\n")
            self.requests.flush()
        return body

    def next_reply(self, subagent):
        """Takes the next reply meant for this kind of request, or None when there is none."""
        with self.lock:
            try:
                with open(os.path.join(self.state_dir, "replies.jsonl"), "rb") as f:
                    data = f.read()
            except FileNotFoundError:
                return None
            lines = data.split(b"\n")[:-1]  # a last line without newline is still being written
            items = [json.loads(line) for line in lines if line.strip()]
            queue = items[0].get("queue") if items and "queue" in items[0] else None
            if queue != self.queue:
                self.queue, self.taken = queue, set()
            replies = [item for item in items if "queue" not in item]
            for i, item in enumerate(replies):
                if i not in self.taken and (item.get("to") == "subagent") == subagent:
                    self.taken.add(i)
                    return item
            return None


def is_subagent_request(body):
    """The host marks a sub-agent's requests in the billing line of its system prompt."""
    system = body.get("system")
    text = json.dumps(system) if not isinstance(system, str) else system
    return "cc_is_subagent=true" in text


def content_blocks(stub, reply):
    blocks = []
    if reply.get("text") is not None:
        blocks.append({"type": "text", "text": reply["text"]})
    if "bash" in reply:
        blocks.append({"type": "tool_use", "id": stub.fresh_id("toolu"), "name": "Bash",
                       "input": {"command": reply["bash"], "description": "stub command"}})
    elif "tool" in reply:
        blocks.append({"type": "tool_use", "id": stub.fresh_id("toolu"), "name": reply["tool"],
                       "input": reply.get("input", {})})
    if not blocks:
        blocks.append({"type": "text", "text": ""})
    return blocks


def message(stub, model, blocks):
    uses_tool = any(b["type"] == "tool_use" for b in blocks)
    return {"id": stub.fresh_id("msg"), "type": "message", "role": "assistant", "model": model,
            "content": blocks, "stop_reason": "tool_use" if uses_tool else "end_turn",
            "stop_sequence": None,
            "usage": {"input_tokens": 10, "output_tokens": 5,
                      "cache_creation_input_tokens": 0, "cache_read_input_tokens": 0}}


def sse_events(msg):
    head = dict(msg, content=[], stop_reason=None)
    head["usage"] = dict(msg["usage"], output_tokens=1)
    yield "message_start", {"type": "message_start", "message": head}
    for i, block in enumerate(msg["content"]):
        if block["type"] == "text":
            yield "content_block_start", {"type": "content_block_start", "index": i,
                                          "content_block": {"type": "text", "text": ""}}
            yield "content_block_delta", {"type": "content_block_delta", "index": i,
                                          "delta": {"type": "text_delta", "text": block["text"]}}
        else:
            start = dict(block, input={})
            yield "content_block_start", {"type": "content_block_start", "index": i,
                                          "content_block": start}
            yield "content_block_delta", {"type": "content_block_delta", "index": i,
                                          "delta": {"type": "input_json_delta",
                                                    "partial_json": json.dumps(block["input"])}}
        yield "content_block_stop", {"type": "content_block_stop", "index": i}
    yield "message_delta", {"type": "message_delta",
                            "delta": {"stop_reason": msg["stop_reason"], "stop_sequence": None},
                            "usage": {"output_tokens": msg["usage"]["output_tokens"]}}
    yield "message_stop", {"type": "message_stop"}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    stub = None  # set by main

    def log_message(self, fmt, *args):
        pass

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def send_json(self, obj, status=200):
        data = json.dumps(obj).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        self.stub.record("GET", self.path, b"")
        self.send_json({})

    def do_HEAD(self):
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_POST(self):
        body = self.stub.record("POST", self.path, self.read_body())
        path = self.path.split("?", 1)[0]
        if path.endswith("/v1/messages/count_tokens"):
            self.send_json({"input_tokens": 100})
            return
        if not path.endswith("/v1/messages") or not isinstance(body, dict):
            self.send_json({})
            return
        reply = None
        if body.get("tools"):
            reply = self.stub.next_reply(is_subagent_request(body))
            if reply is None:
                reply = {"text": DEFAULT_TEXT}
        else:
            reply = {"text": SIDE_TEXT}
        msg = message(self.stub, body.get("model", "stub-model"), content_blocks(self.stub, reply))
        if not body.get("stream"):
            self.send_json(msg)
            return
        out = "".join("event: %s\ndata: %s\n\n" % (name, json.dumps(data))
                      for name, data in sse_events(msg)).encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)


def main():
    if len(sys.argv) != 2:
        sys.stderr.write("usage: model_stub.py STATE_DIR\n")
        return 2
    state_dir = sys.argv[1]
    Handler.stub = Stub(state_dir)
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    port_file = os.path.join(state_dir, "port")
    with open(port_file + ".tmp", "w") as f:
        f.write("%d\n" % server.server_address[1])
    os.replace(port_file + ".tmp", port_file)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
