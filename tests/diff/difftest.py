#!/usr/bin/python3
"""Differential and metamorphic test of the engine.

  difftest.py --lib build/libOMBREX28.so --mode both --seeds 0:200 --jobs 2

Modes: pg   - every query on the engine and on a throwaway PostgreSQL 15 cluster;
       meta - engine alone: the same query with and without indices, on :memory: and
              on a file, split by a predicate (p / NOT p / p IS NULL), count(*) WHERE p
              against sum(CASE WHEN p THEN 1 ELSE 0 END), flattened against not.
       both - both sets of checks on the same cases.
Each seed is one case (schema, rows, indices, views, about 20 queries and some UPDATE
and DELETE statements). Cases run in worker processes, so a crash or a hang of the
engine is caught and shrunk like a wrong result. A failure prints a shrunk engine
script that shows it. Exit status 1 when any check failed.
"""
import argparse
import base64
import copy
import decimal
import os
import pickle
import re
import select as select_mod
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True   # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gen  # noqa: E402
from gen import Select, Compound, From, Col, Lit, Agg, Case, Cmp, AndOr, Not, IsNull  # noqa

FEATURES = None
META_CHECKS = ['index', 'file', 'partition', 'count', 'flatten']
NUM = re.compile(r'^[-+]?[0-9]+(\.[0-9]+)?([eE][-+]?[0-9]+)?$')


# ---------------------------------------------------------------------------
# Values and comparison

def canon(v):
    if v is None:
        return None
    if isinstance(v, bool):
        return '1' if v else '0'
    if isinstance(v, int):
        return str(v)
    if isinstance(v, (float, decimal.Decimal)):
        f = float(v)
    elif NUM.match(v):
        f = float(v)
    else:
        return v
    if f == int(f) and abs(f) < 1e15:
        return str(int(f))
    return repr(f)


def norm(rows):
    return [tuple(canon(v) for v in r) for r in rows]


def sortkey(row):
    return tuple((v is None, v or '') for v in row)


def same(a, b, ordered):
    if ordered:
        return a == b
    return sorted(a, key=sortkey) == sorted(b, key=sortkey)


def show(rows, limit=12):
    out = ['|'.join('NULL' if v is None else v for v in r) for r in rows[:limit]]
    if len(rows) > limit:
        out.append('... (%d rows)' % len(rows))
    return '\n'.join(out) if out else '(no rows)'


# ---------------------------------------------------------------------------
# Worker: runs cases, reports failures

class Outcome:
    """The result of one statement on one system: rows or an error text."""

    def __init__(self, rows=None, err=None):
        self.rows, self.err = rows, err

    def cls(self):
        return 'error' if self.err is not None else 'rows'

    def text(self):
        return 'error: ' + self.err if self.err is not None else show(self.rows)


