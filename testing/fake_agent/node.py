#!/usr/bin/env python3
"""Fake Node executable running a fake agent command line, for the agent runner's tests.

Started exactly as the runner starts Node:
  node --version
  node <entry> --version
  node <entry> --profile quornell-agent --dump-config
  node <entry> --profile quornell-agent --json --approval-policy never -

Its behaviour is scripted by "scenario.json" beside the (resolved) executable, since the runner gives the
command a fixed environment:
  {"nodeVersion": "v24.9.0", "dshVersion": "0.2.2-rc.5",
   "hang": ["node-version" | "dsh-version" | "dump" | "run"],   sleep until killed
   "dumpAppend": "text",                                         appended to the dump
   "replaceNodeOnDump": true,                                    re-create this file (new inode) during the dump
   "run": [actions]}                                             the --json run, in order
Actions: {"out": line}, {"outRaw": text}, {"err": text}, {"flood": n} (n bytes of "x", no line feed),
{"line": n} (one line of n bytes), {"env": true}, {"fds": true}, {"stdin": true}, {"grandchild": true},
{"touch": name} (a file in the working folder), {"sleep": seconds}, {"exit": status},
{"session": id} (the "session" event), {"tools": true} (starts the profile's tool server with the
arguments of its row, and reports each of its calls as "tool_call" and "tool_result" events),
{"mcp": [{"name", "args"}, ...]} (starts the tool server likewise and speaks MCP to it over its
standard streams: initialize, then one tools/call per entry, each reported as "tool_call" and
"tool_result" events; then closes its input and waits for it to end),
{"final": text} (turn end, then the "final" event), {"finalArgs": true} (a final event whose text is
the JSON list of the tool server's arguments), {"touchProfile": name} (a stray file in the profile folder), {"finalImages": permit} (a final reply whose
text reports the open descriptors, the number of image variables, the bytes read from descriptor 3 and,
with "permit" true, the answer to permit 1 asked on descriptor 4: "fds=0,1,2 env=0 frame=-1 permit=-1").
The dump is built from the profile files under DSH_HOME and dump_template.yml, as the real command line
would print the effective configuration.
"""
import json
import os
import select
import shutil
import subprocess
import sys
import time
import urllib.parse

HERE = os.path.dirname(os.path.realpath(sys.argv[0]))
SOURCE = os.path.dirname(os.path.realpath(__file__))


def scenario():
    try:
        with open(os.path.join(HERE, "scenario.json"), encoding="utf-8") as f:
            return json.load(f)
    except FileNotFoundError:
        return {}


def out(text):
    sys.stdout.buffer.write(text.encode("utf-8") if isinstance(text, str) else text)
    sys.stdout.buffer.flush()


def hang_if(sc, what):
    if what in sc.get("hang", []):
        while True:
            time.sleep(3600)


def resource(name):
    for folder in (HERE, SOURCE):
        path = os.path.join(folder, name)
        if os.path.exists(path):
            with open(path, encoding="utf-8") as f:
                return f.read()
    raise SystemExit("fake agent: missing " + name)


