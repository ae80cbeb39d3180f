// WHERE loops: the nested loops over a FROM list, in FROM order, with the access path
// of each table chosen from the WHERE terms whose other side the outer loops already
// know: a rowid lookup, a rowid range, an index equality or range walk, or a full
// scan. Each AND-term is tested once per row combination, in the innermost loop where
// every table it mentions is positioned, unless the access path already ensures it.
//
// Shape of the code for one table (brk leaves the loop, cont goes to the next row):
//
//        <opening code of the access path>       positions the table cursor
//        <terms that became computable here>     IfFalse ... cont
//          ... inner loops, then the caller's code for one row ...
//   cont: <step: Next / Prev / nothing>          back to the loop top
//   brk:  <IN step>                              next value of a driving IN
//        <LEFT JOIN: no row matched? NullRow and run the inner code once more>
#include "sql/where.h"

#include "sql/build.h"
#include "sql/expr.h"
#include "sql/select.h"
#include "util/util.h"
#include "vm/vdbe.h"

namespace {

// At most this many AND-terms; the array has one slot more to detect overflow.
constexpr int MAX_WHERE_TERMS = 100;
// A set of cursors, one bit per cursor of the statement's mask set: 128 bits, more
// than the tables that 100 terms can join.
struct CursorMask {
  uint64_t w[2];
  constexpr CursorMask(uint64_t low = 0) : w{low, 0} {}
  constexpr CursorMask(uint64_t low, uint64_t high) : w{low, high} {}
  constexpr bool operator==(const CursorMask &) const = default;
  constexpr explicit operator bool() const { return (w[0] | w[1]) != 0; }
  constexpr CursorMask operator|(const CursorMask &o) const { return {w[0] | o.w[0], w[1] | o.w[1]}; }
  constexpr CursorMask operator&(const CursorMask &o) const { return {w[0] & o.w[0], w[1] & o.w[1]}; }
  constexpr CursorMask operator~() const { return {~w[0], ~w[1]}; }
  CursorMask &operator|=(const CursorMask &o) { return *this = *this | o; }
  CursorMask &operator&=(const CursorMask &o) { return *this = *this & o; }
};
constexpr CursorMask maskBit(int i) {
  return i < 64 ? CursorMask((uint64_t)1 << i, 0) : CursorMask(0, (uint64_t)1 << (i - 64));
}
// Cursor numbers that can have a mask bit: one bit fewer than the mask holds, so that
// no set of cursors that have a bit is ALL_CURSORS, the mask of a term that reads a
// cursor without one (such a term waits for the innermost loop).
constexpr int MAX_MASK_CURSORS = 127;
// Only this many leading FROM items, and indices of at most this many columns, are
// considered for anything but a full scan.
constexpr int MAX_PLANNED_ITEMS = 128;
constexpr int MAX_INDEX_COLUMNS = 32;
constexpr CursorMask ALL_CURSORS = ~CursorMask(0);

struct WhereTerm {
  Expr *expr;           // cleared once coded or made redundant by an access path
  int16_t leftCursor;   // cursor of a column left operand of a comparison or IN, or -1
  int16_t rightCursor;  // likewise for the right operand
  CursorMask prereqLeft;  // cursors used by the left operand
  CursorMask prereqRight;
  CursorMask prereqAll;   // cursors used by the whole term
  int16_t joinLoop;     // FROM position of the right table of the join the term came
                        // from; -1 for a WHERE term, -2 for a join term whose table is
                        // not in the FROM list
  int16_t minLoop;      // the first loop that may test the term or use it for a lookup:
                        // a LEFT JOIN's term waits for that join's right table
};

struct CursorMaskSet {
  int count;
  bool overflow;  // a cursor was refused a bit: its terms need every bit
  int cursors[MAX_MASK_CURSORS];
};

// The rowid terms found for one table (indexes into the term array, or -1).
struct RowidTerms {
  int eq;     // rowid = value, or rowid IN (...)
  int upper;  // rowid < or <= value
  int lower;  // rowid > or >= value
};

}  // namespace

// Returns: cursor's bit, assigning the next free one on first sight; 0 when the set is
// full.
static CursorMask cursorBit(CursorMaskSet *pSet, int cursor) {
  for (int i = 0; i < pSet->count; i++) {
    if (pSet->cursors[i] == cursor) return maskBit(i);
  }
  if (pSet->count >= MAX_MASK_CURSORS) {
    pSet->overflow = true;
    return 0;
  }
  pSet->cursors[pSet->count] = cursor;
  return maskBit(pSet->count++);
}

// Returns: cursor's bit if it has one (never assigns).
static CursorMask knownCursorBit(const CursorMaskSet *pSet, int cursor) {
  for (int i = 0; i < pSet->count; i++) {
    if (pSet->cursors[i] == cursor) return maskBit(i);
  }
  return 0;
}

// Returns: the mask of the cursors the expression reads (subqueries not looked into).
static CursorMask exprUsage(CursorMaskSet *pSet, const Expr *e) {
  if (e == nullptr) return 0;
  if (e->op == TK_COLUMN_REF) {
    CursorMask m = cursorBit(pSet, e->cursor);
    return m ? m : ALL_CURSORS;
  }
  CursorMask m = exprUsage(pSet, e->left) | exprUsage(pSet, e->right);
  if (e->list) {
    for (int i = 0; i < e->list->count; i++) m |= exprUsage(pSet, e->list->items[i].expr);
  }
  return m;
}

