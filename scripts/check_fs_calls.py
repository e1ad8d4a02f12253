#!/usr/bin/env python3
"""Checks that no std::filesystem call in src/ can throw: every operation that has an error_code
overload is called with an error_code the file declares (or, for the type tests, with a status
already taken), no directory iterator is advanced by ++ or a range-for, and no directory_entry
method is called without one. Exit 1 with one line per fault."""
import os
import re
import sys

THROWING = (
    "absolute canonical weakly_canonical copy copy_file copy_symlink create_directories create_directory "
    "create_hard_link create_symlink create_directory_symlink current_path exists equivalent file_size "
    "hard_link_count last_write_time permissions read_symlink relative proximate remove remove_all rename "
    "resize_file space status symlink_status temp_directory_path is_block_file is_character_file is_directory "
    "is_empty is_fifo is_other is_regular_file is_socket is_symlink"
).split()
# These take a file_status too, and then cannot throw.
TYPE_TESTS = {"exists", "is_block_file", "is_character_file", "is_directory", "is_fifo", "is_other",
              "is_regular_file", "is_socket", "is_symlink"}
ENTRY_METHODS = ("exists is_directory is_regular_file is_symlink is_other file_size last_write_time status "
                 "symlink_status hard_link_count refresh").split()

call = re.compile(r"\b(?:fs|std::filesystem)::(" + "|".join(THROWING) + r")\s*\(")
codes = re.compile(r"\bstd::error_code\s+([^;()]+);")
statuses = re.compile(r"\b(\w+)\s*=\s*(?:fs|std::filesystem)::(?:symlink_)?status\(|\bfile_status\s+(\w+)")
iterators = re.compile(r"\b(?:fs|std::filesystem)::(?:recursive_)?directory_iterator\s+(\w+)")
range_for = re.compile(r"for\s*\([^;)]*:\s*(?:fs|std::filesystem)::(?:recursive_)?directory_iterator\b")
entry_call = re.compile(r"(?:->|\.)(" + "|".join(ENTRY_METHODS) + r")\(\s*\)")


def arguments(text, open_at):
    """The top-level arguments of the call whose "(" is at `open_at`."""
    depth, args, cur = 0, [], ""
    for c in text[open_at:]:
        if c in "([{":
            depth += 1
            if depth == 1:
                continue
        elif c in ")]}":
            depth -= 1
            if depth == 0:
                args.append(cur.strip())
                return [a for a in args if a]
        elif c == "," and depth == 1:
            args.append(cur.strip())
            cur = ""
            continue
        cur += c
    return args


root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")
faults = []
for folder, _, names in sorted(os.walk(root)):
    for name in sorted(names):
        if not name.endswith((".h", ".cpp")):
            continue
        path = os.path.join(folder, name)
        text = open(path, encoding="utf-8").read()
        rel = os.path.relpath(path, os.path.join(root, ".."))
        line = lambda at: text.count("\n", 0, at) + 1
        declared = {re.split(r"[\s={]", part.strip())[0] for m in codes.finditer(text) for part in m.group(1).split(",")}
        taken = {a or b for a, b in statuses.findall(text)}
        for m in call.finditer(text):
            args = arguments(text, m.end() - 1)
            if m.group(1) in TYPE_TESTS and len(args) == 1 and ("status(" in args[0] or args[0] in taken):
                continue
            if args and args[-1] in declared:
                continue
            faults.append(f"{rel}:{line(m.start())}: std::filesystem::{m.group(1)} can throw: give it an error_code")
        for m in range_for.finditer(text):
            faults.append(f"{rel}:{line(m.start())}: a range-for over a directory iterator throws: use increment(ec)")
        for it in {m.group(1) for m in iterators.finditer(text)}:
            for m in re.finditer(r"\+\+\s*" + it + r"\b|\b" + it + r"\s*\+\+", text):
                faults.append(f"{rel}:{line(m.start())}: ++{it} throws: use {it}.increment(ec)")
        if "directory_entry" in text or "directory_iterator" in text:
            for m in entry_call.finditer(text):
                faults.append(f"{rel}:{line(m.start())}: directory_entry::{m.group(1)}() can throw: give it an error_code")

for f in faults:
    print(f)
sys.exit(1 if faults else 0)