class Worker:
    def __init__(self, lib, dsn, wid, tmp):
        import engine
        engine.load(lib)
        self.engine = engine
        self.tmp = tmp
        self.wid = wid
        self.pg = None
        if dsn:
            import psycopg2
            self.pg = psycopg2.connect(dsn)
            cur = self.pg.cursor()
            cur.execute('DROP SCHEMA IF EXISTS w%d CASCADE' % wid)
            cur.execute('CREATE SCHEMA w%d' % wid)
            self.pg.commit()
            cur.execute("SET search_path = w%d; SET statement_timeout = '5s'" % wid)
            self.pg.commit()

    def eng(self, db, sql):
        self.n_engine += 1
        try:
            return Outcome(norm(db.execute(sql)))
        except self.engine.EngineError as e:
            return Outcome(err=str(e))

    def pgq(self, sql, keep=False):
        """One statement on PostgreSQL. Errors roll back to the savepoint taken after the
        setup and after each change that went through (keep: take a new one)."""
        self.n_pg += 1
        cur = self.pg.cursor()
        try:
            cur.execute(sql)
            rows = cur.fetchall() if cur.description else []
            if keep:
                cur.execute('SAVEPOINT s')
            return Outcome(norm(rows))
        except Exception as e:   # psycopg2.Error
            cur.execute('ROLLBACK TO SAVEPOINT s')
            return Outcome(err=str(e).strip().split('\n')[0])

    def run_case(self, case, checks, progress=None):
        """Run a case; gives (counts, failures). A failure is (step, check, class, text)."""
        counts = {}
        fails = []
        self.n_engine = self.n_pg = 0
        want_pg = 'pg' in checks and self.pg is not None
        want_meta = any(c in checks for c in META_CHECKS)
        dbs = {'A': self.engine.Db(':memory:')}
        if 'index' in checks:
            dbs['B'] = self.engine.Db(':memory:')
        if 'file' in checks:
            dbs['C'] = self.engine.Db(os.path.join(self.tmp, 'w%d.db' % self.wid))
        try:
            if want_pg:
                self.pg.rollback()
            # Setup: a failure here is a failure of step -1.
            setup_e = case.setup_sql('e')
            setup_e_noidx = case.setup_sql('e', with_indices=False)
            for k, db in dbs.items():
                for sql in (setup_e_noidx if k == 'B' else setup_e):
                    o = self.eng(db, sql)
                    if o.err is not None:
                        fails.append((-1, 'setup', 'error', '%s\n  %s' % (sql, o.err)))
                        return counts, fails
            if want_pg:
                setup = case.setup_sql('p')
                self.n_pg += len(setup)
                try:
                    self.pg.cursor().execute(';\n'.join(setup + ['SAVEPOINT s']))
                except Exception:
                    self.pg.rollback()
                    counts['pg-skip'] = counts.get('pg-skip', 0) + 1
                    want_pg = False
            for i, st in enumerate(case.steps):
                if progress:
                    progress(i)
                if st[0] == 'dml':
                    res = {k: self.eng(db, st[1]) for k, db in dbs.items()}
                    check_sql = 'SELECT * FROM %s' % st[3]
                    after = {k: self.eng(db, check_sql) for k, db in dbs.items()}
                    if want_pg:
                        res['P'] = self.pgq(st[2], keep=True)
                        after['P'] = self.pgq(check_sql)
                    self.compare(i, res, after, False, checks, counts, fails, want_pg)
                    continue
                q = st[1]
                ordered = gen.total_order(q)
                res = {k: self.eng(db, q.r('e')) for k, db in dbs.items()}
                if want_pg:
                    res['P'] = self.pgq(q.r('p'))
                self.compare(i, res, None, ordered, checks, counts, fails, want_pg)
                if want_meta and not q.compound:
                    self.metamorphic(i, q, dbs['A'], checks, counts, fails)
        finally:
            for db in dbs.values():
                db.close()
            if self.pg is not None:
                self.pg.rollback()
            counts['statements-engine'] = self.n_engine
            counts['statements-pg'] = self.n_pg
            counts['queries'] = sum(1 for st in case.steps if st[0] == 'q')
        return counts, fails

    def compare(self, i, res, after, ordered, checks, counts, fails, want_pg):
        pairs = []
        if want_pg:
            pairs.append(('pg', 'P'))
        if 'B' in res:
            pairs.append(('index', 'B'))
        if 'C' in res:
            pairs.append(('file', 'C'))
        a = res['A']
        for check, k in pairs:
            b = res[k]
            if check == 'pg' and b.err is not None:
                counts['pg-skip'] = counts.get('pg-skip', 0) + 1
                if os.environ.get('DIFFTEST_SHOW_PG_ERRORS'):
                    sys.stderr.write('pg error: %s\n' % b.err)
                continue
            counts[check] = counts.get(check, 0) + 1
            bad = a.cls() != b.cls() or (a.err is None and not same(a.rows, b.rows, ordered))
            if not bad and after is not None:
                x, y = after['A'], after[k]
                if x.cls() != y.cls() or (x.err is None and not same(x.rows, y.rows, False)):
                    fails.append((i, check, 'table', 'table after the change:\nengine:\n%s\n%s:\n%s'
                                  % (x.text(), check, y.text())))
                    continue
            if bad:
                cls = 'error' if a.cls() != b.cls() else 'rows'
                fails.append((i, check, cls, 'engine:\n%s\n%s:\n%s' % (
                    a.text(), {'pg': 'PostgreSQL', 'index': 'without indices',
                               'file': 'on a file'}[check], b.text())))

    def metamorphic(self, i, q, db, checks, counts, fails):
        base = self.eng(db, q.r('e'))
        if base.err is not None:
            return
        for check, variants, combine in meta_variants(q, checks):
            outs = [self.eng(db, v.r('e')) for v in variants]
            counts[check] = counts.get(check, 0) + 1
            err = [o for o in outs if o.err is not None]
            if err:
                fails.append((i, check, 'error', 'variant failed: %s\n%s' % (
                    err[0].err, '\n'.join(v.r('e') + ';' for v in variants))))
                continue
            ok, text = combine(base, outs)
            if not ok:
                fails.append((i, check, 'rows', text + '\nvariants:\n' +
                              '\n'.join(v.r('e') + ';' for v in variants)))