// Flattens a tree of ANDs, left to right. Returns: the number of slots filled; when
// that reaches nSlot the clause had too many terms.
static int splitTerms(WhereTerm *aTerm, int nSlot, int n, Expr *e) {
  if (e == nullptr || n >= nSlot) return n;
  if (e->op == TK_AND) {
    n = splitTerms(aTerm, nSlot, n, e->left);
    return splitTerms(aTerm, nSlot, n, e->right);
  }
  aTerm[n] = WhereTerm{};
  aTerm[n].expr = e;
  return n + 1;
}

static bool isComparison(int op) {
  return op == TK_EQUALS || op == TK_IN || op == TK_GREATER || op == TK_GREATER_EQUALS ||
         op == TK_LESS || op == TK_LESS_EQUALS;
}

static bool isStrict(int op) { return op == TK_LESS || op == TK_GREATER; }

// Where the term's join sits in the FROM list, and so the first loop allowed to test it.
static void placeJoinTerm(const SrcList *from, WhereTerm *t) {
  t->joinLoop = -1;
  t->minLoop = 0;
  if (!(t->expr->flags & EXPR_FROM_JOIN)) return;
  t->joinLoop = -2;
  for (int i = 0; i < from->count; i++) {
    if (from->items[i].cursor != t->expr->joinCursor) continue;
    t->joinLoop = (int16_t)i;
    if (i > 0 && (from->items[i - 1].joinType & JOIN_LEFT)) t->minLoop = (int16_t)i;
    break;
  }
}

// The term comes from the clause of the join whose right table loop i reads (a join
// term of unknown place counts for every loop).
static bool isOwnJoinTerm(const WhereTerm *t, int i) {
  return (t->expr->flags & EXPR_FROM_JOIN) && (t->joinLoop == i || t->joinLoop == -2);
}

// The term may serve the lookup of loop i (leftRight: loop i reads a LEFT JOIN's right
// table). A LEFT JOIN's term never restricts the tables before its right table. On a
// LEFT JOIN's right side an IN term of another clause does not drive the loop: it is
// tested again on each row, the row of NULLs included, and that membership test would
// move the very cursor that walks the IN values.
static bool termServesLoop(const WhereTerm *t, int i, bool leftRight) {
  if (t->minLoop > i) return false;
  return !(leftRight && t->expr->op == TK_IN && !isOwnJoinTerm(t, i));
}

static void analyzeTerm(ParseContext *pParse, CursorMaskSet *pSet, WhereTerm *t) {
  Expr *e = t->expr;
  t->prereqLeft = exprUsage(pSet, e->left);
  t->prereqRight = exprUsage(pSet, e->right);
  t->prereqAll = exprUsage(pSet, e);
  t->leftCursor = t->rightCursor = -1;
  if (isComparison(e->op) && (t->prereqLeft & t->prereqRight) == 0) {
    if (e->right && e->right->op == TK_COLUMN_REF) t->rightCursor = (int16_t)e->right->cursor;
    if (e->left && e->left->op == TK_COLUMN_REF) t->leftCursor = (int16_t)e->left->cursor;
    // An index on a text column holds its values as texts. A comparison with such a
    // column that is done numerically (the other side is a number) would meet other
    // rows through that index than the comparison itself accepts, so the column's side
    // does not drive a lookup; the term is tested on each row instead.
    if (e->op != TK_IN && pParse->conn->fileFormat >= 4 && ombrexExprType(e) != SORT_TEXT) {
      if (t->leftCursor >= 0 && (e->left->dataType & SORT_TEXT) != 0) t->leftCursor = -1;
      if (t->rightCursor >= 0 && (e->right->dataType & SORT_TEXT) != 0) t->rightCursor = -1;
    }
  }
  // Inside a trigger, NEW and OLD values are constants of the program.
  if (pParse->triggerStack) {
    CursorMask m = 0;
    if (pParse->triggerStack->newCursor >= 0) m |= knownCursorBit(pSet, pParse->triggerStack->newCursor);
    if (pParse->triggerStack->oldCursor >= 0) m |= knownCursorBit(pSet, pParse->triggerStack->oldCursor);
    t->prereqLeft &= ~m;
    t->prereqRight &= ~m;
    t->prereqAll &= ~m;
  }
}

// The term's column operand on cursor c is its left one (as opposed to its right one).
static bool columnOnLeft(const WhereTerm *t, int c) {
  return t->leftCursor == c && t->expr->left && t->expr->left->op == TK_COLUMN_REF;
}

// Finds the rowid terms usable for cursor c when the cursors in outer are positioned.
static RowidTerms findRowidTerms(const WhereTerm *aTerm, int nTerm, int c, CursorMask outer,
                                 int iLoop, bool leftRight) {
  RowidTerms r = {-1, -1, -1};
  for (int j = 0; j < nTerm; j++) {
    const WhereTerm *t = &aTerm[j];
    const Expr *e = t->expr;
    if (!termServesLoop(t, iLoop, leftRight)) continue;
    if (t->leftCursor == c && e->left->column < 0 && (t->prereqRight & ~outer) == 0) {
      switch (e->op) {
        case TK_EQUALS:
        case TK_IN: r.eq = j; break;
        case TK_LESS:
        case TK_LESS_EQUALS: r.upper = j; break;
        case TK_GREATER:
        case TK_GREATER_EQUALS: r.lower = j; break;
      }
    }
    if (t->rightCursor == c && e->right->column < 0 && (t->prereqLeft & ~outer) == 0) {
      switch (e->op) {
        case TK_EQUALS: r.eq = j; break;
        case TK_GREATER:
        case TK_GREATER_EQUALS: r.upper = j; break;
        case TK_LESS:
        case TK_LESS_EQUALS: r.lower = j; break;
      }
    }
  }
  return r;
}

