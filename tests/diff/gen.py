"""Seeded generator of schemas, rows and queries for the differential test.

Everything is built as a small tree of Python objects that renders itself for two
dialects: 'e' (the engine) and 'p' (PostgreSQL 15). The trees are also what the
shrinker works on. Every expression carries a type, 'i' (integer) or 't' (text), and
the generator only compares values of one type, so the engine's typeless rules and
PostgreSQL's typed rules give the same answer (see README.md for what is excluded).
"""
import random

MAX_ROWS = 10
INT_VALUES = list(range(-5, 13)) + [20, 33, 100]
TEXT_VALUES = ['a', 'b', 'ab', 'Ab', 'ba', 'Ba', 'abc', 'B', 'c', 'c c', 'zz', 'xyz', 'bA', '']
LIKE_PATTERNS = ['a%', '%b', '%a%', 'b_', '_', '%', 'A%', '%C', 'a_c', '__', 'x%z', 'ab']


# ---------------------------------------------------------------------------
# Expressions

class Expr:
    kids = ()          # names of child attributes (for the shrinker)
    typ = 'i'

    def children(self):
        out = []
        for k in self.kids:
            v = getattr(self, k)
            if isinstance(v, list):
                out.extend(x for x in v if isinstance(x, (Expr, Select)))
            elif isinstance(v, (Expr, Select)):
                out.append(v)
        return out


class Lit(Expr):
    def __init__(self, v, typ):
        self.v, self.typ = v, typ

    def r(self, d):
        if self.v is None:
            return 'NULL' if d == 'e' else ('NULL::integer' if self.typ == 'i' else 'NULL::text')
        if self.typ == 'i':
            return str(self.v) if self.v >= 0 else '(%d)' % self.v
        q = "'" + self.v.replace("'", "''") + "'"
        return q if d == 'e' else q + '::text'


class Col(Expr):
    def __init__(self, alias, name, typ):
        self.alias, self.name, self.typ = alias, name, typ

    def r(self, d):
        return '%s.%s' % (self.alias, self.name)


class Arith(Expr):
    kids = ('l', 'rt')

    def __init__(self, op, l, rt):
        self.op, self.l, self.rt = op, l, rt
        self.typ = 't' if op == '||' else 'i'

    def r(self, d):
        return '(%s %s %s)' % (self.l.r(d), self.op, self.rt.r(d))


class Neg(Expr):
    kids = ('e',)

    def __init__(self, e):
        self.e = e

    def r(self, d):
        return '(- %s)' % self.e.r(d)


class Cmp(Expr):
    kids = ('l', 'rt')
    boolean = True

    def __init__(self, op, l, rt):
        self.op, self.l, self.rt = op, l, rt

    def r(self, d):
        return '(%s %s %s)' % (self.l.r(d), self.op, self.rt.r(d))


class AndOr(Expr):
    kids = ('l', 'rt')
    boolean = True

    def __init__(self, op, l, rt):
        self.op, self.l, self.rt = op, l, rt

    def r(self, d):
        return '(%s %s %s)' % (self.l.r(d), self.op, self.rt.r(d))


class Not(Expr):
    kids = ('e',)
    boolean = True

    def __init__(self, e):
        self.e = e

    def r(self, d):
        return '(NOT %s)' % self.e.r(d)


class IsNull(Expr):
    kids = ('e',)
    boolean = True

    def __init__(self, e, neg):
        self.e, self.neg = e, neg

    def r(self, d):
        return '(%s IS %sNULL)' % (self.e.r(d), 'NOT ' if self.neg else '')


class Between(Expr):
    kids = ('e', 'lo', 'hi')
    boolean = True

    def __init__(self, e, lo, hi, neg):
        self.e, self.lo, self.hi, self.neg = e, lo, hi, neg

    def r(self, d):
        return '(%s %sBETWEEN %s AND %s)' % (self.e.r(d), 'NOT ' if self.neg else '',
                                           self.lo.r(d), self.hi.r(d))


