#!/usr/bin/env python3
"""Writes the EXPLAIN listing of every SQL statement the tests run, to compare the
compiler's output before and after a change that must not alter it.

    tools/explain_corpus.py build/engine/libOMBREX28.so > before.txt
    (change the compiler, rebuild)
    tools/explain_corpus.py build/engine/libOMBREX28.so > after.txt
    diff before.txt after.txt

The statements come from two places, each read as a sequence of scripts:
  - tests/sql/*.test: the stdin section of each case, one script per case;
  - tests/api/*.cpp, tests/shell/*.cpp: the string literals that start with an SQL
    keyword, one script per file, in file order.
Each script runs in a fresh in-memory database (with an empty temporary folder as
the working directory, for ATTACH and COPY). Every complete statement is first
explained (its listing, or its error, is written) and then run, so that the next
statement sees the schema and rows the script has built. Dot-commands are skipped.
What differs from run to run is masked: pointers in the listing (ptr(0x...), and the
number in a FROM subquery's name), the random name of the temporary database's file,
and the schema cookie (random for a new database).
"""
import ctypes
import glob
import os
import re
import sys
import tempfile
import warnings

SQL_START = re.compile(
    r"\s*(SELECT|INSERT|UPDATE|DELETE|CREATE|DROP|BEGIN|COMMIT|END|ROLLBACK|PRAGMA|"
    r"ATTACH|DETACH|COPY|VACUUM|REPLACE|EXPLAIN|VALUES)\b", re.I)
C_STRING = re.compile(r'"((?:[^"\\\n]|\\.)*)"')
POINTER = re.compile(r"ptr\(0x[0-9a-f]+\)")
SUBQUERY = re.compile(r"ombrex_subquery_[0-9]+_")
TEMP_FILE = re.compile(r"/ombrex_[A-Za-z0-9]+$")

PROGRESS = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p)
CALLBACK = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_int,
                            ctypes.POINTER(ctypes.c_char_p), ctypes.POINTER(ctypes.c_char_p))


def load(lib_path):
    lib = ctypes.CDLL(lib_path)
    lib.ombrex_open.restype = ctypes.c_void_p
    lib.ombrex_open.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.POINTER(ctypes.c_char_p)]
    lib.ombrex_close.argtypes = [ctypes.c_void_p]
    lib.ombrex_exec.restype = ctypes.c_int
    lib.ombrex_exec.argtypes = [ctypes.c_void_p, ctypes.c_char_p, CALLBACK, ctypes.c_void_p,
                                ctypes.POINTER(ctypes.c_void_p)]
    lib.ombrex_complete.restype = ctypes.c_int
    lib.ombrex_complete.argtypes = [ctypes.c_char_p]
    lib.ombrex_freemem.argtypes = [ctypes.c_void_p]
    lib.ombrex_progress_handler.argtypes = [ctypes.c_void_p, ctypes.c_int, PROGRESS,
                                            ctypes.c_void_p]
    return lib


def test_scripts(root):
    """Yields (name, list of script lines)."""
    for path in sorted(glob.glob(os.path.join(root, "tests/sql/*.test"))):
        case, lines, in_stdin = None, [], False
        for line in open(path, encoding="utf-8", errors="replace").read().split("\n"):
            if line.startswith("=== "):
                if lines:
                    yield "%s: %s" % (os.path.basename(path), case), lines
                case, lines, in_stdin = line[4:], [], False
            elif line.startswith("--- "):
                in_stdin = line.strip() == "--- stdin"
            elif in_stdin:
                lines.append(line)
        if lines:
            yield "%s: %s" % (os.path.basename(path), case), lines
    for folder in ("tests/api", "tests/shell"):
        for path in sorted(glob.glob(os.path.join(root, folder, "*.cpp"))):
            text = open(path, encoding="utf-8", errors="replace").read()
            statements = []
            for m in re.finditer(r'(?:"(?:[^"\\\n]|\\.)*"\s*)+', text):
                s = "".join(x.group(1) for x in C_STRING.finditer(m.group(0)))
                try:
                    with warnings.catch_warnings():
                        warnings.simplefilter("ignore")
                        s = s.encode("latin-1", "backslashreplace").decode("unicode_escape")
                except UnicodeDecodeError:
                    continue
                if SQL_START.match(s):
                    statements.append(s if s.rstrip().endswith(";") else s + ";")
            if statements:
                yield os.path.relpath(path, root), statements