// Scores an index for cursor c: 8 per leading column fixed by equality, then 1 for an
// upper and 2 for a lower bound on the next column; 4 for an IN on the first column
// when nothing else applies.
static int scoreIndex(const Index *pIdx, const WhereTerm *aTerm, int nTerm, int c,
                      CursorMask outer, int iLoop, bool leftRight) {
  uint32_t eqMask = 0, ltMask = 0, gtMask = 0;
  bool inFirst = false;
  for (int j = 0; j < nTerm; j++) {
    const WhereTerm *t = &aTerm[j];
    const Expr *e = t->expr;
    if (!termServesLoop(t, iLoop, leftRight)) continue;
    if (t->leftCursor == c && (t->prereqRight & ~outer) == 0) {
      for (int k = 0; k < pIdx->columnCount; k++) {
        if (pIdx->columns[k] != e->left->column) continue;
        switch (e->op) {
          case TK_EQUALS: eqMask |= 1u << k; break;
          case TK_IN: inFirst = inFirst || k == 0; break;
          case TK_GREATER:
          case TK_GREATER_EQUALS: gtMask |= 1u << k; break;
          case TK_LESS:
          case TK_LESS_EQUALS: ltMask |= 1u << k; break;
        }
        break;
      }
    }
    if (t->rightCursor == c && (t->prereqLeft & ~outer) == 0) {
      for (int k = 0; k < pIdx->columnCount; k++) {
        if (pIdx->columns[k] != e->right->column) continue;
        switch (e->op) {
          case TK_EQUALS: eqMask |= 1u << k; break;
          case TK_GREATER:
          case TK_GREATER_EQUALS: ltMask |= 1u << k; break;
          case TK_LESS:
          case TK_LESS_EQUALS: gtMask |= 1u << k; break;
        }
        break;
      }
    }
  }
  int nEq = 0;
  while (nEq < pIdx->columnCount && (eqMask & (1u << nEq))) nEq++;
  int score = nEq * 8;
  if (nEq < pIdx->columnCount) {
    if (ltMask & (1u << nEq)) score += 1;
    if (gtMask & (1u << nEq)) score += 2;
  }
  if (score == 0 && inFirst) score = 4;
  return score;
}

// Looks for an index of the table that yields the ORDER BY order of cursor c: every
// term a plain column of c, without collating type, all in one direction; the index's
// first nEq columns those of pPreferred (ORDER BY may start with some of them, in
// order), the other terms its next columns. pPreferred wins when it qualifies, else
// the last qualifying index. Returns: the index or null; *pDesc the direction.
static Index *findSortingIndex(Table *pTab, int c, const ExprList *pOrderBy,
                               const Index *pPreferred, int nEq, int *pDesc) {
  int nTerm = pOrderBy->count;
  if (nTerm <= 0) return nullptr;
  int dir = pOrderBy->items[0].sortOrder & SORT_DESC;
  for (int i = 0; i < nTerm; i++) {
    const Expr *e = pOrderBy->items[i].expr;
    if (e == nullptr || e->op != TK_COLUMN_REF || e->cursor != c) return nullptr;
    if ((pOrderBy->items[i].sortOrder & SORT_TYPE_MASK) != 0) return nullptr;
    if ((pOrderBy->items[i].sortOrder & SORT_DESC) != dir) return nullptr;
  }
  Index *pMatch = nullptr;
  for (Index *pIdx = pTab->indices; pIdx; pIdx = pIdx->next) {
    if (pIdx->columnCount < nEq || pIdx->columnCount < nTerm) continue;
    int i, j = 0;
    for (i = 0; i < nEq; i++) {
      if (pPreferred == nullptr || pPreferred->columns[i] != pIdx->columns[i]) break;
      if (j < nTerm && pOrderBy->items[j].expr->column == pIdx->columns[i]) j++;
    }
    if (i < nEq) continue;
    for (i = 0; i + j < nTerm; i++) {
      if (i + nEq >= pIdx->columnCount) break;
      if (pOrderBy->items[i + j].expr->column != pIdx->columns[i + nEq]) break;
    }
    if (i + j >= nTerm) {
      pMatch = pIdx;
      if (pIdx == pPreferred) break;
    }
  }
  *pDesc = dir ? 1 : 0;
  return pMatch;
}

// ---------------------------------------------------------------- code generation

namespace {
struct Builder {
  ParseContext *parse;
  VdbeProgram *v;
  WhereTerm *terms;
  int termCount;
  int loop;        // FROM position of the loop being coded
  bool leftRight;  // that loop reads a LEFT JOIN's right table
};
}  // namespace

// A term that drives an access path is used up, except on the right side of a LEFT
// JOIN where a term of another clause (WHERE, or a later join) must still see the NULL
// row.
static void useTerm(Builder *b, WhereTerm *t, const WhereLoop *pLoop) {
  if (pLoop->leftJoinMem == 0 || isOwnJoinTerm(t, b->loop)) t->expr = nullptr;
}