def dump(sc):
    profile = os.path.join(os.environ["DSH_HOME"], "profiles", "quornell-agent")
    with open(os.path.join(profile, "cordis.patch.yml"), encoding="utf-8") as f:
        patch = f.read()
    static, rows = [], []
    for line in patch.splitlines(keepends=True):
        if line.startswith("- {"):
            rows.append(json.loads(line[2:]))
        elif not rows:
            static.append(line)
    route = rows[0]["config"]["providers"]["quornell"]
    model = rows[1]["config"]["model"]
    server = rows[2]["insert"][0]["config"]
    text = resource("dump_template.yml")
    if "".join(static) != resource("static_patch.yml"):
        text = text.replace("- id: tool-bash\n  name: \"@deepseek-ai/dsh-tool-bash\"\n  disabled: true\n",
                            "- id: tool-bash\n  name: \"@deepseek-ai/dsh-tool-bash\"\n", 1)
    plugin = "file://" + urllib.parse.quote(os.path.join(profile, "native-images.mjs"), safe="/$&+,:;=@")
    subs = [
        ("        api: openai-completions\n", "        api: %s\n" % json.dumps(route["api"])),
        ("        baseURL: https://synthetic.invalid/v1\n", "        baseURL: %s\n" % json.dumps(route["baseURL"])),
        ("          - id: synthetic-model\n", "          - id: %s\n" % json.dumps(route["models"][0]["id"])),
        ("    model: synthetic-model\n", "    model: %s\n" % json.dumps(model)),
        ("file:///quornell-test/profiles/quornell-agent/native-images.mjs", plugin),
        ("    command: /quornell-test/bin/quornell-mcp\n", "    command: %s\n" % json.dumps(server["command"])),
        ("      - \"--root\"\n      - /quornell-test/data\n",
         "".join("      - %s\n" % json.dumps(a) for a in server["args"])),
    ]
    for old, new in subs:
        text = text.replace(old, new, 1)
    if sc.get("replaceNodeOnDump"):
        me = os.path.realpath(sys.argv[0])
        shutil.copy2(me, me + ".new")
        os.replace(me + ".new", me)
    out(text + sc.get("dumpAppend", ""))


def grandchild():
    """Double-forks a sleeper that stays in the process group with no standard streams; prints its pid."""
    read, write = os.pipe()
    if os.fork() == 0:
        pid = os.fork()
        if pid == 0:
            for fd in (0, 1, 2, read, write):
                os.close(fd)
            time.sleep(600)
            os._exit(0)
        os.write(write, str(pid).encode())
        os._exit(0)
    os.close(write)
    pid = int(os.read(read, 32))
    os.wait()
    out(json.dumps({"grandchild": pid}) + "\n")


def event(**fields):
    out(json.dumps(fields, ensure_ascii=False) + "\n")


def profile_dir():
    return os.path.join(os.environ["DSH_HOME"], "profiles", "quornell-agent")


def tool_server():
    with open(os.path.join(profile_dir(), "cordis.patch.yml"), encoding="utf-8") as f:
        rows = [json.loads(l[2:]) for l in f if l.startswith("- {")]
    return rows[2]["insert"][0]["config"]


def final(session, text):
    event(type="status", phase="step_end", usage={"inputTokens": 7, "outputTokens": 3})
    event(type="status", phase="turn_end", reason={"kind": "completed"})
    event(type="final", sessionId=session, reason={"kind": "completed"}, text=text)


def tools(session):
    server = tool_server()
    proc = subprocess.run([server["command"]] + server["args"], stdin=subprocess.DEVNULL, capture_output=True,
                          env={"PATH": os.environ.get("PATH", "")}, timeout=60)
    if proc.returncode != 0:
        event(type="error", message="tool server failed")
        return
    for i, line in enumerate(proc.stdout.decode().splitlines()):
        record = json.loads(line)
        if "name" not in record:
            continue
        event(type="tool_call", tool="mcp__quornell__" + record["name"], callId="call-%d" % i)
        event(type="tool_result", callId="call-%d" % i)


