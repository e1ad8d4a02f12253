#!/usr/bin/env python3
"""A live agent whose psyche runs in the real host: `vyk live start` starts the wrapper, which
starts the psyche's host session; a message to the psyche perch resumes that session, the
[REPLY] marker of the model's answer reaches Self's spool, and `vyk live stop` leaves no process.

Needs the built vyk (build/vyk, or VYK_BIN). Run:
    python3 -m unittest discover -s tests/host -p 'test_live*.py' -v
"""

import json
import secrets
import sqlite3
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import hostlib  # noqa: E402

CLAUDE = None


def setUpModule():
    global CLAUDE
    CLAUDE = hostlib.require_vyk_and_host()


def spool_rows(path):
    """(from_id, body) of every message in a perch's spool, oldest first."""
    if not path.exists():
        return []
    try:
        with sqlite3.connect("file:%s?mode=ro" % path, uri=True, timeout=1) as db:
            return db.execute("SELECT from_id, body FROM messages ORDER BY rowid").fetchall()
    except sqlite3.Error:
        return []  # created but not yet holding the table


class LiveAgent(unittest.TestCase):

    def test_psyche_session_resumes_replies_to_self_and_stops(self):
        nonce = secrets.token_hex(8)
        with hostlib.Sandbox(CLAUDE) as box:
            box.install_vyk()
            # The wrapper finds the host program by name on PATH: the real host, given a debug
            # log per run (the only record of hooks that print nothing).
            bin_dir, logs = box.root / "bin", box.root / "psyche-logs"
            bin_dir.mkdir()
            logs.mkdir()
            shim = bin_dir / "claude"
            shim.write_text('#!/bin/sh\nexec "%s" --debug-file "%s/$$.txt" "$@"\n' % (CLAUDE, logs))
            shim.chmod(0o755)
            env = {"PATH": "%s:%s" % (bin_dir, box.env()["PATH"])}
            box.stub.set_replies([{"text": "psyche ready"},
                                  {"text": "noted.\n[REPLY]pong %s[/REPLY]" % nonce}])

            started = box.vyk(["live", "start", "sam", "--period", "600"], env=env)
            self.assertEqual(started.returncode, 0, started)
            self.assertIn("Started sam (psyche sam-psyche, generation 1", started.stdout)
            sent = box.vyk(["send", "sam-psyche", "sam"], stdin="ping %s\n" % nonce, env=env)
            self.assertEqual(sent.returncode, 0, sent)

            psyche = box.qel / "vykery" / "sam-psyche"
            spool = box.qel / "vykery" / "sam" / "spool.db"

            def wrapper_log():
                path = psyche / "wrapper.log"
                return path.read_text(errors="replace") if path.exists() else ""
            try:
                rows = hostlib.poll_until(lambda: spool_rows(spool), 90, "the reply in sam's spool")
            except AssertionError as e:
                raise AssertionError("%s; wrapper log:\n%s" % (e, wrapper_log()))
            self.assertEqual(rows, [("sam-psyche", "pong %s" % nonce)])

            # One host session: started with the psyche's instructions, then resumed with the
            # message, its first answer carried along.
            session = json.loads((psyche / "wrapper-state.json").read_text())["session_uuid"]
            [first, second] = [hostlib.request_text(b) for b in box.stub.conversation_requests()]
            self.assertNotIn(nonce, first)
            self.assertIn("ping %s" % nonce, second)
            self.assertIn("psyche ready", second)
            self.assertEqual(box.vyk_hook_problems(session), [])
            runs = [hostlib.vyk_hook_runs(f.read_text(errors="replace"))
                    for f in logs.glob("*.txt")]  # the host also links "latest" to one of them
            self.assertEqual(len(runs), 2)
            for ran, problems in runs:
                self.assertEqual(problems, [])
                self.assertTrue({"SessionStart", "UserPromptSubmit", "SessionEnd"}
                                <= {event for event, _ in ran}, ran)
            log = wrapper_log()
            self.assertIn("init_session: session %s started" % session, log)
            self.assertIn("[MARKER] REPLY to sam", log)
            # Started from the plugin's directory, as `$LIVE start` is: no handoff to the cache.
            self.assertNotIn("HANDOFF", log)

            stopped = box.vyk(["live", "stop", "sam"], env=env)
            self.assertEqual(stopped.returncode, 0, stopped)
            # Every process started here ran in the sandbox's namespace: none may be left.
            try:
                hostlib.poll_until(lambda: not box.stub.namespace_pids(), 20,
                                   "the wrapper, its poll and the host to end")
            except AssertionError as e:
                raise AssertionError("%s; left: %s" % (e, [
                    (pid, hostlib.cmdline(pid)) for pid in box.stub.namespace_pids()]))
            self.assertFalse((box.qel / "vykery" / ".psyche-wrapper-sam.pid").exists())


if __name__ == "__main__":
    unittest.main()
