#!/usr/bin/env python3
"""Runs every SQL example of a Markdown document through the shell and compares its
output, so that the reference cannot go stale.

In the document:
  ```sql [FILE]     statements (and dot-commands) fed to the shell as its input, on
                    the section's database doc.db, or on FILE when one is named
  ```output         what the shell prints for the sql block just before it (standard
                    output, then standard error); an sql block without one must print
                    nothing
  ```file NAME      a file written into the working folder before the next sql block
Each "## " section runs in a fresh folder with a fresh database file doc.db; the sql
blocks of one section share that database, each in its own run of the shell.

Usage: check_sql_examples.py SHELL DOCUMENT [--update]
  --update rewrites the output blocks with what the shell prints (for authoring).
"""
import os
import re
import subprocess
import sys
import tempfile

FENCE = re.compile(r"^```(\w*)(?: +(\S+))?\s*$")


def parse(lines):
    """Blocks as (kind, argument, first line index, last line index, body)."""
    blocks, i = [], 0
    while i < len(lines):
        m = FENCE.match(lines[i])
        if m and m.group(1):
            j = i + 1
            while j < len(lines) and lines[j].rstrip("\n") != "```":
                j += 1
            if j == len(lines):
                sys.exit("unclosed block at line %d" % (i + 1))
            blocks.append((m.group(1), m.group(2), i, j, "".join(lines[i + 1:j])))
            i = j + 1
        else:
            if lines[i].startswith("## "):
                blocks.append(("section", lines[i].strip(), i, i, ""))
            i += 1
    return blocks


def run(shell, folder, sql, database):
    p = subprocess.run([shell, "-init", os.devnull, database], input=sql.encode(),
                       cwd=folder, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=60, env=dict(os.environ, HOME=folder, TZ="UTC"))
    return (p.stdout + p.stderr).decode("utf-8", "replace")


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    shell, doc = os.path.abspath(sys.argv[1]), sys.argv[2]
    update = "--update" in sys.argv[3:]
    with open(doc, encoding="utf-8") as f:
        lines = f.readlines()
    blocks = parse(lines)
    failures, count, edits = 0, 0, []
    tmp = tempfile.TemporaryDirectory(prefix="ombrex-doc.")
    folder, section = None, "(top)"
    for k, (kind, arg, start, end, body) in enumerate(blocks):
        if kind == "section" or folder is None:
            section = arg if kind == "section" else section
            folder = tempfile.mkdtemp(dir=tmp.name)
        if kind == "file":
            with open(os.path.join(folder, arg), "w", encoding="utf-8") as f:
                f.write(body)
        if kind != "sql":
            continue
        count += 1
        got = run(shell, folder, body, arg or "doc.db")
        nxt = blocks[k + 1] if k + 1 < len(blocks) else None
        has_output = nxt is not None and nxt[0] == "output"
        want = nxt[4] if has_output else ""
        if got == want:
            continue
        if update:
            if has_output:
                edits.append((nxt[2] + 1, nxt[3], got))
            elif got:
                edits.append((end + 1, end + 1, "\n```output\n" + got + "```\n", True))
            continue
        failures += 1
        print("%s: line %d, %s" % (doc, start + 1, section))
        print("  sql:\n    " + body.rstrip("\n").replace("\n", "\n    "))
        print("  expected:\n    " + want.rstrip("\n").replace("\n", "\n    "))
        print("  got:\n    " + got.rstrip("\n").replace("\n", "\n    "))
    if update and edits:
        for e in sorted(edits, key=lambda e: e[0], reverse=True):
            if len(e) == 4:
                lines[e[0]:e[0]] = [e[2]]
            else:
                lines[e[0]:e[1]] = [e[2]]
        with open(doc, "w", encoding="utf-8") as f:
            f.writelines(lines)
        print("%d output blocks rewritten" % len(edits))
    print("%d examples, %d differ" % (count, failures))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