// Codes the value of term t that is compared with cursor c's column (the side away
// from the column). With an IN, pushes each value in turn, sets the loop's IN step and
// keeps the value in a memory cell, whose number *pInMem receives (else -1).
static void codeTermValue(Builder *b, WhereTerm *t, int c, WhereLoop *pLoop, int brk,
                          int *pInMem = nullptr) {
  Expr *e = t->expr;
  if (pInMem) *pInMem = -1;
  if (!columnOnLeft(t, c)) {
    ombrexExprCode(b->parse, e->left);
    return;
  }
  if (e->op != TK_IN) {
    ombrexExprCode(b->parse, e->right);
  } else if (e->select) {
    ombrexVdbeAddOp(b->v, OP_Rewind, e->cursor, brk);
    ombrexVdbeAddOp(b->v, OP_KeyAsData, e->cursor, 1);
    pLoop->inP2 = ombrexVdbeAddOp(b->v, OP_FullKey, e->cursor, 0);
    pLoop->inOp = OP_Next;
    pLoop->inP1 = e->cursor;
  } else {
    ombrexVdbeAddOp(b->v, OP_SetFirst, e->cursor, brk);
    pLoop->inOp = OP_SetNext;
    pLoop->inP1 = e->cursor;
    pLoop->inP2 = ombrexVdbeCurrentAddr(b->v);
  }
  if (e->op == TK_IN && pInMem) {
    *pInMem = b->parse->memCount++;
    ombrexVdbeAddOp(b->v, OP_MemStore, *pInMem, 0);
  }
}

// IN tests membership by the value's text, but the lookup key of an IN value is built
// from its number, so that 9.0 finds a stored 9. Keeps only the rows whose column
// holds exactly the text of the IN value that found them (each row is found once per
// value with its number, and passes for at most one of them).
static void codeInTextTest(Builder *b, const WhereTerm *t, int inMem, int cont) {
  ombrexExprCode(b->parse, t->expr->left);
  ombrexVdbeAddOp(b->v, OP_MemLoad, inMem, 0);
  ombrexVdbeAddOp(b->v, OP_StrNe, 1, cont);
}

// Returns: the first unused term with cursor c's column iCol on one side, the other
// side known from outer, and an operator that the accept function allows for the
// orientation (column on the left or on the right); -1 when none.
static int findColumnTerm(Builder *b, int c, int iCol, CursorMask outer,
                          bool (*accept)(int op, bool columnLeft, void *arg), void *arg) {
  for (int k = 0; k < b->termCount; k++) {
    WhereTerm *t = &b->terms[k];
    Expr *e = t->expr;
    if (e == nullptr || !termServesLoop(t, b->loop, b->leftRight)) continue;
    if (t->leftCursor == c && (t->prereqRight & ~outer) == 0 && e->left->column == iCol &&
        accept(e->op, true, arg)) {
      return k;
    }
    if (t->rightCursor == c && (t->prereqLeft & ~outer) == 0 && e->right->column == iCol &&
        accept(e->op, false, arg)) {
      return k;
    }
  }
  return -1;
}

static bool acceptEquals(int op, bool, void *) { return op == TK_EQUALS; }
// Equality, or (for a one-column key, with the column on the left) IN.
static bool acceptEqualsOrIn(int op, bool columnLeft, void *pAllowIn) {
  return op == TK_EQUALS || (op == TK_IN && columnLeft && *(bool *)pAllowIn);
}
static bool acceptUpperBound(int op, bool columnLeft, void *) {
  return columnLeft ? (op == TK_LESS || op == TK_LESS_EQUALS)
                    : (op == TK_GREATER || op == TK_GREATER_EQUALS);
}
static bool acceptLowerBound(int op, bool columnLeft, void *) {
  return columnLeft ? (op == TK_GREATER || op == TK_GREATER_EQUALS)
                    : (op == TK_LESS || op == TK_LESS_EQUALS);
}

// Emits the test that a key of n values (on the stack) holds no NULL, else leaves the
// loop, then MakeKey of those values with the index's key types. On the NULL path the
// nBelow further values under them are popped too.
static void codeKeyOfValues(Builder *b, const Index *pIdx, int n, int nBelow, int brk) {
  int a = ombrexVdbeCurrentAddr(b->v);
  ombrexVdbeAddOp(b->v, OP_NotNull, -n, a + 3);
  ombrexVdbeAddOp(b->v, OP_Pop, n + nBelow, 0);
  ombrexVdbeAddOp(b->v, OP_Goto, 0, brk);  // a NULL value matches nothing
  ombrexVdbeAddOp(b->v, OP_MakeKey, n, 0);
  ombrexAddIdxKeyType(b->v, pIdx);
}

// Rowid equality or IN: at most one row per value.
static void codeRowidLookup(Builder *b, WhereLoop *pLoop, int c, WhereTerm *t) {
  int brk = pLoop->breakLabel = ombrexVdbeMakeLabel(b->v);
  int inMem;
  codeTermValue(b, t, c, pLoop, brk, &inMem);
  const WhereTerm term = *t;
  useTerm(b, t, pLoop);
  int cont = pLoop->continueLabel = ombrexVdbeMakeLabel(b->v);
  ombrexVdbeAddOp(b->v, OP_MustBeInt, 1, brk);
  ombrexVdbeAddOp(b->v, OP_NotExists, c, brk);
  if (inMem >= 0) codeInTextTest(b, &term, inMem, cont);
  pLoop->stepOp = OP_Noop;
}

