// SELECT: compiles a select into operations that deliver its rows to a destination.
//
// A simple select goes through FROM preparation (tables looked up, views and FROM
// subqueries described by transient result-set tables, joins turned into WHERE terms,
// stars expanded), name resolution and checks of every clause, then code: column names
// and types, subqueries in FROM run into temporary tables, the LIMIT/OFFSET counters,
// the row loop from the WHERE loop generator, and either the plain inner loop or an
// aggregate query (group focus and steps inside the loops, a walk over the groups
// after them), with DISTINCT through a temporary index and ORDER BY through the
// sorter. Compound selects and the flattening of FROM subqueries are separate steps
// called from here.
#include "sql/select.h"

#include <limits.h>
#include <string.h>

#include "sql/auth.h"
#include "vm/func.h"
#include "util/printf.h"
#include "util/util.h"
#include "vm/vdbe.h"
#include "sql/where.h"

// ---------------------------------------------------------------------------
// Join keywords

int ombrexJoinType(ParseContext *pParse, Token *pA, Token *pB, Token *pC) {
  static const struct {
    const char *zKeyword;
    int nChar;
    int code;
  } keywords[] = {
      {"natural", 7, JOIN_NATURAL},
      {"left", 4, JOIN_LEFT | JOIN_OUTER},
      {"right", 5, JOIN_RIGHT | JOIN_OUTER},
      {"full", 4, JOIN_LEFT | JOIN_RIGHT | JOIN_OUTER},
      {"outer", 5, JOIN_OUTER},
      {"inner", 5, JOIN_INNER},
      {"cross", 5, JOIN_INNER},
  };
  Token *apAll[3] = {pA, pB, pC};
  int jointype = 0;
  for (int i = 0; i < 3 && apAll[i] && apAll[i]->text; i++) {
    Token *p = apAll[i];
    size_t j;
    for (j = 0; j < sizeof(keywords) / sizeof(keywords[0]); j++) {
      if ((int)p->length == keywords[j].nChar &&
          ombrexStrNICmp(p->text, keywords[j].zKeyword, keywords[j].nChar) == 0) {
        jointype |= keywords[j].code;
        break;
      }
    }
    if (j >= sizeof(keywords) / sizeof(keywords[0])) jointype |= JOIN_ERROR;
  }
  if ((jointype & JOIN_INNER && jointype & JOIN_OUTER) || (jointype & JOIN_ERROR)) {
    // The message lists the keywords as written, so it is stored directly.
    int nB = pB && pB->text ? (int)pB->length : 0;
    int nC = nB && pC && pC->text ? (int)pC->length : 0;
    char *zMsg = ombrexMPrintf("unknown or unsupported join type: %.*s%s%.*s%s%.*s",
                               (int)pA->length, pA->text, nB ? " " : "", nB,
                               nB ? pB->text : "", nC ? " " : "", nC, nC ? pC->text : "");
    ombrexFree(pParse->errorMessage);
    pParse->errorMessage = zMsg;
    pParse->errorCount++;
    return JOIN_INNER;
  }
  if (jointype & JOIN_RIGHT) {
    ombrexErrorMsg(pParse, "RIGHT and FULL OUTER JOINs are not currently supported");
    return JOIN_INNER;
  }
  return jointype;
}

void ombrexAddKeyType(VdbeProgram *v, ExprList *pList) {
  if (!v || !pList) return;
  int n = pList->count;
  char *zType = (char *)ombrexMallocRaw(n + 1);
  if (!zType) return;
  for (int i = 0; i < n; i++) {
    zType[i] = ombrexExprType(pList->items[i].expr) == SORT_NUMERIC ? 'n' : 't';
  }
  zType[n] = 0;
  ombrexVdbeChangeP3(v, -1, zType, P3K_OWNED);
}

// ---------------------------------------------------------------------------
// FROM preparation

// Returns: the column number of zCol in pTab (ignoring case), or -1.
static int columnIndex(const Table *pTab, const char *zCol) {
  for (int i = 0; i < pTab->columnCount; i++) {
    if (ombrexStrICmp(pTab->columns[i].name, zCol) == 0) return i;
  }
  return -1;
}

// Returns: a new IDENTIFIER node owning a copy of z (token and span), or null.
static Expr *identifierNode(const char *z) {
  Token t = {z, 0, (unsigned)strlen(z)};
  Expr *p = ombrexExpr(TK_IDENTIFIER, nullptr, nullptr, &t);
  if (!p) return nullptr;
  p->token.text = nullptr;
  p->span.text = nullptr;
  ombrexTokenCopy(&p->token, &t);
  ombrexTokenCopy(&p->span, &t);
  return p;
}

// Returns: a new DOT node zTab.zCol whose span text is "zTab.zCol", or null.
static Expr *qualifiedNode(const char *zTab, const char *zCol) {
  Expr *pLeft = identifierNode(zTab);
  Expr *pRight = identifierNode(zCol);
  Expr *p = pLeft && pRight ? ombrexExpr(TK_DOT, pLeft, pRight, nullptr) : nullptr;
  if (!p) {
    ombrexExprDelete(pLeft);
    ombrexExprDelete(pRight);
    return nullptr;
  }
  char *zSpan = ombrexMPrintf("%s.%s", zTab, zCol);
  p->span.text = zSpan;
  p->span.owned = zSpan != nullptr;
  p->span.length = zSpan ? (unsigned)strlen(zSpan) : 0;
  return p;
}

// ANDs pTerm onto the end of *ppWhere. Consumes: pTerm.
static void andOntoWhere(Expr **ppWhere, Expr *pTerm) {
  if (!pTerm) return;
  if (!*ppWhere) {
    *ppWhere = pTerm;
    return;
  }
  Expr *pAnd = ombrexExpr(TK_AND, *ppWhere, pTerm, nullptr);
  if (!pAnd) {
    ombrexExprDelete(pTerm);
    return;
  }
  *ppWhere = pAnd;
}

// The name a FROM item answers to: its alias when non-empty, else its table's name.
static const char *itemName(const SrcListItem *pItem) {
  if (pItem->alias && pItem->alias[0]) return pItem->alias;
  return pItem->table ? pItem->table->name : nullptr;
}

// Adds the join term left.zCol = right.zCol to the WHERE clause; iRight is the cursor
// of the join's right table.
static void addJoinTerm(const char *zLeft, const char *zRight, const char *zCol, int iRight,
                        Expr **ppWhere) {
  Expr *pE1 = qualifiedNode(zLeft ? zLeft : "", zCol);
  Expr *pE2 = qualifiedNode(zRight ? zRight : "", zCol);
  Expr *pEq = pE1 && pE2 ? ombrexExpr(TK_EQUALS, pE1, pE2, nullptr) : nullptr;
  if (!pEq) {
    ombrexExprDelete(pE1);
    ombrexExprDelete(pE2);
    return;
  }
  pEq->flags |= EXPR_FROM_JOIN;
  pEq->joinCursor = iRight;
  andOntoWhere(ppWhere, pEq);
}

// Walks over expressions here loop down the left operand and recurse on the others:
// left-associative operators nest to the left as deep as the statement is long, while
// the other links need parentheses and stay within the parser's stack.

// Marks every node of an ON expression as coming from the join whose right table is
// on cursor iRight. The WHERE loops test such a term no earlier than that table's loop
// when the join is a LEFT JOIN, so that it only decides which right rows match.
static void setJoinExpr(Expr *p, int iRight) {
  while (p) {
    p->flags |= EXPR_FROM_JOIN;
    p->joinCursor = iRight;
    setJoinExpr(p->right, iRight);
    if (p->list) {
      for (int i = 0; i < p->list->count; i++) setJoinExpr(p->list->items[i].expr, iRight);
    }
    p = p->left;
  }
}

// A FROM list prepared before its cursors are given out (a subquery's, while the outer
// query describes its columns) marks its join terms with the right table's FROM position
// instead: -2 - position. Such marks become cursors once the cursors are known.
static int joinRightMark(const SrcListItem *pRight, int position) {
  return pRight->cursor >= 0 ? pRight->cursor : -2 - position;
}

static void placeJoinCursors(Expr *p, const SrcList *pSrc) {
  while (p) {
    if ((p->flags & EXPR_FROM_JOIN) && p->joinCursor <= -2 && -2 - p->joinCursor < pSrc->count) {
      p->joinCursor = pSrc->items[-2 - p->joinCursor].cursor;
    }
    placeJoinCursors(p->right, pSrc);
    if (p->list) {
      for (int i = 0; i < p->list->count; i++) placeJoinCursors(p->list->items[i].expr, pSrc);
    }
    p = p->left;
  }
}

// After flattening: join terms that named the flattened item's cursor as their join's
// right table name the first of the items that took its place.
static void moveJoinCursor(Expr *p, int iOld, int iNew) {
  while (p) {
    if ((p->flags & EXPR_FROM_JOIN) && p->joinCursor == iOld) p->joinCursor = iNew;
    moveJoinCursor(p->right, iOld, iNew);
    if (p->list) {
      for (int i = 0; i < p->list->count; i++) moveJoinCursor(p->list->items[i].expr, iOld, iNew);
    }
    p = p->left;
  }
}

// Turns NATURAL, ON and USING joins into WHERE terms. Returns: 0, or 1 after an error.
static int processJoins(ParseContext *pParse, Select *s) {
  SrcList *pSrc = s->from;
  for (int i = 0; i + 1 < pSrc->count; i++) {
    SrcListItem *pLeft = &pSrc->items[i];
    SrcListItem *pRight = &pSrc->items[i + 1];
    if (!pLeft->table || !pRight->table) continue;
    const char *zLeft = itemName(pLeft);
    const char *zRight = itemName(pRight);
    if (pLeft->joinType & JOIN_NATURAL) {
      if (pLeft->on || pLeft->usingList) {
        ombrexErrorMsg(pParse, "a NATURAL join may not have an ON or USING clause");
        return 1;
      }
      for (int j = 0; j < pLeft->table->columnCount; j++) {
        const char *zCol = pLeft->table->columns[j].name;
        if (columnIndex(pRight->table, zCol) >= 0) {
          addJoinTerm(zLeft, zRight, zCol, joinRightMark(pRight, i + 1), &s->where);
        }
      }
    }
    if (pLeft->on) {
      if (pLeft->usingList) {
        ombrexErrorMsg(pParse, "cannot have both ON and USING clauses in the same join");
        return 1;
      }
      setJoinExpr(pLeft->on, joinRightMark(pRight, i + 1));
      andOntoWhere(&s->where, pLeft->on);
      pLeft->on = nullptr;
    }
    if (pLeft->usingList) {
      IdList *pList = pLeft->usingList;
      for (int j = 0; j < pList->count; j++) {
        const char *zCol = pList->items[j].name;
        if (!zCol || columnIndex(pLeft->table, zCol) < 0 ||
            columnIndex(pRight->table, zCol) < 0) {
          ombrexErrorMsg(pParse,
                         "cannot join using column %s - column not present in both tables",
                         zCol ? zCol : "");
          return 1;
        }
        addJoinTerm(zLeft, zRight, zCol, joinRightMark(pRight, i + 1), &s->where);
      }
    }
  }
  return 0;
}

