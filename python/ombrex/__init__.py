"""Ombrex for Python: a DB-API 2.0 (PEP 249) module over the shared library.

No compile step: the library is loaded with ctypes from, in this order, the file
named by the environment variable OMBREX_LIBRARY, a libOMBREX28.so* next to this
package, or the system's library path.

    import ombrex
    with ombrex.connect("app.db") as conn:
        cur = conn.cursor()
        cur.execute("CREATE TABLE t(a, b)")
        cur.execute("INSERT INTO t VALUES(?, ?)", (1, "one"))
        conn.commit()
        cur.execute("SELECT a, b FROM t")
        print(cur.fetchall())        # [('1', 'one')]

The engine stores every value as text: rows come back as str (or None for NULL)
unless the connection converts numbers (connect(path, convert_numbers=True)).
Python texts go in as UTF-8 and come back decoded the same way; bytes that are not
UTF-8 survive through the "surrogateescape" error handler, so encoding a returned
text with it gives back the stored bytes. Engine texts end at their first zero byte,
so a parameter holding a NUL is refused with InterfaceError.

Transactions follow PEP 249: before the first data-changing statement (INSERT,
UPDATE, DELETE, REPLACE, COPY, CREATE, DROP) the module begins a transaction, and
commit() or rollback() ends it. With autocommit=True (an argument of connect, or the
connection attribute) every statement commits on its own.
"""

import ctypes
import ctypes.util
import datetime
import glob
import os
import re
import threading
import weakref

apilevel = "2.0"
threadsafety = 1      # threads may share the module, not connections
paramstyle = "qmark"

__all__ = [
    "connect", "Connection", "Cursor", "apilevel", "threadsafety", "paramstyle",
    "Warning", "Error", "InterfaceError", "DatabaseError", "DataError",
    "OperationalError", "IntegrityError", "InternalError", "ProgrammingError",
    "NotSupportedError",
]

# ---------------------------------------------------------------------------
# Exceptions (PEP 249). Errors from the engine carry its result code and message.


class Warning(Exception):  # noqa: A001 - the name is the PEP's
    pass


class Error(Exception):
    def __init__(self, message, code=None):
        super().__init__(message)
        self.message = message
        self.code = code                                  # the engine's result code
        self.codename = _CODE_NAMES.get(code) if code is not None else None


class InterfaceError(Error):
    pass


class DatabaseError(Error):
    pass


class DataError(DatabaseError):
    pass


class OperationalError(DatabaseError):
    pass


class IntegrityError(DatabaseError):
    pass


class InternalError(DatabaseError):
    pass


class ProgrammingError(DatabaseError):
    pass


class NotSupportedError(DatabaseError):
    pass


OK, ERROR, INTERNAL, PERM, ABORT, BUSY, LOCKED, NOMEM, READONLY, INTERRUPT = range(10)
IOERR, CORRUPT, NOTFOUND, FULL, CANTOPEN, PROTOCOL, EMPTY, SCHEMA, TOOBIG = range(10, 19)
CONSTRAINT, MISMATCH, MISUSE, NOLFS, AUTH, FORMAT, RANGE, NOTADB = range(19, 27)
ROW, DONE = 100, 101

_CODE_NAMES = {
    0: "OK", 1: "ERROR", 2: "INTERNAL", 3: "PERM", 4: "ABORT", 5: "BUSY", 6: "LOCKED",
    7: "NOMEM", 8: "READONLY", 9: "INTERRUPT", 10: "IOERR", 11: "CORRUPT",
    12: "NOTFOUND", 13: "FULL", 14: "CANTOPEN", 15: "PROTOCOL", 16: "EMPTY",
    17: "SCHEMA", 18: "TOOBIG", 19: "CONSTRAINT", 20: "MISMATCH", 21: "MISUSE",
    22: "NOLFS", 23: "AUTH", 24: "FORMAT", 25: "RANGE", 26: "NOTADB",
}