// Walks the run of index entries whose leading columns equal the terms' values.
static void codeIndexEquality(Builder *b, WhereLoop *pLoop, int c, CursorMask outer, bool last,
                              int pushKey, int *pHaveKey) {
  VdbeProgram *v = b->v;
  Index *pIdx = pLoop->index;
  int nCol = (pLoop->score + 4) / 8;
  int brk = pLoop->breakLabel = ombrexVdbeMakeLabel(v);
  bool allowIn = nCol == 1;
  int inMem = -1;
  WhereTerm inTerm = {};
  for (int j = 0; j < nCol; j++) {
    int k = findColumnTerm(b, c, pIdx->columns[j], outer, acceptEqualsOrIn, &allowIn);
    if (k < 0) continue;
    codeTermValue(b, &b->terms[k], c, pLoop, brk, &inMem);
    if (inMem >= 0) inTerm = b->terms[k];
    useTerm(b, &b->terms[k], pLoop);
  }
  pLoop->keyMem = b->parse->memCount++;
  int cont = pLoop->continueLabel = ombrexVdbeMakeLabel(v);
  codeKeyOfValues(b, pIdx, nCol, 0, brk);
  int testOp;
  if (nCol == pIdx->columnCount || pLoop->reverse) {
    ombrexVdbeAddOp(v, OP_MemStore, pLoop->keyMem, 0);
    testOp = OP_IdxGT;
  } else {
    ombrexVdbeAddOp(v, OP_Dup, 0, 0);
    ombrexVdbeAddOp(v, OP_IncrKey, 0, 0);
    ombrexVdbeAddOp(v, OP_MemStore, pLoop->keyMem, 1);
    testOp = OP_IdxGE;
  }
  int start;
  if (!pLoop->reverse) {
    ombrexVdbeAddOp(v, OP_MoveTo, pLoop->indexCursor, brk);
    start = ombrexVdbeAddOp(v, OP_MemLoad, pLoop->keyMem, 0);
    ombrexVdbeAddOp(v, testOp, pLoop->indexCursor, brk);
    pLoop->stepOp = OP_Next;
  } else {
    ombrexVdbeAddOp(v, OP_IncrKey, 0, 0);
    ombrexVdbeAddOp(v, OP_MoveLt, pLoop->indexCursor, brk);
    start = ombrexVdbeAddOp(v, OP_MemLoad, pLoop->keyMem, 0);
    ombrexVdbeAddOp(v, OP_IdxLT, pLoop->indexCursor, brk);
    pLoop->stepOp = OP_Prev;
  }
  ombrexVdbeAddOp(v, OP_RowKey, pLoop->indexCursor, 0);
  ombrexVdbeAddOp(v, OP_IdxIsNull, nCol, cont);  // entries with a NULL never match
  ombrexVdbeAddOp(v, OP_IdxRecno, pLoop->indexCursor, 0);
  if (last && pushKey && inMem < 0) {
    *pHaveKey = 1;
  } else {
    ombrexVdbeAddOp(v, OP_MoveTo, c, 0);
  }
  if (inMem >= 0) codeInTextTest(b, &inTerm, inMem, cont);
  pLoop->stepP1 = pLoop->indexCursor;
  pLoop->stepP2 = start;
}

// Walks the table between rowid bounds.
static void codeRowidRange(Builder *b, WhereLoop *pLoop, int c, const RowidTerms &r) {
  VdbeProgram *v = b->v;
  int brk = pLoop->breakLabel = ombrexVdbeMakeLabel(v);
  pLoop->continueLabel = ombrexVdbeMakeLabel(v);
  if (r.lower < 0) {
    ombrexVdbeAddOp(v, OP_Rewind, c, brk);
  } else {
    WhereTerm *t = &b->terms[r.lower];
    codeTermValue(b, t, c, pLoop, brk);
    ombrexVdbeAddOp(v, OP_ForceInt, isStrict(t->expr->op) ? 1 : 0, brk);
    ombrexVdbeAddOp(v, OP_MoveTo, c, brk);
    useTerm(b, t, pLoop);
  }
  int testOp = OP_Noop;
  if (r.upper >= 0) {
    WhereTerm *t = &b->terms[r.upper];
    codeTermValue(b, t, c, pLoop, brk);
    pLoop->keyMem = b->parse->memCount++;
    ombrexVdbeAddOp(v, OP_MemStore, pLoop->keyMem, 1);
    testOp = isStrict(t->expr->op) ? OP_Ge : OP_Gt;
    useTerm(b, t, pLoop);
  }
  int start = ombrexVdbeCurrentAddr(v);
  pLoop->stepOp = OP_Next;
  pLoop->stepP1 = c;
  pLoop->stepP2 = start;
  if (testOp != OP_Noop) {
    ombrexVdbeAddOp(v, OP_Recno, c, 0);
    ombrexVdbeAddOp(v, OP_MemLoad, pLoop->keyMem, 0);
    ombrexVdbeAddOp(v, testOp, 1, brk);  // a NULL bound admits no row
  }
}

