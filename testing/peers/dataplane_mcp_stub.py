#!/usr/bin/env python3
"""A placeholder for the data MCP server (quornell-mcp) until its fake peer exists.

Started as `dataplane_mcp_stub.py [--root DIR] ...`, it reads JSON-RPC requests, one per line, on standard
input and answers every request that carries an "id" with the JSON-RPC error -32601 ("method not found");
notifications are ignored. It ends at the end of its input. Arguments are accepted and ignored.
"""

import json
import sys


def main():
    for raw in sys.stdin.buffer:
        try:
            msg = json.loads(raw)
        except ValueError:
            continue
        if isinstance(msg, dict) and "id" in msg:
            answer = {"jsonrpc": "2.0", "id": msg["id"],
                      "error": {"code": -32601, "message": "method not found (stub)"}}
            sys.stdout.write(json.dumps(answer, separators=(",", ":")) + "\n")
            sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
