#!/usr/bin/env python3
"""Checks the source layout: a folder includes only its own or lower folders, and no two modules
include each other, directly or through others. Exit 1 with one line per fault."""
import os
import re
import sys

BASE = {"sys", "perch", "messaging", "tracked", "live"}
# The folders each folder may include besides itself.
ALLOWED = {
    "sys": set(),
    "perch": {"sys"},
    "cli": {"sys"},
    "messaging": {"sys", "perch"},
    "tracked": {"sys", "perch", "messaging"},
    "live": {"sys", "perch", "messaging", "tracked"},
    "hooks": BASE,
    "wrapper": BASE,
    "commands": BASE | {"hooks", "wrapper", "cli"},
}

root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")
include = re.compile(r'^#include "([a-z_]+)/([a-z_0-9]+)\.h"', re.M)
graph, faults = {}, []
for folder in sorted(os.listdir(root)):
    path = os.path.join(root, folder)
    if not os.path.isdir(path):
        continue
    if folder not in ALLOWED:
        faults.append(f"src/{folder}: not a known folder")
        continue
    for name in sorted(os.listdir(path)):
        if not name.endswith((".h", ".cpp")):
            continue
        module = f"{folder}/{name.rsplit('.', 1)[0]}"
        text = open(os.path.join(path, name), encoding="utf-8").read()
        for to_folder, to_name in include.findall(text):
            target = f"{to_folder}/{to_name}"
            if target == module:
                continue
            graph.setdefault(module, set()).add(target)
            if to_folder != folder and to_folder not in ALLOWED[folder]:
                faults.append(f"src/{folder}/{name} includes {to_folder}/, which it may not")

# Cycles between modules, over the include graph of headers and sources together.
state, stack = {}, []
def visit(m):
    state[m] = 1
    stack.append(m)
    for n in sorted(graph.get(m, ())):
        if state.get(n) == 1:
            faults.append("include loop: " + " -> ".join(stack[stack.index(n):] + [n]))
        elif n not in state:
            visit(n)
    stack.pop()
    state[m] = 2
for m in sorted(graph):
    if m not in state:
        visit(m)

for f in faults:
    print(f)
sys.exit(1 if faults else 0)