// Returns: 1 when the result expression is a star or a qualified star T.*.
static int isStar(const Expr *p) {
  if (!p) return 0;
  if (p->op == TK_ALL) return 1;
  return p->op == TK_DOT && p->left && p->left->op == TK_IDENTIFIER && p->right &&
         p->right->op == TK_ALL;
}

// Replaces every star of the result list by the columns it stands for.
// Returns: 0, or 1 after an error.
static int expandStars(ParseContext *pParse, Select *s) {
  ExprList *pOld = s->resultColumns;
  SrcList *pSrc = s->from;
  int any = 0;
  for (int k = 0; pOld && k < pOld->count; k++) {
    if (isStar(pOld->items[k].expr)) any = 1;
  }
  if (!any) return 0;

  ExprList *pNew = nullptr;
  int rc = 0;
  for (int k = 0; k < pOld->count && rc == 0; k++) {
    ExprListItem *pOldItem = &pOld->items[k];
    Expr *pE = pOldItem->expr;
    if (!isStar(pE)) {
      int before = pNew ? pNew->count : 0;
      pNew = ombrexExprListAppend(pNew, pE, nullptr);
      pOldItem->expr = nullptr;
      if (pNew && pNew->count > before) {
        pNew->items[pNew->count - 1].name = pOldItem->name;
        pOldItem->name = nullptr;
      }
      continue;
    }
    char *zTName = nullptr;
    if (pE->op == TK_DOT) {
      zTName = ombrexStrNDup(pE->left->token.text, (int)pE->left->token.length);
      if (!zTName) {
        rc = 1;
        break;
      }
      ombrexDequote(zTName);
    }
    int tableSeen = 0;
    for (int i = 0; i < pSrc->count; i++) {
      SrcListItem *pItem = &pSrc->items[i];
      Table *pTab = pItem->table;
      if (!pTab) continue;
      const char *zTabName = itemName(pItem);
      if (zTName && (!zTabName || ombrexStrICmp(zTName, zTabName) != 0)) continue;
      tableSeen = 1;
      for (int j = 0; j < pTab->columnCount; j++) {
        const char *zName = pTab->columns[j].name;
        if (i > 0) {
          SrcListItem *pPrev = &pSrc->items[i - 1];
          // A column joined by NATURAL or USING is shown once, from the left table.
          if ((pPrev->joinType & JOIN_NATURAL) && pPrev->table &&
              columnIndex(pPrev->table, zName) >= 0) {
            continue;
          }
          if (ombrexIdListIndex(pPrev->usingList, zName) >= 0) continue;
        }
        Expr *pExpr = pSrc->count > 1 ? qualifiedNode(zTabName ? zTabName : "", zName)
                                      : identifierNode(zName);
        if (!pExpr) {
          rc = 1;
          break;
        }
        pNew = ombrexExprListAppend(pNew, pExpr, nullptr);
      }
      if (rc) break;
    }
    if (rc == 0 && !tableSeen) {
      if (zTName) {
        ombrexErrorMsg(pParse, "no such table: %s", zTName);
      } else {
        ombrexErrorMsg(pParse, "no tables specified");
      }
      rc = 1;
    }
    ombrexFree(zTName);
  }
  ombrexExprListDelete(pOld);
  s->resultColumns = pNew;
  if (ombrexMallocFailed()) rc = 1;
  return rc;
}

// Looks up the tables of the FROM list, describes subqueries and views, processes the
// joins and expands the stars. Done once per select. Returns: 0, or 1 after an error.
static int prepareFrom(ParseContext *pParse, Select *s) {
  SrcList *pSrc = s->from;
  if (!pSrc || !s->resultColumns) return 1;
  for (int i = 0; i < pSrc->count; i++) {
    SrcListItem *pItem = &pSrc->items[i];
    if (pItem->table) return 0;  // prepared before
    if (!pItem->name) {
      if (!pItem->select) return 1;
      if (!pItem->alias) {
        pItem->alias = ombrexMPrintf("ombrex_subquery_%p_", (void *)pItem->select);
        if (!pItem->alias) return 1;
      }
      Table *pTab = ombrexResultSetOfSelect(pParse, pItem->alias, pItem->select);
      if (!pTab) return 1;
      pTab->transient = 1;
      pItem->table = pTab;
    } else {
      Table *pTab = ombrexLocateTable(pParse, pItem->name, pItem->database);
      if (!pTab) return 1;
      pItem->table = pTab;
      if (pTab->viewSelect) {
        if (ombrexViewGetColumnNames(pParse, pTab)) return 1;
        if (!pItem->select) {
          pItem->select = ombrexSelectDup(pTab->viewSelect);
          if (!pItem->select) return 1;
        }
      }
    }
  }
  if (processJoins(pParse, s)) return 1;
  return expandStars(pParse, s);
}

// Nesting of select compilation on this thread: subqueries within subqueries and views
// built on views, each level taking machine stack (through ombrexSelect and through
// ombrexResultSetOfSelect). A chain deeper than the limit is refused with an error
// instead of running out of stack; a compilation never spans threads.
static OMBREX_TLS int selectDepth = 0;
enum { SELECT_MAX_DEPTH = 200 };

int ombrexStackCheck(ParseContext *pParse) {
  if (ombrexStackUsed() <= OMBREX_STACK_BUDGET) return 0;
  ombrexErrorMsg(pParse, "statement too deeply nested (more than %d KB of machine stack)",
                 (int)(OMBREX_STACK_BUDGET / 1024));
  return 1;
}

// Returns: 0 after entering one more level, 1 after reporting that the limit is reached.
static int enterSelectLevel(ParseContext *pParse) {
  if (selectDepth >= SELECT_MAX_DEPTH) {
    ombrexErrorMsg(pParse, "subqueries and views are nested too deeply (maximum depth %d)",
                   (int)SELECT_MAX_DEPTH);
    return 1;
  }
  if (ombrexStackCheck(pParse)) return 1;
  selectDepth++;
  return 0;
}

static Table *resultSetOfSelect(ParseContext *pParse, const char *zTabName, Select *s);
// What compileSelect gives for a subquery merged into its parent: not a failure,
// though the parent is told 1 as for any subquery that it does not read back itself.
enum { SELECT_FLATTENED = 2 };
// The parts of one compound are compiled through this directly: they are one level.
// isPart tells that s is a part of a compound, whose rows the compound counts and
// orders itself.
static int compileSelect(ParseContext *pParse, Select *s, int eDest, int iParm,
                         Select *pParent, int parentIndex, int *pParentAgg, int isPart);

Table *ombrexResultSetOfSelect(ParseContext *pParse, const char *zTabName, Select *s) {
  if (enterSelectLevel(pParse)) return nullptr;
  Table *pTab = resultSetOfSelect(pParse, zTabName, s);
  selectDepth--;
  return pTab;
}

static Table *resultSetOfSelect(ParseContext *pParse, const char *zTabName, Select *s) {
  if (!s || prepareFrom(pParse, s)) return nullptr;
  ExprList *pEList = s->resultColumns;
  Table *pTab = (Table *)ombrexMalloc(sizeof(Table));
  if (!pTab) return nullptr;
  pTab->name = zTabName ? ombrexStrDup(zTabName) : nullptr;
  pTab->rowidColumn = -1;
  int n = pEList ? pEList->count : 0;
  pTab->columns = n > 0 ? (Column *)ombrexMalloc((long long)n * (long long)sizeof(Column))
                        : nullptr;
  if ((zTabName && !pTab->name) || (n > 0 && !pTab->columns)) {
    ombrexDeleteTable(nullptr, pTab);
    return nullptr;
  }
  pTab->columnCount = n;
  for (int i = 0; i < n; i++) {
    Expr *p = pEList->items[i].expr;
    char *zName = nullptr;
    if (pEList->items[i].name) {
      zName = ombrexStrDup(pEList->items[i].name);
    } else if (p && p->op == TK_DOT && p->right && p->right->token.text &&
               p->right->token.length > 0) {
      // A qualified column takes its column part, made unique with "_1", "_2"...
      char *zBase = ombrexStrNDup(p->right->token.text, (int)p->right->token.length);
      zName = ombrexStrDup(zBase);
      int cnt = 1;
      for (int j = 0; zName && j < i; j++) {
        if (pTab->columns[j].name && ombrexStrICmp(pTab->columns[j].name, zName) == 0) {
          ombrexFree(zName);
          zName = ombrexMPrintf("%s_%d", zBase, cnt++);
          j = -1;
        }
      }
      ombrexFree(zBase);
    } else if (p && p->span.text && p->span.length > 0) {
      zName = ombrexStrNDup(p->span.text, (int)p->span.length);
    } else {
      zName = ombrexMPrintf("column%d", i + 1);
    }
    if (!zName) {
      ombrexDeleteTable(nullptr, pTab);
      return nullptr;
    }
    ombrexDequote(zName);
    pTab->columns[i].name = zName;
  }
  return pTab;
}

// The type of result column i of a select or compound: for a compound, text unless
// some part makes it numeric, as for the compound's ORDER BY terms.
static int resultColumnType(const Select *s, int i, int type) {
  // A compound may be as long as its statement: the parts are walked by a loop, from
  // the rightmost. The leftmost part that makes the column numeric decides; without
  // one, the rightmost part holding the column gives the type.
  int found = 0;
  for (; s; s = s->prior) {
    if (!s->resultColumns || i >= s->resultColumns->count) continue;
    int t = ombrexExprType(s->resultColumns->items[i].expr);
    if (t == SORT_NUMERIC) return SORT_NUMERIC;
    if (!found) type = t;
    found = 1;
  }
  return type;
}

// Records in the result-set table (or the view) of a compiled FROM subquery the type of
// each of its result columns, so that a column read from it has the type of its
// expression, as it has once the subquery is merged into the outer query.
static void recordResultTypes(Table *pTab, const Select *s) {
  if (!pTab || !s) return;
  for (int i = 0; i < pTab->columnCount; i++) {
    Column *pCol = &pTab->columns[i];
    int type = resultColumnType(s, i, SORT_TEXT);
    pCol->sortOrder = (uint8_t)((pCol->sortOrder & ~SORT_TYPE_MASK) | (type & SORT_TYPE_MASK));
  }
}

// Clears the types recordResultTypes gave a view's columns.
static void clearResultTypes(Table *pTab) {
  for (int i = 0; i < pTab->columnCount; i++) pTab->columns[i].sortOrder &= ~SORT_TYPE_MASK;
}

void ombrexSelectUnbind(Select *s) {
  if (!s || !s->from) return;
  SrcList *pSrc = s->from;
  for (int i = 0; i < pSrc->count; i++) {
    SrcListItem *pItem = &pSrc->items[i];
    if (pItem->table && pItem->table->transient) ombrexDeleteTable(nullptr, pItem->table);
    pItem->table = nullptr;
    if (pItem->select) ombrexSelectUnbind(pItem->select);
  }
}

// ---------------------------------------------------------------------------
// Column names and types

