"""Harness for running the real host program offline against the loopback model stand-in.

A `Sandbox` owns one temporary tree (config directory, home, project, TMPDIR), one model stub
and the fresh network namespace the stub was started in. Every host run joins that namespace,
so the host reaches 127.0.0.1 of the stub and nothing else. Every process a sandbox starts is
ended by pid when the run or the sandbox ends: the host's process group after each run, and at
close every process still in the sandbox's namespace, then the stub.

Typical use (python unittest):

    claude = hostlib.require_host()          # in setUpModule
    with hostlib.Sandbox(claude) as box:
        mkt = hostlib.write_marketplace(box.root / "mkt", hooks={...})
        box.install_plugin(mkt, "qel@dravet")
        box.stub.reply_bash("echo hi")
        box.stub.reply_text("done")
        run = box.run_print("do it", session_id=str(uuid.uuid4()))
"""

import atexit
import json
import os
import re
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

HOST_VERSION = "2.1.347"
HERE = Path(__file__).resolve().parent
REPO = HERE.parent.parent
STUB = HERE / "model_stub.py"
INSTALLER = HERE / "install_host.sh"
DEFAULT_CACHE = REPO / "build" / "host-cache"
VYK = Path(os.environ.get("VYK_BIN") or REPO / "build" / "vyk").absolute()
PACKAGER = REPO / "scripts" / "package_plugin.py"

# Stands for the run's own debug file in a host command line (see Started).
DEBUG_FILE = "<debug-file>"

RUN_TIMEOUT = 60  # seconds for one host run unless a test says otherwise
INSTALL_TIMEOUT = 900


# Sandboxes not closed yet: closed at exit whatever ended the tests, so that nothing they
# started outlives them. SIGTERM (the suite runner's time limit) unwinds like ^C.
_OPEN = []


def _close_open_sandboxes():
    for box in list(_OPEN):
        box.close()


def _interrupt(signum, frame):
    raise KeyboardInterrupt("SIGTERM")


atexit.register(_close_open_sandboxes)
signal.signal(signal.SIGTERM, _interrupt)


class HostTimeout(AssertionError):
    """A host run outlived its time limit (it and its process group were killed)."""


def in_ci():
    return os.environ.get("CI") == "true"


def _find_missing_tool():
    for tool in ("unshare", "nsenter", "ip", "node", "npm", "flock"):
        if shutil.which(tool) is None:
            return "%s is not installed" % tool
    return None


def _namespace_problem():
    try:
        probe = subprocess.run(["unshare", "-n", "sh", "-c", "ip link set lo up"],
                               stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=10)
    except (OSError, subprocess.TimeoutExpired) as e:
        return "cannot start a network namespace: %s" % e
    if probe.returncode != 0:
        return "cannot start a network namespace (unshare -n): %s" % probe.stderr.strip()
    return None


def find_host(cache=None):
    """Returns (path of the pinned host's `claude`, None) or (None, why it is not there)."""
    problem = _find_missing_tool() or _namespace_problem()
    if problem:
        return None, problem
    override = os.environ.get("VYK_HOST_CLAUDE")
    if override:
        return (override, None) if os.access(override, os.X_OK) else (
            None, "VYK_HOST_CLAUDE=%s is not executable" % override)
    cache = Path(cache or os.environ.get("VYK_HOST_CACHE") or DEFAULT_CACHE)
    try:
        done = subprocess.run(["bash", str(INSTALLER), str(cache)], stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=INSTALL_TIMEOUT)
    except subprocess.TimeoutExpired:
        return None, "installing the host took longer than %d s" % INSTALL_TIMEOUT
    if done.returncode != 0:
        lines = done.stderr.strip().splitlines()
        return None, lines[-1] if lines else "install_host.sh exited %d" % done.returncode
    return done.stdout.strip().splitlines()[-1], None


def require_host(cache=None):
    """The pinned host's path; a missing prerequisite skips the module, or fails it in CI."""
    path, why = find_host(cache)
    if path:
        return path
    if in_ci():
        raise RuntimeError("host suite cannot run in CI: %s" % why)
    sys.stderr.write("host suite did not run: %s\n" % why)
    raise unittest.SkipTest("host suite did not run: %s" % why)


def require_vyk_and_host():
    """The host for a suite that also runs the built vyk; fails when vyk is not built."""
    if not os.access(VYK, os.X_OK):
        raise AssertionError("%s is not built" % VYK)
    return require_host()


def kill_until_gone(list_pids, rounds=20):
    """SIGKILLs what `list_pids()` names until it names nothing (at most `rounds` times)."""
    for _ in range(rounds):
        pids = list_pids()
        if not pids:
            return
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        time.sleep(0.05)


