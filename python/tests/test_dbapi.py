"""The DB-API module against the real library: values round-trip byte for byte,
parameters are bound and never pasted, errors carry the engine's code and message
and leave the connection usable, transactions follow PEP 249."""
import random
import threading
import time

import pytest

import ombrex


@pytest.fixture
def conn():
    c = ombrex.connect(":memory:")
    yield c
    c.close()


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "test.db")


def test_module_globals():
    assert ombrex.apilevel == "2.0"
    assert ombrex.threadsafety == 1
    assert ombrex.paramstyle == "qmark"
    assert ombrex.version == "2.8.15"
    for name in ("InterfaceError", "DatabaseError"):
        assert issubclass(getattr(ombrex, name), ombrex.Error)
    for name in ("DataError", "OperationalError", "IntegrityError", "InternalError",
                 "ProgrammingError", "NotSupportedError"):
        assert issubclass(getattr(ombrex, name), ombrex.DatabaseError)
    assert issubclass(ombrex.Error, Exception) and issubclass(ombrex.Warning, Exception)


HOSTILE = [
    "O'Brien", "''", "'; DROP TABLE t; --", "\"quoted\"", "a;b;c", "SELECT * FROM t",
    "NULL", "?", "?1", "%s %q %Q %z", "\\", "--", "/*", "*/", "", " ", "\t\n\r",
    "\u00e9t\u00e9 \u65e5\u672c \U0001F600", "1e5", "-0", "007",
    bytes(range(1, 256)), bytes(range(128, 256)), b"\xff\xfe not utf-8 \x80",
    "x" * 1_000_000,
]


@pytest.mark.parametrize("value", HOSTILE, ids=range(len(HOSTILE)))
def test_hostile_values_round_trip_byte_for_byte(conn, value):
    cur = conn.cursor()
    cur.execute("CREATE TABLE t(k INTEGER PRIMARY KEY, v)")
    cur.execute("CREATE INDEX tv ON t(v)")
    cur.execute("INSERT INTO t(v) VALUES(?)", (value,))
    cur.execute("SELECT v, length(v) FROM t")
    (got, length), = cur.fetchall()
    want = value if isinstance(value, bytes) else value.encode("utf-8")
    assert got.encode("utf-8", "surrogateescape") == want
    assert int(length) == len(want)
    if isinstance(value, str):
        assert got == value
    # Found again by the same parameter, through the index: the key is the same text.
    cur.execute("SELECT count(*) FROM t WHERE v = ?", (value,))
    assert cur.fetchone() == ("1",)
    # Nothing was pasted into the SQL: the table is still there with its one row.
    cur.execute("SELECT count(*) FROM t")
    assert cur.fetchone() == ("1",)


@pytest.mark.parametrize("value", ["a\0b", b"a\0b", "\0"])
def test_nul_byte_is_refused_and_the_connection_goes_on(conn, value):
    cur = conn.execute("CREATE TABLE t(v)")
    with pytest.raises(ombrex.InterfaceError, match="NUL"):
        cur.execute("INSERT INTO t VALUES(?)", (value,))
    cur.execute("INSERT INTO t VALUES(?)", ("ok",))
    assert conn.execute("SELECT v FROM t").fetchall() == [("ok",)]


def test_values_are_texts_or_none_and_numbers_convert_on_request(path):
    with ombrex.connect(path) as c:
        c.execute("CREATE TABLE t(a, b, c, d)")
        c.execute("INSERT INTO t VALUES(?, ?, ?, ?)", (42, 2.5, None, True))
        assert c.execute("SELECT * FROM t").fetchone() == ("42", "2.5", None, "1")
    with ombrex.connect(path, convert_numbers=True) as c:
        row = c.execute("SELECT a, b, c, d, 'x', '1e3', '-7', ' 1' FROM t").fetchone()
        assert row == (42, 2.5, None, 1, "x", 1000.0, -7, " 1")
        assert isinstance(row[0], int) and isinstance(row[1], float)


def test_unsupported_parameters(conn):
    with pytest.raises(ombrex.InterfaceError):
        conn.execute("SELECT ?", (object(),))
    with pytest.raises(ombrex.InterfaceError):
        conn.execute("SELECT ?", ("\ud800",))          # a lone surrogate: no UTF-8
    with pytest.raises(ombrex.ProgrammingError):
        conn.execute("SELECT ?", {"a": 1})
    with pytest.raises(ombrex.ProgrammingError):
        conn.execute("SELECT ?", "ab")                 # a str is not a sequence here
    assert conn.execute("SELECT ?", [7]).fetchone() == ("7",)


