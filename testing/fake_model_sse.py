"""Server-sent-event answers of fake-model (Python 3 standard library only).

A script STEP with an "sse" member is answered as an event stream: status 200 (or "status"),
"Content-Type: text/event-stream", no Content-Length, and the connection closed after the last byte.

"sse": {
  "kind"        "openai" (default) or "anthropic"
  "text"        the model's whole answer text, sent as content deltas of "pieceSize" characters (default 4)
  "pieces"      or the content deltas themselves, one event each (split keys, escapes, characters as wanted)
  "reasoning"   reasoning text sent before the content (openai: reasoning_content; anthropic: thinking_delta)
  "finish"      openai: finish_reason of the last chunk (default "stop"; null: none);
                anthropic: stop_reason of message_delta (default "end_turn"; null: no message_delta)
  "completionTokens", "reasoningTokens"   usage numbers (openai: on the last chunk; anthropic: output_tokens)
  "done"        false: no "data: [DONE]" (openai) / no message_stop (anthropic); default true
  "error"       anthropic: {"type", "message"}: an error event after the content
  "noType"      anthropic: the events' JSON carries no "type" (only the "event:" line names it)
  "events"      instead of the above: [{"event": NAME (optional), "data": JSON value or raw string}, ...]
  "raw"         instead of all the above: the exact body text
  "tailHex"     bytes (hex) appended after the stream (e.g. "c3": the first byte of a two-byte character)
  "dataNoSpace" true: "data:x" lines instead of "data: x"
  "crlf"        true: lines end with CR LF
  "cutAfter"    N: send only the first N bytes of the body, then close (a stream cut mid-way)
  "chunks"      [n1, n2, ...]: the body is written in pieces of these byte sizes (the rest in one piece)
  "chunkSize"   N: the body is written in pieces of N bytes
  "chunkDelayMs" wait between pieces, so that each one reaches the client in a read of its own
  "repeat"      N: the content deltas are sent N times (a long stream)
}
"""

import json
import socket


def _compact(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"))


def _pieces(spec):
    if "pieces" in spec:
        pieces = list(spec["pieces"])
    else:
        text, size = spec.get("text", ""), int(spec.get("pieceSize", 4))
        pieces = [text[i:i + size] for i in range(0, len(text), size)]
    return pieces * int(spec.get("repeat", 1))


def _openai_events(spec):
    events = []
    if spec.get("reasoning"):
        events.append({"data": {"choices": [{"index": 0, "delta": {"reasoning_content": spec["reasoning"]}}]}})
    for piece in _pieces(spec):
        events.append({"data": {"choices": [{"index": 0, "delta": {"content": piece}, "finish_reason": None}]}})
    last = {"choices": [{"index": 0, "delta": {}, "finish_reason": spec.get("finish", "stop")}]}
    if "completionTokens" in spec:
        last["usage"] = {"completion_tokens": spec["completionTokens"],
                         "completion_tokens_details": {"reasoning_tokens": spec.get("reasoningTokens", 0)}}
    if last["choices"][0]["finish_reason"] is not None or "usage" in last:
        events.append({"data": last})
    if spec.get("done", True):
        events.append({"data": "[DONE]"})
    return events


def _anthropic_events(spec):
    def ev(kind, body):
        data = dict(body) if spec.get("noType") else dict({"type": kind}, **body)
        return {"event": kind, "data": data}

    events = [ev("message_start", {"message": {"id": "msg_fake", "role": "assistant", "content": []}}),
              {"event": "ping", "data": {"type": "ping"}}]
    index = 0
    if spec.get("reasoning"):
        events.append(ev("content_block_start", {"index": 0, "content_block": {"type": "thinking", "thinking": ""}}))
        events.append(ev("content_block_delta", {"index": 0, "delta": {"type": "thinking_delta",
                                                                        "thinking": spec["reasoning"]}}))
        events.append(ev("content_block_stop", {"index": 0}))
        index = 1
    events.append(ev("content_block_start", {"index": index, "content_block": {"type": "text", "text": ""}}))
    for piece in _pieces(spec):
        events.append(ev("content_block_delta", {"index": index, "delta": {"type": "text_delta", "text": piece}}))
    events.append(ev("content_block_stop", {"index": index}))
    if "error" in spec:
        events.append(ev("error", {"error": spec["error"]}))
    stop = spec.get("finish", "end_turn")
    if stop is not None:
        events.append(ev("message_delta", {"delta": {"stop_reason": stop},
                                           "usage": {"output_tokens": spec.get("completionTokens", 1)}}))
    if spec.get("done", True):
        events.append(ev("message_stop", {}))
    return events


def stream_body(spec):
    """The bytes of the event stream a "sse" spec describes."""
    if "raw" in spec:
        body = spec["raw"].encode("utf-8")
    else:
        if "events" in spec:
            events = spec["events"]
        elif spec.get("kind", "openai") == "anthropic":
            events = _anthropic_events(spec)
        else:
            events = _openai_events(spec)
        nl = "\r\n" if spec.get("crlf") else "\n"
        data_prefix = "data:" if spec.get("dataNoSpace") else "data: "
        out = []
        for e in events:
            if e.get("event"):
                out.append("event: " + e["event"] + nl)
            data = e["data"] if isinstance(e["data"], str) else _compact(e["data"])
            for line in data.split("\n"):
                out.append(data_prefix + line + nl)
            out.append(nl)
        body = "".join(out).encode("utf-8")
    body += bytes.fromhex(spec.get("tailHex", ""))
    if "cutAfter" in spec:
        body = body[:int(spec["cutAfter"])]
    return body


def _writes(spec, body):
    sizes = list(spec.get("chunks", []))
    size = int(spec.get("chunkSize", 0))
    pos = 0
    while pos < len(body):
        n = sizes.pop(0) if sizes else (size or len(body) - pos)
        yield body[pos:pos + max(int(n), 1)]
        pos += max(int(n), 1)


def answer(handler, step, wait):
    """Writes the event-stream answer of `step` on a BaseHTTPRequestHandler; `wait(ms)` pauses."""
    spec = step["sse"]
    body = stream_body(spec)
    try:
        handler.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    except OSError:
        pass
    handler.send_response(step.get("status", 200))
    handler.send_header("Content-Type", "text/event-stream")
    handler.send_header("Cache-Control", "no-cache")
    handler.send_header("Connection", "close")
    for name, value in step.get("headers", {}).items():
        handler.send_header(name, str(value))
    handler.end_headers()
    handler.close_connection = True
    try:
        handler.wfile.flush()
        for i, piece in enumerate(_writes(spec, body)):
            if i:
                wait(spec.get("chunkDelayMs", 0))
            handler.wfile.write(piece)
            handler.wfile.flush()
    except (BrokenPipeError, ConnectionResetError):
        pass
