#!/usr/bin/env python3
"""The real host installs the package `make plugin` writes, with its own plugin commands, and
runs vyk's hooks from it: SessionStart publishes the executable and mirrors it into the settings,
which the host still accepts (a second session's hooks run), and the first prompt of the user's
session carries the primer. A newer version packaged beside it is taken by the host's update
commands, and the plugin uninstalls.

Needs the built vyk (build/vyk). Run:
    python3 -m unittest discover -s tests/host -p 'test_plugin*.py' -v
"""

import json
import os
import subprocess
import sys
import unittest
import uuid
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import hostlib  # noqa: E402

CLAUDE = None
VYK = hostlib.VYK
PACKAGER = hostlib.PACKAGER


def setUpModule():
    global CLAUDE
    if not os.access(VYK, os.X_OK):
        raise AssertionError("%s is not built" % VYK)
    CLAUDE = hostlib.require_host()


def version():
    return subprocess.run([str(VYK), "--version"], capture_output=True, text=True,
                          check=True).stdout.split()[1]


def bump(v):
    major, minor, patch = (int(p) for p in v.split("."))
    return "%d.%d.%d" % (major, minor, patch + 1)


class PluginInstall(unittest.TestCase):

    def assert_vyk_finds(self, box, install):
        """vyk reads the install path from the host's manifest as the hand-off does: `doctor`
        names it, and a wrapper's poll run from elsewhere defers to the executable there."""
        doctor = box.vyk(["doctor"])
        self.assertIn("[Pass] plugin: %s\n" % install, doctor.stdout, doctor)
        poll = box.vyk(["poll", "handoff-probe", "listen", "--once", "--pulse-interval", "5"],
                       env={"VYK_UNDER_WRAPPER": "1"})
        self.assertEqual((poll.returncode, poll.stdout), (2, ""), poll)  # 2: deferred to a hand-off

    def test_package_installs_and_its_hooks_run(self):
        with hostlib.Sandbox(CLAUDE) as box:
            mkt = box.root / "dist" / "dravet"
            subprocess.run([sys.executable, str(PACKAGER), "--exe", str(VYK), "--out", str(mkt)],
                           check=True, capture_output=True)
            box.install_plugin(mkt, "qel@dravet")
            v = version()
            [entry] = box.installed_plugins()["plugins"]["qel@dravet"]
            install = box.config / "plugins" / "cache" / "dravet" / "qel" / v
            self.assertEqual(entry["installPath"], str(install))
            self.assertTrue(os.access(install / "vyk", os.X_OK))
            self.assert_vyk_finds(box, install)

            # Two sessions: the second shows that the settings as SessionStart rewrote them
            # are still read by the host (it runs no hook at all from settings it rejects).
            source_vyk = str(mkt / "qel" / v / "vyk")
            for n in range(2):
                box.stub.set_replies([{"text": "done %d" % n}])
                sid = str(uuid.uuid4())
                run = box.run_print("hello %d" % n, session_id=sid)
                self.assertEqual(run.returncode, 0, run)
                self.assertEqual(run.result["result"], "done %d" % n, run)
                env_file = box.session_env_dir(sid) / "sessionstart-hook-0.sh"
                self.assertEqual(env_file.read_text(),
                                 'export VYK="%s"\nexport LIVE="%s live"\nexport VYK_SESSION_ID="%s"\n'
                                 % (source_vyk, source_vyk, sid))
                self.assertEqual(box.vyk_hook_problems(sid, run), [])
                sent = "\n".join(hostlib.request_text(b)
                                 for b in box.stub.conversation_requests())
                if n == 0:
                    self.assertIn("UserPromptSubmit hook success: <qel-primer>", sent)
            settings = box.settings()
            self.assertEqual(settings["env"], {"VYK": source_vyk, "LIVE": source_vyk + " live"})
            self.assertEqual(settings["enabledPlugins"], {"qel@dravet": True})
            self.assertEqual(json.loads((install / "hooks" / "hooks.json").read_text()),
                             json.loads((hostlib.REPO / "plugin" / "hooks.json").read_text()))

            # The update the README describes: a newer version beside the first, then the host's
            # marketplace and plugin updates. The next session runs the newer directory's hooks.
            newer = bump(v)
            changelog = box.root / "CHANGELOG.md"
            changelog.write_text("# Changelog\n\n## [%s] - 2026-12-16\n- next\n\n## [%s] - 2026-12-15\n- this\n"
                                 % (newer, v))
            subprocess.run([sys.executable, str(PACKAGER), "--exe", str(VYK), "--out", str(mkt),
                            "--version", newer, "--changelog", str(changelog)],
                           check=True, capture_output=True)
            for args in (["plugin", "marketplace", "update", "dravet"], ["plugin", "update", "qel@dravet"]):
                run = box.run(args)
                self.assertEqual(run.returncode, 0, run)
            [entry] = box.installed_plugins()["plugins"]["qel@dravet"]
            self.assertEqual(entry["installPath"], str(install.parent / newer))
            self.assertTrue((install / ".orphaned_at").exists())
            self.assert_vyk_finds(box, install.parent / newer)
            box.stub.set_replies([{"text": "done"}])
            sid = str(uuid.uuid4())
            self.assertEqual(box.run_print("hello", session_id=sid).returncode, 0)
            newer_vyk = str(mkt / "qel" / newer / "vyk")
            self.assertIn('export VYK="%s"\n' % newer_vyk,
                          (box.session_env_dir(sid) / "sessionstart-hook-0.sh").read_text())
            self.assertEqual(box.settings()["env"]["VYK"], newer_vyk)

            run = box.run(["plugin", "uninstall", "qel@dravet"])
            self.assertEqual(run.returncode, 0, run)
            self.assertNotIn("qel@dravet", box.installed_plugins()["plugins"])


if __name__ == "__main__":
    unittest.main()