_CODE_CLASSES = {
    INTERNAL: InternalError, NOTFOUND: InternalError,
    CONSTRAINT: IntegrityError,
    MISMATCH: DataError, TOOBIG: DataError,
    MISUSE: ProgrammingError, RANGE: ProgrammingError,
    CORRUPT: DatabaseError, NOTADB: DatabaseError, FORMAT: DatabaseError,
    EMPTY: DatabaseError,
}


def _error_for(code, message, compiling=False):
    """The exception for a result code: ERROR while compiling is the program's fault
    (a syntax error, a missing table), while running it is operational."""
    if code == ERROR:
        cls = ProgrammingError if compiling else OperationalError
    else:
        cls = _CODE_CLASSES.get(code, OperationalError)
    return cls(message, code)


# ---------------------------------------------------------------------------
# Type constructors and objects (PEP 249). Every value is stored as text: dates and
# times go in as their ISO texts ("2004-08-19 18:51:06"), which the engine's date
# functions read, and Binary is bytes. The type_code of description is the declared
# type of a result column ("INTEGER", "VARCHAR(10)"; "NUMERIC" or "TEXT" for an
# expression, "NUMERIC" for a column declared without one); the type objects compare
# equal to the declared types they cover.

Date = datetime.date
Time = datetime.time
Timestamp = datetime.datetime
Binary = bytes


def DateFromTicks(ticks):
    return Date.fromtimestamp(ticks)


def TimeFromTicks(ticks):
    return Timestamp.fromtimestamp(ticks).time()


def TimestampFromTicks(ticks):
    return Timestamp.fromtimestamp(ticks)


class _TypeObject:
    def __init__(self, name, covers):
        self.name = name
        self._covers = covers

    def __eq__(self, other):
        if isinstance(other, _TypeObject):
            return other is self
        return isinstance(other, str) and self._covers(other.upper())

    def __ne__(self, other):
        return not self.__eq__(other)

    def __hash__(self):
        return hash(self.name)

    def __repr__(self):
        return "ombrex." + self.name


def _is_text_type(t):
    # The engine compares a column as text when its type names one of these.
    return any(w in t for w in ("BLOB", "CHAR", "CLOB", "TEXT"))


STRING = _TypeObject("STRING", lambda t: _is_text_type(t) and "BLOB" not in t)
BINARY = _TypeObject("BINARY", lambda t: "BLOB" in t)
NUMBER = _TypeObject("NUMBER", lambda t: not _is_text_type(t))
DATETIME = _TypeObject("DATETIME", lambda t: "DATE" in t or "TIME" in t)
ROWID = _TypeObject("ROWID", lambda t: False)


# ---------------------------------------------------------------------------
# The shared library


def _library_candidates():
    env = os.environ.get("OMBREX_LIBRARY")
    if env:
        yield env
        return
    here = os.path.dirname(os.path.abspath(__file__))
    for pattern in ("libOMBREX28.so", "libOMBREX28.so.*"):
        for path in sorted(glob.glob(os.path.join(here, pattern))):
            yield path
    yield "libOMBREX28.so.0"
    found = ctypes.util.find_library("OMBREX28")
    if found:
        yield found
    yield "libOMBREX28.so"


def _load_library():
    problems = []
    for candidate in _library_candidates():
        try:
            return ctypes.CDLL(candidate)
        except OSError as e:
            problems.append(str(e))
    raise ImportError("cannot load the Ombrex library (set OMBREX_LIBRARY to its file): "
                      + "; ".join(problems))


_lib = _load_library()

_vp = ctypes.c_void_p
_pvp = ctypes.POINTER(ctypes.c_void_p)
_ppcp = ctypes.POINTER(ctypes.POINTER(ctypes.c_char_p))


def _proto(name, restype, *argtypes):
    f = getattr(_lib, name)
    f.restype = restype
    f.argtypes = list(argtypes)
    return f