@pytest.mark.parametrize("sql, params", [
    ("SELECT ?", ()), ("SELECT ?", (1, 2)), ("SELECT ?, ?", (1,)), ("SELECT 1", (1,)),
])
def test_wrong_number_of_parameters(conn, sql, params):
    with pytest.raises(ombrex.ProgrammingError, match="wrong number of parameters") as e:
        conn.execute(sql, params)
    assert e.value.code == ombrex.RANGE
    assert conn.execute("SELECT 1").fetchone() == ("1",)


def test_errors_carry_code_and_message_and_leave_the_connection_usable(conn):
    cur = conn.cursor()
    cur.execute("CREATE TABLE t(a UNIQUE)")
    cur.execute("INSERT INTO t VALUES(1)")
    with pytest.raises(ombrex.IntegrityError) as e:
        cur.execute("INSERT INTO t VALUES(?)", (1,))
    assert (e.value.code, e.value.codename) == (19, "CONSTRAINT")
    assert e.value.message == "column a is not unique"
    with pytest.raises(ombrex.ProgrammingError, match="no such table: nope") as e:
        cur.execute("SELECT * FROM nope")
    assert e.value.code == ombrex.ERROR
    with pytest.raises(ombrex.ProgrammingError, match="syntax error"):
        cur.execute("SELEC 1")
    with pytest.raises(ombrex.ProgrammingError, match="one statement"):
        cur.execute("SELECT 1; SELECT 2")
    with pytest.raises(ombrex.DataError) as e:
        cur.execute("CREATE TABLE r(k INTEGER PRIMARY KEY)")
        cur.execute("INSERT INTO r VALUES('x')")
    assert e.value.code == ombrex.MISMATCH
    cur.execute("INSERT INTO t VALUES(2)")
    conn.commit()
    assert cur.execute("SELECT a FROM t ORDER BY a").fetchall() == [("1",), ("2",)]


def test_garbage_statements_never_crash(conn):
    conn.execute("CREATE TABLE t(a, b)")
    rng = random.Random(17)
    words = ["SELECT", "FROM", "t", "(", ")", ",", "?", "'", "\"", "a", "b", ";", "*",
             "WHERE", "=", "1", "NULL", "INSERT", "INTO", "VALUES", "--", "/*", "x'00'",
             "\xff", "ORDER", "BY", "UNION", "CASE", "END", "IN", "GLOB", "\t"]
    for _ in range(300):
        sql = " ".join(rng.choice(words) for _ in range(rng.randint(0, 12)))
        params = [rng.choice([None, "v", b"\x80", 3])] * sql.count("?")
        try:
            cur = conn.execute(sql, params)
            cur.fetchall()
        except ombrex.Error:
            pass
    conn.rollback()
    assert conn.execute("SELECT count(*) FROM t").fetchone()[0].isdigit()


def test_cursor_interface(conn):
    cur = conn.cursor()
    assert cur.description is None and cur.rowcount == -1 and cur.lastrowid is None
    cur.execute("CREATE TABLE t(k INTEGER PRIMARY KEY, v)")
    cur.executemany("INSERT INTO t(v) VALUES(?)", [("r%d" % i,) for i in range(10)])
    assert cur.rowcount == 10
    cur.execute("INSERT INTO t(v) VALUES('last')")
    assert (cur.rowcount, cur.lastrowid) == (1, 11)
    cur.execute("UPDATE t SET v = v || '!' WHERE k > ?", (8,))
    assert cur.rowcount == 3
    cur.execute("SELECT k, v AS value FROM t ORDER BY k")
    assert [d[0] for d in cur.description] == ["k", "value"]
    assert len(cur.description[0]) == 7
    assert cur.rowcount == -1
    assert cur.fetchone() == ("1", "r0")
    assert cur.fetchmany(2) == [("2", "r1"), ("3", "r2")]
    cur.arraysize = 3
    assert len(cur.fetchmany()) == 3
    assert [r[0] for r in cur] == ["7", "8", "9", "10", "11"]
    assert cur.fetchone() is None and cur.fetchall() == []
    cur.execute("SELECT * FROM t WHERE k < 0")
    assert cur.description is not None and cur.fetchall() == []
    cur.execute("DELETE FROM t WHERE k <= 5")
    assert cur.rowcount == 5 and cur.description is None
    with pytest.raises(ombrex.ProgrammingError):
        cur.fetchone()
    # A re-execute drops the rows of the previous query.
    cur.execute("SELECT k FROM t")
    cur.fetchone()
    cur.execute("SELECT count(*) FROM t")
    assert cur.fetchall() == [("6",)]