def project_folder_name(path):
    """The host's transcript folder name for a working directory."""
    return re.sub(r"[^A-Za-z0-9]", "-", str(path))


def poll_until(condition, timeout, what):
    """CONDITION's first true value, polled until TIMEOUT seconds have passed (then a failure)."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out after %.0f s waiting for %s" % (timeout, what))
        time.sleep(0.02)


def _kill_group(pgid):
    try:
        os.killpg(pgid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass


class ModelStub:
    """The model stand-in, running in a fresh network namespace of its own."""

    def __init__(self, state_dir):
        self.dir = Path(state_dir)
        self.dir.mkdir(parents=True, exist_ok=True)
        with open(self.dir / "stub.log", "wb") as log:
            self.proc = subprocess.Popen(
                ["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$0" "$1" "$2"',
                 sys.executable, str(STUB), str(self.dir)],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log,
                start_new_session=True)
        self.pid = self.proc.pid
        try:
            self.port = int(poll_until(self._read_port, 10, "the model stub's port"))
        except AssertionError:
            self.stop()
            raise
        self.netns = os.readlink("/proc/%d/ns/net" % self.pid)
        self.base_url = "http://127.0.0.1:%d" % self.port

    def _read_port(self):
        if self.proc.poll() is not None:
            raise AssertionError("model stub exited %s: %s" % (
                self.proc.returncode, (self.dir / "stub.log").read_text(errors="replace")))
        try:
            return (self.dir / "port").read_text().strip()
        except FileNotFoundError:
            return None

    # Replies, taken in order by the conversation requests (those that offer tools).
    def set_replies(self, items):
        """Starts a new queue holding ITEMS; replies still queued are dropped."""
        path = self.dir / "replies.jsonl"
        tmp = self.dir / "replies.jsonl.tmp"
        head = {"queue": secrets.token_hex(8)}
        tmp.write_text("".join(json.dumps(item) + "\n" for item in [head] + list(items)),
                       encoding="utf-8")
        os.replace(tmp, path)

    def reply(self, **item):
        with open(self.dir / "replies.jsonl", "a", encoding="utf-8") as f:
            f.write(json.dumps(item) + "\n")

    def reply_text(self, text):
        self.reply(text=text)

    def reply_bash(self, command, text=None):
        self.reply(bash=command, **({"text": text} if text is not None else {}))

    def reply_tool(self, name, tool_input):
        self.reply(tool=name, input=tool_input)

    def reply_agent(self, prompt, subagent_type="general-purpose", description="sub task"):
        """A tool_use of the host's Agent tool, which starts a sub-agent."""
        self.reply_tool("Agent", {"description": description, "prompt": prompt,
                                  "subagent_type": subagent_type})

    def requests(self):
        """Every request the stub received, oldest first: {"seq","method","path","body"}."""
        try:
            with open(self.dir / "requests.jsonl", encoding="utf-8") as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def conversation_requests(self):
        """The bodies of the POST /v1/messages requests that offered tools."""
        return [r["body"] for r in self.requests()
                if r["method"] == "POST" and r["path"].split("?")[0].endswith("/v1/messages")
                and isinstance(r["body"], dict) and r["body"].get("tools")]

    def namespace_pids(self):
        """Pids of every process in the stub's namespace except the stub itself."""
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) == self.pid:
                continue
            try:
                if os.readlink("/proc/%s/ns/net" % entry) == self.netns:
                    found.append(int(entry))
            except OSError:
                pass
        return found

    def reap(self):
        """Ends every process left in the namespace (all of them were started here)."""
        kill_until_gone(self.namespace_pids)

    def stop(self):
        if self.proc.poll() is None:
            self.reap()
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)


def result_lines(stdout):
    """The JSON result lines in a host's output, one per finished turn."""
    found = []
    for line in stdout.strip().splitlines():
        try:
            value = json.loads(line)
        except ValueError:
            continue
        if isinstance(value, dict) and value.get("type") == "result":
            found.append(value)
    return found


class Run:
    """The outcome of one host run."""

    def __init__(self, args, returncode, stdout, stderr, debug_log=""):
        self.args, self.returncode, self.stdout, self.stderr = args, returncode, stdout, stderr
        self.debug_log = debug_log  # the host's --debug-file, when the run had one

    @property
    def result(self):
        """The (last) JSON result line of `--output-format json` or `stream-json`, or None."""
        found = result_lines(self.stdout)
        return found[-1] if found else None

    def __repr__(self):
        return "Run(%r, rc=%s, stdout=%r, stderr=%r)" % (
            self.args, self.returncode, self.stdout[-2000:], self.stderr[-2000:])