_open = _proto("ombrex_open", _vp, ctypes.c_char_p, ctypes.c_int, _pvp)
_close = _proto("ombrex_close", None, _vp)
_CALLBACK = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_int,
                             ctypes.POINTER(ctypes.c_char_p), ctypes.POINTER(ctypes.c_char_p))
_exec = _proto("ombrex_exec", ctypes.c_int, _vp, ctypes.c_char_p, _vp, _vp, _pvp)
_compile = _proto("ombrex_compile", ctypes.c_int, _vp, _vp, _pvp, _pvp, _pvp)
_step = _proto("ombrex_step", ctypes.c_int, _vp, ctypes.POINTER(ctypes.c_int), _ppcp, _ppcp)
_finalize = _proto("ombrex_finalize", ctypes.c_int, _vp, _pvp)
_reset = _proto("ombrex_reset", ctypes.c_int, _vp, _pvp)
_bind = _proto("ombrex_bind", ctypes.c_int, _vp, ctypes.c_int, ctypes.c_char_p,
               ctypes.c_int, ctypes.c_int)
_freemem = _proto("ombrex_freemem", None, _vp)
_error_string = _proto("ombrex_error_string", ctypes.c_char_p, ctypes.c_int)
_last_insert_rowid = _proto("ombrex_last_insert_rowid", ctypes.c_int, _vp)
_last_statement_changes = _proto("ombrex_last_statement_changes", ctypes.c_int, _vp)
_interrupt = _proto("ombrex_interrupt", None, _vp)
_busy_timeout = _proto("ombrex_busy_timeout", None, _vp, ctypes.c_int)
_libversion = _proto("ombrex_libversion", ctypes.c_char_p)

version = _libversion().decode("ascii")        # the library's version, "2.8.15"
version_info = tuple(int(x) for x in version.split("."))


def _take_message(slot, code):
    """The text of a message the library stored in slot (freed here), or the result
    code's standard message."""
    if slot.value:
        text = ctypes.string_at(slot.value)
        _freemem(slot.value)
        slot.value = None
        return text.decode("utf-8", "surrogateescape")
    return _error_string(code).decode("ascii")


# ---------------------------------------------------------------------------
# Values

_ENCODING = "utf-8"
_ERRORS = "surrogateescape"
# A number as the engine reads one: optional sign, digits, optional fraction and
# exponent (texts such as "1e5" or "-2.50").
_NUMBER = re.compile(r"[+-]?(\d+(\.\d*)?|\.\d+)([eE][+-]?\d+)?\Z")
_INTEGER = re.compile(r"[+-]?\d+\Z")


def _to_bytes(value, what="parameter"):
    """The bytes bound for one Python value, or None for NULL."""
    if value is None:
        return None
    if isinstance(value, str):
        try:
            data = value.encode(_ENCODING, _ERRORS)
        except UnicodeEncodeError as e:
            raise InterfaceError("%s is not encodable as UTF-8: %s" % (what, e)) from None
    elif isinstance(value, (bytes, bytearray, memoryview)):
        data = bytes(value)
    elif isinstance(value, bool):
        data = b"1" if value else b"0"
    elif isinstance(value, int):
        data = str(value).encode("ascii")
    elif isinstance(value, float):
        data = repr(value).encode("ascii")
    elif isinstance(value, (datetime.date, datetime.time)):
        data = str(value).encode("ascii")      # 2004-08-19, 18:51:06, or both
    else:
        raise InterfaceError("%s of type %s is not supported" % (what, type(value).__name__))
    if b"\0" in data:
        raise InterfaceError("%s holds a NUL byte; the engine's texts end at their first "
                             "zero byte" % what)
    return data


def _decode(raw):
    return None if raw is None else raw.decode(_ENCODING, _ERRORS)


def _convert_number(text):
    if text is None or not _NUMBER.match(text):
        return text
    if _INTEGER.match(text):
        return int(text)
    return float(text)