def test_closed_connection_and_cursor(path):
    c = ombrex.connect(path)
    cur = c.cursor()
    cur.execute("CREATE TABLE t(a)")
    c.commit()
    cur.execute("INSERT INTO t VALUES(1)")
    open_query = c.cursor().execute("SELECT a FROM t")  # a program still running
    cur.close()
    with pytest.raises(ombrex.InterfaceError):
        cur.execute("SELECT 1")
    cur.close()
    c.close()
    c.close()
    for call in (c.cursor, c.commit, c.rollback, lambda: c.execute("SELECT 1"),
                 lambda: open_query.fetchone()):
        with pytest.raises(ombrex.InterfaceError, match="closed"):
            call()
    # The open transaction was rolled back by close.
    with ombrex.connect(path) as c2:
        assert c2.execute("SELECT count(*) FROM t").fetchone() == ("0",)


def test_transactions_begin_before_changes_and_end_at_commit_or_rollback(path):
    c = ombrex.connect(path)
    c.execute("CREATE TABLE t(a)")
    assert c.in_transaction
    c.commit()
    other = ombrex.connect(path, timeout=0)
    c.execute("INSERT INTO t VALUES(1)")
    c.rollback()
    assert c.execute("SELECT count(*) FROM t").fetchone() == ("0",)
    c.execute("INSERT INTO t VALUES(2)")
    # The writer holds its lock until commit: the other connection is refused.
    with pytest.raises(ombrex.OperationalError) as e:
        other.execute("SELECT * FROM t").fetchall()
    assert e.value.code == ombrex.BUSY and e.value.message == "database is locked"
    c.commit()
    assert other.execute("SELECT a FROM t").fetchall() == [("2",)]
    # A failed statement that rolled the transaction back: the next change begins anew.
    c.execute("CREATE TABLE u(a UNIQUE)")
    c.commit()
    c.execute("INSERT INTO u VALUES(1)")
    with pytest.raises(ombrex.IntegrityError):
        c.execute("INSERT OR ROLLBACK INTO u VALUES(1)")
    c.execute("INSERT INTO u VALUES(3)")
    c.rollback()
    c.commit()
    assert c.execute("SELECT count(*) FROM u").fetchone() == ("0",)
    # Statements the user writes himself.
    c.execute("BEGIN")
    c.execute("INSERT INTO u VALUES(4)")
    c.execute("COMMIT")
    c.rollback()
    # The other connection's schema predates u: its next statement that reads the file
    # finds the schema changed, and is compiled again and run.
    assert other.execute("SELECT a FROM t").fetchall() == [("2",)]
    assert other.execute("SELECT a FROM u").fetchall() == [("4",)]
    c.close()
    other.close()


def test_autocommit_and_context_manager(path):
    with ombrex.connect(path, autocommit=True) as c:
        c.execute("CREATE TABLE t(a)")
        c.execute("INSERT INTO t VALUES(1)")
        assert not c.in_transaction
        with ombrex.connect(path) as other:
            assert other.execute("SELECT a FROM t").fetchall() == [("1",)]
    with ombrex.connect(path) as c:
        c.execute("INSERT INTO t VALUES(2)")
    assert c.closed
    with pytest.raises(ZeroDivisionError):
        with ombrex.connect(path) as c:
            c.execute("INSERT INTO t VALUES(3)")
            1 / 0
    with ombrex.connect(path) as c:
        assert c.execute("SELECT a FROM t ORDER BY a").fetchall() == [("1",), ("2",)]


def test_executescript(conn):
    conn.executescript("CREATE TABLE t(a); INSERT INTO t VALUES(1); INSERT INTO t VALUES(2);")
    assert conn.execute("SELECT sum(a) FROM t").fetchone() == ("3",)
    with pytest.raises(ombrex.OperationalError, match="no such table"):
        conn.executescript("INSERT INTO nope VALUES(1)")


def test_threads(conn):
    errors = []

    def use():
        try:
            conn.execute("SELECT 1")
        except ombrex.ProgrammingError as e:
            errors.append(e)

    t = threading.Thread(target=use)
    t.start()
    t.join()
    assert len(errors) == 1
    # ombrex_interrupt from another thread stops a long query.
    conn.execute("CREATE TABLE t(a)")
    conn.executemany("INSERT INTO t VALUES(?)", [(i,) for i in range(300)])
    timer = threading.Timer(0.2, conn.interrupt)
    timer.start()
    started = time.monotonic()
    with pytest.raises(ombrex.OperationalError) as e:
        conn.execute("SELECT count(*) FROM t AS x, t AS y, t AS z, t AS w").fetchall()
    timer.join()
    assert e.value.code == ombrex.INTERRUPT
    assert time.monotonic() - started < 60
    assert conn.execute("SELECT count(*) FROM t").fetchone() == ("300",)


