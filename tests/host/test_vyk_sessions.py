#!/usr/bin/env python3
"""Whole sessions of the real host with vyk installed as its plugin, offline: the environment file
SessionStart writes (and what a resume adds to it), a message sent into a running session reaching
the model once (through a tool call's hook, and between two turns of one host process through the
prompt hook), sub-agent hooks, and hook input vyk cannot read. In every session each vyk hook
ends with success within 1 s and the host says nothing about hooks on stderr.

Needs the built vyk (build/vyk, or VYK_BIN). Run:
    python3 -m unittest discover -s tests/host -p 'test_vyk*.py' -v
"""

import json
import secrets
import sqlite3
import sys
import unittest
import uuid
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import hostlib  # noqa: E402

CLAUDE = None


def setUpModule():
    global CLAUDE
    CLAUDE = hostlib.require_vyk_and_host()


def snippets(texts, needle, width=300):
    """Where NEEDLE occurs in each of TEXTS, for a failure message."""
    out = []
    for i, text in enumerate(texts):
        at = text.find(needle)
        while at >= 0:
            out.append("request %d: ...%s..." % (i, text[max(0, at - width):at + len(needle) + 40]))
            at = text.find(needle, at + 1)
    return "\n".join(out)


def env_lines(vyk, session_id):
    return ('export VYK="%s"\nexport LIVE="%s live"\nexport VYK_SESSION_ID="%s"\n'
            % (vyk, vyk, session_id))


class VykSession(unittest.TestCase):
    """Sessions of one sandbox with the packaged plugin installed."""

    @classmethod
    def setUpClass(cls):
        cls.box = hostlib.Sandbox(CLAUDE)
        try:
            cls.box.install_vyk()
            cls.vyk = str(cls.box.plugin_vyk)
        except BaseException:
            cls.box.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.box.close()

    def assertSessionHealthy(self, run, session_id, events=("SessionStart", "UserPromptSubmit",
                                                            "PreToolUse", "SessionEnd")):
        """The run succeeded, each vyk hook it ran succeeded within 1 s, and the host printed
        nothing about hooks on stderr."""
        self.assertEqual(run.returncode, 0, run)
        self.assertEqual((run.result["subtype"], run.result["is_error"]), ("success", False), run)
        self.assertEqual(self.box.vyk_hook_problems(session_id, run), [])
        ran = {event for event, _ in hostlib.vyk_hook_runs(run.debug_log)[0]}
        self.assertTrue(set(events) <= ran, ran)
        self.assertNotIn("hook", run.stderr.lower(), run)

    def requests_since(self, count):
        return [hostlib.request_text(b) for b in self.box.stub.conversation_requests()[count:]]

    def test_env_file_reaches_bash_and_a_resume_adds_no_duplicates(self):
        sid = str(uuid.uuid4())
        env_file = self.box.session_env_dir(sid) / "sessionstart-hook-0.sh"
        settings = self.box.config / "settings.json"
        echo = 'echo "vyk=$VYK live=$LIVE sid=$VYK_SESSION_ID"'
        seen = "vyk=%s live=%s live sid=%s" % (self.vyk, self.vyk, sid)
        for n, kw in enumerate(({"session_id": sid}, {"resume": sid})):
            if n:
                # Shows that the resume's SessionStart ran vyk: it mirrors the file into these.
                settings.write_text(json.dumps(dict(self.box.settings(), env={})))
            before = len(self.box.stub.conversation_requests())
            self.box.stub.set_replies([{"bash": echo}, {"text": "turn %d" % n}])
            run = self.box.run_print("show the variables", **kw)
            self.assertSessionHealthy(run, sid)
            self.assertEqual(run.result["result"], "turn %d" % n)
            self.assertIn(seen, self.requests_since(before)[-1])
            # vyk appends its three lines at every start; the host keeps one copy of an append
            # that repeats the file, so a resume leaves the file as it was.
            self.assertEqual(env_file.read_text(), env_lines(self.vyk, sid))
            self.assertEqual(self.box.settings()["env"],
                             {"VYK": self.vyk, "LIVE": self.vyk + " live"})
        self.assertEqual(sorted(p.name for p in env_file.parent.iterdir()), [env_file.name])

    def test_message_sent_into_the_session_reaches_the_model_once(self):
        sid = str(uuid.uuid4())
        nonce = secrets.token_hex(8)
        flag = self.box.root / "sent"
        perch = self.box.qel / "vykery" / "alpha"
        # The first tool call sets up a perch and waits (bounded) until the test has sent to it;
        # the second tool call's PreToolUse hook is the first hook to run after the send.
        setup = ('"$VYK" setup alpha && i=0; while [ ! -e "%s" ] && [ $i -lt 600 ]; '
                 'do sleep 0.05; i=$((i+1)); done; echo set up' % flag)
        self.box.stub.set_replies([{"bash": setup}, {"bash": "echo second"},
                                   {"bash": "echo third"}, {"text": "all read"}])
        before = len(self.box.stub.conversation_requests())
        started = self.box.start_print("take part in messaging", session_id=sid)
        hostlib.poll_until(lambda: (perch / "ready").exists() or started.proc.poll() is not None,
                           30, "the perch alpha")
        info = json.loads((perch / "info.json").read_text())
        # Its parent is the host process (nsenter execs the host, so the started pid is it).
        self.assertEqual(info["parent_pid"], started.pid)
        sent = self.box.vyk(["send", "alpha", "tester"], stdin="the word is %s\n" % nonce)
        self.assertEqual(sent.returncode, 0, sent)
        flag.touch()
        run = started.finish()

        self.assertSessionHealthy(run, sid)
        self.assertEqual(run.result["result"], "all read")
        texts = self.requests_since(before)
        # Requests: the prompt; after the set-up; after the second call, whose PreToolUse hook
        # took the message; after the third, whose hook had nothing more to say. The text
        # arrives once and is never shown again.
        self.assertEqual([t.count(nonce) for t in texts], [0, 0, 1, 1], snippets(texts, nonce))
        self.assertIn("PreToolUse:Bash hook additional context: <vyk_messages>", texts[2])
        carried = [a for a in self.box.hook_attachments(sid) if nonce in json.dumps(a)
                   and a["type"] == "hook_additional_context"]
        self.assertEqual(len(carried), 1, carried)

    def test_message_sent_between_turns_reaches_the_model_once_through_the_prompt_hook(self):
        sid = str(uuid.uuid4())
        nonce = secrets.token_hex(8)
        perch = self.box.qel / "vykery" / "bravo"  # not the other test's perch: one home for both
        # One host process, two user turns: the first sets up a perch; the message is sent when
        # that turn has ended, so the second turn's UserPromptSubmit hook is the first to see it.
        self.box.stub.set_replies([{"bash": '"$VYK" setup bravo && echo set up'},
                                   {"text": "turn one"}, {"text": "turn two"}])
        before = len(self.box.stub.conversation_requests())
        started = self.box.start_stream(sid)
        started.send_user("take part in messaging")
        hostlib.poll_until(lambda: hostlib.result_lines(started.output())
                           or started.proc.poll() is not None, 30, "the end of the first turn")
        self.assertEqual(json.loads((perch / "info.json").read_text())["parent_pid"], started.pid)
        sent = self.box.vyk(["send", "bravo", "tester"], stdin="the word is %s\n" % nonce)
        self.assertEqual(sent.returncode, 0, sent)
        started.send_user("anything new?")
        run = started.finish()

        self.assertSessionHealthy(run, sid, ("SessionStart", "UserPromptSubmit", "PreToolUse",
                                             "SessionEnd"))
        self.assertEqual([r["result"] for r in hostlib.result_lines(run.stdout)],
                         ["turn one", "turn two"])
        texts = self.requests_since(before)
        # Requests: the first prompt; after the set-up; the second prompt, which carries it.
        self.assertEqual([t.count(nonce) for t in texts], [0, 0, 1], snippets(texts, nonce))
        element = '<vyk_message from="tester" priority="high">the word is %s</vyk_message>' % nonce
        self.assertIn(json.dumps("UserPromptSubmit hook success: <vyk_messages>\n" + element)[1:-1],
                      texts[2])
        carried = [a for a in self.box.hook_attachments(sid) if nonce in json.dumps(a)]
        self.assertEqual([a["hookEvent"] for a in carried], ["UserPromptSubmit"], carried)
        with sqlite3.connect(str(perch / "spool.db")) as db:
            self.assertEqual(db.execute("SELECT delivered FROM messages").fetchall(), [(1,)])

    def test_sub_agent_hooks_succeed_and_print_nothing(self):
        sid = str(uuid.uuid4())
        self.box.stub.set_replies([
            {"tool": "Agent", "input": {"description": "look", "prompt": "look around",
                                         "subagent_type": "general-purpose"}},
            {"text": "sub-agent done", "to": "subagent"},
            {"text": "waiting"}, {"text": "main done"}])
        run = self.box.run_print("use a sub-agent", session_id=sid)
        self.assertSessionHealthy(run, sid, ("SessionStart", "PreToolUse", "SubagentStart",
                                             "SubagentStop", "SessionEnd"))
        # They print nothing, so the host records nothing of theirs.
        self.assertEqual([a for a in self.box.hook_attachments(sid)
                          if a.get("hookEvent", "").startswith("Subagent")], [])


