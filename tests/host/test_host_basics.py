#!/usr/bin/env python3
"""The real host with a throwaway plugin of shell-script hooks: proves the harness and pins the
host behaviour the vyk hooks rely on.

Run: python3 -m unittest discover -s tests/host -p 'test_*.py' -v
"""

import json
import os
import secrets
import sys
import unittest
import uuid
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import hostlib  # noqa: E402

CLAUDE = None

# Records what the host hands a hook (input, environment, parent processes) under
# $PROBE_DIR/<session>/<event>.<tag>.<pid>/, appends $PROBE_DIR/envline to the environment file
# when the host gives one, then prints $PROBE_DIR/out.<event>.<tag> if it exists.
PROBE = r'''#!/bin/sh
ev=$1
tag=${2:-main}
d="$PROBE_DIR/$CLAUDE_CODE_SESSION_ID/$ev.$tag.$$"
mkdir -p "$d"
cat > "$d/stdin.json"
env > "$d/env"
grand=$(awk '{print $4}' "/proc/$PPID/stat")
{
  cat "/proc/$PPID/comm"
  readlink "/proc/$PPID/exe"
  echo "$grand"
  cat "/proc/$grand/comm"
  readlink "/proc/$grand/exe"
} > "$d/parents"
if [ -n "$CLAUDE_ENV_FILE" ]; then
  if [ -e "$CLAUDE_ENV_FILE" ]; then echo yes; else echo no; fi > "$d/envfile-existed"
  if [ -f "$PROBE_DIR/envline" ]; then cat "$PROBE_DIR/envline" >> "$CLAUDE_ENV_FILE"; fi
fi
if [ -f "$PROBE_DIR/out.$ev.$tag" ]; then cat "$PROBE_DIR/out.$ev.$tag"; fi
exit 0
'''


def probe_hook(event, tag="main", matcher=None):
    entry = {"command": '"${CLAUDE_PLUGIN_ROOT}/probe.sh" %s %s' % (event, tag)}
    if matcher is not None:
        entry["matcher"] = matcher
    return entry


HOOKS = {
    "SessionStart": [probe_hook("SessionStart")],
    "UserPromptSubmit": [probe_hook("UserPromptSubmit")],
    "PreToolUse": [probe_hook("PreToolUse", "plain", "Bash"),
                   probe_hook("PreToolUse", "json", "Bash")],
    "Stop": [probe_hook("Stop")],
    "SessionEnd": [probe_hook("SessionEnd")],
}


def setUpModule():
    global CLAUDE
    CLAUDE = hostlib.require_host()


class Probe:
    """What the probe hooks recorded for one session."""

    def __init__(self, root, session_id):
        self.dir = Path(root) / session_id

    def calls(self, event, tag="main"):
        found = []
        if not self.dir.is_dir():
            return found
        for d in sorted(self.dir.iterdir()):
            ev, tg, _ = d.name.split(".")
            if ev != event or tg != tag:
                continue
            env = dict(line.split("=", 1) for line in (d / "env").read_text().splitlines()
                       if "=" in line)
            parents = (d / "parents").read_text().splitlines()
            existed = d / "envfile-existed"
            found.append({"stdin": json.loads((d / "stdin.json").read_text()), "env": env,
                          "parents": parents, "pid": int(d.name.rsplit(".", 1)[1]),
                          "envfile_existed": existed.read_text().strip() if existed.exists()
                          else None})
        return found

    def events(self):
        if not self.dir.is_dir():
            return []
        return sorted({d.name.split(".")[0] for d in self.dir.iterdir()})