class Started:
    """A program started in a sandbox; its output goes through files, so it never blocks. Its
    input is STDIN from a file, or, when STDIN is None, a pipe fed user messages (`send_user`)."""

    def __init__(self, box, argv, args, stdin, env, cwd):
        self.box, self.args = box, args
        io = Path(tempfile.mkdtemp(prefix="run-", dir=str(box.root)))
        self.debug_path = io / "debug.txt"
        argv = [a if a != DEBUG_FILE else str(self.debug_path) for a in argv]
        (io / "in").write_text(stdin or "", encoding="utf-8")
        self.out_path, self.err_path = io / "out", io / "err"
        with open(io / "in", "rb") as i, open(self.out_path, "wb") as o, \
                open(self.err_path, "wb") as e:
            self.proc = subprocess.Popen(argv, cwd=str(cwd or box.project), env=box.env(env),
                                         stdin=subprocess.PIPE if stdin is None else i, stdout=o,
                                         stderr=e, start_new_session=True)
        self.pid = self.proc.pid

    def send_user(self, text):
        """One user message on the piped input, as `--input-format stream-json` reads it."""
        line = {"type": "user", "message": {"role": "user", "content": text}}
        self.proc.stdin.write((json.dumps(line) + "\n").encode())
        self.proc.stdin.flush()

    def output(self):
        """What the program has written to stdout so far."""
        return self._read(self.out_path)

    def finish(self, timeout=RUN_TIMEOUT):
        """Waits for the end (a piped input is closed first); past TIMEOUT kills it, what it left
        in the namespace, and fails."""
        if self.proc.stdin:
            self.proc.stdin.close()
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            _kill_group(self.pid)
            self.box.stub.reap()  # hooks run in sessions of their own, out of the host's group
            self.proc.wait()
            raise HostTimeout("run %r outlived %d s; stdout %r stderr %r" % (
                self.args, timeout, self._read(self.out_path)[-2000:],
                self._read(self.err_path)[-2000:]))
        finally:
            _kill_group(self.pid)  # hooks or tool commands left behind in its group
        return Run(self.args, self.proc.returncode, self._read(self.out_path),
                   self._read(self.err_path), self._read(self.debug_path))

    @staticmethod
    def _read(path):
        try:
            return path.read_text(encoding="utf-8", errors="replace")
        except FileNotFoundError:
            return ""


