#!/usr/bin/env python3
"""Runs the host suite: every tests/host/test_*.py module against the pinned real host (installed
once into the cache under build/), offline in network namespaces, the modules side by side.

    run_suite.py [-j JOBS] [MODULE...]        (VYK_BIN names the vyk to test, default build/vyk)

Exit 0 when every module passed; 1 when one failed, or when a prerequisite (npm, node, the right
to make a network namespace) is missing under CI=true; 77 when a prerequisite is missing outside
CI, after one line saying that the suite did not run and why.
"""

import argparse
import os
import re
import secrets
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

# No byte-code caches beside the sources: the suite never writes into the checkout.
sys.dont_write_bytecode = True
sys.path.insert(0, str(Path(__file__).resolve().parent))
import hostlib  # noqa: E402

SKIPPED = 77
DEADLINE = 240  # seconds for the whole suite; CTest allows it 300
GRACE = 10  # seconds a module has to close its sandboxes after SIGTERM
TOKEN_VAR = "VYK_HOST_SUITE_RUN"  # inherited by every process the suite starts


def processes_with(token):
    """Pids of the processes whose environment carries TOKEN_VAR=TOKEN."""
    needle = ("%s=%s" % (TOKEN_VAR, token)).encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open("/proc/%s/environ" % entry, "rb") as f:
                if needle in f.read().split(b"\0"):
                    found.append(int(entry))
        except OSError:
            pass
    return found


def end_left_over(token):
    """Ends, by pid, whatever the suite started and is still running; returns what it found."""
    left = {pid: hostlib.cmdline(pid) for pid in processes_with(token)}
    hostlib.kill_until_gone(lambda: processes_with(token))
    return left


class Module:
    def __init__(self, name, env, out_dir):
        self.name = name
        self.log = Path(out_dir) / (name + ".log")
        self.started = time.monotonic()
        with open(self.log, "wb") as log:
            self.proc = subprocess.Popen([sys.executable, "-m", "unittest", "-v", name],
                                         cwd=str(hostlib.HERE), env=env, stdin=subprocess.DEVNULL,
                                         stdout=log, stderr=subprocess.STDOUT,
                                         start_new_session=True)
        self.took = None

    def poll(self):
        if self.took is None and self.proc.poll() is not None:
            self.took = time.monotonic() - self.started
        return self.took is not None

    def stop(self):
        """SIGTERM (the module closes its sandboxes), then SIGKILL to its process group."""
        for sig, wait in ((signal.SIGTERM, GRACE), (signal.SIGKILL, 5)):
            try:
                os.killpg(self.proc.pid, sig)
            except ProcessLookupError:
                pass
            try:
                self.proc.wait(wait)
                break
            except subprocess.TimeoutExpired:
                continue
        self.poll()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("-j", "--jobs", type=int, default=int(os.environ.get("VYK_HOST_JOBS", "4")))
    ap.add_argument("modules", nargs="*")
    opts = ap.parse_args()
    begun = time.monotonic()

    if not os.access(hostlib.VYK, os.X_OK):
        print("host suite failed: %s is not built" % hostlib.VYK, flush=True)
        return 1
    claude, why = hostlib.find_host()
    if not claude:
        if hostlib.in_ci():
            print("host suite failed: %s (CI=true: nothing is skipped)" % why, flush=True)
            return 1
        print("host suite did not run: %s" % why, flush=True)
        return SKIPPED

    names = opts.modules or sorted(p.stem for p in hostlib.HERE.glob("test_*.py"))
    token = secrets.token_hex(8)
    env = dict(os.environ, VYK_HOST_CLAUDE=claude, VYK_BIN=str(hostlib.VYK), PYTHONDONTWRITEBYTECODE="1",
               **{TOKEN_VAR: token})
    failed = []
    with tempfile.TemporaryDirectory(prefix="vyk-host-suite-") as out_dir:
        waiting, running, done = list(names), [], []
        try:
            while waiting or running:
                while waiting and len(running) < max(1, opts.jobs):
                    running.append(Module(waiting.pop(0), env, out_dir))
                for m in [m for m in running if m.poll()]:
                    running.remove(m)
                    done.append(m)
                if time.monotonic() - begun > DEADLINE:
                    for m in running:
                        m.stop()
                        failed.append("%s outlived the suite's %d s" % (m.name, DEADLINE))
                    done += running
                    running, waiting = [], []
                time.sleep(0.05)
        finally:
            for m in running:
                m.stop()
            left = end_left_over(token)
        for m in done:
            text = m.log.read_text(errors="replace")
            ok = m.proc.returncode == 0
            if ok and hostlib.in_ci() and re.search(r"^OK \(.*skipped=", text, re.M):
                ok = False  # under CI nothing is skipped
                failed.append("%s skipped tests (CI=true)" % m.name)
            summary = [line for line in text.splitlines() if line.startswith("Ran ")]
            print("host suite: %s %s (%s, %.1f s)" % (
                m.name, "ok" if ok else "FAILED", summary[-1][4:] if summary else "no result",
                m.took or 0), flush=True)
            if not ok:
                if not any(f.startswith(m.name + " ") for f in failed):
                    failed.append(m.name)
                sys.stdout.write(text)
    if left:
        failed.append("processes left running: %s" % left)
    print("host suite: %s in %.1f s" % ("passed" if not failed else "FAILED: " + "; ".join(failed),
                                        time.monotonic() - begun), flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