def meta_variants(q, checks):
    """(check, [variant selects], combine(base, outcomes) -> (ok, text))."""
    out = []
    p = getattr(q, 'p', None)
    plain = not q.is_agg() and q.limit is None and not q.distinct
    if 'partition' in checks and p is not None and plain:
        vs = []
        for w in (p, Not(p), IsNull(p, False)):
            v = copy.deepcopy(q)
            v.order = []
            v.where = w if q.where is None else AndOr('AND', q.where, w)
            v.where = copy.deepcopy(v.where)
            vs.append(v)

        def comb(base, outs):
            got = outs[0].rows + outs[1].rows + outs[2].rows
            return same(base.rows, got, False), 'query: %s\nrows:\n%s\np / NOT p / p IS NULL together:\n%s' % (
                q.r('e'), show(base.rows), show(got))
        out.append(('partition', vs, comb))
    if 'count' in checks and p is not None:
        pred = p
        a = Select()
        a.frm = copy.deepcopy(q.frm)
        a.cols = [(Agg('count', None), 'c0')]
        a.where = copy.deepcopy(pred)
        b = Select()
        b.frm = copy.deepcopy(q.frm)
        b.cols = [(Agg('sum', Case(copy.deepcopy(pred), Lit(1, 'i'), Lit(0, 'i'))), 'c0')]

        def comb2(base, outs):
            return outs[0].rows == outs[1].rows, 'count(*) WHERE p: %s, sum(CASE WHEN p ...): %s' % (
                show(outs[0].rows), show(outs[1].rows))
        out.append(('count', [a, b], comb2))
    pos = gen.order_positions(q.cols, FEATURES)
    if 'flatten' in checks and q.limit is None and pos:
        vs = []
        for sorted_sub in (False, True):
            sub = copy.deepcopy(q)
            sub.order = [(pos[0], False)] if sorted_sub else []
            o = Select()
            o.frm = [From('f', [(a, e.typ) for e, a in q.cols], sub=sub)]
            o.cols = [(Col('f', a, e.typ), a) for e, a in q.cols]
            o.order = [(k, False) for k in pos]
            vs.append(o)

        def comb3(base, outs):
            return (same(outs[0].rows, outs[1].rows, False) and
                    same(base.rows, outs[0].rows, False)), \
                'query:\n%s\nas a subquery (flattened):\n%s\nas an ordered subquery (not flattened):\n%s' % (
                    show(base.rows), show(outs[0].rows), show(outs[1].rows))
        out.append(('flatten', vs, comb3))
    return out


def worker_main(args):
    global FEATURES
    w = Worker(args.lib, os.environ.get('OMBREX_PG_DSN'), args.wid, args.tmp)
    out = sys.stdout

    def send(tag, obj):
        out.write(tag + ' ' + base64.b64encode(pickle.dumps(obj)).decode() + '\n')
        out.flush()
    for line in sys.stdin:
        cmd, payload = pickle.loads(base64.b64decode(line))
        if cmd == 'seed':
            seed, features, checks = payload
            FEATURES = features
            case = gen.generate(seed, features)
            send('R', w.run_case(case, checks, progress=lambda i: send('P', i)))
        elif cmd == 'case':
            case, checks, FEATURES = payload
            send('R', w.run_case(case, checks, progress=lambda i: send('P', i)))


# ---------------------------------------------------------------------------
# Parent: workers, timeouts, shrinking