// Returns: the FROM item whose cursor is iCursor, or null.
static SrcListItem *itemOfCursor(SrcList *pSrc, int iCursor) {
  for (int j = 0; pSrc && j < pSrc->count; j++) {
    if (pSrc->items[j].cursor == iCursor) return &pSrc->items[j];
  }
  return nullptr;
}

// Emits the ColumnName operations of the result names, once per program.
static void generateColumnNames(ParseContext *pParse, SrcList *pSrc, ExprList *pEList) {
  VdbeProgram *v = pParse->program;
  if (!v || pParse->columnNamesSet || ombrexMallocFailed() || !pEList) return;
  pParse->columnNamesSet = 1;
  uint32_t flags = pParse->conn->flags;
  int full = (flags & FLAG_FULL_COLUMN_NAMES) != 0;
  int shortNames = (flags & FLAG_SHORT_COLUMN_NAMES) != 0;
  for (int i = 0; i < pEList->count; i++) {
    Expr *p = pEList->items[i].expr;
    int last = i == pEList->count - 1;
    if (pEList->items[i].name) {
      // Copied: the list is freed before the program runs.
      ombrexVdbeOp3(v, OP_ColumnName, i, last, pEList->items[i].name, 0);
      continue;
    }
    SrcListItem *pItem =
        p && p->op == TK_COLUMN_REF && pSrc ? itemOfCursor(pSrc, p->cursor) : nullptr;
    if (pItem && pItem->table) {
      Table *pTab = pItem->table;
      const char *zCol;
      if (p->column >= 0 && p->column < pTab->columnCount) {
        zCol = pTab->columns[p->column].name;
      } else if (pTab->rowidColumn >= 0) {
        zCol = pTab->columns[pTab->rowidColumn].name;
      } else {
        zCol = "_ROWID_";
      }
      if (!full && !shortNames && p->span.text && p->span.length > 0) {
        int addr = ombrexVdbeOp3(v, OP_ColumnName, i, last, p->span.text, (int)p->span.length);
        ombrexVdbeCompressSpace(v, addr);
      } else if (full || (!shortNames && pSrc->count > 1)) {
        const char *zTab = full || !pItem->alias ? pTab->name : pItem->alias;
        char *zName = ombrexMPrintf("%s.%s", zTab ? zTab : "", zCol);
        if (zName) ombrexVdbeOp3(v, OP_ColumnName, i, last, zName, 0);
        ombrexFree(zName);
      } else {
        ombrexVdbeOp3(v, OP_ColumnName, i, last, zCol, 0);
      }
    } else if (p && p->span.text && p->span.length > 0) {
      int addr = ombrexVdbeOp3(v, OP_ColumnName, i, last, p->span.text, (int)p->span.length);
      ombrexVdbeCompressSpace(v, addr);
    } else {
      char *zName = ombrexMPrintf("column%d", i + 1);
      if (zName) ombrexVdbeOp3(v, OP_ColumnName, i, last, zName, 0);
      ombrexFree(zName);
    }
  }
}

// Emits the declared types of the result columns after their names.
static void generateColumnTypes(ParseContext *pParse, SrcList *pSrc, ExprList *pEList) {
  VdbeProgram *v = pParse->program;
  if (!v || !pEList) return;
  int n = pEList->count;
  for (int i = 0; i < n; i++) {
    Expr *p = pEList->items[i].expr;
    SrcListItem *pItem =
        p && p->op == TK_COLUMN_REF && pSrc ? itemOfCursor(pSrc, p->cursor) : nullptr;
    if (pItem && pItem->table) {
      Table *pTab = pItem->table;
      const char *zType;
      if (p->column >= 0 && p->column < pTab->columnCount) {
        zType = pTab->columns[p->column].declType;
      } else if (pTab->rowidColumn >= 0) {
        zType = pTab->columns[pTab->rowidColumn].declType;
      } else {
        zType = "INTEGER";
      }
      if (zType) {
        ombrexVdbeOp3(v, OP_ColumnName, i + n, 0, zType, 0);
      } else {
        ombrexVdbeAddOp(v, OP_ColumnName, i + n, 0);
      }
    } else {
      ombrexVdbeOp3(v, OP_ColumnName, i + n, 0,
                    ombrexExprType(p) == SORT_NUMERIC ? "NUMERIC" : "TEXT", P3K_STATIC);
    }
  }
}

// ---------------------------------------------------------------------------
// Row delivery

// Sets up the LIMIT and OFFSET counters: each cell starts at minus the count and
// MemIncr jumps once it has become positive.
static void computeLimitRegisters(ParseContext *pParse, Select *s) {
  VdbeProgram *v = pParse->program;
  if (s->limit >= 0) {
    int iMem = pParse->memCount++;
    ombrexVdbeAddOp(v, OP_Integer, (int)(0u - (unsigned)s->limit), 0);
    ombrexVdbeAddOp(v, OP_MemStore, iMem, 1);
    s->limitMem = iMem;
  }
  if (s->offset > 0) {
    int iMem = pParse->memCount++;
    ombrexVdbeAddOp(v, OP_Integer, (int)(0u - (unsigned)s->offset), 0);
    ombrexVdbeAddOp(v, OP_MemStore, iMem, 1);
    s->offsetMem = iMem;
  }
}

// With the row (or its record) on the stack: pushes the sort key of the ORDER BY terms
// and hands both to the sorter.
static void pushOntoSorter(ParseContext *pParse, VdbeProgram *v, ExprList *pOrderBy) {
  int n = pOrderBy->count;
  char *zSortOrder = (char *)ombrexMallocRaw(n + 1);
  if (!zSortOrder) return;
  for (int i = 0; i < n; i++) {
    int order = pOrderBy->items[i].sortOrder;
    int type = order & SORT_TYPE_MASK;
    if (type != SORT_TEXT && type != SORT_NUMERIC) {
      type = pParse->conn->fileFormat < 4 ? SORT_NUMERIC
                                          : ombrexExprType(pOrderBy->items[i].expr);
    }
    int desc = (order & SORT_DESC) != 0;
    if (type == SORT_TEXT) {
      zSortOrder[i] = desc ? 'D' : 'A';
    } else {
      zSortOrder[i] = desc ? '-' : '+';
    }
    ombrexExprCode(pParse, pOrderBy->items[i].expr);
  }
  zSortOrder[n] = 0;
  ombrexVdbeOp3(v, OP_SortMakeKey, n, 0, zSortOrder, P3K_OWNED);
  ombrexVdbeAddOp(v, OP_SortPut, 0, 0);
}

// Codes the handling of one result row: the OFFSET/LIMIT tests, DISTINCT, and the
// delivery to the destination. With nColumn > 0 the row is read from columns
// 0..nColumn-1 of cursor srcTab; otherwise the expressions of pEList are coded.
static void selectInnerLoop(ParseContext *pParse, Select *s, ExprList *pEList, int srcTab,
                            int nColumn, ExprList *pOrderBy, int distinct, int eDest,
                            int iParm, int iContinue, int iBreak) {
  VdbeProgram *v = pParse->program;
  if (!v) return;
  if (!pOrderBy && distinct < 0) {
    if (s->offsetMem >= 0) {
      int addr = ombrexVdbeCurrentAddr(v);
      ombrexVdbeAddOp(v, OP_MemIncr, s->offsetMem, addr + 2);
      ombrexVdbeAddOp(v, OP_Goto, 0, iContinue);
    }
    if (s->limitMem >= 0) ombrexVdbeAddOp(v, OP_MemIncr, s->limitMem, iBreak);
  }

  if (nColumn > 0) {
    for (int i = 0; i < nColumn; i++) ombrexVdbeAddOp(v, OP_Column, srcTab, i);
  } else {
    nColumn = pEList->count;
    for (int i = 0; i < nColumn; i++) ombrexExprCode(pParse, pEList->items[i].expr);
  }

  if (distinct >= 0 && pEList && pEList->count > 0) {
    ombrexVdbeAddOp(v, OP_MakeKey, pEList->count, 1);
    if (pParse->conn->fileFormat >= 4) ombrexAddKeyType(v, pEList);
    int a = ombrexVdbeCurrentAddr(v);
    ombrexVdbeAddOp(v, OP_Distinct, distinct, a + 3);
    ombrexVdbeAddOp(v, OP_Pop, pEList->count + 1, 0);
    ombrexVdbeAddOp(v, OP_Goto, 0, iContinue);
    ombrexVdbeAddOp(v, OP_String, 0, 0);
    ombrexVdbeAddOp(v, OP_PutStrKey, distinct, 0);
    if (!pOrderBy) {
      if (s->offsetMem >= 0) {
        int addr = ombrexVdbeCurrentAddr(v);
        ombrexVdbeAddOp(v, OP_MemIncr, s->offsetMem, addr + 3);
        ombrexVdbeAddOp(v, OP_Pop, nColumn, 0);
        ombrexVdbeAddOp(v, OP_Goto, 0, iContinue);
      }
      if (s->limitMem >= 0) ombrexVdbeAddOp(v, OP_MemIncr, s->limitMem, iBreak);
    }
  }

  switch (eDest) {
    case DEST_CALLBACK:
    case DEST_SORTER:
      if (pOrderBy) {
        ombrexVdbeAddOp(v, OP_SortMakeRec, nColumn, 0);
        pushOntoSorter(pParse, v, pOrderBy);
      } else {
        ombrexVdbeAddOp(v, OP_Callback, nColumn, 0);
      }
      break;
    case DEST_MEMORY:
      if (pOrderBy) {
        pushOntoSorter(pParse, v, pOrderBy);
      } else {
        ombrexVdbeAddOp(v, OP_MemStore, iParm, 1);
        ombrexVdbeAddOp(v, OP_Goto, 0, iBreak);
      }
      break;
    case DEST_SET: {
      int a = ombrexVdbeCurrentAddr(v);
      ombrexVdbeAddOp(v, OP_NotNull, -1, a + 3);
      ombrexVdbeAddOp(v, OP_Pop, 1, 0);
      int j = ombrexVdbeAddOp(v, OP_Goto, 0, 0);
      if (pOrderBy) {
        pushOntoSorter(pParse, v, pOrderBy);
      } else {
        ombrexVdbeAddOp(v, OP_String, 0, 0);
        ombrexVdbeAddOp(v, OP_PutStrKey, iParm, 0);
      }
      ombrexVdbeChangeP2(v, j, ombrexVdbeCurrentAddr(v));
      break;
    }
    case DEST_UNION:
      ombrexVdbeAddOp(v, OP_MakeRecord, nColumn, 0);
      ombrexVdbeAddOp(v, OP_String, 0, 0);
      ombrexVdbeAddOp(v, OP_PutStrKey, iParm, 0);
      break;
    case DEST_EXCEPT: {
      int a = ombrexVdbeAddOp(v, OP_MakeRecord, nColumn, 0);
      ombrexVdbeAddOp(v, OP_NotFound, iParm, a + 3);
      ombrexVdbeAddOp(v, OP_Delete, iParm, 0);
      break;
    }
    case DEST_TABLE:
    case DEST_TEMP_TABLE:
      ombrexVdbeAddOp(v, OP_MakeRecord, nColumn, 0);
      if (pOrderBy) {
        pushOntoSorter(pParse, v, pOrderBy);
      } else {
        ombrexVdbeAddOp(v, OP_NewRecno, iParm, 0);
        ombrexVdbeAddOp(v, OP_Pull, 1, 0);
        ombrexVdbeAddOp(v, OP_PutIntKey, iParm, 0);
      }
      break;
    case DEST_SUBROUTINE:
      if (pOrderBy) {
        ombrexVdbeAddOp(v, OP_MakeRecord, nColumn, 0);
        pushOntoSorter(pParse, v, pOrderBy);
      } else {
        ombrexVdbeAddOp(v, OP_Gosub, 0, iParm);
      }
      break;
    default:
      ombrexVdbeAddOp(v, OP_Pop, nColumn, 0);
      break;
  }
}