def test_open_failures(tmp_path):
    with pytest.raises(ombrex.OperationalError, match="unable to open database"):
        ombrex.connect(str(tmp_path / "no-such-dir" / "x.db"))
    with pytest.raises(ombrex.InterfaceError):
        ombrex.connect("a\0b")
    bad = tmp_path / "garbage.db"
    bad.write_bytes(b"this is not a database file" * 100)
    with pytest.raises(ombrex.Error):
        c = ombrex.connect(str(bad))
        c.execute("SELECT * FROM ombrex_master").fetchall()


def test_a_query_read_across_commit_and_a_locked_table(conn):
    conn.execute("CREATE TABLE t(a)")
    conn.execute("CREATE TABLE u(a)")
    conn.executemany("INSERT INTO t VALUES(?)", [(i,) for i in range(5)])
    conn.commit()
    reading = conn.execute("SELECT a FROM t")
    assert reading.fetchone() == ("0",)
    with pytest.raises(ombrex.OperationalError, match="database table is locked") as e:
        conn.execute("INSERT INTO t VALUES(5)")
    assert e.value.code == ombrex.LOCKED
    conn.execute("INSERT INTO u VALUES(1)")
    conn.commit()
    assert reading.fetchall() == [("1",), ("2",), ("3",), ("4",)]
    again = conn.execute("SELECT a FROM t")
    conn.execute("INSERT INTO u VALUES(2)")
    conn.rollback()
    assert again.fetchall() == []
    assert conn.execute("SELECT count(*) FROM u").fetchone() == ("1",)


def test_type_constructors_and_dates(conn):
    day = ombrex.Date(2004, 8, 19)
    moment = ombrex.Timestamp(2004, 8, 19, 18, 51, 6)
    cur = conn.execute("SELECT ?, ?, ?, date(?, '+1 day'), strftime('%H', ?)",
                       (day, moment, ombrex.Binary(b"\x01\xff"), day, moment))
    assert cur.fetchone() == ("2004-08-19", "2004-08-19 18:51:06", "\x01\udcff",
                              "2004-08-20", "18")
    assert isinstance(ombrex.DateFromTicks(0), ombrex.Date)
    assert isinstance(ombrex.TimestampFromTicks(0), ombrex.Timestamp)
    assert isinstance(ombrex.TimeFromTicks(0), ombrex.Time)


def test_description_reports_declared_types(conn):
    conn.execute("CREATE TABLE t(a INTEGER, b VARCHAR(10), c, d BLOB, e DATE)")
    cur = conn.execute("SELECT a, b, c, d, e, 1, 'x', a || b FROM t")
    types = [d[1] for d in cur.description]
    assert types == ["INTEGER", "VARCHAR(10)", "NUMERIC", "BLOB", "DATE", "NUMERIC", "TEXT",
                     "TEXT"]
    assert types[0] == ombrex.NUMBER and types[0] != ombrex.STRING
    assert types[1] == ombrex.STRING and types[3] == ombrex.BINARY
    assert types[4] == ombrex.DATETIME and types[4] == ombrex.NUMBER
    # The user may switch the engine's types off; description then has none.
    conn.execute("PRAGMA show_datatypes = off")
    cur = conn.execute("SELECT a, b FROM t")
    assert [d[1] for d in cur.description] == [None, None]
    conn.executescript("PRAGMA show_datatypes = on;")
    assert conn.execute("SELECT b FROM t").description[0][1] == "VARCHAR(10)"


def test_library_found_next_to_the_package(tmp_path):
    import os
    import shutil
    import subprocess
    import sys
    package = os.path.dirname(ombrex.__file__)
    shutil.copytree(package, tmp_path / "ombrex", ignore=shutil.ignore_patterns("__pycache__"))
    shutil.copy(ombrex._lib._name, tmp_path / "ombrex" / "libOMBREX28.so.0")
    env = {k: v for k, v in os.environ.items() if k != "OMBREX_LIBRARY"}
    env["PYTHONPATH"] = str(tmp_path)
    out = subprocess.run([sys.executable, "-c",
                          "import ombrex; print(ombrex._lib._name, ombrex.version)"],
                         env=env, cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "%s 2.8.15\n" % (tmp_path / "ombrex" / "libOMBREX28.so.0")