// Walks an index between bounds on the column after the equality prefix (or, with no
// terms at all, the whole index in its order).
static void codeIndexRange(Builder *b, WhereLoop *pLoop, int c, CursorMask outer, bool last,
                           int pushKey, int *pHaveKey) {
  VdbeProgram *v = b->v;
  Index *pIdx = pLoop->index;
  int score = pLoop->score;
  int nEq = score / 8;
  bool hasUpper = (score & 1) != 0;
  bool hasLower = (score & 2) != 0;
  for (int j = 0; j < nEq; j++) {
    int k = findColumnTerm(b, c, pIdx->columns[j], outer, acceptEquals, nullptr);
    if (k < 0) continue;
    codeTermValue(b, &b->terms[k], c, pLoop, 0);
    useTerm(b, &b->terms[k], pLoop);
  }
  for (int j = 0; j < nEq; j++) ombrexVdbeAddOp(v, OP_Dup, nEq - 1, 0);
  int cont = pLoop->continueLabel = ombrexVdbeMakeLabel(v);
  int brk = pLoop->breakLabel = ombrexVdbeMakeLabel(v);
  int boundCol = nEq < pIdx->columnCount ? pIdx->columns[nEq] : -2;

  // The end bound.
  int testOp = OP_Noop;
  bool leFlag = true;
  if (!hasUpper) {
    if (nEq > 0) testOp = OP_IdxGE;
  } else {
    int k = findColumnTerm(b, c, boundCol, outer, acceptUpperBound, nullptr);
    if (k >= 0) {
      leFlag = !isStrict(b->terms[k].expr->op);
      codeTermValue(b, &b->terms[k], c, pLoop, brk);
      useTerm(b, &b->terms[k], pLoop);
    }
    testOp = OP_IdxGE;
  }
  if (testOp != OP_Noop) {
    int endCount = nEq + (hasUpper ? 1 : 0);
    pLoop->keyMem = b->parse->memCount++;
    codeKeyOfValues(b, pIdx, endCount, nEq, brk);  // under it: the start key's copies
    if (leFlag) ombrexVdbeAddOp(v, OP_IncrKey, 0, 0);
    if (!pLoop->reverse) {
      ombrexVdbeAddOp(v, OP_MemStore, pLoop->keyMem, 1);
    } else {
      ombrexVdbeAddOp(v, OP_MoveLt, pLoop->indexCursor, brk);
    }
  } else if (pLoop->reverse) {
    ombrexVdbeAddOp(v, OP_Last, pLoop->indexCursor, brk);
  }

  // The start bound.
  bool geFlag = true;
  if (hasLower) {
    int k = findColumnTerm(b, c, boundCol, outer, acceptLowerBound, nullptr);
    if (k >= 0) {
      geFlag = !isStrict(b->terms[k].expr->op);
      codeTermValue(b, &b->terms[k], c, pLoop, brk);
      useTerm(b, &b->terms[k], pLoop);
    }
  }
  if (nEq > 0 || hasLower) {
    int startCount = nEq + (hasLower ? 1 : 0);
    codeKeyOfValues(b, pIdx, startCount, 0, brk);
    if (!geFlag) ombrexVdbeAddOp(v, OP_IncrKey, 0, 0);
    if (!pLoop->reverse) {
      ombrexVdbeAddOp(v, OP_MoveTo, pLoop->indexCursor, brk);
    } else {
      pLoop->keyMem = b->parse->memCount++;
      ombrexVdbeAddOp(v, OP_MemStore, pLoop->keyMem, 1);
      testOp = OP_IdxLT;
    }
  } else if (!pLoop->reverse) {
    ombrexVdbeAddOp(v, OP_Rewind, pLoop->indexCursor, brk);
  } else {
    testOp = OP_Noop;
  }

  int start = ombrexVdbeCurrentAddr(v);
  if (testOp != OP_Noop) {
    ombrexVdbeAddOp(v, OP_MemLoad, pLoop->keyMem, 0);
    ombrexVdbeAddOp(v, testOp, pLoop->indexCursor, brk);
  }
  ombrexVdbeAddOp(v, OP_RowKey, pLoop->indexCursor, 0);
  ombrexVdbeAddOp(v, OP_IdxIsNull, nEq + (hasUpper ? 1 : 0), cont);
  ombrexVdbeAddOp(v, OP_IdxRecno, pLoop->indexCursor, 0);
  if (last && pushKey) {
    *pHaveKey = 1;
  } else {
    ombrexVdbeAddOp(v, OP_MoveTo, c, 0);
  }
  pLoop->stepOp = pLoop->reverse ? OP_Prev : OP_Next;
  pLoop->stepP1 = pLoop->indexCursor;
  pLoop->stepP2 = start;
}

static void codeFullScan(Builder *b, WhereLoop *pLoop, int c) {
  pLoop->breakLabel = ombrexVdbeMakeLabel(b->v);
  pLoop->continueLabel = ombrexVdbeMakeLabel(b->v);
  ombrexVdbeAddOp(b->v, OP_Rewind, c, pLoop->breakLabel);
  pLoop->stepOp = OP_Next;
  pLoop->stepP1 = c;
  pLoop->stepP2 = ombrexVdbeCurrentAddr(b->v);
}

// Tests every unused term that the cursors in outer make computable and whose join
// allows it here (only those from this loop's own join clause when onlyJoinTerms),
// jumping to the loop's continue label when false.
static void codeReadyTerms(Builder *b, WhereLoop *pLoop, int c, CursorMask outer,
                           bool onlyJoinTerms, int *pHaveKey) {
  for (int k = 0; k < b->termCount; k++) {
    WhereTerm *t = &b->terms[k];
    if (t->expr == nullptr || (t->prereqAll & ~outer) != 0 || t->minLoop > b->loop) continue;
    if (onlyJoinTerms && !isOwnJoinTerm(t, b->loop)) continue;
    if (*pHaveKey) {
      ombrexVdbeAddOp(b->v, OP_MoveTo, c, 0);
      *pHaveKey = 0;
    }
    ombrexExprIfFalse(b->parse, t->expr, pLoop->continueLabel, 1);
    t->expr = nullptr;
  }
}