// After the loops: sorts and delivers the rows the inner loop gave the sorter.
static void generateSortTail(ParseContext *pParse, Select *s, int nColumn, int eDest,
                             int iParm) {
  VdbeProgram *v = pParse->program;
  if (!v || eDest == DEST_SORTER) return;
  int end1 = ombrexVdbeMakeLabel(v);
  int end2 = ombrexVdbeMakeLabel(v);
  ombrexVdbeAddOp(v, OP_Sort, 0, 0);
  int a = ombrexVdbeAddOp(v, OP_SortNext, 0, end1);
  if (s->offsetMem >= 0) {
    int addr = ombrexVdbeCurrentAddr(v);
    ombrexVdbeAddOp(v, OP_MemIncr, s->offsetMem, addr + 3);
    ombrexVdbeAddOp(v, OP_Pop, 1, 0);
    ombrexVdbeAddOp(v, OP_Goto, 0, a);
  }
  if (s->limitMem >= 0) ombrexVdbeAddOp(v, OP_MemIncr, s->limitMem, end2);
  switch (eDest) {
    case DEST_CALLBACK:
      ombrexVdbeAddOp(v, OP_SortCallback, nColumn, 0);
      break;
    case DEST_MEMORY:
      ombrexVdbeAddOp(v, OP_MemStore, iParm, 1);
      ombrexVdbeAddOp(v, OP_Goto, 0, end1);
      break;
    case DEST_SET: {
      int b = ombrexVdbeCurrentAddr(v);
      ombrexVdbeAddOp(v, OP_NotNull, -1, b + 3);
      ombrexVdbeAddOp(v, OP_Pop, 1, 0);
      ombrexVdbeAddOp(v, OP_Goto, 0, b + 5);
      ombrexVdbeAddOp(v, OP_String, 0, 0);
      ombrexVdbeAddOp(v, OP_PutStrKey, iParm, 0);
      break;
    }
    case DEST_TABLE:
    case DEST_TEMP_TABLE:
      ombrexVdbeAddOp(v, OP_NewRecno, iParm, 0);
      ombrexVdbeAddOp(v, OP_Pull, 1, 0);
      ombrexVdbeAddOp(v, OP_PutIntKey, iParm, 0);
      break;
    case DEST_SUBROUTINE:
      for (int i = 0; i < nColumn; i++) ombrexVdbeAddOp(v, OP_Column, -1 - i, i);
      ombrexVdbeAddOp(v, OP_Gosub, 0, iParm);
      ombrexVdbeAddOp(v, OP_Pop, 1, 0);
      break;
    default:
      break;
  }
  ombrexVdbeAddOp(v, OP_Goto, 0, a);
  ombrexVdbeResolveLabel(v, end2);
  ombrexVdbeAddOp(v, OP_Pop, 1, 0);
  ombrexVdbeResolveLabel(v, end1);
  ombrexVdbeAddOp(v, OP_SortReset, 0, 0);
}

// min(column) or max(column) over one table without WHERE reads one entry: the first
// or last of the rowid order or of an index led by the column.
// Returns: 1 when the query qualified and has been coded, else 0.
static int minMaxQuery(ParseContext *pParse, Select *s, int eDest, int iParm) {
  if (s->groupBy || s->having || s->where) return 0;
  if (!s->from || s->from->count != 1) return 0;
  ExprList *pEList = s->resultColumns;
  if (!pEList || pEList->count != 1) return 0;
  Expr *pExpr = pEList->items[0].expr;
  if (!pExpr || pExpr->op != TK_AGGREGATE_CALL) return 0;
  if (pExpr->token.length != 3 || !pExpr->token.text) return 0;
  int seekOp;
  if (ombrexStrNICmp(pExpr->token.text, "min", 3) == 0) {
    seekOp = OP_Rewind;
  } else if (ombrexStrNICmp(pExpr->token.text, "max", 3) == 0) {
    seekOp = OP_Last;
  } else {
    return 0;
  }
  if (!pExpr->list || pExpr->list->count != 1) return 0;
  Expr *pArg = pExpr->list->items[0].expr;
  if (!pArg || pArg->op != TK_COLUMN_REF) return 0;
  SrcListItem *pItem = &s->from->items[0];
  Table *pTab = pItem->table;
  if (!pTab) return 0;
  Index *pIdx = nullptr;
  if (pArg->column >= 0) {
    for (pIdx = pTab->indices; pIdx; pIdx = pIdx->next) {
      if (pIdx->columnCount > 0 && pIdx->columns[0] == pArg->column) break;
    }
    if (!pIdx) return 0;
  }

  VdbeProgram *v = ombrexGetVdbe(pParse);
  if (!v) return 0;
  if (eDest == DEST_CALLBACK) generateColumnTypes(pParse, s->from, pEList);
  if (eDest == DEST_TEMP_TABLE) ombrexVdbeAddOp(v, OP_OpenTemp, iParm, 0);
  ombrexCodeVerifySchema(pParse, pTab->dbIndex);
  computeLimitRegisters(pParse, s);
  int base = pItem->cursor;
  if (!pItem->select) {
    ombrexVdbeAddOp(v, OP_Integer, pTab->dbIndex, 0);
    ombrexVdbeOp3(v, OP_OpenRead, base, pTab->rootPage, pTab->name, 0);
  }
  int cont = ombrexVdbeMakeLabel(v);
  if (!pIdx) {
    ombrexVdbeAddOp(v, seekOp, base, 0);
  } else {
    // The index gets a cursor of its own rather than the table's cursor + 1, which
    // may already be taken by the enclosing statement.
    int iIdxCur = pParse->cursorCount++;
    ombrexVdbeAddOp(v, OP_Integer, pIdx->dbIndex, 0);
    ombrexVdbeOp3(v, OP_OpenRead, iIdxCur, pIdx->rootPage, pIdx->name, 0);
    if (seekOp == OP_Rewind) {
      // Position at the first key above every NULL key.
      ombrexVdbeAddOp(v, OP_String, 0, 0);
      ombrexVdbeAddOp(v, OP_MakeKey, 1, 0);
      ombrexVdbeAddOp(v, OP_IncrKey, 0, 0);
      ombrexVdbeAddOp(v, OP_MoveTo, iIdxCur, 0);
    } else {
      ombrexVdbeAddOp(v, OP_Last, iIdxCur, 0);
    }
    ombrexVdbeAddOp(v, OP_IdxRecno, iIdxCur, 0);
    ombrexVdbeAddOp(v, OP_Close, iIdxCur, 0);
    ombrexVdbeAddOp(v, OP_MoveTo, base, 0);
  }
  ExprListItem argItem = {};
  argItem.expr = pArg;
  ExprList argList = {1, 1, &argItem};
  selectInnerLoop(pParse, s, &argList, 0, 0, nullptr, -1, eDest, iParm, cont, cont);
  ombrexVdbeResolveLabel(v, cont);
  ombrexVdbeAddOp(v, OP_Close, base, 0);
  return 1;
}

// ---------------------------------------------------------------------------
// Compound selects and flattening
//
// A compound select is a chain of Select records linked through prior from right to
// left; the rightmost record carries the ORDER BY, LIMIT and OFFSET of the whole
// compound. Each part runs into a temporary table or index (UNION ALL appends, UNION
// and INTERSECT store each row as an index key, which removes duplicates, EXCEPT
// deletes its rows from the index) and one loop reads the combined rows back. A FROM
// subquery that meets every condition of flattenSubquery is merged into its outer
// query instead of being run into a temporary table.

// The operator's name as the messages spell it.
static const char *selectOpName(int op) {
  switch (op) {
    case TK_INTERSECT:
      return "INTERSECT";
    case TK_ALL:
      return "UNION ALL";
    case TK_EXCEPT:
      return "EXCEPT";
    default:
      return "UNION";
  }
}

// The parts of the compound ending at s, leftmost first, in a heap array (caller frees
// with ombrexFree), and their number in *pn. A compound may be as long as its
// statement, so every walk over its parts is a loop over this array, never a
// recursion through prior. Returns: null when out of memory.
static Select **compoundParts(Select *s, int *pn) {
  int n = 0;
  for (Select *p = s; p; p = p->prior) n++;
  Select **a = (Select **)ombrexMalloc((long long)n * (long long)sizeof(Select *));
  if (!a) return nullptr;
  int i = n;
  for (Select *p = s; p; p = p->prior) a[--i] = p;
  *pn = n;
  return a;
}

// Matches the terms of a compound's ORDER BY to result columns: a term that is a
// column position, an AS name, or an expression equal to a result expression becomes
// a COLUMN_REF of column k of cursor iTable. The leftmost part is tried first, then
// each part to its right; positions are converted only by the rightmost part (s),
// which also requires every term to match.
// Returns: 0, or 1 after an error.
static int matchOrderByToColumn(ParseContext *pParse, Select *s, ExprList *pOrderBy,
                                int iTable) {
  if (!s || !pOrderBy) return 1;
  for (int i = 0; i < pOrderBy->count; i++) pOrderBy->items[i].done = 0;
  int nPart = 0;
  Select **aPart = compoundParts(s, &nPart);
  if (!aPart) return 1;
  int rc = 0;
  for (int p = nPart - 1; rc == 0 && p >= 0; p--) rc = prepareFrom(pParse, aPart[p]);
  for (int p = 0; rc == 0 && p < nPart; p++) {
    int mustComplete = p == nPart - 1;
    ExprList *pEList = aPart[p]->resultColumns;
    int nResult = pEList ? pEList->count : 0;
    for (int i = 0; rc == 0 && i < pOrderBy->count; i++) {
      ExprListItem *pTerm = &pOrderBy->items[i];
      Expr *pE = pTerm->expr;
      if (pTerm->done || !pE) continue;
      int iCol = -1;
      int k;
      if (ombrexExprIsInteger(pE, &k)) {
        if (k < 1 || k > nResult) {
          ombrexErrorMsg(pParse, "ORDER BY position %d should be between 1 and %d", k,
                         nResult);
          rc = 1;
          break;
        }
        if (!mustComplete) continue;  // left for the rightmost part
        iCol = k - 1;
      }
      for (int j = 0; iCol < 0 && j < nResult; j++) {
        const char *zAs = pEList->items[j].name;
        if (zAs && (pE->op == TK_IDENTIFIER || pE->op == TK_STRING_LITERAL) &&
            pE->token.text) {
          char *zLabel = ombrexStrNDup(pE->token.text, (int)pE->token.length);
          if (!zLabel) {
            rc = 1;
            break;
          }
          ombrexDequote(zLabel);
          int same = ombrexStrICmp(zLabel, zAs) == 0;
          ombrexFree(zLabel);
          if (same) {
            iCol = j;
            break;
          }
        }
        if (ombrexExprCompare(pE, pEList->items[j].expr)) iCol = j;
      }
      if (rc) break;
      if (iCol >= 0) {
        pE->op = TK_COLUMN_REF;
        pE->cursor = iTable;
        pE->column = iCol;
        pTerm->done = 1;
      } else if (mustComplete) {
        ombrexErrorMsg(pParse, "ORDER BY term number %d does not match any result column",
                       i + 1);
        rc = 1;
      }
    }
  }
  ombrexFree(aPart);
  return rc;
}