class Proc:
    def __init__(self, args, wid):
        self.args, self.wid = args, wid
        self.p = None
        self.start()

    def start(self):
        # A new number for each new worker process: a killed worker's PostgreSQL session
        # may still hold its schema for a while.
        self.incarnation = getattr(self, 'incarnation', -1) + 1
        wid = self.wid + 100 * self.incarnation
        cmd = [sys.executable, os.path.abspath(__file__), '--worker', '--wid', str(wid),
               '--lib', self.args.lib, '--tmp', self.args.tmp]
        self.p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, bufsize=0)
        self.buf = b''

    def send(self, cmd, payload):
        self.p.stdin.write(base64.b64encode(pickle.dumps((cmd, payload))) + b'\n')
        self.p.stdin.flush()
        self.last_step = None
        self.deadline = time.time() + self.args.timeout

    def poll(self, wait):
        """None while running; ('done', result), ('crash', step) or ('hang', step)."""
        while True:
            while b'\n' in self.buf:
                line, self.buf = self.buf.split(b'\n', 1)
                tag, data = line.split(b' ', 1)
                obj = pickle.loads(base64.b64decode(data))
                if tag == b'P':
                    self.last_step = obj
                    self.deadline = time.time() + self.args.timeout
                else:
                    return ('done', obj)
            left = self.deadline - time.time()
            if left <= 0:
                self.kill()
                return ('hang', self.last_step)
            r, _, _ = select_mod.select([self.p.stdout], [], [], min(left, wait))
            if not r:
                if wait == 0:
                    return None
                continue
            chunk = os.read(self.p.stdout.fileno(), 1 << 16)
            if not chunk:
                self.p.wait()
                self.start()
                return ('crash', self.last_step)
            self.buf += chunk

    def kill(self):
        try:
            self.p.kill()
            self.p.wait()
        except OSError:
            pass
        self.start()

    def run(self, cmd, payload):
        self.send(cmd, payload)
        while True:
            r = self.poll(1.0)
            if r is not None:
                return r

    def close(self):
        try:
            self.p.stdin.close()
            self.p.wait(timeout=10)
        except Exception:
            self.p.kill()


def reduce_case(case, step):
    """The case cut to the steps up to the failing one."""
    c = copy.deepcopy(case)
    c.steps = c.steps[:step + 1] if step >= 0 else []
    return c


def valid(q):
    """A shrunk query must keep the generator's rules: no ORDER BY on a constant column
    (the engine refuses it), and a LIMIT only under an ORDER BY."""
    for n in gen.walk(q):
        if isinstance(n, Select) and n.order:
            for p, _ in n.order:
                if isinstance(p, gen.Expr):
                    continue
                if p > len(n.cols) or gen.is_const(n.cols[p - 1][0]):
                    return False
            if gen.order_positions(n.cols, FEATURES) == []:
                return False
        if isinstance(n, (Select, Compound)) and n.limit is not None and not gen.total_order(n):
            return False
    return True


ERR_MSG = re.compile(r'(?:compile|step) [0-9/]+: (.*)')


def error_message(text):
    """The engine's message in a failure's text (None when there is none)."""
    m = ERR_MSG.search(text) if isinstance(text, str) else None
    return m.group(1) if m else None


def failure_of(proc, case, check, cls, msg=None):
    """Does the case still show the failure (check and class, and the same engine message
    when msg is given) at its last step?"""
    r = proc.run('case', (case, [check] if check in META_CHECKS + ['pg'] else ['pg'], FEATURES))
    last = len(case.steps) - 1
    if r[0] in ('crash', 'hang'):
        return r[0] == cls
    counts, fails = r[1]
    for st, ch, cl, text in fails:
        if ch == check and cl == cls and (st == last or check == 'setup'):
            if msg is not None and error_message(text) != msg:
                continue
            return text
    return None


def node_slots(root):
    """Every (holder, attribute, index) that holds an Expr, in a fixed order."""
    out = []

    def visit(n):
        if isinstance(n, Select):
            for k in range(len(n.cols)):
                out.append((n, 'cols', k))
                visit(n.cols[k][0])
            for f in n.frm:
                if f.on is not None:
                    out.append((f, 'on', None))
                    visit(f.on)
                if f.sub is not None:
                    visit(f.sub)
            for attr in ('where', 'having'):
                if getattr(n, attr) is not None:
                    out.append((n, attr, None))
                    visit(getattr(n, attr))
            for k in range(len(n.group)):
                visit(n.group[k])
        elif isinstance(n, Compound):
            for p in n.parts:
                visit(p)
        else:
            for attr in n.kids:
                v = getattr(n, attr)
                if isinstance(v, list):
                    for k in range(len(v)):
                        out.append((n, attr, k))
                        visit(v[k])
                elif v is not None:
                    out.append((n, attr, None))
                    visit(v)
    visit(root)
    return out