static bool isStoredTable(const Table *pTab) {
  return pTab != nullptr && !pTab->transient && pTab->viewSelect == nullptr;
}

WherePlan *ombrexWhereBegin(ParseContext *pParse, SrcList *from, Expr *where, int pushKey,
                            ExprList **ppOrderBy) {
  VdbeProgram *v = ombrexGetVdbe(pParse);
  if (v == nullptr || from == nullptr) return nullptr;

  // Only the slots splitTerms fills are read (it clears each as it fills it): clearing
  // the whole array would cost every statement more than planning it.
  WhereTerm aTerm[MAX_WHERE_TERMS + 1];
  int nTerm = splitTerms(aTerm, MAX_WHERE_TERMS + 1, 0, where);
  if (nTerm > MAX_WHERE_TERMS) {
    ombrexErrorMsg(pParse, "WHERE clause too complex - no more than %d terms allowed",
                   MAX_WHERE_TERMS);
    return nullptr;
  }

  WherePlan *plan = (WherePlan *)ombrexMalloc((long long)sizeof(WherePlan) +
                                              (long long)from->count * (long long)sizeof(WhereLoop));
  if (plan == nullptr) return nullptr;
  plan->parse = pParse;
  plan->from = from;
  plan->breakLabel = ombrexVdbeMakeLabel(v);
  plan->continueLabel = plan->breakLabel;
  for (int i = 0; i < from->count; i++) {
    WhereLoop *pLoop = &plan->loops[i];
    pLoop->indexCursor = -1;
    pLoop->stepOp = OP_Noop;
    pLoop->inOp = OP_Noop;
  }

  bool anyLeftJoinTerm = false;
  for (int k = 0; k < nTerm; k++) {
    placeJoinTerm(from, &aTerm[k]);
    if (aTerm[k].minLoop > 0) anyLeftJoinTerm = true;
  }

  // A constant clause (or one without tables) is decided before any row is read. A
  // LEFT JOIN's terms stay out of that: false, they only leave the right rows unmatched.
  if (where && (from->count == 0 || ombrexExprIsConstant(where))) {
    if (!anyLeftJoinTerm) {
      ombrexExprIfFalse(pParse, where, plan->breakLabel, 1);
    } else {
      for (int k = 0; k < nTerm; k++) {
        if (aTerm[k].minLoop == 0) ombrexExprIfFalse(pParse, aTerm[k].expr, plan->breakLabel, 1);
      }
    }
  }

  // Mask bits go to the FROM cursors first, in FROM order.
  CursorMaskSet maskSet = {};
  for (int i = 0; i < from->count; i++) cursorBit(&maskSet, from->items[i].cursor);
  for (int k = 0; k < nTerm; k++) analyzeTerm(pParse, &maskSet, &aTerm[k]);

  // Choose the access path of each table.
  RowidTerms rowid[MAX_PLANNED_ITEMS];
  int nPlanned = from->count < MAX_PLANNED_ITEMS ? from->count : MAX_PLANNED_ITEMS;
  CursorMask outer = 0;
  for (int i = 0; i < nPlanned; i++) {
    WhereLoop *pLoop = &plan->loops[i];
    int c = from->items[i].cursor;
    Table *pTab = from->items[i].table;
    bool leftRight = i > 0 && (from->items[i - 1].joinType & JOIN_LEFT);
    rowid[i] = findRowidTerms(aTerm, nTerm, c, outer, i, leftRight);
    if (rowid[i].eq < 0 && pTab) {
      int best = 0;
      for (Index *pIdx = pTab->indices; pIdx; pIdx = pIdx->next) {
        if (pIdx->columnCount > MAX_INDEX_COLUMNS) continue;
        int score = scoreIndex(pIdx, aTerm, nTerm, c, outer, i, leftRight);
        if (score > best) {
          best = score;
          pLoop->index = pIdx;
          pLoop->score = score;
        }
      }
      if (pLoop->index) pLoop->indexCursor = pParse->cursorCount++;
    }
    outer |= knownCursorBit(&maskSet, c);
  }

  // An index that already gives the ORDER BY order of the first table saves the sort.
  if (ppOrderBy && *ppOrderBy && from->count > 0 && from->items[0].table) {
    WhereLoop *pLoop = &plan->loops[0];
    const RowidTerms &r = rowid[0];
    if (r.eq < 0 && r.upper < 0 && r.lower < 0 && (pLoop->index == nullptr || pLoop->score != 4)) {
      int desc = 0;
      Index *pSort = findSortingIndex(from->items[0].table, from->items[0].cursor, *ppOrderBy,
                                      pLoop->index, (pLoop->score + 4) / 8, &desc);
      if (pSort && (pLoop->index == nullptr || pLoop->index == pSort)) {
        if (pLoop->index == nullptr) {
          pLoop->index = pSort;
          pLoop->indexCursor = pParse->cursorCount++;
        }
        pLoop->reverse = desc;
        *ppOrderBy = nullptr;
      }
    }
  }

  // Open the cursors of the stored tables and their chosen indices.
  for (int i = 0; i < from->count; i++) {
    Table *pTab = from->items[i].table;
    if (!isStoredTable(pTab)) continue;
    ombrexVdbeAddOp(v, OP_Integer, pTab->dbIndex, 0);
    ombrexVdbeOp3(v, OP_OpenRead, from->items[i].cursor, pTab->rootPage, pTab->name, P3K_STATIC);
    ombrexCodeVerifySchema(pParse, pTab->dbIndex);
    Index *pIdx = plan->loops[i].index;
    if (pIdx) {
      ombrexVdbeAddOp(v, OP_Integer, pIdx->dbIndex, 0);
      ombrexVdbeOp3(v, OP_OpenRead, plan->loops[i].indexCursor, pIdx->rootPage, pIdx->name,
                    P3K_STATIC);
    }
  }

  // The loops, outermost first.
  Builder b = {pParse, v, aTerm, nTerm, 0, false};
  int haveKey = 0;
  outer = 0;
  for (int i = 0; i < from->count; i++) {
    WhereLoop *pLoop = &plan->loops[i];
    int c = from->items[i].cursor;
    bool last = i == from->count - 1;
    haveKey = 0;
    b.loop = i;
    b.leftRight = i > 0 && (from->items[i - 1].joinType & JOIN_LEFT);
    if (b.leftRight) {
      if (pParse->memCount == 0) pParse->memCount = 1;  // cell 0 never holds the flag
      pLoop->leftJoinMem = pParse->memCount++;
      ombrexVdbeAddOp(v, OP_String, 0, 0);
      ombrexVdbeAddOp(v, OP_MemStore, pLoop->leftJoinMem, 1);  // no row matched yet
    }
    if (i < nPlanned && rowid[i].eq >= 0) {
      codeRowidLookup(&b, pLoop, c, &aTerm[rowid[i].eq]);
    } else if (pLoop->index && pLoop->score > 0 && pLoop->score % 4 == 0) {
      codeIndexEquality(&b, pLoop, c, outer, last, pushKey, &haveKey);
    } else if (i < nPlanned && (rowid[i].upper >= 0 || rowid[i].lower >= 0)) {
      codeRowidRange(&b, pLoop, c, rowid[i]);
    } else if (pLoop->index) {
      codeIndexRange(&b, pLoop, c, outer, last, pushKey, &haveKey);
    } else {
      codeFullScan(&b, pLoop, c);
    }
    outer |= knownCursorBit(&maskSet, c);
    // Cursors beyond the mask set make their terms need every bit: those terms are
    // tested in the innermost loop, where every table is positioned.
    if (last && maskSet.overflow) outer = ALL_CURSORS;
    // Terms computable now; on a LEFT JOIN's right side only the join's own terms
    // decide whether a row matched.
    codeReadyTerms(&b, pLoop, c, outer, pLoop->leftJoinMem != 0, &haveKey);
    if (pLoop->leftJoinMem) {
      pLoop->top = ombrexVdbeCurrentAddr(v);
      ombrexVdbeAddOp(v, OP_Integer, 1, 0);
      ombrexVdbeAddOp(v, OP_MemStore, pLoop->leftJoinMem, 1);
      codeReadyTerms(&b, pLoop, c, outer, false, &haveKey);
    }
  }
  if (from->count > 0) {
    plan->continueLabel = plan->loops[from->count - 1].continueLabel;
    if (pushKey && !haveKey) ombrexVdbeAddOp(v, OP_Recno, from->items[0].cursor, 0);
  }
  return plan;
}

