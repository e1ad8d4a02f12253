#!/usr/bin/env python3
"""What vyk adds to a tool call inside the real host: the milliseconds the host's debug log
records for each run of vyk's SessionStart, UserPromptSubmit and PreToolUse hooks, beside a hook
that runs `true`, registered the same way in the same plugin and run by the same host events.

The host (the pinned version the host suite uses, offline against its model stand-in) runs
TURNS print-mode turns of one session with a perch made by `$VYK setup`; each turn makes CALLS
Bash tool calls, and every other call sends the perch a message, so the next PreToolUse hook
has one pending.

Run: python3 bench/host_hooks.py [TURNS] [CALLS]   (VYK_BIN, VYK_HOST_CACHE as for the host suite)
"""

import json
import re
import statistics
import sys
import unittest
import uuid
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.dont_write_bytecode = True  # no byte-code caches beside the sources
sys.path.insert(0, str(REPO / "tests" / "host"))
import hostlib  # noqa: E402

_RUN = re.compile(r'^\S+ \[DEBUG\] Hooks: (\w+)(?::\S+)? \[(.*)\] \(plugin qel@dravet\) '
                  r'finished with status (\d+) \((\d+)ms\)$')
MEASURED = {"SessionStart": "plugin-session-start", "UserPromptSubmit": "hook-prompt",
            "PreToolUse": "hook-check"}


def registration():
    """The plugin's own hooks, with a `true` hook beside each measured one."""
    hooks = json.loads((REPO / "plugin" / "hooks.json").read_text())
    for event in MEASURED:
        hooks["hooks"][event].append({"hooks": [{"type": "command", "command": "true", "timeout": 10}]})
    return hooks


def durations(debug_log):
    """{(event, "vyk" or "true"): [ms]} of the runs that ended with status 0."""
    out = {}
    for line in debug_log.splitlines():
        m = _RUN.match(line)
        if not m or m.group(1) not in MEASURED or m.group(3) != "0":
            continue
        command = m.group(2)
        if command == "true":
            key = (m.group(1), "true")
        elif command.endswith('/vyk" ' + MEASURED[m.group(1)]):
            key = (m.group(1), "vyk")
        else:
            continue
        out.setdefault(key, []).append(int(m.group(4)))
    return out


def p95(values):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(0.95 * (len(ordered) - 1) + 0.5))]


def main():
    turns = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    calls = int(sys.argv[2]) if len(sys.argv) > 2 else 6
    try:
        claude = hostlib.require_vyk_and_host()
    except (unittest.SkipTest, RuntimeError) as why:
        print("real-host hook rows not measured: %s" % why)
        return
    found = {}
    with hostlib.Sandbox(claude) as box:
        box.install_vyk(registration())
        sid = str(uuid.uuid4())
        for turn in range(turns):
            replies = [{"bash": '"$VYK" setup benchhost >/dev/null && echo ready'}] if turn == 0 else []
            for n in range(calls):
                send = 'echo "note %d.%d" | "$VYK" send benchhost bench && ' % (turn, n) if n % 2 else ""
                replies.append({"bash": send + "echo call %d" % n})
            replies.append({"text": "turn %d done" % turn})
            box.stub.set_replies(replies)
            run = box.run_print("turn %d" % turn, session_id=None if turn else sid,
                                resume=sid if turn else None)
            if run.returncode != 0:
                raise SystemExit("host run failed: %r" % run)
            for key, ms in durations(run.debug_log).items():
                found.setdefault(key, []).extend(ms)
    print("| hook in the real host (%s) | runs | vyk median | `true` median | vyk p95 | `true` p95 |"
          % hostlib.HOST_VERSION)
    print("|---|---|---|---|---|---|")
    for event, sub in MEASURED.items():
        v, t = found.get((event, "vyk"), []), found.get((event, "true"), [])
        if not v or not t:
            print("| %s `%s` | none recorded | - | - | - | - |" % (event, sub))
            continue
        print("| %s `%s` | %d | %d ms | %d ms | %d ms | %d ms |"
              % (event, sub, len(v), statistics.median(v), statistics.median(t), p95(v), p95(t)))


if __name__ == "__main__":
    main()