// The sort types of a compound's ORDER BY terms: each matched term takes the type of
// the result expression it stands for, part by part from the leftmost, and once a part
// makes a term numeric it stays numeric; a term no part types stays text. The parts
// are walked from the rightmost (see resultColumnType).
static void setCompoundOrderByTypes(Select *s, ExprList *pOrderBy) {
  if (!pOrderBy) return;
  for (int i = 0; i < pOrderBy->count; i++) {
    Expr *pE = pOrderBy->items[i].expr;
    if (!pE) continue;
    pE->dataType = SORT_TEXT;
    int found = 0;
    for (const Select *p = s; p; p = p->prior) {
      int nResult = p->resultColumns ? p->resultColumns->count : 0;
      if (pE->column < 0 || pE->column >= nResult) continue;
      int t = ombrexExprType(p->resultColumns->items[pE->column].expr);
      if (t == SORT_NUMERIC) {
        pE->dataType = SORT_NUMERIC;
        break;
      }
      if (!found) pE->dataType = (uint8_t)t;
      found = 1;
    }
  }
}

// Column names and types of a compound whose rows are read back from a temporary
// table: the names are the rightmost part's expression texts (no FROM list is given,
// so column references are named by their text), the types come from its FROM list.
static void compoundColumnNames(ParseContext *pParse, Select *s) {
  generateColumnNames(pParse, nullptr, s->resultColumns);
  generateColumnTypes(pParse, s->from, s->resultColumns);
}

// One level of a compound: the record s joins the compound that ends at s->prior.
// The first pass (from the rightmost level down) checks the level, opens its temporary
// tables and says where the rows of s->prior go; the second pass (back up) compiles s
// itself into the same place and reads the combined rows back out.
struct CompoundLevel {
  Select *s;
  int eDest, iParm;          // where the level's rows go
  int priorDest, priorParm;  // where the rows of s->prior go
  int tab1, tab2;            // temporary table or index (tab2: INTERSECT's right side)
  int savedLimit, savedOffset;
};

// First pass for one level. Returns: 0, or 1 after an error.
static int openCompoundLevel(ParseContext *pParse, CompoundLevel *L) {
  Select *s = L->s;
  Select *pPrior = s->prior;
  const char *zOp = selectOpName(s->op);
  if (pPrior->orderBy) {
    ombrexErrorMsg(pParse, "ORDER BY clause should come after %s not before", zOp);
    return 1;
  }
  if (pPrior->limit >= 0 || pPrior->offset > 0) {
    ombrexErrorMsg(pParse, "LIMIT clause should come after %s not before", zOp);
    return 1;
  }
  VdbeProgram *v = ombrexGetVdbe(pParse);
  if (!v) return 1;
  if (L->eDest == DEST_MEMORY || L->eDest == DEST_SET) {
    // The final loop delivers every column; these destinations take exactly one.
    if (prepareFrom(pParse, s)) return 1;
    if (s->resultColumns && s->resultColumns->count > 1) {
      ombrexErrorMsg(pParse,
                     "only a single result allowed for a SELECT that is part of an "
                     "expression");
      return 1;
    }
  }
  if (L->eDest == DEST_TEMP_TABLE) {
    ombrexVdbeAddOp(v, OP_OpenTemp, L->iParm, 0);
    L->eDest = DEST_TABLE;
  }
  L->savedLimit = s->limit;
  L->savedOffset = s->offset;
  L->priorDest = -1;  // other operator codes compile neither side
  switch (s->op) {
    case TK_ALL:
      if (!s->orderBy) {
        // Both sides deliver straight to the destination and count their rows on the
        // same LIMIT and OFFSET cells.
        pPrior->limit = s->limit;
        pPrior->offset = s->offset;
        L->priorDest = L->eDest;
        L->priorParm = L->iParm;
        break;
      }
      [[fallthrough]];
    case TK_EXCEPT:
    case TK_UNION: {
      L->priorDest = s->op == TK_ALL ? DEST_TABLE : DEST_UNION;
      if (L->eDest == L->priorDest && !s->orderBy && s->limit < 0 && s->offset == 0) {
        L->tab1 = L->iParm;  // the parts write straight into the destination
      } else {
        L->tab1 = pParse->cursorCount++;
        if (s->orderBy && matchOrderByToColumn(pParse, s, s->orderBy, L->tab1)) return 1;
        if (s->op == TK_ALL) {
          ombrexVdbeAddOp(v, OP_OpenTemp, L->tab1, 0);
        } else {
          ombrexVdbeAddOp(v, OP_OpenTemp, L->tab1, 1);
          ombrexVdbeAddOp(v, OP_KeyAsData, L->tab1, 1);
        }
      }
      L->priorParm = L->tab1;
      break;
    }
    case TK_INTERSECT:
      // The left rows go into one index, the right rows into another; the loop walks
      // the first and keeps the keys that the second also holds.
      L->tab1 = pParse->cursorCount++;
      L->tab2 = pParse->cursorCount++;
      if (s->orderBy && matchOrderByToColumn(pParse, s, s->orderBy, L->tab1)) return 1;
      ombrexVdbeAddOp(v, OP_OpenTemp, L->tab1, 1);
      ombrexVdbeAddOp(v, OP_KeyAsData, L->tab1, 1);
      L->priorDest = DEST_UNION;
      L->priorParm = L->tab1;
      break;
    default:
      break;
  }
  return 0;
}

// Compiles s alone (its prior detached, and its ORDER BY, LIMIT and OFFSET, which
// belong to the compound) into eDest/iParm. Returns: compileSelect's result.
static int compileRightSide(ParseContext *pParse, Select *s, int eDest, int iParm) {
  Select *pPrior = s->prior;
  ExprList *pOrderBy = s->orderBy;
  s->prior = nullptr;
  s->orderBy = nullptr;
  s->limit = -1;
  s->offset = 0;
  int rc = compileSelect(pParse, s, eDest, iParm, nullptr, 0, nullptr, 1);
  // A FROM subquery merged into s hands s its ORDER BY; it means nothing for rows that
  // go into the temporary index, and the compound's own ORDER BY goes back.
  ombrexExprListDelete(s->orderBy);
  s->prior = pPrior;
  s->orderBy = pOrderBy;
  return rc;
}

// Second pass for one level, once the rows of s->prior are where the first pass sent
// them. Returns: 0, or 1 after an error.
static int closeCompoundLevel(ParseContext *pParse, CompoundLevel *L) {
  Select *s = L->s;
  Select *pPrior = s->prior;
  VdbeProgram *v = pParse->program;
  int eDest = L->eDest;
  int iParm = L->iParm;
  int rc = 0;
  if (L->priorDest < 0) {
    // nothing compiled
  } else if (s->op == TK_ALL && !s->orderBy) {
    s->prior = nullptr;
    s->limitMem = pPrior->limitMem;
    s->offsetMem = pPrior->offsetMem;
    s->limit = -1;
    s->offset = 0;
    rc = compileSelect(pParse, s, eDest, iParm, nullptr, 0, nullptr, 1);
    s->prior = pPrior;
    s->limit = L->savedLimit;
    s->offset = L->savedOffset;
    pPrior->limit = -1;
    pPrior->offset = 0;
    if (rc) return rc;
  } else if (s->op != TK_INTERSECT) {
    int unionTab = L->tab1;
    int op = s->op == TK_EXCEPT ? DEST_EXCEPT : s->op == TK_UNION ? DEST_UNION : DEST_TABLE;
    rc = compileRightSide(pParse, s, op, unionTab);
    s->limit = L->savedLimit;
    s->offset = L->savedOffset;
    if (rc) return rc;
    if (unionTab != iParm || eDest != L->priorDest) {
      // Read the combined rows back out of the temporary table or index.
      if (eDest == DEST_CALLBACK) compoundColumnNames(pParse, s);
      int nCol = s->resultColumns ? s->resultColumns->count : 0;
      int iBreak = ombrexVdbeMakeLabel(v);
      int iCont = ombrexVdbeMakeLabel(v);
      ombrexVdbeAddOp(v, OP_Rewind, unionTab, iBreak);
      computeLimitRegisters(pParse, s);
      int iStart = ombrexVdbeCurrentAddr(v);
      setCompoundOrderByTypes(s, s->orderBy);
      selectInnerLoop(pParse, s, s->resultColumns, unionTab, nCol, s->orderBy, -1, eDest,
                      iParm, iCont, iBreak);
      ombrexVdbeResolveLabel(v, iCont);
      ombrexVdbeAddOp(v, OP_Next, unionTab, iStart);
      ombrexVdbeResolveLabel(v, iBreak);
      ombrexVdbeAddOp(v, OP_Close, unionTab, 0);
      if (s->orderBy) generateSortTail(pParse, s, nCol, eDest, iParm);
    }
  } else {
    int tab1 = L->tab1;
    int tab2 = L->tab2;
    ombrexVdbeAddOp(v, OP_OpenTemp, tab2, 1);
    ombrexVdbeAddOp(v, OP_KeyAsData, tab2, 1);
    rc = compileRightSide(pParse, s, DEST_UNION, tab2);
    s->limit = L->savedLimit;
    s->offset = L->savedOffset;
    if (rc) return rc;
    if (eDest == DEST_CALLBACK) compoundColumnNames(pParse, s);
    int nCol = s->resultColumns ? s->resultColumns->count : 0;
    int iBreak = ombrexVdbeMakeLabel(v);
    int iCont = ombrexVdbeMakeLabel(v);
    ombrexVdbeAddOp(v, OP_Rewind, tab1, iBreak);
    computeLimitRegisters(pParse, s);
    int iStart = ombrexVdbeAddOp(v, OP_FullKey, tab1, 0);
    ombrexVdbeAddOp(v, OP_NotFound, tab2, iCont);
    setCompoundOrderByTypes(s, s->orderBy);
    selectInnerLoop(pParse, s, s->resultColumns, tab1, nCol, s->orderBy, -1, eDest, iParm,
                    iCont, iBreak);
    ombrexVdbeResolveLabel(v, iCont);
    ombrexVdbeAddOp(v, OP_Next, tab1, iStart);
    ombrexVdbeResolveLabel(v, iBreak);
    ombrexVdbeAddOp(v, OP_Close, tab2, 0);
    ombrexVdbeAddOp(v, OP_Close, tab1, 0);
    if (s->orderBy) generateSortTail(pParse, s, nCol, eDest, iParm);
  }

  int nLeft = pPrior->resultColumns ? pPrior->resultColumns->count : 0;
  int nRight = s->resultColumns ? s->resultColumns->count : 0;
  if (nLeft != nRight) {
    ombrexErrorMsg(pParse,
                   "SELECTs to the left and right of %s do not have the same number of "
                   "result columns",
                   selectOpName(s->op));
    return 1;
  }
  return 0;
}