void ombrexWhereEnd(WherePlan *plan) {
  if (plan == nullptr) return;
  VdbeProgram *v = plan->parse->program;
  SrcList *from = plan->from;
  for (int i = from->count - 1; i >= 0; i--) {
    WhereLoop *pLoop = &plan->loops[i];
    ombrexVdbeResolveLabel(v, pLoop->continueLabel);
    if (pLoop->stepOp != OP_Noop) ombrexVdbeAddOp(v, pLoop->stepOp, pLoop->stepP1, pLoop->stepP2);
    ombrexVdbeResolveLabel(v, pLoop->breakLabel);
    if (pLoop->inOp != OP_Noop) ombrexVdbeAddOp(v, pLoop->inOp, pLoop->inP1, pLoop->inP2);
    if (pLoop->leftJoinMem) {
      // No row matched: run the inner code once more on a row of NULLs.
      int a = ombrexVdbeAddOp(v, OP_MemLoad, pLoop->leftJoinMem, 0);
      ombrexVdbeAddOp(v, OP_NotNull, 1, a + (pLoop->indexCursor >= 0 ? 5 : 4));
      ombrexVdbeAddOp(v, OP_NullRow, from->items[i].cursor, 0);
      if (pLoop->indexCursor >= 0) ombrexVdbeAddOp(v, OP_NullRow, pLoop->indexCursor, 0);
      ombrexVdbeAddOp(v, OP_Goto, 0, pLoop->top);
    }
  }
  ombrexVdbeResolveLabel(v, plan->breakLabel);
  for (int i = 0; i < from->count; i++) {
    if (!isStoredTable(from->items[i].table)) continue;
    ombrexVdbeAddOp(v, OP_Close, from->items[i].cursor, 0);
    if (plan->loops[i].index) ombrexVdbeAddOp(v, OP_Close, plan->loops[i].indexCursor, 0);
  }
  ombrexFree(plan);
}