def get_slot(h, attr, k):
    v = getattr(h, attr)
    if attr == 'cols':
        return v[k][0]
    return v[k] if k is not None else v


def set_slot(h, attr, k, new):
    if attr == 'cols':
        h.cols[k] = (new, h.cols[k][1])
    elif k is not None:
        getattr(h, attr)[k] = new
    else:
        setattr(h, attr, new)


def replacements(e):
    if isinstance(e, Select):
        return []
    out = []
    b = gen.is_bool(e)
    for c in e.children():
        if isinstance(c, Select):
            continue
        if gen.is_bool(c) == b and (b or c.typ == e.typ):
            out.append(c)
    if not b and not isinstance(e, Lit):
        out.append(Lit(None, e.typ))
        out.append(Lit(1 if e.typ == 'i' else 'a', e.typ))
    if b and not (isinstance(e, Cmp) and isinstance(e.l, Lit) and isinstance(e.rt, Lit)):
        out.append(Cmp('=', Lit(1, 'i'), Lit(1, 'i')))
        out.append(Cmp('=', Lit(1, 'i'), Lit(0, 'i')))
    return out


def query_edits(q):
    """Callables that each apply one simplification to a deep copy of q (given as arg)."""
    edits = []
    slots = node_slots(q)
    for si, (h, attr, k) in enumerate(slots):
        old = get_slot(h, attr, k)
        for ri in range(len(replacements(old))):
            def ed(root, si=si, ri=ri):
                h2, a2, k2 = node_slots(root)[si]
                set_slot(h2, a2, k2, copy.deepcopy(replacements(get_slot(h2, a2, k2))[ri]))
            edits.append(ed)
        if attr in ('where', 'having', 'on') and h is not None:
            def drop(root, si=si):
                h2, a2, k2 = node_slots(root)[si]
                if a2 == 'on':
                    h2.join, h2.on = 'cross', None
                else:
                    setattr(h2, a2, None)
            edits.append(drop)
    sels = [n for n in gen.walk(q) if isinstance(n, (Select, Compound))]
    for xi in range(len(sels)):
        def pick(root, xi=xi):
            return [n for n in gen.walk(root) if isinstance(n, (Select, Compound))][xi]
        s = sels[xi]
        if isinstance(s, Compound):
            for pi in range(len(s.parts)):
                def onepart(root, xi=xi, pi=pi):
                    c = pick(root)
                    if len(c.parts) > 2:
                        del c.parts[pi]
                        del c.ops[max(pi - 1, 0)]
                edits.append(onepart)
        if getattr(s, 'distinct', False):
            edits.append(lambda root, xi=xi: setattr(pick(root), 'distinct', False))
        if s.limit is not None:
            edits.append(lambda root, xi=xi: (setattr(pick(root), 'limit', None),
                                              setattr(pick(root), 'offset', None)))
        if s.offset:
            edits.append(lambda root, xi=xi: setattr(pick(root), 'offset', None))
        if s.order:
            edits.append(lambda root, xi=xi: setattr(pick(root), 'order', []))
        if isinstance(s, Select):
            for gi in range(len(s.group)):
                def dg(root, xi=xi, gi=gi):
                    del pick(root).group[gi]
                edits.append(dg)
            for ci in range(len(s.cols)):
                def dc(root, xi=xi, ci=ci):
                    x = pick(root)
                    if len(x.cols) > 1:
                        del x.cols[ci]
                        x.cols = [(e, 'c%d' % j) for j, (e, _) in enumerate(x.cols)]
                        x.order = [(pp if isinstance(pp, gen.Expr) or pp < ci + 1 else pp - 1, d)
                                   for pp, d in x.order if pp != ci + 1]
                edits.append(dc)
            for fi in range(1, len(s.frm)):
                def df(root, xi=xi, fi=fi):
                    x = pick(root)
                    del x.frm[fi]
                edits.append(df)
                if s.frm[fi].join == 'left':
                    edits.append(lambda root, xi=xi, fi=fi: setattr(pick(root).frm[fi], 'join', 'inner'))
    return edits


def whole_query_shortcuts(q):
    out = []
    if isinstance(q, Compound):
        out.extend(q.parts)
    return out