# Hook input vyk cannot read, one kind per event, fed through the real host's hook runner.
MALFORMED = {
    "SessionStart": ("plugin-session-start", r'{\"session_id\": 7, \"source\": \"startup\"}'),
    "UserPromptSubmit": ("hook-prompt", r"\377\376{"),
    "PreToolUse": ("hook-check", r'{\"session_id\":\"a\",\"session_id\":\"b\"}'),
    "SessionEnd": ("cleanup-session", r'{\"session_id\":'),
}


class MalformedHookInput(unittest.TestCase):

    def test_session_completes_and_every_hook_succeeds(self):
        hooks = {"hooks": {event: [{"hooks": [{
            "type": "command", "timeout": 10,
            "command": 'printf "%s" | "${CLAUDE_PLUGIN_ROOT}/vyk" %s' % (text, sub)}]}]
            for event, (sub, text) in MALFORMED.items()}}
        with hostlib.Sandbox(CLAUDE) as box:
            box.install_vyk(hooks)
            vyk = str(box.plugin_vyk)
            sid = str(uuid.uuid4())
            box.stub.set_replies([{"bash": 'echo "vyk=$VYK"'}, {"text": "still fine"}])
            run = box.run_print("hello", session_id=sid)

            self.assertEqual(run.returncode, 0, run)
            self.assertEqual(run.result["result"], "still fine")
            self.assertEqual(box.vyk_hook_problems(sid, run), [])
            self.assertNotIn("hook", run.stderr.lower(), run)
            ran = {event for event, _ in hostlib.vyk_hook_runs(run.debug_log)[0]}
            self.assertEqual(ran, set(MALFORMED), run.debug_log[-3000:])
            # Without a readable session id only the executable's lines are written.
            env_file = box.session_env_dir(sid) / "sessionstart-hook-0.sh"
            self.assertEqual(env_file.read_text(),
                             'export VYK="%s"\nexport LIVE="%s live"\n' % (vyk, vyk))
            self.assertIn("vyk=%s" % vyk,
                          hostlib.request_text(box.stub.conversation_requests()[-1]))


if __name__ == "__main__":
    unittest.main()