# The first keyword of a statement, after white space and comments.
_LEADING = re.compile(r"(?:\s+|--[^\n]*(?:\n|\Z)|/\*.*?\*/)*", re.S)
_WORD = re.compile(r"[A-Za-z]+")
_CHANGING = {"INSERT", "UPDATE", "DELETE", "REPLACE", "COPY", "CREATE", "DROP"}
_TRANSACTION_CONTROL = {"BEGIN", "COMMIT", "END", "ROLLBACK"}


def _first_word(sql):
    m = _WORD.match(sql, _LEADING.match(sql).end())
    return m.group(0).upper() if m else ""


def _only_blank(text):
    """True when text holds nothing but white space, comments and semicolons."""
    rest = text
    while True:
        rest = rest[_LEADING.match(rest).end():]
        if rest.startswith(";"):
            rest = rest[1:]
            continue
        return rest == ""


# ---------------------------------------------------------------------------
# Connections


def connect(database, timeout=5.0, autocommit=False, convert_numbers=False,
            check_same_thread=True):
    """Open a database file (":memory:" gives a private in-memory database).

    timeout: seconds to wait for a locked database before OperationalError.
    autocommit: run every statement on its own instead of inside a transaction.
    convert_numbers: return texts that read as numbers as int or float.
    check_same_thread: refuse use of the connection from another thread.
    """
    return Connection(database, timeout, autocommit, convert_numbers, check_same_thread)