class InList(Expr):
    kids = ('e', 'items')
    boolean = True

    def __init__(self, e, items, neg):
        self.e, self.items, self.neg = e, items, neg

    def r(self, d):
        return '(%s %sIN (%s))' % (self.e.r(d), 'NOT ' if self.neg else '',
                                  ', '.join(x.r(d) for x in self.items))


class InSub(Expr):
    """x IN (SELECT c ... WHERE ... AND c IS NOT NULL).  PostgreSQL answers false for
    NULL IN (empty set); the engine answers NULL for a NULL left side whatever the set,
    so the PostgreSQL text tests the left side first."""
    kids = ('e', 'sub')
    boolean = True

    def __init__(self, e, sub, neg):
        self.e, self.sub, self.neg = e, sub, neg

    def r(self, d):
        s = '(%s %sIN (%s))' % (self.e.r(d), 'NOT ' if self.neg else '', self.sub.r(d))
        if d == 'p':
            s = '(CASE WHEN %s IS NULL THEN NULL ELSE %s END)' % (self.e.r(d), s)
        return s


class Like(Expr):
    kids = ('e',)
    boolean = True

    def __init__(self, e, pat, neg):
        self.e, self.pat, self.neg = e, pat, neg

    def r(self, d):
        s = '(%s %s %s)' % (self.e.r(d), 'LIKE' if d == 'e' else 'ILIKE',
                            "'" + self.pat + "'")
        return '(NOT %s)' % s if self.neg else s


class Case(Expr):
    kids = ('c', 'a', 'b')

    def __init__(self, c, a, b):
        self.c, self.a, self.b = c, a, b
        self.typ = a.typ

    def r(self, d):
        if self.b is None:
            return '(CASE WHEN %s THEN %s END)' % (self.c.r(d), self.a.r(d))
        return '(CASE WHEN %s THEN %s ELSE %s END)' % (self.c.r(d), self.a.r(d), self.b.r(d))


class BoolVal(Expr):
    """A truth value used as a value: 1, 0 or NULL in both systems."""
    kids = ('c',)

    def __init__(self, c):
        self.c = c

    def r(self, d):
        return '(CASE WHEN %s THEN 1 WHEN NOT %s THEN 0 END)' % (self.c.r(d), self.c.r(d))


class Agg(Expr):
    kids = ('arg',)

    def __init__(self, fn, arg):
        self.fn, self.arg = fn, arg
        self.typ = arg.typ if fn in ('min', 'max') else 'i'

    def r(self, d):
        if self.arg is None:
            return 'count(*)'
        s = '%s(%s)' % (self.fn, self.arg.r(d))
        if self.fn == 'sum' and d == 'p':
            s = 'coalesce(%s, 0)' % s     # the engine's sum of no value is 0
        return s


class Scalar(Expr):
    kids = ('sub',)

    def __init__(self, sub):
        self.sub = sub
        self.typ = sub.cols[0][0].typ

    def r(self, d):
        return '(%s)' % self.sub.r(d)


def is_const(e):
    """The engine's constant test: an ORDER BY position naming a constant column is
    refused ("ORDER BY terms must not be non-integer constants")."""
    if isinstance(e, (Col, Scalar)):
        return False
    if isinstance(e, Lit):
        return True
    if isinstance(e, Agg) and e.arg is None:
        return False
    kids = [k for k in e.children() if not isinstance(k, Select)]
    if isinstance(e, InSub):
        return is_const(e.e)
    return bool(kids) and all(is_const(k) for k in kids)


def has_scalar(e):
    return any(isinstance(n, Scalar) for n in walk(e))


def order_positions(cols, features=None):
    """The result columns an ORDER BY may name: not constant, and (while the features
    say so) holding no scalar subquery."""
    ok_scalar = features is None or features.get('orderscalar', True)
    pos = [i + 1 for i, (e, _) in enumerate(cols) if not is_const(e)]
    if not ok_scalar and any(has_scalar(cols[p - 1][0]) for p in pos):
        return []
    return pos