// Compiles a compound select (s is the rightmost part, s->prior the part before it)
// for destination eDest with parameter iParm. The compound nests to the left, one
// level per part: each level is opened on the way down and closed on the way back up
// by a loop over an array of levels, so that a compound of any length takes the same
// machine stack as one of two parts. Returns: 0, or 1 after an error.
static int multiSelect(ParseContext *pParse, Select *s, int eDest, int iParm) {
  if (!s || !s->prior) return 1;
  int nLevel = 0;
  for (Select *p = s; p->prior; p = p->prior) nLevel++;
  CompoundLevel *aLevel =
      (CompoundLevel *)ombrexMalloc((long long)nLevel * (long long)sizeof(CompoundLevel));
  if (!aLevel) return 1;
  int rc = 0;
  int nOpen = 0;  // levels opened; the last of them sends its prior's rows on
  aLevel[0].s = s;
  aLevel[0].eDest = eDest;
  aLevel[0].iParm = iParm;
  for (;;) {
    CompoundLevel *L = &aLevel[nOpen];
    rc = openCompoundLevel(pParse, L);
    if (rc) break;
    nOpen++;
    Select *pPrior = L->s->prior;
    if (L->priorDest < 0) break;
    if (!pPrior->prior) {
      rc = compileSelect(pParse, pPrior, L->priorDest, L->priorParm, nullptr, 0, nullptr, 1);
      break;
    }
    // What compileSelect does for a compound before it comes here.
    if (ombrexMallocFailed() || pParse->errorCount) {
      rc = 1;
      break;
    }
    int auth = ombrexAuthCheck(pParse, OMBREX_ACTION_SELECT, nullptr, nullptr, nullptr);
    if (auth != OMBREX_OK) {
      if (auth == OMBREX_IGNORE) pParse->abandoned = 1;
      rc = 1;
      break;
    }
    aLevel[nOpen].s = pPrior;
    aLevel[nOpen].eDest = L->priorDest;
    aLevel[nOpen].iParm = L->priorParm;
  }
  for (int i = nOpen - 1; rc == 0 && i >= 0; i--) rc = closeCompoundLevel(pParse, &aLevel[i]);
  ombrexFree(aLevel);
  return rc;
}

static void substExprList(ExprList *pList, int iTable, ExprList *pEList);

// Replaces every reference to cursor iTable in p by a copy of the result expression it
// reads (a NULL for the rowid). Subqueries inside p are not visited.
static void substExpr(Expr *p, int iTable, ExprList *pEList) {
  if (!p) return;
  if (p->op == TK_COLUMN_REF && p->cursor == iTable) {
    ombrexExprDelete(p->left);
    ombrexExprDelete(p->right);
    ombrexExprListDelete(p->list);
    p->left = nullptr;
    p->right = nullptr;
    p->list = nullptr;
    if (p->column < 0 || !pEList || p->column >= pEList->count ||
        !pEList->items[p->column].expr) {
      p->op = TK_NULL;
      return;
    }
    const Expr *pNew = pEList->items[p->column].expr;
    p->op = pNew->op;
    p->dataType = pNew->dataType;
    p->dbIndex = pNew->dbIndex;
    p->left = ombrexExprDup(pNew->left);
    p->right = ombrexExprDup(pNew->right);
    p->list = ombrexExprListDup(pNew->list);
    // A scalar subquery or IN keeps its select, so that a copy of the merged tree (an
    // ORDER BY k term) can be compiled again.
    ombrexSelectDelete(p->select);
    p->select = ombrexSelectDup(pNew->select);
    p->cursor = pNew->cursor;
    p->column = pNew->column;
    p->aggIndex = pNew->aggIndex;
    ombrexTokenCopy(&p->token, &pNew->token);
    ombrexTokenCopy(&p->span, &pNew->span);
    return;
  }
  substExpr(p->left, iTable, pEList);
  substExpr(p->right, iTable, pEList);
  substExprList(p->list, iTable, pEList);
}

static void substExprList(ExprList *pList, int iTable, ExprList *pEList) {
  for (int i = 0; pList && i < pList->count; i++) substExpr(pList->items[i].expr, iTable, pEList);
}

// Returns: 1 when every expression of the list is a plain column reference.
static int onlyColumnRefs(const ExprList *pList) {
  for (int i = 0; pList && i < pList->count; i++) {
    if (!pList->items[i].expr || pList->items[i].expr->op != TK_COLUMN_REF) return 0;
  }
  return 1;
}

// Returns: 1 when every result expression of q reads a column of cursor iTable and
// together they read all nCol columns, so that DISTINCT over q's row means DISTINCT
// over the subquery's row.
static int readsEveryColumn(const ExprList *pList, int iTable, int nCol) {
  if (!pList || nCol <= 0 || nCol > 64) return 0;
  uint64_t seen = 0;
  for (int i = 0; i < pList->count; i++) {
    const Expr *p = pList->items[i].expr;
    if (!p || p->op != TK_COLUMN_REF || p->cursor != iTable || p->column < 0 ||
        p->column >= nCol) {
      return 0;
    }
    seen |= (uint64_t)1 << p->column;
  }
  return seen == (nCol == 64 ? ~(uint64_t)0 : (((uint64_t)1 << nCol) - 1));
}

// Merges the subquery of FROM item iFrom of p into p: the subquery's FROM items take
// the item's place, references to the item are replaced by the subquery's result
// expressions, and its WHERE, GROUP BY, HAVING, ORDER BY, DISTINCT and LIMIT are
// combined with p's. isAgg tells that p is an aggregate query, subqueryIsAgg that the
// subquery is. Returns: 1 when flattened (the subquery is freed), 0 when a condition
// forbids it (nothing changed).
static int flattenSubquery(ParseContext *, Select *p, int iFrom, int isAgg,
                           int subqueryIsAgg) {
  if (!p || !p->from || iFrom < 0 || iFrom >= p->from->count) return 0;
  SrcList *pSrc = p->from;
  Select *pSub = pSrc->items[iFrom].select;
  if (!pSub || pSub->prior || !pSub->resultColumns) return 0;
  SrcList *pSubSrc = pSub->from;
  int iParent = pSrc->items[iFrom].cursor;
  // A GROUP BY makes a query an aggregate query even without aggregate functions.
  int outerAgg = isAgg || p->groupBy != nullptr;
  int subAgg = subqueryIsAgg || pSub->groupBy != nullptr;
  int subLimited = pSub->limit >= 0 || pSub->offset > 0;
  int joinBefore = iFrom > 0 ? pSrc->items[iFrom - 1].joinType : 0;

  if (subAgg && outerAgg) return 0;
  if (subAgg && pSrc->count > 1) return 0;
  if (!pSubSrc || pSubSrc->count == 0) return 0;
  if ((pSub->distinct || subLimited) && (pSrc->count > 1 || outerAgg)) return 0;
  if ((p->distinct || p->limit >= 0) && subAgg) return 0;
  if (p->orderBy && pSub->orderBy) return 0;
  if (pSubSrc->count > 1 && (joinBefore & JOIN_OUTER)) return 0;
  if (pSub->where && (joinBefore & JOIN_OUTER)) return 0;
  // On the right of an outer join the row of NULLs must give NULL in every column:
  // only a plain column of the inner table does once it stands in the outer query (a
  // constant or coalesce() would not).
  if ((joinBefore & JOIN_OUTER) && !onlyColumnRefs(pSub->resultColumns)) return 0;
  // The subquery's rows are cut before the outer WHERE, ORDER BY and DISTINCT see them.
  if (subLimited && (p->where || p->orderBy || p->distinct)) return 0;
  // The outer rows must be the subquery's rows for its DISTINCT to stay the same.
  if (pSub->distinct &&
      !readsEveryColumn(p->resultColumns, iParent, pSub->resultColumns->count)) {
    return 0;
  }

  int nSub = pSubSrc->count;
  if (nSub > 1 && pSrc->capacity < pSrc->count + nSub - 1) {
    int newCapacity = pSrc->count + nSub - 1;
    SrcList *pNew = (SrcList *)ombrexRealloc(
        pSrc, (long long)sizeof(SrcList) + (long long)newCapacity * (long long)sizeof(SrcListItem));
    if (!pNew) return 0;
    pSrc = pNew;
    pSrc->capacity = (int16_t)newCapacity;
    p->from = pSrc;
  }

  // The item gives way to the subquery's FROM items.
  SrcListItem *pItem = &pSrc->items[iFrom];
  int jt = pItem->joinType;
  Expr *pOn = pItem->on;
  IdList *pUsing = pItem->usingList;
  if (pItem->table && pItem->table->transient) ombrexDeleteTable(nullptr, pItem->table);
  ombrexFree(pItem->database);
  ombrexFree(pItem->name);
  ombrexFree(pItem->alias);
  if (nSub > 1) {
    memmove(&pSrc->items[iFrom + nSub], &pSrc->items[iFrom + 1],
            (size_t)(pSrc->count - iFrom - 1) * sizeof(SrcListItem));
    pSrc->count = (int16_t)(pSrc->count + nSub - 1);
  }
  for (int k = 0; k < nSub; k++) {
    pSrc->items[iFrom + k] = pSubSrc->items[k];
    memset(&pSubSrc->items[k], 0, sizeof(SrcListItem));
    pSubSrc->items[k].cursor = -1;
  }
  SrcListItem *pLast = &pSrc->items[iFrom + nSub - 1];
  pLast->joinType = jt;
  if (!pLast->on) {
    pLast->on = pOn;
  } else {
    ombrexExprDelete(pOn);
  }
  if (!pLast->usingList) {
    pLast->usingList = pUsing;
  } else {
    ombrexIdListDelete(pUsing);
  }

  // Result columns keep the names their own text gave them.
  ExprList *pList = p->resultColumns;
  for (int i = 0; pList && i < pList->count; i++) {
    Expr *pE = pList->items[i].expr;
    if (!pList->items[i].name && pE && pE->span.text && pE->span.length > 0) {
      pList->items[i].name = ombrexStrNDup(pE->span.text, (int)pE->span.length);
    }
  }
  ExprList *pSubList = pSub->resultColumns;
  substExprList(pList, iParent, pSubList);
  if (outerAgg) {
    substExprList(p->groupBy, iParent, pSubList);
    substExpr(p->having, iParent, pSubList);
  }
  if (pSub->orderBy) {
    p->orderBy = pSub->orderBy;
    pSub->orderBy = nullptr;
  } else {
    substExprList(p->orderBy, iParent, pSubList);
  }
  Expr *pWhere = pSub->where;
  pSub->where = nullptr;
  if (subAgg) {
    // p reads groups of the subquery: its WHERE tests groups and becomes HAVING.
    substExpr(p->where, iParent, pSubList);
    p->having = p->where;
    p->where = pWhere;
    andOntoWhere(&p->having, pSub->having);
    pSub->having = nullptr;
    p->groupBy = pSub->groupBy;
    pSub->groupBy = nullptr;
  } else if (!p->where) {
    p->where = pWhere;
  } else {
    substExpr(p->where, iParent, pSubList);
    andOntoWhere(&p->where, pWhere);
  }
  moveJoinCursor(p->where, iParent, pSrc->items[iFrom].cursor);
  p->distinct = p->distinct || pSub->distinct;

  // The subquery passes rows offset+1 .. offset+limit of its own; p skips its offset
  // of those and keeps at most its limit.
  // An offset of 0 or less skips nothing. Worked out in 64 bits, so that two offsets
  // near the largest int do not overflow; the sum is held at that largest value, which
  // lies past every row.
  long long outerOffset = p->offset > 0 ? p->offset : 0;
  long long subOffset = pSub->offset > 0 ? pSub->offset : 0;
  if (pSub->limit >= 0) {
    long long room = (long long)pSub->limit - outerOffset;
    if (room < 0) room = 0;
    if (p->limit < 0 || p->limit > room) p->limit = (int)room;
  }
  long long offset = outerOffset + subOffset;
  p->offset = offset > INT_MAX ? INT_MAX : (int)offset;

  ombrexSelectDelete(pSub);
  return 1;
}

