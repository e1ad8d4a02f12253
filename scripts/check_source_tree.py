#!/usr/bin/env python3
"""Guards the checkout against the tests: `record LIST` writes every path of the source tree to
LIST before the tests run, `compare LIST` exits 1 with one line per path that appeared since.
Build trees (folders holding a CMakeCache.txt) and .git are left out: the suite writes only there."""
import os
import sys

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))


def tree():
    paths = set()
    for top, dirs, files in os.walk(ROOT):
        kept = []
        for d in dirs:
            full = os.path.join(top, d)
            if d == ".git" or os.path.isfile(os.path.join(full, "CMakeCache.txt")):
                continue
            kept.append(d)
            paths.add(os.path.relpath(full, ROOT) + "/")
        dirs[:] = kept
        for f in files:
            paths.add(os.path.relpath(os.path.join(top, f), ROOT))
    return paths


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("record", "compare"):
        print("usage: check_source_tree.py record|compare LIST", file=sys.stderr)
        return 2
    mode, listing = sys.argv[1], sys.argv[2]
    if mode == "record":
        with open(listing, "w", encoding="utf-8", errors="surrogateescape") as out:
            out.write("".join(p + "\n" for p in sorted(tree())))
        return 0
    try:
        with open(listing, encoding="utf-8", errors="surrogateescape") as f:
            before = set(f.read().splitlines())
    except FileNotFoundError:
        print("no listing at %s: run it as the cleanup of its fixture" % listing, file=sys.stderr)
        return 1
    appeared = sorted(tree() - before)
    for p in appeared:
        print("left in the source tree by a test: %s" % p)
    return 1 if appeared else 0


if __name__ == "__main__":
    sys.exit(main())