def same_in_every_row(e):
    """A constant that is not under an aggregate (sum(4) is constant to the engine's
    ORDER BY check, but differs from group to group)."""
    return is_const(e) and not any(isinstance(n, Agg) for n in walk(e))


def total_order(q):
    """Does q's ORDER BY name every column that can differ between rows?"""
    named = {p for p, _ in q.order if not isinstance(p, Expr)}
    return bool(q.order) and all(i + 1 in named for i, (e, _) in enumerate(q.cols)
                                 if not same_in_every_row(e))


def is_bool(e):
    return getattr(e, 'boolean', False)


def walk(node):
    """Every Expr and Select below node (node included)."""
    yield node
    if isinstance(node, Select):
        kids = node.children()
    else:
        kids = node.children()
    for k in kids:
        yield from walk(k)


# ---------------------------------------------------------------------------
# FROM items and selects

class From:
    """One FROM item: a table or view name, or a subquery; with its join to the items
    before it ('first', 'cross', 'inner', 'left')."""

    def __init__(self, alias, cols, name=None, sub=None, join='first', on=None):
        self.alias, self.cols, self.name, self.sub = alias, cols, name, sub
        self.join, self.on = join, on

    def r(self, d):
        src = self.name if self.sub is None else '(%s)' % self.sub.r(d)
        item = '%s AS %s' % (src, self.alias)
        if self.join == 'first':
            return item
        if self.join == 'cross':
            return 'CROSS JOIN ' + item
        kw = 'LEFT JOIN' if self.join == 'left' else 'JOIN'
        return '%s %s ON %s' % (kw, item, self.on.r(d))


class Select:
    def __init__(self):
        self.distinct = False
        self.cols = []          # [(expr, alias)]
        self.frm = []           # [From]
        self.where = None
        self.group = []
        self.having = None
        self.order = []         # [(position, desc)]
        self.limit = None
        self.offset = None

    def children(self):
        out = [c for c, _ in self.cols] + [f.sub for f in self.frm if f.sub is not None]
        out += [f.on for f in self.frm if f.on is not None]
        if self.where is not None:
            out.append(self.where)
        out += self.group
        if self.having is not None:
            out.append(self.having)
        return out

    def core(self, d):
        s = 'SELECT ' + ('DISTINCT ' if self.distinct else '')
        s += ', '.join('%s AS %s' % (e.r(d), a) for e, a in self.cols)
        if self.frm:
            s += ' FROM ' + ' '.join(f.r(d) for f in self.frm)
        if self.where is not None:
            s += ' WHERE ' + self.where.r(d)
        if self.group:
            s += ' GROUP BY ' + ', '.join(g.r(d) for g in self.group)
        if self.having is not None:
            s += ' HAVING ' + self.having.r(d)
        return s

    def tail(self, d):
        s = ''
        if self.order:
            s += ' ORDER BY ' + ', '.join(order_term(p, desc, d) for p, desc in self.order)
        if self.limit is not None:
            s += ' LIMIT %d' % self.limit
            if self.offset:
                s += ' OFFSET %d' % self.offset
        return s

    def r(self, d):
        return self.core(d) + self.tail(d)

    def is_agg(self):
        if self.group:
            return True
        for e, _ in self.cols:
            for n in walk(e):
                if isinstance(n, Agg):
                    return True
                if isinstance(n, Select):
                    break
        return False


def order_term(pos, desc, d):
    """An ORDER BY term: a result column's position or an expression."""
    t = pos.r(d) if isinstance(pos, Expr) else '%d' % pos
    # The engine puts NULL first in an ascending field and last in a descending one.
    if d == 'e':
        return t + (' DESC' if desc else '')
    return t + (' DESC NULLS LAST' if desc else ' ASC NULLS FIRST')


