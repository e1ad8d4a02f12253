#!/usr/bin/env python3
"""Writes the host's plugin marketplace "dravet" with the plugin "qel" around a built vyk.

    package_plugin.py --exe build/vyk --out dist/dravet [--version X.Y.Z]
                      [--changelog CHANGELOG.md] [--hooks plugin/hooks.json]

The version (by default the one `vyk --version` reports) names the plugin's version directory
"qel/<version>/", which gets `vyk` (mode 0755), ".claude-plugin/plugin.json", "hooks/hooks.json"
and "CHANGELOG.md". Directories of other versions stay: sessions started from them keep running
their hooks there until SessionStart moves them on. The marketplace's source names the newest
version present. Every file is written beside its target and renamed over it, so a hook that
runs meanwhile never sees a cut file. Exit 1 with one line on stderr when something is wrong.
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
MARKETPLACE = "dravet"
PLUGIN = "qel"
DESCRIPTION = "vyk: messages between host sessions, live agents and their psyches, session upkeep"
VERSION = re.compile(r"^(\d+)\.(\d+)\.(\d+)$")


def die(message):
    sys.stderr.write("package_plugin: %s\n" % message)
    sys.exit(1)


def version_of(exe):
    try:
        out = subprocess.run([str(exe), "--version"], stdin=subprocess.DEVNULL, capture_output=True,
                             text=True, timeout=30, check=True).stdout
    except (OSError, subprocess.SubprocessError) as e:
        die("cannot run %s --version: %s" % (exe, e))
    words = out.split()
    if len(words) != 2 or words[0] != "vyk":
        die("unexpected version output of %s: %r" % (exe, out))
    return words[1]


def replace(target, write, mode=0o644):
    """Writes TARGET through a sibling and a rename; WRITE fills the open sibling."""
    target.parent.mkdir(parents=True, exist_ok=True)
    tmp = target.with_name("%s.%d.tmp" % (target.name, os.getpid()))
    try:
        with open(tmp, "wb") as f:
            write(f)
        os.chmod(tmp, mode)
        os.replace(tmp, target)
    finally:
        if tmp.exists():
            tmp.unlink()


def replace_text(target, text, mode=0o644):
    replace(target, lambda f: f.write(text.encode("utf-8")), mode)


def replace_copy(target, source, mode):
    def write(f):
        with open(source, "rb") as src:
            shutil.copyfileobj(src, f)
    replace(target, write, mode)


def json_text(value):
    return json.dumps(value, indent=2, ensure_ascii=False) + "\n"


def newest_version(plugin_dir):
    found = []
    for entry in plugin_dir.iterdir():
        m = VERSION.match(entry.name)
        if m and (entry / "vyk").is_file():
            found.append((tuple(int(p) for p in m.groups()), entry.name))
    return max(found)[1]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--exe", required=True, type=Path)
    ap.add_argument("--out", required=True, type=Path)
    ap.add_argument("--version")
    ap.add_argument("--changelog", type=Path, default=REPO / "CHANGELOG.md")
    ap.add_argument("--hooks", type=Path, default=REPO / "plugin" / "hooks.json")
    args = ap.parse_args()

    if not args.exe.is_file() or not os.access(args.exe, os.X_OK):
        die("%s is not an executable file" % args.exe)
    version = args.version or version_of(args.exe)
    if not VERSION.match(version):
        die("version %r is not X.Y.Z" % version)
    try:
        changelog = args.changelog.read_text(encoding="utf-8")
        hooks = json.loads(args.hooks.read_text(encoding="utf-8"))
    except (OSError, ValueError) as e:
        die(str(e))
    if not re.search(r"^## \[%s\] - \d{4}-\d{2}-\d{2}[ \t]*$" % re.escape(version), changelog, re.M):
        die("%s has no section \"## [%s] - YYYY-MM-DD\"" % (args.changelog, version))

    out = args.out
    plugin_dir = out / PLUGIN
    version_dir = plugin_dir / version
    replace_copy(version_dir / "vyk", args.exe, 0o755)
    replace_text(version_dir / "hooks" / "hooks.json", json_text(hooks))
    replace_text(version_dir / "CHANGELOG.md", changelog)
    # plugin.json's version names the host's cache directory of this install.
    replace_text(version_dir / ".claude-plugin" / "plugin.json",
                 json_text({"name": PLUGIN, "version": version, "description": DESCRIPTION,
                            "author": {"name": "vyk"}}))
    newest = newest_version(plugin_dir)
    replace_text(out / ".claude-plugin" / "marketplace.json", json_text({
        "name": MARKETPLACE,
        "owner": {"name": "vyk"},
        "description": "The qel plugin: vyk and its host hooks",
        "plugins": [{"name": PLUGIN, "source": "./%s/%s" % (PLUGIN, newest),
                     "description": DESCRIPTION, "version": newest}],
    }))
    print("%s@%s %s in %s" % (PLUGIN, MARKETPLACE, version, out))


if __name__ == "__main__":
    main()