def split_statements(lib, lines):
    """Complete statements of a script, in order; dot-commands and blanks dropped."""
    out, buf = [], ""
    for line in lines:
        if not buf and (line.startswith(".") or not line.strip()):
            continue
        buf += line + "\n"
        if lib.ombrex_complete(buf.encode("utf-8", "surrogateescape")):
            out.append(buf.strip())
            buf = ""
    if buf.strip():
        out.append(buf.strip())
    return out


# A statement run for its effect on the schema stops after this many operations
# (counted in steps of 1000), so that a test's large join does not hold up the
# listing; the cut is by count, so the outcome is the same on every run.
RUN_STEPS = 2000


def run(lib, db, sql, rows):
    def cb(_arg, n, values, _names):
        if not values:  # the column names of an empty result
            return 0
        rows.append("|".join("NULL" if values[i] is None else
                             values[i].decode("utf-8", "replace") for i in range(n)))
        return 0
    err = ctypes.c_void_p()
    rc = lib.ombrex_exec(db, sql.encode("utf-8", "surrogateescape"), CALLBACK(cb), None,
                         ctypes.byref(err))
    msg = ""
    if err.value:
        msg = ctypes.cast(err, ctypes.c_char_p).value.decode("utf-8", "replace")
        lib.ombrex_freemem(err)
    return rc, msg


def normalize(rows):
    """The listing without what differs from run to run: addresses of records (also in
    the names of FROM subqueries), the name of the temporary database's file, and
    the schema cookie (drawn at random for a new database) that VerifyCookie checks
    and SetCookie stores."""
    rows = [TEMP_FILE.sub("/ombrex_TEMP", SUBQUERY.sub("ombrex_subquery_N_",
                                                       POINTER.sub("ptr(...)", r)))
            for r in rows]
    for i, r in enumerate(rows):
        f = r.split("|")
        if len(f) == 5 and f[1] == "VerifyCookie":
            f[3] = "cookie"
        elif (len(f) == 5 and f[1] == "Integer" and i + 1 < len(rows) and
              rows[i + 1].split("|")[1:2] == ["SetCookie"]):
            f[2] = "cookie"
        rows[i] = "|".join(f)
    return rows


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: explain_corpus.py LIBOMBREX28.so  (run from the source tree)")
    lib = load(os.path.abspath(sys.argv[1]))
    # COPY ... FROM stdin reads the process's input: give it an empty one.
    null = os.open(os.devnull, os.O_RDONLY)
    os.dup2(null, 0)
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    out = sys.stdout
    here = os.getcwd()
    count = 0
    for name, lines in test_scripts(root):
        with tempfile.TemporaryDirectory() as tmp:
            os.chdir(tmp)
            err = ctypes.c_char_p()
            db = lib.ombrex_open(b":memory:", 0, ctypes.byref(err))
            steps = [0]

            def progress(_arg):
                steps[0] += 1
                return 1 if steps[0] > RUN_STEPS else 0
            progress_cb = PROGRESS(progress)
            lib.ombrex_progress_handler(db, 1000, progress_cb, None)
            out.write("#### %s\n" % name)
            for sql in split_statements(lib, lines):
                out.write("== %s\n" % sql)
                if re.match(r"\s*EXPLAIN\b", sql, re.I):
                    listing = sql
                else:
                    listing = "EXPLAIN " + sql
                rows = []
                rc, msg = run(lib, db, listing, rows)
                for r in normalize(rows):
                    out.write(r + "\n")
                if rc:
                    out.write("error %d: %s\n" % (rc, msg))
                count += 1
                steps[0] = 0
                run(lib, db, sql, [])
            lib.ombrex_close(db)
            os.chdir(here)
    sys.stderr.write("%d statements explained\n" % count)


if __name__ == "__main__":
    main()