class Compound:
    """parts[0] op[0] parts[1] op[1] parts[2] ..., evaluated left to right."""

    def __init__(self, parts, ops):
        self.parts, self.ops = parts, ops
        self.cols = parts[0].cols
        self.order = []
        self.limit = None
        self.offset = None

    def children(self):
        return list(self.parts)

    def r(self, d):
        if d == 'e':
            s = self.parts[0].core(d)
            for op, p in zip(self.ops, self.parts[1:]):
                s += ' %s %s' % (op, p.core(d))
            return s + Select.tail(self, d)
        # PostgreSQL binds INTERSECT tighter than UNION and EXCEPT: nest left to right.
        s = '(%s)' % self.parts[0].core(d)
        for op, p in zip(self.ops, self.parts[1:]):
            s = '(%s %s (%s))' % (s, op, p.core(d))
        return 'SELECT * FROM %s AS cq' % s + Select.tail(self, d)

    def is_agg(self):
        return False


Select.compound = False
Compound.compound = True


# ---------------------------------------------------------------------------
# Schema

class Table:
    def __init__(self, name, cols, ipk=None):
        self.name, self.cols, self.ipk = name, cols, ipk   # cols: [(name, typ)]

    def ddl(self, d):
        parts = []
        for n, t in self.cols:
            ty = 'INTEGER' if t == 'i' else 'TEXT'
            if n == self.ipk:
                ty += ' PRIMARY KEY'
            parts.append('%s %s' % (n, ty))
        return 'CREATE TABLE %s(%s)' % (self.name, ', '.join(parts))


def lit_sql(v, typ, d='e'):
    return Lit(v, typ).r(d)


class Case_:
    """One generated case: schema, rows, indices, views and a list of steps.
    A step is ('q', query) or ('dml', sql_e, sql_p, table_name)."""

    def __init__(self):
        self.tables = []
        self.rows = {}       # table name -> [tuple]
        self.indices = []    # (name, table, [cols])
        self.views = []      # (name, Select)
        self.steps = []

    def setup_sql(self, d, with_indices=True):
        out = [t.ddl(d) for t in self.tables]
        early = getattr(self, 'early_indices', False)
        if with_indices and early:
            for n, t, cols in self.indices:
                out.append('CREATE INDEX %s ON %s(%s)' % (n, t, ', '.join(cols)))
        for t in self.tables:
            for row in self.rows[t.name]:
                out.append('INSERT INTO %s VALUES(%s)' % (
                    t.name, ', '.join(lit_sql(v, ty, d) for v, (_, ty) in zip(row, t.cols))))
        if with_indices and not early:
            for n, t, cols in self.indices:
                out.append('CREATE INDEX %s ON %s(%s)' % (n, t, ', '.join(cols)))
        for n, s in self.views:
            out.append('CREATE VIEW %s AS %s' % (n, s.r(d)))
        return out

    def script(self, upto=None):
        """The whole case as an engine script (for a reproduction)."""
        lines = [s + ';' for s in self.setup_sql('e')]
        for st in self.steps[:upto]:
            lines.append((st[1].r('e') if st[0] == 'q' else st[1]) + ';')
        return '\n'.join(lines)


# ---------------------------------------------------------------------------
# The generator