class Sandbox:
    """One temporary host world: config directory, home, project, model stub, namespace."""

    def __init__(self, claude, keep=False):
        self.claude = claude
        self.keep = keep or os.environ.get("VYK_HOST_KEEP") == "1"
        self.root = Path(tempfile.mkdtemp(prefix="vyk-host-"))
        self.config = self.root / "config"
        self.home = self.root / "home"
        self.project = self.root / "project"
        self.tmp = self.root / "tmp"
        self.qel = self.root / "qel"
        self.plugin_vyk = None  # set by install_vyk
        for d in (self.config, self.home, self.project, self.tmp, self.qel):
            d.mkdir()
        try:
            self.stub = ModelStub(self.root / "stub")
        except BaseException:
            shutil.rmtree(self.root, ignore_errors=True)
            raise
        _OPEN.append(self)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        if self in _OPEN:
            _OPEN.remove(self)
        self.stub.stop()
        if not self.keep:
            shutil.rmtree(self.root, ignore_errors=True)

    def env(self, extra=None):
        env = {
            "PATH": os.environ.get("PATH", "/usr/local/bin:/usr/bin:/bin"),
            "HOME": str(self.home),
            "TMPDIR": str(self.tmp),
            "LANG": "C.UTF-8",
            "QEL_HOME": str(self.qel),
            "CLAUDE_CONFIG_DIR": str(self.config),
            "ANTHROPIC_BASE_URL": self.stub.base_url,
            "ANTHROPIC_API_KEY": "sk-ant-stub-key",
            "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC": "1",
            "DISABLE_TELEMETRY": "1",
            "DISABLE_ERROR_REPORTING": "1",
            "DISABLE_AUTOUPDATER": "1",
        }
        env.update(extra or {})
        return env

    def start(self, args, stdin="", env=None, cwd=None, program=None):
        """Starts PROGRAM (the host by default) with ARGS in the sandbox's namespace.

        nsenter execs the program, so the returned process's pid is the program's own.
        """
        argv = ["nsenter", "-t", str(self.stub.pid), "-n", "--", program or self.claude] + list(args)
        return Started(self, argv, args, stdin, env, cwd)

    def run(self, args, stdin="", timeout=RUN_TIMEOUT, env=None, cwd=None, program=None):
        """Runs the host with ARGS in the sandbox's namespace; kills it and its group on timeout."""
        return self.start(args, stdin, env, cwd, program).finish(timeout)

    def vyk(self, args, stdin="", env=None, timeout=30):
        """Runs vyk ARGS in the sandbox's namespace with the sandbox's environment: the plugin's
        copy once `install_vyk` has installed it (as `$VYK` in a session), else the built one."""
        return self.run(args, stdin=stdin, timeout=timeout, env=env,
                        program=str(self.plugin_vyk or VYK))

    def print_args(self, session_id=None, resume=None, allowed_tools=("Bash",), extra_args=()):
        args = ["-p", "--output-format", "json"]
        if session_id:
            args += ["--session-id", session_id]
        if resume:
            args += ["--resume", resume]
        if allowed_tools:
            args += ["--allowedTools", ",".join(allowed_tools)]
        # The debug log is the only record of hooks that print nothing.
        return args + ["--debug-file", DEBUG_FILE] + list(extra_args)

    def run_print(self, prompt, session_id=None, resume=None, allowed_tools=("Bash",),
                  extra_args=(), **kw):
        """One `-p` turn with the prompt on stdin and `--output-format json`."""
        return self.run(self.print_args(session_id, resume, allowed_tools, extra_args),
                        stdin=prompt, **kw)

    def start_print(self, prompt, session_id=None, resume=None, allowed_tools=("Bash",),
                    extra_args=(), **kw):
        """`run_print` without waiting: call `finish` on the result."""
        return self.start(self.print_args(session_id, resume, allowed_tools, extra_args),
                          stdin=prompt, **kw)

    def start_stream(self, session_id, allowed_tools=("Bash",)):
        """A `-p` session that reads user messages from a pipe, one JSON line each (`send_user`),
        and reports each turn's end as a result line of `--output-format stream-json`."""
        return self.start(["-p", "--input-format", "stream-json", "--output-format", "stream-json",
                           "--verbose", "--session-id", session_id,
                           "--allowedTools", ",".join(allowed_tools), "--debug-file", DEBUG_FILE],
                          stdin=None)

    def install_plugin(self, marketplace_dir, plugin_id):
        """Adds a directory marketplace and installs PLUGIN_ID with the host's own commands."""
        for args in (["plugin", "marketplace", "add", str(marketplace_dir)],
                     ["plugin", "install", plugin_id]):
            run = self.run(args)
            if run.returncode != 0:
                raise AssertionError("claude %s failed: %r" % (" ".join(args), run))

    def install_vyk(self, hooks=None):
        """Packages vyk as `make plugin` does (marketplace "dravet", plugin "qel") under the
        sandbox and installs it with the host's plugin commands; returns the marketplace dir."""
        mkt = self.root / "dist" / "dravet"
        argv = [sys.executable, str(PACKAGER), "--exe", str(VYK), "--out", str(mkt)]
        if hooks is not None:
            registration = self.root / "hooks.json"
            registration.write_text(json.dumps(hooks, indent=2))
            argv += ["--hooks", str(registration)]
        done = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=60)
        if done.returncode != 0:
            raise AssertionError("packaging the plugin failed: %s" % done.stderr)
        self.install_plugin(mkt, "qel@dravet")
        # A directory marketplace's hooks run from the marketplace, not from the cache.
        [version] = [d.name for d in (mkt / "qel").iterdir()]
        self.plugin_vyk = mkt / "qel" / version / "vyk"
        return mkt

    def vyk_hook_problems(self, session_id, run=None, cwd=None):
        """What is wrong with the vyk hooks of a session: every vyk hook result in its transcript,
        and every vyk hook run in RUN's debug log, must be a success within 1 s. Returns a list
        of descriptions (empty when all is well)."""
        problems = [] if run is None else vyk_hook_runs(run.debug_log)[1]
        for att in self.hook_attachments(session_id, cwd=cwd):
            if "/vyk" not in str(att.get("command", "")):
                continue
            if att["type"] != "hook_success":
                problems.append("%s: %s" % (att.get("hookName"), json.dumps(att)[:600]))
            elif not isinstance(att.get("durationMs"), int) or att["durationMs"] >= 1000:
                problems.append("%s took %s ms" % (att.get("hookName"), att.get("durationMs")))
        return problems

    # Files the host keeps.
    def settings(self):
        return json.loads((self.config / "settings.json").read_text())

    def installed_plugins(self):
        return json.loads((self.config / "plugins" / "installed_plugins.json").read_text())

    def transcript_path(self, session_id, cwd=None):
        """The session's transcript for CWD (the project by default); without CWD, the one
        transcript of that session in whatever project it ran."""
        path = (self.config / "projects" / project_folder_name(cwd or self.project)
                / ("%s.jsonl" % session_id))
        if cwd is None and not path.exists():
            found = list((self.config / "projects").glob("*/%s.jsonl" % session_id))
            if len(found) == 1:
                return found[0]
        return path

    def transcript(self, session_id, cwd=None):
        path = self.transcript_path(session_id, cwd)
        with open(path, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]

    def hook_attachments(self, session_id, event=None, cwd=None):
        """The `attachment` objects of hook results (type "hook_..."), optionally of one event."""
        found = []
        for entry in self.transcript(session_id, cwd):
            att = entry.get("attachment") if entry.get("type") == "attachment" else None
            if isinstance(att, dict) and str(att.get("type", "")).startswith("hook_") and (
                    event is None or att.get("hookEvent") == event):
                found.append(att)
        return found

    def session_env_dir(self, session_id):
        return self.config / "session-env" / session_id