// ---------------------------------------------------------------------------
// ORDER BY and GROUP BY terms

// Resolves and checks the terms of an ORDER BY or GROUP BY list. An integer term k
// within 1..count of the result list is replaced by a copy of result expression k.
// That copy is resolved already: its subqueries were coded with the result column and
// have left their values in its memory cells and sets (coding them again would compile
// subqueries that flattening or their first coding has already changed).
// Returns: 0, or 1 after an error.
static int resolveSortTerms(ParseContext *pParse, SrcList *pSrc, ExprList *pEList,
                            ExprList *pTerms, int allowAgg, int *pIsAgg,
                            const char *zClause) {
  if (!pTerms) return 0;
  int nResult = pEList ? pEList->count : 0;
  for (int i = 0; i < pTerms->count; i++) {
    Expr *pE = pTerms->items[i].expr;
    int k;
    int replaced = 0;
    if (ombrexExprIsInteger(pE, &k) && k >= 1 && k <= nResult) {
      Expr *pCopy = ombrexExprDup(pEList->items[k - 1].expr);
      if (!pCopy) return 1;
      ombrexExprDelete(pE);
      pTerms->items[i].expr = pE = pCopy;
      replaced = 1;
    }
    if (!replaced && ombrexExprResolveIds(pParse, pSrc, pEList, pE)) return 1;
    if (ombrexExprCheck(pParse, pE, allowAgg, pIsAgg)) return 1;
    if (ombrexExprIsConstant(pE)) {
      if (!ombrexExprIsInteger(pE, &k)) {
        ombrexErrorMsg(pParse, "%s terms must not be non-integer constants", zClause);
        return 1;
      }
      if (!replaced) {
        ombrexErrorMsg(pParse,
                       "%s column number %d out of range - should be between 1 and %d",
                       zClause, k, nResult);
        return 1;
      }
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------
// The select compiler

// Returns: 1 when the select has a LIMIT or OFFSET, or may take one over by merging a
// subquery of its FROM list that has one (at any depth).
static int carriesLimit(const Select *s) {
  if (!s) return 0;
  if (s->limit >= 0 || s->offset > 0) return 1;
  if (s->prior || !s->from) return 0;
  for (int i = 0; i < s->from->count; i++) {
    const Select *pSub = s->from->items[i].select;
    if (pSub && !pSub->prior && carriesLimit(pSub)) return 1;
  }
  return 0;
}

int ombrexSelect(ParseContext *pParse, Select *s, int eDest, int iParm, Select *pParent,
                 int parentIndex, int *pParentAgg) {
  if (ombrexMallocFailed() || pParse->errorCount) return 1;
  if (!s) {
    ombrexReportSilentFailure(pParse);  // a subquery node that lost its select
    return 1;
  }
  if (enterSelectLevel(pParse)) return 1;
  int rc = compileSelect(pParse, s, eDest, iParm, pParent, parentIndex, pParentAgg, 0);
  selectDepth--;
  if (rc == SELECT_FLATTENED) return 1;  // merged into the parent, which codes it
  if (rc) ombrexReportSilentFailure(pParse);
  return rc;
}

// One SELECT (not a compound) as it is compiled: its clauses, read again from the
// select after a FROM subquery is merged into it, and what each step decides for the
// next. The aggregate slots it builds on the parse context are its to release.
namespace {
struct SelectPlan {
  ParseContext *pParse;
  Select *s;
  int eDest, iParm;     // where the rows go
  Select *pParent;      // the select this one is a FROM subquery of, or null
  int parentIndex;      // its item in the parent's FROM list
  int *pParentAgg;      // the parent's aggregate flag, when this one may be merged into it
  int isPart;           // a part of a compound

  SrcList *pTabList;
  ExprList *pEList;
  Expr *pWhere;
  ExprList *pGroupBy;
  Expr *pHaving;
  ExprList *pOrderBy;   // null when the destination ignores the order
  int isDistinct;
  int dropOrderBy;
  int isAgg;            // aggregate functions, or GROUP BY
  VdbeProgram *v;
  int distinct;         // the temporary index of DISTINCT, or -1
};
}  // namespace

// Releases the aggregate slots of the parse context.
static void selectPlanRelease(SelectPlan *sp) {
  ParseContext *pParse = sp->pParse;
  ombrexFree(pParse->aggSlots);
  pParse->aggSlots = nullptr;
  pParse->aggCount = 0;
  pParse->useAggregates = 0;
}

// Reads the clauses again from the select, which merging a subquery may have rewritten.
static void selectPlanReload(SelectPlan *sp) {
  Select *s = sp->s;
  sp->pTabList = s->from;
  sp->pWhere = s->where;
  if (!sp->dropOrderBy) sp->pOrderBy = s->orderBy;
  sp->pGroupBy = s->groupBy;
  sp->pHaving = s->having;
  sp->isDistinct = s->distinct;
  sp->pEList = s->resultColumns;
}

// Names and checks: resolves the names of every clause against the FROM list, checks
// where aggregates may appear, and starts the program with the column names.
// Returns: OMBREX_OK, or OMBREX_ERROR after reporting why not.
static int selectNames(SelectPlan *sp) {
  ParseContext *pParse = sp->pParse;
  SrcList *pTabList = sp->pTabList;
  ExprList *pEList = sp->pEList;
  if (!pEList) return OMBREX_ERROR;
  if ((sp->eDest == DEST_MEMORY || sp->eDest == DEST_SET) && pEList->count > 1) {
    ombrexErrorMsg(pParse,
                   "only a single result allowed for a SELECT that is part of an "
                   "expression");
    return OMBREX_ERROR;
  }
  sp->dropOrderBy =
      sp->eDest == DEST_UNION || sp->eDest == DEST_EXCEPT || sp->eDest == DEST_DISCARD;
  if (sp->dropOrderBy) sp->pOrderBy = nullptr;

  for (int i = 0; i < pEList->count; i++) {
    if (ombrexExprResolveIds(pParse, pTabList, nullptr, pEList->items[i].expr)) {
      return OMBREX_ERROR;
    }
    if (ombrexExprCheck(pParse, pEList->items[i].expr, 1, &sp->isAgg)) return OMBREX_ERROR;
  }
  if (sp->pWhere) {
    if (ombrexExprResolveIds(pParse, pTabList, pEList, sp->pWhere)) return OMBREX_ERROR;
    if (ombrexExprCheck(pParse, sp->pWhere, 0, nullptr)) return OMBREX_ERROR;
  }
  if (sp->pHaving) {
    if (!sp->pGroupBy) {
      ombrexErrorMsg(pParse, "a GROUP BY clause is required before HAVING");
      return OMBREX_ERROR;
    }
    if (ombrexExprResolveIds(pParse, pTabList, pEList, sp->pHaving)) return OMBREX_ERROR;
    if (ombrexExprCheck(pParse, sp->pHaving, 1, &sp->isAgg)) return OMBREX_ERROR;
  }
  if (resolveSortTerms(pParse, pTabList, pEList, sp->pOrderBy,
                       sp->isAgg || sp->pGroupBy != nullptr, &sp->isAgg, "ORDER BY")) {
    return OMBREX_ERROR;
  }
  if (resolveSortTerms(pParse, pTabList, pEList, sp->pGroupBy,
                       sp->isAgg || sp->pGroupBy != nullptr, &sp->isAgg, "GROUP BY")) {
    return OMBREX_ERROR;
  }
  sp->v = ombrexGetVdbe(pParse);
  if (!sp->v) return OMBREX_ERROR;
  if (sp->eDest == DEST_CALLBACK) generateColumnNames(pParse, pTabList, pEList);
  return OMBREX_OK;
}

// Types the clauses of this select again after FROM item iCursor was compiled: its
// columns take the types recorded in pTab, and every call is typed again (also over
// the columns a merged subquery brought in).
static void retypeClauses(SelectPlan *sp, int iCursor, const Table *pTab) {
  ParseContext *pParse = sp->pParse;
  if (pParse->errorCount || ombrexMallocFailed()) return;  // the trees may be partial
  for (int i = 0; i < sp->pEList->count; i++) {
    ombrexExprRetype(pParse, iCursor, pTab, sp->pEList->items[i].expr);
  }
  ombrexExprRetype(pParse, iCursor, pTab, sp->pWhere);
  ombrexExprRetype(pParse, iCursor, pTab, sp->pHaving);
  for (int i = 0; sp->pGroupBy && i < sp->pGroupBy->count; i++) {
    ombrexExprRetype(pParse, iCursor, pTab, sp->pGroupBy->items[i].expr);
  }
  for (int i = 0; sp->pOrderBy && i < sp->pOrderBy->count; i++) {
    ombrexExprRetype(pParse, iCursor, pTab, sp->pOrderBy->items[i].expr);
  }
}

// FROM subqueries: each runs into a temporary table on its item's cursor, or is merged
// into this select (which is then read again); the calls over their columns are typed
// once their result types are known. Returns: OMBREX_OK, or OMBREX_ERROR.
static int selectFromSubqueries(SelectPlan *sp) {
  ParseContext *pParse = sp->pParse;
  Select *s = sp->s;
  for (int i = 0; i < sp->pTabList->count; i++) {
    SrcListItem *pItem = &sp->pTabList->items[i];
    if (!pItem->select) continue;
    AuthContext ctx = {};
    if (pItem->name) ombrexAuthContextPush(pParse, &ctx, pItem->name);
    // A subquery cut by LIMIT or OFFSET (its own, or one it may merge up from its
    // subqueries) is merged only where this select keeps the limit and ORDER BY it
    // would receive: not in a part of a compound (which counts its rows on the
    // compound's cells) nor where the ORDER BY is dropped.
    Select *pSub = pItem->select;
    int iCursor = pItem->cursor;
    // A view's table belongs to the schema: the types its compiled select records in
    // it serve this select alone (they say nothing, for instance, to a trigger's NEW
    // and OLD on the view), and are cleared again below, merged or not.
    Table *pView = pItem->table && !pItem->table->transient && pItem->table->viewSelect
                       ? pItem->table
                       : nullptr;
    int mayFlatten = !(carriesLimit(pSub) && (sp->isPart || sp->dropOrderBy));
    ombrexSelect(pParse, pSub, DEST_TEMP_TABLE, pItem->cursor, s, i,
                 mayFlatten ? &sp->isAgg : nullptr);
    ombrexAuthContextPop(&ctx);  // no-op when nothing was pushed; pItem may have moved
    // Flattening may have rewritten this select.
    sp->pTabList = s->from;
    // A compound is not compiled as a subquery of this select: its types are
    // recorded here, and it is released as a coded subquery is, so that the item
    // reads its temporary table. (Kept, it would be coded again when merging moves
    // the item to a later place of this FROM list.)
    pItem = &sp->pTabList->items[i];
    if (pItem->select && pItem->select->prior) {
      recordResultTypes(pItem->table, pItem->select);
      ombrexSelectDelete(pItem->select);
      pItem->select = nullptr;
    }
    selectPlanReload(sp);
    // The item is still there unless the subquery was merged (its columns were then
    // replaced by typed copies of its expressions, and only the calls need typing).
    Table *pTab = pItem->cursor == iCursor ? pItem->table : nullptr;
    if (pTab && !pTab->transient && !pTab->viewSelect) pTab = nullptr;
    retypeClauses(sp, iCursor, pTab);
    if (pView) clearResultTypes(pView);
  }
  if (pParse->errorCount || ombrexMallocFailed()) return OMBREX_ERROR;
  if (sp->pParent) recordResultTypes(sp->pParent->from->items[sp->parentIndex].table, s);
  return OMBREX_OK;
}

// Aggregate set-up, after the limits, the column types and the destination's table:
// the aggregate slots of every clause, the aggregator with one NULL-keyed group when
// there is no GROUP BY, the memory cell of a scalar subquery, and the DISTINCT index.
// Returns: OMBREX_OK, or OMBREX_ERROR.
static int selectAggregateSetup(SelectPlan *sp) {
  ParseContext *pParse = sp->pParse;
  VdbeProgram *v = sp->v;
  computeLimitRegisters(pParse, sp->s);
  if (sp->eDest == DEST_CALLBACK) generateColumnTypes(pParse, sp->pTabList, sp->pEList);
  if (sp->eDest == DEST_TEMP_TABLE) ombrexVdbeAddOp(v, OP_OpenTemp, sp->iParm, 0);

  selectPlanRelease(sp);

  if (sp->isAgg || sp->pGroupBy) {
    sp->isAgg = 1;
    for (int i = 0; i < sp->pEList->count; i++) {
      if (ombrexExprAnalyzeAggregates(pParse, sp->pEList->items[i].expr)) return OMBREX_ERROR;
    }
    for (int i = 0; sp->pGroupBy && i < sp->pGroupBy->count; i++) {
      if (ombrexExprAnalyzeAggregates(pParse, sp->pGroupBy->items[i].expr)) {
        return OMBREX_ERROR;
      }
    }
    if (ombrexExprAnalyzeAggregates(pParse, sp->pHaving)) return OMBREX_ERROR;
    for (int i = 0; sp->pOrderBy && i < sp->pOrderBy->count; i++) {
      if (ombrexExprAnalyzeAggregates(pParse, sp->pOrderBy->items[i].expr)) {
        return OMBREX_ERROR;
      }
    }
  }

  if (sp->isAgg) {
    ombrexVdbeAddOp(v, OP_AggReset, 0, pParse->aggCount);
    for (int i = 0; i < pParse->aggCount; i++) {
      AggSlot *pSlot = &pParse->aggSlots[i];
      if (pSlot->isAggregate && pSlot->function && pSlot->function->finalFn) {
        ombrexVdbeOp3(v, OP_AggInit, 0, i, (const char *)pSlot->function, P3K_POINTER);
      }
    }
    if (!sp->pGroupBy) {
      // One group with a NULL key, which exists even when no row is read.
      ombrexVdbeAddOp(v, OP_String, 0, 0);
      ombrexVdbeAddOp(v, OP_AggFocus, 0, 0);
    }
  }

  if (sp->eDest == DEST_MEMORY) {
    ombrexVdbeAddOp(v, OP_String, 0, 0);
    ombrexVdbeAddOp(v, OP_MemStore, sp->iParm, 1);
  }

  if (sp->isDistinct) {
    sp->distinct = pParse->cursorCount++;
    ombrexVdbeAddOp(v, OP_OpenTemp, sp->distinct, 1);
  } else {
    sp->distinct = -1;
  }
  return OMBREX_OK;
}

// The row loop: the WHERE loop handing each row out, or feeding its group's key and
// aggregate steps; then, for aggregates, the loop over the groups with HAVING.
// Returns: OMBREX_OK, or OMBREX_ERROR.
static int selectRowLoop(SelectPlan *sp) {
  ParseContext *pParse = sp->pParse;
  VdbeProgram *v = sp->v;
  Select *s = sp->s;
  WherePlan *pWInfo = ombrexWhereBegin(pParse, sp->pTabList, sp->pWhere, 0,
                                       sp->pGroupBy ? nullptr : &sp->pOrderBy);
  if (!pWInfo) return OMBREX_ERROR;

  if (!sp->isAgg) {
    selectInnerLoop(pParse, s, sp->pEList, 0, 0, sp->pOrderBy, sp->distinct, sp->eDest,
                    sp->iParm, pWInfo->continueLabel, pWInfo->breakLabel);
  } else {
    ExprList *pGroupBy = sp->pGroupBy;
    if (pGroupBy) {
      for (int i = 0; i < pGroupBy->count; i++) {
        ombrexExprCode(pParse, pGroupBy->items[i].expr);
      }
      ombrexVdbeAddOp(v, OP_MakeKey, pGroupBy->count, 0);
      if (pParse->conn->fileFormat >= 4) ombrexAddKeyType(v, pGroupBy);
      int lbl = ombrexVdbeMakeLabel(v);
      ombrexVdbeAddOp(v, OP_AggFocus, 0, lbl);
      // The plain columns of a group are stored when the group is first seen.
      for (int i = 0; i < pParse->aggCount; i++) {
        if (pParse->aggSlots[i].isAggregate) continue;
        ombrexExprCode(pParse, pParse->aggSlots[i].expr);
        ombrexVdbeAddOp(v, OP_AggSet, 0, i);
      }
      ombrexVdbeResolveLabel(v, lbl);
    }
    for (int i = 0; i < pParse->aggCount; i++) {
      AggSlot *pSlot = &pParse->aggSlots[i];
      if (!pSlot->isAggregate || !pSlot->function) continue;
      int nArg = ombrexExprCodeExprList(pParse, pSlot->expr->list,
                                        pSlot->function->includeTypes);
      ombrexVdbeAddOp(v, OP_Integer, i, 0);
      ombrexVdbeOp3(v, OP_AggFunc, 0, nArg, (const char *)pSlot->function, P3K_POINTER);
    }
  }

  ombrexWhereEnd(pWInfo);

  if (sp->isAgg) {
    int endLabel = ombrexVdbeMakeLabel(v);
    int top = ombrexVdbeAddOp(v, OP_AggNext, 0, endLabel);
    pParse->useAggregates = 1;
    if (sp->pHaving) ombrexExprIfFalse(pParse, sp->pHaving, top, 1);
    selectInnerLoop(pParse, s, sp->pEList, 0, 0, sp->pOrderBy, sp->distinct, sp->eDest,
                    sp->iParm, top, endLabel);
    ombrexVdbeAddOp(v, OP_Goto, 0, top);
    ombrexVdbeResolveLabel(v, endLabel);
    ombrexVdbeAddOp(v, OP_Noop, 0, 0);
    pParse->useAggregates = 0;
  }
  return OMBREX_OK;
}

// The sort tail: the sorted rows handed out; a FROM subquery's select is then released
// (the parent reads its rows from the temporary table). Returns: OMBREX_OK, or
// OMBREX_ERROR when an error was reported while coding.
static int selectSortTail(SelectPlan *sp) {
  ParseContext *pParse = sp->pParse;
  if (sp->pOrderBy) generateSortTail(pParse, sp->s, sp->pEList->count, sp->eDest, sp->iParm);
  if (sp->pParent) {
    sp->pParent->from->items[sp->parentIndex].select = nullptr;
    ombrexSelectDelete(sp->s);
    sp->s = nullptr;
  }
  return pParse->errorCount ? OMBREX_ERROR : OMBREX_OK;
}

static int compileSelect(ParseContext *pParse, Select *s, int eDest, int iParm,
                         Select *pParent, int parentIndex, int *pParentAgg, int isPart) {
  if (ombrexMallocFailed() || pParse->errorCount || !s) return 1;
  int auth = ombrexAuthCheck(pParse, OMBREX_ACTION_SELECT, nullptr, nullptr, nullptr);
  if (auth != OMBREX_OK) {
    if (auth == OMBREX_IGNORE) pParse->abandoned = 1;
    return 1;
  }
  if (s->prior) return multiSelect(pParse, s, eDest, iParm);

  SrcList *pTabList = s->from;
  if (!pTabList) return 1;
  for (int i = 0; i < pTabList->count; i++) {
    if (pTabList->items[i].cursor < 0) pTabList->items[i].cursor = pParse->cursorCount++;
  }

  SelectPlan plan = {};
  plan.pParse = pParse;
  plan.s = s;
  plan.eDest = eDest;
  plan.iParm = iParm;
  plan.pParent = pParent;
  plan.parentIndex = parentIndex;
  plan.pParentAgg = pParentAgg;
  plan.isPart = isPart;
  plan.distinct = -1;
  int rc = prepareFrom(pParse, s) ? OMBREX_ERROR : OMBREX_OK;
  if (rc == OMBREX_OK) {
    placeJoinCursors(s->where, pTabList);
    plan.pTabList = pTabList;
    plan.pEList = s->resultColumns;
    plan.pWhere = s->where;
    plan.pGroupBy = s->groupBy;
    plan.pHaving = s->having;
    plan.pOrderBy = s->orderBy;
    plan.isDistinct = s->distinct;
    rc = selectNames(&plan);
  }
  if (rc == OMBREX_OK) rc = selectFromSubqueries(&plan);
  if (rc == OMBREX_OK) {
    if (minMaxQuery(pParse, s, eDest, iParm)) {
      selectPlanRelease(&plan);
      return 0;
    }
    if (pParent && pParentAgg &&
        flattenSubquery(pParse, pParent, parentIndex, *pParentAgg, plan.isAgg)) {
      if (plan.isAgg) *pParentAgg = 1;
      selectPlanRelease(&plan);
      return SELECT_FLATTENED;  // the parent codes the merged query
    }
    rc = selectAggregateSetup(&plan);
  }
  if (rc == OMBREX_OK) rc = selectRowLoop(&plan);
  if (rc == OMBREX_OK) rc = selectSortTail(&plan);
  selectPlanRelease(&plan);
  return rc == OMBREX_OK ? 0 : 1;
}