class HostBasics(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.box = hostlib.Sandbox(CLAUDE)
        try:
            cls.probe_dir = cls.box.root / "probe"
            cls.probe_dir.mkdir()
            # A project path with characters the transcript folder name replaces.
            cls.project = cls.box.root / "pro.ject_x"
            cls.project.mkdir()
            cls.marketplace = hostlib.write_marketplace(
                cls.box.root / "market", HOOKS, files={"probe.sh": (PROBE, 0o755)})
            cls.box.install_plugin(cls.marketplace, "qel@dravet")
        except BaseException:
            cls.box.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.box.close()

    def setUp(self):
        for f in self.probe_dir.glob("out.*"):
            f.unlink()
        (self.probe_dir / "envline").unlink(missing_ok=True)

    def put(self, name, text):
        (self.probe_dir / name).write_text(text)

    def run_host(self, prompt, **kw):
        return self.box.run_print(prompt, cwd=self.project,
                                  env={"PROBE_DIR": str(self.probe_dir)}, **kw)

    def all_request_text(self):
        return "\n".join(hostlib.request_text(b) for b in self.box.stub.conversation_requests())

    def test_install_writes_manifest_settings_and_cache(self):
        manifest = self.box.installed_plugins()
        self.assertEqual(manifest["version"], 2)
        [entry] = manifest["plugins"]["qel@dravet"]
        install = self.box.config / "plugins" / "cache" / "dravet" / "qel" / "0.1.0"
        self.assertEqual(entry["installPath"], str(install))
        self.assertEqual(entry["version"], "0.1.0")
        self.assertEqual(entry["scope"], "user")
        for rel in ("hooks/hooks.json", ".claude-plugin/plugin.json"):
            self.assertTrue((install / rel).is_file(), rel)
        self.assertTrue(os.access(install / "probe.sh", os.X_OK))

        settings = self.box.settings()
        self.assertEqual(settings["enabledPlugins"], {"qel@dravet": True})
        self.assertEqual(settings["extraKnownMarketplaces"]["dravet"]["source"],
                         {"source": "directory", "path": str(self.marketplace)})

    def test_session_hooks_inputs_outputs_and_environment(self):
        nonce = secrets.token_hex(4)
        self.put("out.SessionStart.main", "start text %s\n" % nonce)
        self.put("out.UserPromptSubmit.main", "\n  prompt text %s  \n" % nonce)
        self.put("out.PreToolUse.plain", "plain pre text %s\n" % nonce)
        self.put("out.PreToolUse.json", json.dumps({"hookSpecificOutput": {
            "hookEventName": "PreToolUse", "additionalContext": "pre context %s" % nonce}}))
        self.put("envline", "export VYK_PROBE_VALUE=v%s\n" % nonce)
        self.box.stub.set_replies([{"bash": 'echo "value=$VYK_PROBE_VALUE ppid=$PPID"'},
                                   {"text": "all done %s" % nonce}])
        sid = str(uuid.uuid4())

        run = self.run_host("hello %s" % nonce, session_id=sid)

        self.assertEqual(run.returncode, 0, run)
        result = run.result
        self.assertEqual((result["type"], result["subtype"], result["is_error"]),
                         ("result", "success", False), run)
        self.assertEqual(result["result"], "all done %s" % nonce)
        self.assertEqual(result["session_id"], sid)

        sent = self.all_request_text()
        # Plain output of SessionStart and UserPromptSubmit reaches the model, trimmed.
        self.assertIn("SessionStart:startup hook success: start text %s" % nonce, sent)
        self.assertIn("UserPromptSubmit hook success: prompt text %s" % nonce, sent)
        # PreToolUse: plain output is dropped, hookSpecificOutput context is injected.
        self.assertNotIn("plain pre text %s" % nonce, sent)
        self.assertIn("PreToolUse:Bash hook additional context: pre context %s" % nonce, sent)

        probe = Probe(self.probe_dir, sid)
        [start] = probe.calls("SessionStart")
        self.assertEqual(start["stdin"]["session_id"], sid)
        self.assertEqual(start["stdin"]["hook_event_name"], "SessionStart")
        self.assertEqual(start["stdin"]["source"], "startup")
        self.assertEqual(start["stdin"]["cwd"], str(self.project))
        self.assertEqual(start["stdin"]["transcript_path"],
                         str(self.box.transcript_path(sid, self.project)))
        # The hook runs under /bin/sh -c, whose parent is the host process named "claude".
        sh_comm, sh_exe, host_pid, host_comm, host_exe = start["parents"]
        self.assertEqual(sh_comm, "sh")
        self.assertEqual(os.path.realpath(sh_exe), os.path.realpath("/bin/sh"))
        self.assertEqual(host_comm, "claude")
        self.assertEqual(os.path.realpath(host_exe), os.path.realpath(CLAUDE))
        self.assertEqual(start["env"]["CLAUDE_PID"], host_pid)
        self.assertEqual(start["env"]["CLAUDE_CODE_SESSION_ID"], sid)
        # A directory marketplace's hooks run from the marketplace, not from the install cache.
        self.assertEqual(start["env"]["CLAUDE_PLUGIN_ROOT"],
                         str(self.marketplace / "qel" / "0.1.0"))
        # The environment file is offered to SessionStart only, and does not exist yet.
        env_file = self.box.session_env_dir(sid) / "sessionstart-hook-0.sh"
        self.assertEqual(start["env"]["CLAUDE_ENV_FILE"], str(env_file))
        self.assertEqual(start["envfile_existed"], "no")

        [pre_plain] = probe.calls("PreToolUse", "plain")
        self.assertEqual(len(probe.calls("PreToolUse", "json")), 1)
        self.assertEqual(pre_plain["stdin"]["tool_name"], "Bash")
        self.assertEqual(pre_plain["stdin"]["tool_input"]["command"],
                         'echo "value=$VYK_PROBE_VALUE ppid=$PPID"')
        self.assertNotIn("CLAUDE_ENV_FILE", pre_plain["env"])
        # Lines of the environment file reach Bash tool runs but not later hooks.
        self.assertNotIn("VYK_PROBE_VALUE", pre_plain["env"])
        self.assertIn("value=v%s ppid=%s" % (nonce, host_pid), sent)

        [ups] = probe.calls("UserPromptSubmit")
        self.assertEqual(ups["stdin"]["prompt"], "hello %s" % nonce)
        [stop] = probe.calls("Stop")
        self.assertIs(stop["stdin"]["stop_hook_active"], False)
        [end] = probe.calls("SessionEnd")
        self.assertEqual(end["stdin"]["reason"], "other")

        # Hook results are transcript attachments with their duration.
        [att] = self.box.hook_attachments(sid, "SessionStart", cwd=self.project)
        self.assertEqual(att["type"], "hook_success")
        self.assertEqual(att["hookName"], "SessionStart:startup")
        self.assertEqual(att["content"], "start text %s" % nonce)
        self.assertEqual(att["exitCode"], 0)
        self.assertIsInstance(att["durationMs"], int)
        self.assertEqual(
            self.box.transcript_path(sid, self.project).parent.name,
            hostlib.project_folder_name(self.project))
        self.assertTrue(hostlib.project_folder_name(self.project).endswith("-pro-ject-x"))

    def test_resume_appends_to_the_env_file_and_gets_fresh_tool_ids(self):
        sid = str(uuid.uuid4())
        env_file = self.box.session_env_dir(sid) / "sessionstart-hook-0.sh"
        self.put("envline", "export VYK_PROBE_VALUE=first\n")
        self.box.stub.set_replies([{"bash": "echo one"}, {"text": "first done"}])
        self.assertEqual(self.run_host("first", session_id=sid).returncode, 0)

        self.put("envline", "export VYK_PROBE_VALUE=second\n")
        self.box.stub.set_replies([{"bash": 'echo "value=$VYK_PROBE_VALUE"'},
                                   {"text": "second done"}])
        run = self.run_host("second", resume=sid)

        self.assertEqual(run.returncode, 0, run)
        self.assertEqual(run.result["session_id"], sid)
        self.assertEqual(run.result["result"], "second done")
        self.assertEqual(env_file.read_text(),
                         "export VYK_PROBE_VALUE=first\nexport VYK_PROBE_VALUE=second\n")
        sources = [c["stdin"]["source"] for c in Probe(self.probe_dir, sid).calls("SessionStart")]
        self.assertEqual(sorted(sources), ["resume", "startup"])

        last = self.box.stub.conversation_requests()[-1]
        self.assertIn("value=second", hostlib.request_text(last))
        ids = [block["id"] for m in last["messages"] if isinstance(m["content"], list)
               for block in m["content"] if block.get("type") == "tool_use"]
        self.assertEqual(len(ids), 2)
        self.assertEqual(len(set(ids)), 2)

    def test_unknown_resume_id_fails_with_its_message(self):
        unknown = str(uuid.uuid4())
        run = self.run_host("hello", resume=unknown)
        self.assertEqual(run.returncode, 1, run)
        self.assertIn("No conversation found with session ID: %s" % unknown, run.stderr)
        self.assertEqual(run.stdout.strip(), "")

    def test_unreadable_settings_run_no_hooks(self):
        path = self.box.config / "settings.json"
        good = path.read_text()
        nonce = secrets.token_hex(4)
        self.put("out.SessionStart.main", "start text %s\n" % nonce)
        broken = {
            "trailing comma": good.rstrip()[:-1].rstrip() + ",\n}\n",
            "comment": "// settings\n" + good,
            "wrongly typed value": json.dumps(dict(json.loads(good), cleanupPeriodDays="ten")),
        }
        try:
            for name, text in broken.items():
                with self.subTest(name):
                    path.write_text(text)
                    self.box.stub.set_replies([{"text": "done"}])
                    sid = str(uuid.uuid4())
                    run = self.run_host("hello", session_id=sid)
                    self.assertEqual(run.returncode, 0, run)
                    self.assertEqual(Probe(self.probe_dir, sid).events(), [])
        finally:
            path.write_text(good)
        self.assertNotIn("start text %s" % nonce, self.all_request_text())


CLIENT = r'''
import json, sys, urllib.request
base = sys.argv[1]
def call(path, body=None):
    data = None if body is None else json.dumps(body).encode()
    with urllib.request.urlopen(urllib.request.Request(base + path, data=data), timeout=10) as r:
        return r.headers.get("Content-Type"), r.read().decode()
tools = [{"name": "Bash", "input_schema": {"type": "object"}}]
out = {
    "get": call("/api/anything"),
    "count": call("/v1/messages/count_tokens", {"messages": []}),
    "plain": call("/v1/messages", {"model": "m", "messages": [], "tools": tools}),
    "stream": call("/v1/messages?beta=true",
                   {"model": "m", "messages": [], "tools": tools, "stream": True}),
    "side": call("/v1/messages", {"model": "m", "messages": []}),
}
print(json.dumps(out))
'''


class StubProtocol(unittest.TestCase):
    """The stand-in's answers, asked from inside its namespace (nothing else can reach it)."""

    def test_json_and_event_stream_answers(self):
        import subprocess
        with hostlib.Sandbox(CLAUDE) as box:
            box.stub.set_replies([{"bash": "echo hi"}, {"text": "streamed"}])
            done = subprocess.run(["nsenter", "-t", str(box.stub.pid), "-n", "--", sys.executable,
                                   "-c", CLIENT, box.stub.base_url],
                                  capture_output=True, text=True, timeout=30)
            self.assertEqual(done.returncode, 0, done.stderr)
            out = json.loads(done.stdout)
            recorded = box.stub.requests()

        self.assertEqual(json.loads(out["get"][1]), {})
        self.assertEqual(json.loads(out["count"][1]), {"input_tokens": 100})

        plain = json.loads(out["plain"][1])
        self.assertEqual(plain["stop_reason"], "tool_use")
        [use] = plain["content"]
        self.assertEqual((use["type"], use["name"], use["input"]["command"]),
                         ("tool_use", "Bash", "echo hi"))

        content_type, stream = out["stream"]
        self.assertTrue(content_type.startswith("text/event-stream"))
        events = [line[len("event: "):] for line in stream.splitlines()
                  if line.startswith("event: ")]
        self.assertEqual(events, ["message_start", "content_block_start", "content_block_delta",
                                  "content_block_stop", "message_delta", "message_stop"])
        self.assertIn('"text_delta"', stream)
        self.assertIn("streamed", stream)
        self.assertIn('"stop_reason": "end_turn"', stream)

        # A request without tools is a side query and takes nothing from the queue.
        self.assertEqual(json.loads(out["side"][1])["content"][0]["text"], "stub")
        self.assertEqual([(r["method"], r["path"]) for r in recorded],
                         [("GET", "/api/anything"), ("POST", "/v1/messages/count_tokens"),
                          ("POST", "/v1/messages"), ("POST", "/v1/messages?beta=true"),
                          ("POST", "/v1/messages")])
        self.assertTrue(use["id"].startswith("toolu_"))


if __name__ == "__main__":
    unittest.main()