def shrink(proc, case, step, check, cls, budget):
    """Shrink the case while the failure stays. Gives the shrunk case."""
    t_end = time.time() + budget
    cur = reduce_case(case, step)
    inner = globals()['failure_of']
    msg = error_message(inner(proc, cur, check, cls)) if cls == 'error' else None

    def failure_of(proc, case, check, cls):
        return inner(proc, case, check, cls, msg)
    # The steps before the failing one: keep only those it needs.
    changed = True
    while changed and time.time() < t_end:
        changed = False
        i = 0
        while i < len(cur.steps) - 1 and time.time() < t_end:
            cand = copy.deepcopy(cur)
            del cand.steps[i]
            if failure_of(proc, cand, check, cls):
                cur, changed = cand, True
            else:
                i += 1
        # Rows: halves, then one at a time.
        for t in cur.tables:
            n = len(cur.rows[t.name])
            chunk = max(n // 2, 1)
            while chunk >= 1 and time.time() < t_end:
                j = 0
                while j < len(cur.rows[t.name]) and time.time() < t_end:
                    cand = copy.deepcopy(cur)
                    del cand.rows[t.name][j:j + chunk]
                    if failure_of(proc, cand, check, cls):
                        cur, changed = cand, True
                    else:
                        j += chunk
                chunk //= 2
        for j in range(len(cur.indices) - 1, -1, -1):
            cand = copy.deepcopy(cur)
            del cand.indices[j]
            if failure_of(proc, cand, check, cls):
                cur, changed = cand, True
        for j in range(len(cur.views) - 1, -1, -1):
            cand = copy.deepcopy(cur)
            del cand.views[j]
            if failure_of(proc, cand, check, cls):
                cur, changed = cand, True
        for j in range(len(cur.tables) - 1, -1, -1):
            cand = copy.deepcopy(cur)
            del cand.rows[cand.tables[j].name]
            del cand.tables[j]
            if failure_of(proc, cand, check, cls):
                cur, changed = cand, True
        # The failing query (or the view's select) itself.
        if cur.steps and cur.steps[-1][0] == 'q':
            for short in whole_query_shortcuts(cur.steps[-1][1]):
                cand = copy.deepcopy(cur)
                cand.steps[-1] = ('q', copy.deepcopy(short))
                if failure_of(proc, cand, check, cls):
                    cur, changed = cand, True
                    break
            k = 0
            while time.time() < t_end:
                edits = query_edits(cur.steps[-1][1])
                if k >= len(edits):
                    break
                cand = copy.deepcopy(cur)
                q = cand.steps[-1][1]
                try:
                    edits[k](q)
                except Exception:
                    k += 1
                    continue
                if q.r('e') != cur.steps[-1][1].r('e') and valid(q) and \
                        failure_of(proc, cand, check, cls):
                    cur, changed = cand, True
                else:
                    k += 1
        for vi in range(len(cur.views)):
            k = 0
            while time.time() < t_end:
                edits = query_edits(cur.views[vi][1])
                if k >= len(edits):
                    break
                cand = copy.deepcopy(cur)
                v = cand.views[vi][1]
                try:
                    edits[k](v)
                except Exception:
                    k += 1
                    continue
                if v.r('e') != cur.views[vi][1].r('e') and valid(v) and \
                        failure_of(proc, cand, check, cls):
                    cur, changed = cand, True
                else:
                    k += 1
    return cur


# ---------------------------------------------------------------------------
# PostgreSQL cluster

class Cluster:
    def __init__(self):
        self.dir = None
        self.data = None

    def start(self):
        try:
            bindir = subprocess.run(['pg_config', '--bindir'], capture_output=True,
                                    text=True).stdout.strip()
        except OSError:
            bindir = ''
        if not os.path.exists(os.path.join(bindir, 'initdb')):
            bindir = '/usr/lib/postgresql/15/bin'
        self.bindir = bindir
        self.dir = tempfile.mkdtemp(prefix='ombrex-difftest-pg.')
        os.chmod(self.dir, 0o755)
        self.data = os.path.join(self.dir, 'data')
        self.sock = os.path.join(self.dir, 'sock')
        os.mkdir(self.sock)
        self.asuser = []
        if os.getuid() == 0:   # initdb refuses root
            shutil.chown(self.dir, 'postgres')
            shutil.chown(self.sock, 'postgres')
            self.asuser = ['runuser', '-u', 'postgres', '--']
        subprocess.run(self.asuser + [os.path.join(bindir, 'initdb'), '-D', self.data, '-U', 'diff',
                        '--auth=trust', '--no-sync', '-E', 'UTF8', '--locale=C'],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=self.dir)
        opts = ("-c listen_addresses='' -c unix_socket_directories='%s' -c fsync=off "
                "-c synchronous_commit=off -c full_page_writes=off -c max_connections=40" % self.sock)
        r = subprocess.run(self.asuser + [os.path.join(bindir, 'pg_ctl'), '-D', self.data, '-l',
                            os.path.join(self.dir, 'log'), '-w', '-t', '60', '-o', opts, 'start'],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=self.dir)
        if r.returncode != 0:
            log = open(os.path.join(self.dir, 'log')).read()[-2000:] if os.path.exists(
                os.path.join(self.dir, 'log')) else ''
            raise RuntimeError('PostgreSQL did not start:\n' + log)
        return 'host=%s user=diff dbname=postgres' % self.sock

    def stop(self):
        if self.data:
            subprocess.run(self.asuser + [os.path.join(self.bindir, 'pg_ctl'), '-D', self.data,
                            '-m', 'immediate', '-w', 'stop'],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd='/')
            self.data = None
        if self.dir:
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None


# ---------------------------------------------------------------------------

FEATURE_SETS = {
    'full': gen.FULL,
}


def parse_seeds(s):
    if ':' in s:
        a, b = s.split(':')
        return list(range(int(a), int(b)))
    return [int(x) for x in s.split(',')]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--lib', default='build/libOMBREX28.so')
    ap.add_argument('--mode', default='both', choices=['pg', 'meta', 'both'])
    ap.add_argument('--seeds', default='0:100')
    ap.add_argument('--jobs', type=int, default=2)
    ap.add_argument('--timeout', type=float, default=30)
    ap.add_argument('--features', default='full')
    ap.add_argument('--without', default='', help='features to turn off, comma separated')
    ap.add_argument('--shrink', type=int, default=3, help='failures shrunk per check')
    ap.add_argument('--shrink-seconds', type=float, default=60)
    ap.add_argument('--dsn', default=None, help='use this PostgreSQL instead of a new cluster')
    ap.add_argument('--log', default=None, help='append failures (seed, step, check) here')
    ap.add_argument('--known', default=None,
                    help='known faults not yet mended: lines "without FEATURE FAULT" (the generator leaves '
                         'the feature out) and "seed N FAULT" (the seed may fail)')
    ap.add_argument('--worker', action='store_true')
    ap.add_argument('--wid', type=int, default=0)
    ap.add_argument('--tmp', default=None)
    args = ap.parse_args()
    args.lib = os.path.abspath(args.lib)
    if args.worker:
        return worker_main(args)

    global FEATURES
    features = dict(FEATURE_SETS[args.features])
    known = {}
    without = list(filter(None, args.without.split(',')))
    if args.known and os.path.exists(args.known):
        for line in open(args.known):
            line = line.split('#')[0].split()
            if len(line) >= 3 and line[0] == 'seed':
                known[int(line[1])] = line[2]
            elif len(line) >= 3 and line[0] == 'without':
                without.append(line[1])
                print('feature %s left out: known fault %s' % (line[1], line[2]))
    for f in without:
        if f not in features:
            ap.error('no feature %s (features: %s)' % (f, ', '.join(sorted(features))))
        features[f] = False
    FEATURES = features
    checks = []
    if args.mode in ('pg', 'both'):
        checks.append('pg')
    if args.mode in ('meta', 'both'):
        checks += META_CHECKS
    seeds = parse_seeds(args.seeds)
    cluster = None
    args.tmp = tempfile.mkdtemp(prefix='ombrex-difftest.')
    procs = []

    def cleanup(*_):
        for p in procs:
            try:
                p.p.kill()
            except Exception:
                pass
        if cluster:
            cluster.stop()
        shutil.rmtree(args.tmp, ignore_errors=True)
    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, lambda *a: (cleanup(), sys.exit(2)))
    t0 = time.time()
    total = {}
    failures = []     # (seed, step, check, cls, text)
    try:
        if 'pg' in checks:
            if args.dsn:
                os.environ['OMBREX_PG_DSN'] = args.dsn
            else:
                cluster = Cluster()
                try:
                    os.environ['OMBREX_PG_DSN'] = cluster.start()
                except Exception as e:   # once more, in a new folder
                    print('PostgreSQL start failed, trying again: %s' % e)
                    cluster.stop()
                    os.environ['OMBREX_PG_DSN'] = cluster.start()
        procs = [Proc(args, w) for w in range(args.jobs)]
        todo = list(seeds)
        busy = {}
        while todo or busy:
            for p in procs:
                if p not in busy and todo:
                    s = todo.pop(0)
                    p.send('seed', (s, features, checks))
                    busy[p] = s
            if busy:
                select_mod.select([p.p.stdout for p in busy], [], [], 0.5)
            for p in list(busy):
                r = p.poll(0)
                if r is None:
                    continue
                s = busy.pop(p)
                if r[0] == 'done':
                    counts, fails = r[1]
                    for k, v in counts.items():
                        total[k] = total.get(k, 0) + v
                    seen = set()
                    for st, ch, cl, text in fails:
                        if ch not in seen:    # the first failure of each check per seed
                            seen.add(ch)
                            failures.append((s, st, ch, cl, text))
                else:
                    failures.append((s, r[1] if r[1] is not None else -1, 'pg' if 'pg' in checks else 'index',
                                     r[0], 'the engine process %s' % ('crashed' if r[0] == 'crash' else
                                                                      'did not answer within %g s' % args.timeout)))
        # A hang may be a machine too busy: such a seed runs once more with three times
        # the time before it counts.
        slow = [f for f in failures if f[3] == 'hang']
        if slow:
            args.timeout *= 3
            for f in slow:
                r = procs[0].run('seed', (f[0], features, checks))
                if r[0] == 'done' and not [x for x in r[1][1] if x[1] == f[2]]:
                    print('seed %d was only slow (no hang when given more time)' % f[0])
                    failures.remove(f)
            args.timeout /= 3
        if args.log:
            with open(args.log, 'a') as f:
                for s, st, ch, cl, text in failures:
                    f.write('%d %d %s %s\n' % (s, st, ch, cl))
        # Seeds of known faults not yet mended are expected to fail.
        expected = [f for f in failures if f[0] in known]
        failures = [f for f in failures if f[0] not in known]
        for s in sorted({f[0] for f in expected}):
            print('known fault %s on seed %d (expected)' % (known[s], s))
        failed_seeds = {f[0] for f in failures} | {f[0] for f in expected}
        for s in sorted(set(known) & set(seeds) - failed_seeds):
            print('seed %d of known fault %s passes now: take it out of the known list' % (s, known[s]))
        # Shrink and print.
        shrunk = {}
        for s, st, ch, cl, text in failures:
            key = (ch, cl)
            n = shrunk.get(key, 0)
            print('FAIL seed %d step %d check %s (%s)' % (s, st, ch, cl))
            if n >= args.shrink:
                continue
            shrunk[key] = n + 1
            case = gen.generate(s, features)
            small = shrink(procs[0], case, st, ch if cl not in ('crash', 'hang') else 'pg', cl,
                           args.shrink_seconds)
            detail = failure_of(procs[0], small, ch if cl not in ('crash', 'hang') else 'pg', cl)
            print('-- reproduction (engine script; the last statement shows the fault):')
            print(small.script())
            if small.steps and small.steps[-1][0] == 'q' and 'pg' in checks:
                print('-- PostgreSQL form of the last statement:')
                print(small.steps[-1][1].r('p') + ';')
            if isinstance(detail, str):
                print('-- ' + detail.replace('\n', '\n-- '))
            print()
    finally:
        for p in procs:
            p.close()
        cleanup()
    secs = time.time() - t0
    qs = ', '.join('%s %d' % (k, v) for k, v in sorted(total.items()))
    print('difftest: %d seeds, mode %s, %.0f s; checks: %s' % (len(seeds), args.mode, secs, qs))
    nfail = len(failures)
    bad = {f[0] for f in failures}
    print('%d passed, %d failed' % (len(seeds) - len(bad), len(bad)))
    return 1 if nfail else 0


if __name__ == '__main__':
    sys.exit(main() or 0)