def write_marketplace(root, hooks, marketplace="dravet", plugin="qel", version="0.1.0",
                      files=None):
    """Writes a directory marketplace holding one plugin; returns the marketplace directory.

    HOOKS maps an event name to a list of {"command", optional "matcher", optional "timeout"}.
    FILES maps a path inside the plugin's version directory to (text, mode).
    """
    root = Path(root)
    plugin_dir = root / plugin / version
    (root / ".claude-plugin").mkdir(parents=True, exist_ok=True)
    (plugin_dir / ".claude-plugin").mkdir(parents=True, exist_ok=True)
    (plugin_dir / "hooks").mkdir(exist_ok=True)
    (root / ".claude-plugin" / "marketplace.json").write_text(json.dumps({
        "name": marketplace, "owner": {"name": "vyk tests"},
        "plugins": [{"name": plugin, "source": "./%s/%s" % (plugin, version),
                     "description": "test plugin", "version": version}]}, indent=2))
    (plugin_dir / ".claude-plugin" / "plugin.json").write_text(json.dumps({
        "name": plugin, "version": version, "description": "test plugin"}, indent=2))
    registration = {}
    for event, entries in hooks.items():
        groups = []
        for entry in entries:
            group = {"hooks": [{"type": "command", "command": entry["command"],
                                "timeout": entry.get("timeout", 10)}]}
            if "matcher" in entry:
                group["matcher"] = entry["matcher"]
            groups.append(group)
        registration[event] = groups
    (plugin_dir / "hooks" / "hooks.json").write_text(json.dumps({"hooks": registration}, indent=2))
    for rel, (text, mode) in (files or {}).items():
        path = plugin_dir / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
        path.chmod(mode)
    return root


def request_text(body):
    """All the text a request sends to the model, as one string (messages, system, tool results)."""
    return json.dumps(body, ensure_ascii=False)


_HOOK_RUN = re.compile(r'^\S+ \[DEBUG\] Hooks: (\w+)(?::\S+)? \[.*/vyk" ([\w-]+)\] \(plugin qel@dravet\) '
                       r'finished with status (\d+) \((\d+)ms\)$')
_HOOK_END = re.compile(r'^\S+ \[DEBUG\] (SessionEnd):\S+ \[.*/vyk" ([\w-]+)\] completed with status (\d+)$')


def vyk_hook_runs(debug_log):
    """The vyk hook runs a host debug log reports, and what is wrong with them.

    Returns ([(event, subcommand)], [problem]): a problem is a run that did not end with status
    0 within 1 s, or any other line about a vyk hook command but its context notice.
    """
    runs, problems = [], []
    for line in debug_log.splitlines():
        if '/vyk" ' not in line:
            continue
        m = _HOOK_RUN.match(line)
        if m:
            runs.append((m.group(1), m.group(2)))
            if m.group(3) != "0" or int(m.group(4)) >= 1000:
                problems.append(line)
            continue
        m = _HOOK_END.match(line)
        if m:
            runs.append((m.group(1), m.group(2)))
            if m.group(3) != "0":
                problems.append(line)
            continue
        if "provided additionalContext" not in line:
            problems.append(line)
    return runs, problems


def cmdline(pid):
    """A process's command line as one string ("" once it has gone)."""
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().replace(b"\0", b" ").decode(errors="replace").strip()
    except OSError:
        return ""