class Connection:
    # The exception classes as attributes too (a PEP 249 extension).
    Warning, Error, InterfaceError, DatabaseError = Warning, Error, InterfaceError, DatabaseError
    DataError, OperationalError, IntegrityError = DataError, OperationalError, IntegrityError
    InternalError, ProgrammingError = InternalError, ProgrammingError
    NotSupportedError = NotSupportedError

    def __init__(self, database, timeout=5.0, autocommit=False, convert_numbers=False,
                 check_same_thread=True):
        self._db = None
        if isinstance(database, str):
            path = database.encode(_ENCODING, _ERRORS)
        else:
            path = os.fsencode(database)
        if b"\0" in path:
            raise InterfaceError("the database name holds a NUL byte")
        err = ctypes.c_void_p()
        handle = _open(path, 0, ctypes.byref(err))
        if not handle:
            raise OperationalError(_take_message(err, CANTOPEN), CANTOPEN)
        if err.value:
            _freemem(err.value)
        self._db = handle
        self._thread = threading.get_ident() if check_same_thread else None
        self._cursors = weakref.WeakSet()
        self._in_transaction = False   # a transaction this module began is open
        # Result columns carry their declared types (for description) while the
        # connection's show_datatypes is on; the flag is read again after every PRAGMA.
        self._types = False
        self.autocommit = bool(autocommit)
        self.convert_numbers = bool(convert_numbers)
        if timeout and timeout > 0:
            _busy_timeout(self._db, int(timeout * 1000))
        self._run_simple(b"PRAGMA show_datatypes = on")
        self._read_types_flag()

    def _read_types_flag(self):
        rows = []
        cb = _CALLBACK(lambda arg, n, values, names: rows.append(values[0]) or 0)
        rc = _exec(self._db, b"PRAGMA show_datatypes", ctypes.cast(cb, ctypes.c_void_p), None,
                   None)
        self._types = rc == OK and rows == [b"1"]

    # -- state checks

    def _check(self):
        if self._db is None:
            raise InterfaceError("the connection is closed")
        if self._thread is not None and self._thread != threading.get_ident():
            raise ProgrammingError("the connection was made in another thread; "
                                   "connections are not shared between threads")

    @property
    def closed(self):
        return self._db is None

    @property
    def in_transaction(self):
        return self._in_transaction

    # -- PEP 249

    def cursor(self):
        self._check()
        c = Cursor(self)
        self._cursors.add(c)
        return c

    def commit(self):
        self._check()
        if self._in_transaction:
            self._end_transaction("COMMIT")

    def rollback(self):
        self._check()
        if self._in_transaction:
            self._end_transaction("ROLLBACK")

    def close(self):
        """Close the connection; an open transaction is rolled back."""
        if self._db is None:
            return
        self._check()
        for c in list(self._cursors):
            c._finish()
        db, self._db = self._db, None
        self._in_transaction = False
        _close(db)

    def __enter__(self):
        self._check()
        return self

    def __exit__(self, exc_type, exc, tb):
        """Commit when the block succeeded, roll back when it raised; then close."""
        if self._db is None:
            return False
        try:
            if exc_type is None:
                self.commit()
            else:
                self.rollback()
        finally:
            self.close()
        return False

    def __del__(self):
        try:
            if self._db is not None:
                for c in list(self._cursors):
                    c._finish()
                _close(self._db)
                self._db = None
        except Exception:
            pass

    # -- extensions (the sqlite-style shortcuts)

    def execute(self, sql, parameters=()):
        return self.cursor().execute(sql, parameters)

    def executemany(self, sql, seq_of_parameters):
        return self.cursor().executemany(sql, seq_of_parameters)

    def executescript(self, script):
        """Run every statement of a text with ombrex_exec, without parameters; an open
        transaction of this module is committed first."""
        self._check()
        data = _to_bytes(script, "the script")
        self.commit()
        err = ctypes.c_void_p()
        rc = _exec(self._db, data, None, None, ctypes.byref(err))
        self._read_types_flag()
        if rc != OK:
            self._in_transaction = False
            raise _error_for(rc, _take_message(err, rc))

    def interrupt(self):
        """Stop the statement running on this connection (any thread may call it)."""
        if self._db is not None:
            _interrupt(self._db)

    # -- transactions

    def _run_simple(self, sql):
        err = ctypes.c_void_p()
        rc = _exec(self._db, sql, None, None, ctypes.byref(err))
        return rc, (_take_message(err, rc) if rc != OK else None)

    def _begin_if_needed(self):
        if self.autocommit or self._in_transaction:
            return
        rc, message = self._run_simple(b"BEGIN")
        if rc == OK or message == "cannot start a transaction within a transaction":
            self._in_transaction = True
        else:
            raise _error_for(rc, message)

    def _end_transaction(self, word):
        # Queries still being read go on after COMMIT; ROLLBACK ends them first, since
        # their cursors may stand on pages that the rollback restores.
        if word == "ROLLBACK":
            for c in list(self._cursors):
                c._finish()
        rc, message = self._run_simple(word.encode("ascii"))
        if rc == OK or (message or "").endswith("no transaction is active"):
            self._in_transaction = False
            return
        if word == "ROLLBACK":
            self._in_transaction = False
        raise _error_for(rc, message)

    def _statement_failed(self):
        # A failed statement may have ended the transaction (ON CONFLICT ROLLBACK):
        # the next data-changing statement asks the engine again with BEGIN.
        self._in_transaction = False


# ---------------------------------------------------------------------------
# Cursors