def mcp_calls(calls):
    server = tool_server()
    proc = subprocess.Popen([server["command"]] + server["args"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            env={"PATH": os.environ.get("PATH", "")})

    def rpc(request_id, method, params):
        proc.stdin.write(json.dumps({"jsonrpc": "2.0", "id": request_id, "method": method,
                                     "params": params}).encode() + b"\n")
        proc.stdin.flush()
        for line in proc.stdout:
            reply = json.loads(line)
            if reply.get("id") == request_id:
                return reply
        return None

    if rpc(0, "initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                             "clientInfo": {"name": "fake-agent", "version": "0"}}) is None:
        event(type="error", message="tool server failed")
        return
    proc.stdin.write(b'{"jsonrpc":"2.0","method":"notifications/initialized"}\n')
    for i, call in enumerate(calls, start=1):
        event(type="tool_call", tool="mcp__quornell__" + call["name"], callId="call-%d" % i)
        reply = rpc(i, "tools/call", {"name": call["name"], "arguments": call.get("args", {})})
        if reply is None:
            event(type="error", message="tool server failed")
            return
        event(type="tool_result", callId="call-%d" % i)
    proc.stdin.close()
    if proc.wait(timeout=60) != 0:
        event(type="error", message="tool server failed")


def images_probe(permit):
    fds = []
    for fd in range(0, 64):
        try:
            os.fstat(fd)
            fds.append(str(fd))
        except OSError:
            pass
    env = sum(1 for k in os.environ if k.startswith("QUORNELL_IMAGE") or k == "QUORNELL_NATIVE_IMAGES")
    frame, answer = -1, -1
    if "3" in fds:
        data = b""
        while True:
            chunk = os.read(3, 65536)
            if not chunk:
                break
            data += chunk
        frame = len(data)
    if permit and "4" in fds:
        nonce = bytes.fromhex(os.environ.get("QUORNELL_IMAGE_NONCE", ""))
        os.write(4, nonce + (1).to_bytes(8, "big"))
        select.select([4], [], [], 60)  # the socket is non-blocking
        got = os.read(4, 1)
        answer = got[0] if got else -1
    return "fds=%s env=%d frame=%d permit=%d" % (",".join(fds), env, frame, answer)


def run(sc):
    session = "fake-session"
    for action in sc.get("run", []):
        if "session" in action:
            session = action["session"]
            event(type="session", sessionId=session)
        elif "tools" in action:
            tools(session)
        elif "mcp" in action:
            mcp_calls(action["mcp"])
        elif "final" in action:
            final(session, action["final"])
        elif "finalArgs" in action:
            final(session, json.dumps(tool_server()["args"]))
        elif "finalImages" in action:
            final(session, json.dumps({"verdict": "reply", "text": images_probe(action["finalImages"])}))
        elif "touchProfile" in action:
            with open(os.path.join(profile_dir(), action["touchProfile"]), "w") as f:
                f.write("stray")
        elif "out" in action:
            out(action["out"] + "\n")
        elif "outRaw" in action:
            out(action["outRaw"])
        elif "err" in action:
            sys.stderr.buffer.write(action["err"].encode("utf-8"))
            sys.stderr.buffer.flush()
        elif "flood" in action:
            n = action["flood"]
            while n > 0:
                chunk = min(n, 1 << 16)
                out(b"x" * chunk)
                n -= chunk
        elif "line" in action:
            out(b"y" * action["line"] + b"\n")
        elif "env" in action:
            with open("/proc/self/environ", "rb") as f:
                env = [e.decode("utf-8") for e in f.read().split(b"\0") if e]
            out(json.dumps({"env": env, "cwd": os.getcwd()}) + "\n")
        elif "fds" in action:
            fds = []
            for fd in range(0, 256):
                try:
                    os.fstat(fd)
                    fds.append(fd)
                except OSError:
                    pass
            out(json.dumps({"fds": fds}) + "\n")
        elif "stdin" in action:
            out(json.dumps({"stdin": sys.stdin.read()}) + "\n")
        elif "grandchild" in action:
            grandchild()
        elif "touch" in action:
            with open(action["touch"], "w") as f:
                f.write("left behind")
        elif "sleep" in action:
            time.sleep(action["sleep"])
        elif "exit" in action:
            sys.exit(action["exit"])


def main():
    sc = scenario()
    args = sys.argv[1:]
    if args == ["--version"]:
        hang_if(sc, "node-version")
        out(sc.get("nodeVersion", "v24.9.0") + "\n")
        return
    entry, rest = args[0], args[1:]
    if not os.path.isfile(entry):
        raise SystemExit("fake agent: no entry file " + entry)
    if rest == ["--version"]:
        hang_if(sc, "dsh-version")
        out(sc.get("dshVersion", "0.2.2-rc.5") + "\n")
    elif rest == ["--profile", "quornell-agent", "--dump-config"]:
        hang_if(sc, "dump")
        dump(sc)
    elif rest == ["--profile", "quornell-agent", "--json", "--approval-policy", "never", "-"]:
        hang_if(sc, "run")
        run(sc)
    else:
        raise SystemExit("fake agent: unexpected arguments %r" % (rest,))


if __name__ == "__main__":
    main()
