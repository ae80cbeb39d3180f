"""The engine through its C API (ctypes over the shared library)."""
import ctypes
import os

_lib = None


def load(path):
    global _lib
    lib = ctypes.CDLL(path)
    c_p = ctypes.c_void_p
    lib.ombrex_open.restype = c_p
    lib.ombrex_open.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.POINTER(c_p)]
    lib.ombrex_close.argtypes = [c_p]
    lib.ombrex_compile.argtypes = [c_p, ctypes.c_char_p, ctypes.POINTER(ctypes.c_char_p),
                                   ctypes.POINTER(c_p), ctypes.POINTER(c_p)]
    lib.ombrex_step.argtypes = [c_p, ctypes.POINTER(ctypes.c_int),
                                ctypes.POINTER(ctypes.POINTER(ctypes.c_char_p)),
                                ctypes.POINTER(ctypes.POINTER(ctypes.c_char_p))]
    lib.ombrex_finalize.argtypes = [c_p, ctypes.POINTER(c_p)]
    lib.ombrex_freemem.argtypes = [c_p]
    lib.ombrex_exec.argtypes = [c_p, ctypes.c_char_p, c_p, c_p, ctypes.POINTER(c_p)]
    _lib = lib


class EngineError(Exception):
    pass


def _msg(p):
    if not p.value:
        return ''
    s = ctypes.cast(p, ctypes.c_char_p).value.decode('latin-1')
    _lib.ombrex_freemem(p)
    return s


class Db:
    def __init__(self, name):
        if name != ':memory:' and os.path.exists(name):
            os.unlink(name)
        err = ctypes.c_void_p()
        self.h = _lib.ombrex_open(name.encode(), 0, ctypes.byref(err))
        if not self.h:
            raise EngineError('open: ' + _msg(err))

    def close(self):
        if self.h:
            _lib.ombrex_close(self.h)
            self.h = None

    def execute(self, sql):
        """Run one statement; the rows as tuples of str or None. Raises EngineError."""
        vm = ctypes.c_void_p()
        err = ctypes.c_void_p()
        tail = ctypes.c_char_p()
        rc = _lib.ombrex_compile(self.h, sql.encode('latin-1'), ctypes.byref(tail),
                                 ctypes.byref(vm), ctypes.byref(err))
        if rc != 0:
            raise EngineError('compile %d: %s' % (rc, _msg(err)))
        rows = []
        if not vm.value:
            return rows
        n = ctypes.c_int()
        vals = ctypes.POINTER(ctypes.c_char_p)()
        names = ctypes.POINTER(ctypes.c_char_p)()
        while True:
            rc = _lib.ombrex_step(vm, ctypes.byref(n), ctypes.byref(vals), ctypes.byref(names))
            if rc != 100:
                break
            rows.append(tuple(None if vals[i] is None else vals[i].decode('latin-1')
                              for i in range(n.value)))
        rc2 = _lib.ombrex_finalize(vm, ctypes.byref(err))
        m = _msg(err)
        if rc != 101 or rc2 != 0:
            raise EngineError('step %d/%d: %s' % (rc, rc2, m))
        return rows