class Gen:
    def __init__(self, seed, features):
        self.rnd = random.Random(seed)
        self.f = features
        self.n = 0
        self.sd = 0          # how many selects deep the generator is
        self.one_item = False
        self.grown = {}      # rows that INSERT ... SELECT may add, by table

    def chance(self, p):
        return self.rnd.random() < p

    def fresh(self, prefix):
        self.n += 1
        return '%s%d' % (prefix, self.n)

    # -- values ------------------------------------------------------------
    def value(self, typ, null_p=0.2):
        if self.chance(null_p):
            return None
        return self.rnd.choice(INT_VALUES if typ == 'i' else TEXT_VALUES)

    def lit(self, typ, null_p=0.05):
        return Lit(self.value(typ, null_p), typ)

    # -- schema --------------------------------------------------------------
    def case(self):
        c = Case_()
        for ti in range(self.rnd.randint(1, 3)):
            ncol = self.rnd.randint(1, 4)
            cols = []
            for ci in range(ncol):
                cols.append(('%s%d' % ('i' if self.chance(0.6) else 's', ci), None))
            cols = [(n, 'i' if n[0] == 'i' else 't') for n, _ in cols]
            ipk = None
            if self.f.get('ipk') and self.chance(0.25) and cols[0][1] == 'i':
                ipk = cols[0][0]
            t = Table('t%d' % ti, cols, ipk)
            c.tables.append(t)
            rows = []
            used = set()
            nrows = self.rnd.randint(0, MAX_ROWS)
            if self.f.get('bigtable') and ti == 0 and self.chance(0.2):
                nrows = self.rnd.randint(30, 60)    # several pages of a file tree
            for _ in range(nrows):
                row = [self.value(ty) for _, ty in cols]
                if ipk:
                    k = self.rnd.randint(-3, 30)
                    if k in used:
                        continue
                    used.add(k)
                    row[0] = k
                rows.append(tuple(row))
            c.rows[t.name] = rows
            if self.chance(0.6):
                for _ in range(self.rnd.randint(1, 2)):
                    k = self.rnd.randint(1, min(2, ncol))
                    icols = self.rnd.sample([n for n, _ in cols], k)
                    c.indices.append(('%s_x%d' % (t.name, len(c.indices)), t.name, icols))
        self.case_ = c
        c.early_indices = self.chance(0.3)
        if self.f.get('views') and self.chance(0.4):
            v = self.select(depth=1, plain=True)
            c.views.append(('v0', v))
            if self.chance(0.3):     # a view that may read the first one
                c.views.append(('v1', self.compound() if self.f.get('subcompound') and self.chance(0.3)
                                else self.select(depth=1, plain=True)))
        nq = self.f.get('queries', 20)
        for _ in range(nq):
            if self.f.get('dml') and self.chance(0.08):
                c.steps.append(self.dml())
            else:
                c.steps.append(('q', self.query()))
        return c

    def sources(self):
        """Names that can stand in FROM: tables and views, with their columns."""
        out = [(t.name, t.cols) for t in self.case_.tables]
        for n, v in self.case_.views:
            out.append((n, [(a, e.typ) for e, a in v.cols]))
        return out

    # -- DML -------------------------------------------------------------------
    def dml(self):
        t = self.rnd.choice(self.case_.tables)
        if self.f.get('insert') and t.ipk is None and self.chance(0.3):
            self.one_item = True      # keeps the table's growth small
            sub = self.select(depth=1, plain=True, types=[ty for _, ty in t.cols], part=True)
            self.one_item = False
            self.grown[t.name] = self.grown.get(t.name, 0) + self.sel_card(sub)
            sql = {d: 'INSERT INTO %s %s' % (t.name, sub.r(d)) for d in 'ep'}
            return ('dml', sql['e'], sql['p'], t.name)
        scope = [('%s.%s' % (t.name, n), n, ty) for n, ty in t.cols]
        scope_cols = [Col(t.name, n, ty) for n, ty in t.cols]
        self.scope = scope_cols
        where = self.bool_expr(2) if self.chance(0.8) else None
        if self.chance(0.5):
            sql = {d: 'DELETE FROM %s%s' % (t.name, ' WHERE ' + where.r(d) if where else '')
                   for d in 'ep'}
        else:
            cand = [(n, ty) for n, ty in t.cols if n != t.ipk]
            if not cand:
                sql = {d: 'DELETE FROM %s%s' % (t.name, ' WHERE ' + where.r(d) if where else '')
                       for d in 'ep'}
            else:
                n, ty = self.rnd.choice(cand)
                val = self.value_expr(ty, 1)
                # PostgreSQL wants a bare column name on the left of SET.
                sql = {d: 'UPDATE %s SET %s = %s%s' % (t.name, n, val.r(d),
                                                       ' WHERE ' + where.r(d) if where else '')
                       for d in 'ep'}
        # Column references in DML use the table name itself as their qualifier.
        return ('dml', sql['e'], sql['p'], t.name)

    # -- queries ---------------------------------------------------------------
    def query(self):
        if self.f.get('compound') and self.chance(0.15):
            return self.compound()
        s = self.select(depth=0)
        # A predicate over the query's FROM list, for the engine-only checks.
        saved = getattr(self, 'scope', None)
        self.scope = [Col(f.alias, n, ty) for f in s.frm for n, ty in f.cols]
        s.p = self.bool_expr(2)
        self.scope = saved
        return s

    def compound(self):
        n = self.rnd.randint(2, 3)
        first = self.select(depth=1, plain=True, ncols=self.rnd.randint(1, 2), part=True)
        types = [e.typ for e, _ in first.cols]
        parts = [first] + [self.select(depth=1, plain=True, types=types, part=True) for _ in range(n - 1)]
        ops = [self.rnd.choice(['UNION', 'UNION ALL', 'INTERSECT', 'EXCEPT']) for _ in range(n - 1)]
        q = Compound(parts, ops)
        if self.chance(0.5):
            q.order = [(i + 1, self.chance(0.3)) for i in range(len(types))]
            if self.chance(0.6):
                q.limit = self.rnd.randint(0, 5)
                if self.chance(0.5):
                    q.offset = self.rnd.randint(1, 3)
        return q

    def card(self, it):
        """An upper bound of the rows a FROM item gives (keeps every query cheap)."""
        if it.sub is not None:
            return self.sel_card(it.sub)
        for n, v in self.case_.views:
            if n == it.name:
                return self.sel_card(v)
        return max(len(self.case_.rows.get(it.name, [])) + self.grown.get(it.name, 0), 1)

    def sel_card(self, s):
        if isinstance(s, Compound):
            return sum(self.sel_card(p) for p in s.parts)
        n = 1
        for f in s.frm:
            n *= self.card(f)
        return n

    def from_list(self, depth):
        items = []
        srcs = self.sources()
        total = 1
        for k in range(1 if self.one_item else self.rnd.choice([1, 1, 1, 2, 2, 3])):
            alias = 'a%d' % len(items) if depth == 0 else self.fresh('b')
            if self.f.get('fromsub') and self.sd < 2 and self.chance(0.2):
                if self.f.get('subcompound') and self.chance(0.25):
                    self.sd += 1
                    sub = self.compound()
                    self.sd -= 1
                else:
                    sub = self.select(depth + 1, plain=True)
                cols = [(a, e.typ) for e, a in sub.cols]
                it = From(alias, cols, sub=sub)
            else:
                name, cols = self.rnd.choice(srcs)
                it = From(alias, cols, name=name)
            c = self.card(it)
            if items and total * c > 2000:
                break
            total *= c
            if items:
                it.join = self.rnd.choice(['cross', 'inner', 'inner', 'left', 'left']
                                          if self.f.get('left') else ['cross', 'inner'])
            items.append(it)
            if it.join in ('inner', 'left'):
                self.scope = [Col(f.alias, n, ty) for f in items for n, ty in f.cols]
                right = [Col(it.alias, n, ty) for n, ty in it.cols]
                on = self.join_cond(right)
                it.on = on
        return items

    def join_cond(self, right):
        a = self.rnd.choice(right)
        others = [c for c in self.scope if c.alias != a.alias and c.typ == a.typ]
        if others and self.chance(0.8):
            t = Cmp(self.rnd.choice(['=', '=', '<', '>=', '<>']), a, self.rnd.choice(others))
        else:
            t = self.bool_expr(1)
        if self.chance(0.3):
            t = AndOr('AND', t, self.bool_expr(1))
        return t

    def select(self, depth, plain=False, ncols=None, types=None, part=False):
        s = Select()
        saved = getattr(self, 'scope', None)
        self.sd += 1
        s.frm = self.from_list(depth)
        self.scope = [Col(f.alias, n, ty) for f in s.frm for n, ty in f.cols]
        if self.chance(0.7):
            s.where = self.bool_expr(3 if depth == 0 else 2, depth)
        agg = (not types) and self.f.get('agg') and self.chance(0.3)
        if types is None:
            types = [self.rnd.choice('it') for _ in range(ncols or self.rnd.randint(1, 3))]
        if agg:
            s.group = [self.rnd.choice(self.scope) if not self.f.get('groupexpr') or self.chance(0.7)
                       else self.group_expr()
                       for _ in range(self.rnd.randint(0, 2))]
            cols = []
            for ty in types:
                keys = [g for g in s.group if g.typ == ty]
                if keys and self.chance(0.5):
                    cols.append(self.rnd.choice(keys))
                else:
                    cols.append(self.agg(ty))
            s.cols = [(e, 'c%d' % i) for i, e in enumerate(cols)]
            if s.group and self.chance(0.4):
                s.having = self.having(s.group)
        else:
            s.cols = [(self.value_expr(ty, 2 if depth == 0 else 1, depth), 'c%d' % i)
                      for i, ty in enumerate(types)]
        if self.f.get('distinct') and self.chance(0.15):
            s.distinct = True
        pos = order_positions(s.cols, self.f)
        if not plain and pos:
            if self.chance(0.6):
                s.order = [(i, self.chance(0.3)) for i in pos]
                self.rnd.shuffle(s.order)
                if self.f.get('orderexpr') and not s.distinct and not agg and self.chance(0.3):
                    extra = [self.value_expr(self.rnd.choice('it'), 1) for _ in range(self.rnd.randint(1, 2))]
                    s.order = [(e, self.chance(0.3)) for e in extra if not is_const(e)] + s.order
                if self.chance(0.5) and total_order(s):
                    s.limit = self.rnd.randint(0, 6)
                    if self.chance(0.5):
                        s.offset = self.rnd.randint(1, 3)
        elif depth > 0 and pos and not part and self.f.get('sublimit') and self.chance(0.15):
            s.order = [(i, self.chance(0.3)) for i in pos]
            if total_order(s):
                s.limit = self.rnd.randint(0, 4)
        self.scope = saved
        self.sd -= 1
        return s

    def group_expr(self):
        """A GROUP BY expression: the engine refuses a constant one."""
        e = self.value_expr(self.rnd.choice('it'), 1)
        return e if not is_const(e) else self.rnd.choice(self.scope)

    def agg(self, ty):
        if ty == 'i':
            fn = self.rnd.choice(['count', 'count', 'sum', 'min', 'max'])
            if fn == 'count' and self.chance(0.5):
                return Agg('count', None)
            arg = self.value_expr('i', 1) if fn != 'count' else self.value_expr(self.rnd.choice('it'), 1)
            return Agg(fn, arg)
        return Agg(self.rnd.choice(['min', 'max']), self.value_expr('t', 1))

    def having(self, group):
        a = self.agg('i') if self.chance(0.7) else self.rnd.choice(group)
        if a.typ == 't':
            return Cmp(self.rnd.choice(['=', '<', '>']), a, self.lit('t', 0))
        return Cmp(self.rnd.choice(['=', '<', '>', '<=', '>=', '<>']), a, self.lit('i', 0))

    def column(self, typ):
        cols = [c for c in self.scope if c.typ == typ]
        return self.rnd.choice(cols) if cols else None

    def value_expr(self, typ, depth, qdepth=0):
        c = self.column(typ)
        r = self.rnd.random()
        if depth <= 0 or r < 0.45:
            if c is not None and self.chance(0.85):
                return c
            return self.lit(typ)
        if r < 0.6 and typ == 'i':
            return Arith(self.rnd.choice(['+', '-', '*']), self.value_expr('i', depth - 1),
                         self.value_expr('i', depth - 1))
        if r < 0.6:
            return Arith('||', self.value_expr('t', depth - 1), self.lit('t', 0))
        if r < 0.65 and typ == 'i':
            e = self.value_expr('i', depth - 1)
            # "- 0" is the literal text -0, which IN (compared by text) does not find
            # in (0): an intended difference, left out.
            return e if isinstance(e, Lit) and e.v == 0 else Neg(e)
        if r < 0.75 and self.f.get('case'):
            return Case(self.bool_expr(depth - 1), self.value_expr(typ, depth - 1),
                        self.value_expr(typ, depth - 1) if self.chance(0.7) else None)
        if r < 0.8 and typ == 'i' and self.f.get('boolval'):
            return BoolVal(self.bool_expr(depth - 1))
        if r < 0.86 and self.f.get('scalar') and self.sd < 2:
            return self.scalar(typ, qdepth)
        return c if c is not None else self.lit(typ)

    def scalar(self, typ, qdepth):
        saved = self.scope
        self.sd += 1
        sub = Select()
        sub.frm = self.from_list(qdepth + 1)
        self.scope = [Col(f.alias, n, ty) for f in sub.frm for n, ty in f.cols]
        if self.chance(0.6):
            sub.where = self.bool_expr(1, qdepth + 1)
        if self.chance(0.7) or not self.f.get('sublimit') or self.column(typ) is None:
            sub.cols = [(self.agg(typ), 'c0')]
        elif self.column(typ) is not None:
            sub.cols = [(self.column(typ), 'c0')]
            sub.order = [(1, self.chance(0.5))]
            sub.limit = 1
        self.scope = saved
        self.sd -= 1
        return Scalar(sub)

    def bool_expr(self, depth, qdepth=0):
        r = self.rnd.random()
        if depth > 0 and r < 0.25:
            return AndOr(self.rnd.choice(['AND', 'OR']), self.bool_expr(depth - 1, qdepth),
                         self.bool_expr(depth - 1, qdepth))
        if depth > 0 and r < 0.32:
            return Not(self.bool_expr(depth - 1, qdepth))
        typ = self.rnd.choice('iit')
        e = self.value_expr(typ, 1 if depth > 0 else 0, qdepth)
        r = self.rnd.random()
        if r < 0.4:
            other = self.value_expr(typ, 1 if depth > 0 else 0, qdepth) if self.chance(0.5) \
                else self.lit(typ)
            return Cmp(self.rnd.choice(['=', '<>', '<', '<=', '>', '>=']), e, other)
        if r < 0.5:
            return IsNull(e, self.chance(0.5))
        if r < 0.6:
            return Between(e, self.lit(typ), self.lit(typ), self.chance(0.3))
        if r < 0.72:
            items = [self.lit(typ, 0) for _ in range(self.rnd.randint(1, 4))]
            return InList(e, items, self.chance(0.3))
        if r < 0.82 and self.f.get('insub') and self.sd < 2:
            saved = self.scope
            self.sd += 1
            sub = Select()
            sub.frm = self.from_list(qdepth + 1)
            self.scope = [Col(f.alias, n, ty) for f in sub.frm for n, ty in f.cols]
            v = self.value_expr(typ, 1)
            sub.cols = [(v, 'c0')]
            w = IsNull(v, True)
            sub.where = AndOr('AND', self.bool_expr(1, qdepth + 1), w) if self.chance(0.5) else w
            self.scope = saved
            self.sd -= 1
            return InSub(e, sub, self.chance(0.3))
        if typ == 't' and self.f.get('like'):
            return Like(e, self.rnd.choice(LIKE_PATTERNS), self.chance(0.3))
        return Cmp(self.rnd.choice(['=', '<>', '<', '>']), e, self.lit(typ))


FULL = dict(ipk=True, views=True, dml=True, compound=True, fromsub=True, left=True,
            agg=True, distinct=True, case=True, boolval=True, scalar=True, insub=True,
            like=True, sublimit=True, orderscalar=True, groupexpr=True, bigtable=True,
            insert=True, orderexpr=True, subcompound=True, queries=20)


def generate(seed, features=None):
    return Gen(seed, features or FULL).case()