class Cursor:
    arraysize = 1

    def __init__(self, connection):
        self._conn = connection
        self._vm = None           # the program whose rows are still being read
        self._sql = None          # its text buffer (kept alive while it runs)
        self._row = None          # the next row, read ahead
        self._names = None
        self._types = None        # declared types of the result columns
        self._with_types = False  # the running program hands out declared types
        self.description = None
        self.rowcount = -1
        self.lastrowid = None
        self._closed = False

    @property
    def connection(self):
        return self._conn

    def _check(self):
        if self._closed:
            raise InterfaceError("the cursor is closed")
        self._conn._check()

    def close(self):
        if self._closed:
            return
        if self._conn._db is not None:
            self._finish()
        self._closed = True

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def __del__(self):
        try:
            if self._conn._db is not None:
                self._finish()
        except Exception:
            pass

    def setinputsizes(self, sizes):
        pass

    def setoutputsize(self, size, column=None):
        pass

    # -- running

    def _finish(self):
        """Release the running program, if any."""
        vm, self._vm = self._vm, None
        self._row = None
        if vm:
            _finalize(vm, None)

    def _compile(self, sql):
        """Compile the one statement of sql; returns (program, text buffer)."""
        if not isinstance(sql, str):
            raise ProgrammingError("the statement must be a str")
        data = _to_bytes(sql, "the statement")
        buf = ctypes.create_string_buffer(data)
        vm = ctypes.c_void_p()
        tail = ctypes.c_void_p()
        err = ctypes.c_void_p()
        db = self._conn._db
        rc = _compile(db, ctypes.cast(buf, ctypes.c_void_p), ctypes.byref(tail),
                      ctypes.byref(vm), ctypes.byref(err))
        if rc != OK:
            raise _error_for(rc, _take_message(err, rc), compiling=True)
        if not vm.value:
            raise ProgrammingError("the text holds no statement")
        start = ctypes.addressof(buf)
        rest = data[tail.value - start:] if tail.value else b""
        if not _only_blank(rest.decode(_ENCODING, _ERRORS)):
            _finalize(vm, None)
            raise ProgrammingError("only one statement can be executed at a time "
                                   "(executescript runs several)")
        return vm, buf

    def _bind_all(self, vm, parameters):
        if parameters is None:
            parameters = ()
        if isinstance(parameters, (str, bytes, bytearray)) or not hasattr(parameters, "__len__"):
            raise ProgrammingError("parameters must be a sequence (qmark style)")
        if isinstance(parameters, dict):
            raise ProgrammingError("named parameters are not supported; paramstyle is qmark")
        n = len(parameters)
        for i, value in enumerate(parameters, 1):
            data = _to_bytes(value, "parameter %d" % i)
            rc = _bind(vm, i, data, -1 if data is None else len(data), 1)
            if rc == RANGE:
                raise ProgrammingError("wrong number of parameters: the statement has %d, "
                                       "%d were given" % (i - 1, n), RANGE)
            if rc != OK:
                raise _error_for(rc, _error_string(rc).decode("ascii"))
        # One more slot binds without complaint when the statement has more "?".
        if _bind(vm, n + 1, None, 0, 0) != RANGE:
            raise ProgrammingError("wrong number of parameters: the statement has more than "
                                   "the %d given" % n, RANGE)

    def _read_names(self, n, names):
        self._names = [_decode(names[i]) for i in range(n)]
        # The n declared types follow the n names only when the program was compiled
        # with show_datatypes on.
        if self._with_types:
            self._types = [_decode(names[n + i]) or "NUMERIC" for i in range(n)]
        else:
            self._types = [None] * n

    def _step(self, vm):
        """One step of vm (a c_void_p): a row (tuple of raw values), or None when
        done. On an error the program is finalized, vm cleared, and the error raised."""
        n = ctypes.c_int()
        values = ctypes.POINTER(ctypes.c_char_p)()
        names = ctypes.POINTER(ctypes.c_char_p)()
        rc = _step(vm, ctypes.byref(n), ctypes.byref(values), ctypes.byref(names))
        if rc == ROW:
            if self._names is None:
                self._read_names(n.value, names)
            return tuple(values[i] for i in range(n.value))
        if rc == DONE:
            if self._names is None and n.value > 0:
                self._read_names(n.value, names)
            return None
        # An error (or a lock still held when the busy timeout ran out): the program's
        # code and message come from finalizing it.
        self._vm = None
        err = ctypes.c_void_p()
        code = _finalize(vm, ctypes.byref(err))
        vm.value = None           # released: the caller must not finalize it again
        if code == OK:
            code = rc
        self._conn._statement_failed()
        raise _error_for(code, _take_message(err, code))

    def _run(self, sql, parameter_sets, many):
        # A statement whose program finds that another connection changed the schema
        # is compiled again against the new schema and run again (twice at most, as
        # ombrex_exec does), when it failed on its first step.
        parameter_sets = list(parameter_sets)
        for attempt in range(3):
            try:
                return self._run_once(sql, parameter_sets, many)
            except OperationalError as e:
                if e.code != SCHEMA or attempt == 2 or not getattr(e, "_first_step", False):
                    raise

    def _run_once(self, sql, parameter_sets, many):
        self._check()
        self._finish()
        self.description = None
        self.rowcount = -1
        self._names = None
        self._types = None
        word = _first_word(sql) if isinstance(sql, str) else ""
        if word in _CHANGING:
            self._conn._begin_if_needed()
        self._with_types = self._conn._types
        vm, buf = self._compile(sql)
        total = 0
        conn = self._conn
        try:
            first = True
            first_set = True
            for parameters in parameter_sets:
                if not first:
                    err = ctypes.c_void_p()
                    rc = _reset(vm, ctypes.byref(err))
                    if rc != OK:
                        raise _error_for(rc, _take_message(err, rc))
                first = False
                self._bind_all(vm, parameters)
                try:
                    row = self._step(vm)
                except OperationalError as e:
                    e._first_step = first_set
                    raise
                first_set = False
                if many:
                    while row is not None:
                        row = self._step(vm)
                if word in ("INSERT", "UPDATE", "DELETE", "REPLACE", "COPY"):
                    total += _last_statement_changes(conn._db)
                if row is not None:        # a query: its rows are read by fetch*
                    self._vm, self._sql, self._row = vm, buf, row
                    vm = None
                    break
        except BaseException:
            if vm is not None and vm.value and self._vm is None:
                _finalize(vm, None)
            raise
        if vm is not None:
            err = ctypes.c_void_p()
            rc = _finalize(vm, ctypes.byref(err))
            if rc != OK:
                conn._statement_failed()
                raise _error_for(rc, _take_message(err, rc))
        if word in _TRANSACTION_CONTROL:
            conn._in_transaction = word == "BEGIN"
        if word == "PRAGMA":
            conn._read_types_flag()
        if self._names:
            self.description = tuple((name, t, None, None, None, None, None)
                                     for name, t in zip(self._names, self._types))
        if word in ("INSERT", "UPDATE", "DELETE", "REPLACE", "COPY"):
            self.rowcount = total
        if word in ("INSERT", "REPLACE"):
            self.lastrowid = _last_insert_rowid(conn._db)
        return self

    def execute(self, sql, parameters=()):
        """Run one statement with its "?" parameters bound (never pasted into the
        text). Returns the cursor."""
        return self._run(sql, [parameters], many=False)

    def executemany(self, sql, seq_of_parameters):
        """Run one statement once per parameter sequence; rows are discarded and
        rowcount is the total of changed rows."""
        self._run(sql, seq_of_parameters, many=True)
        return self

    # -- fetching

    def _convert(self, raw):
        row = tuple(_decode(v) for v in raw)
        if self._conn.convert_numbers:
            row = tuple(_convert_number(v) for v in row)
        return row

    def fetchone(self):
        self._check()
        if self._row is None:
            if self.description is None and self._vm is None and self._names is None:
                raise ProgrammingError("no statement with results was executed")
            return None
        row = self._row
        self._row = self._step(self._vm)
        if self._row is None:
            self._finish()
        return self._convert(row)

    def fetchmany(self, size=None):
        if size is None:
            size = self.arraysize
        rows = []
        while len(rows) < size:
            row = self.fetchone()
            if row is None:
                break
            rows.append(row)
        return rows

    def fetchall(self):
        rows = []
        while True:
            row = self.fetchone()
            if row is None:
                return rows
            rows.append(row)

    def __iter__(self):
        return self

    def __next__(self):
        row = self.fetchone()
        if row is None:
            raise StopIteration
        return row
