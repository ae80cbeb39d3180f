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
// called from here (not built yet: compounds are refused, nothing is flattened).
#include "select.h"

#include <string.h>

#include "auth.h"
#include "func.h"
#include "printf.h"
#include "util.h"
#include "vdbe.h"
#include "where.h"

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

// Adds the join term left.zCol = right.zCol to the WHERE clause.
static void addJoinTerm(const char *zLeft, const char *zRight, const char *zCol,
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
  andOntoWhere(ppWhere, pEq);
}

// Marks every node of an ON expression as coming from a join.
static void setJoinExpr(Expr *p) {
  while (p) {
    p->flags |= EXPR_FROM_JOIN;
    setJoinExpr(p->left);
    if (p->list) {
      for (int i = 0; i < p->list->count; i++) setJoinExpr(p->list->items[i].expr);
    }
    p = p->right;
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
          addJoinTerm(zLeft, zRight, zCol, &s->where);
        }
      }
    }
    if (pLeft->on) {
      if (pLeft->usingList) {
        ombrexErrorMsg(pParse, "cannot have both ON and USING clauses in the same join");
        return 1;
      }
      setJoinExpr(pLeft->on);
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
        addJoinTerm(zLeft, zRight, zCol, &s->where);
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
  if (ombrex_malloc_failed) rc = 1;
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

Table *ombrexResultSetOfSelect(ParseContext *pParse, const char *zTabName, Select *s) {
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
  if (!v || pParse->columnNamesSet || ombrex_malloc_failed || !pEList) return;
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
// Compound selects and subquery flattening (not built yet)

// Compiles a compound select. Until compounds are built they are refused.
static int multiSelect(ParseContext *pParse, Select *, int, int) {
  ombrexErrorMsg(pParse, "not supported yet: compound SELECT");
  return 1;
}

// Merges a FROM subquery into its parent when allowed. Returns: 1 when flattened,
// 0 when not (nothing is ever flattened yet; the subquery runs into a temporary table).
static int flattenSubquery(ParseContext *, Select *, int, int, int) { return 0; }

// ---------------------------------------------------------------------------
// ORDER BY and GROUP BY terms

// Resolves and checks the terms of an ORDER BY or GROUP BY list. An integer term k
// within 1..count of the result list is replaced by a copy of result expression k.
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
    if (ombrexExprResolveIds(pParse, pSrc, pEList, pE)) return 1;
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

int ombrexSelect(ParseContext *pParse, Select *s, int eDest, int iParm, Select *pParent,
                 int parentIndex, int *pParentAgg) {
  if (ombrex_malloc_failed || pParse->errorCount || !s) return 1;
  if (ombrexAuthCheck(pParse, OMBREX_ACTION_SELECT, nullptr, nullptr, nullptr)) return 1;
  if (s->prior) return multiSelect(pParse, s, eDest, iParm);

  int rc = 1;
  int isAgg = 0;
  int distinct;
  VdbeProgram *v;
  WherePlan *pWInfo;

  SrcList *pTabList = s->from;
  if (!pTabList) return 1;
  for (int i = 0; i < pTabList->count; i++) {
    if (pTabList->items[i].cursor < 0) pTabList->items[i].cursor = pParse->cursorCount++;
  }
  if (prepareFrom(pParse, s)) goto select_end;

  {
    ExprList *pEList = s->resultColumns;
    Expr *pWhere = s->where;
    ExprList *pGroupBy = s->groupBy;
    Expr *pHaving = s->having;
    ExprList *pOrderBy = s->orderBy;
    int isDistinct = s->distinct;
    if (!pEList) goto select_end;

    if ((eDest == DEST_MEMORY || eDest == DEST_SET) && pEList->count > 1) {
      ombrexErrorMsg(pParse,
                     "only a single result allowed for a SELECT that is part of an "
                     "expression");
      goto select_end;
    }
    int dropOrderBy = eDest == DEST_UNION || eDest == DEST_EXCEPT || eDest == DEST_DISCARD;
    if (dropOrderBy) pOrderBy = nullptr;

    for (int i = 0; i < pEList->count; i++) {
      if (ombrexExprResolveIds(pParse, pTabList, nullptr, pEList->items[i].expr)) {
        goto select_end;
      }
      if (ombrexExprCheck(pParse, pEList->items[i].expr, 1, &isAgg)) goto select_end;
    }
    if (pWhere) {
      if (ombrexExprResolveIds(pParse, pTabList, pEList, pWhere)) goto select_end;
      if (ombrexExprCheck(pParse, pWhere, 0, nullptr)) goto select_end;
    }
    if (pHaving) {
      if (!pGroupBy) {
        ombrexErrorMsg(pParse, "a GROUP BY clause is required before HAVING");
        goto select_end;
      }
      if (ombrexExprResolveIds(pParse, pTabList, pEList, pHaving)) goto select_end;
      if (ombrexExprCheck(pParse, pHaving, 1, &isAgg)) goto select_end;
    }
    if (resolveSortTerms(pParse, pTabList, pEList, pOrderBy, isAgg || pGroupBy != nullptr,
                         &isAgg, "ORDER BY")) {
      goto select_end;
    }
    if (resolveSortTerms(pParse, pTabList, pEList, pGroupBy, isAgg || pGroupBy != nullptr,
                         &isAgg, "GROUP BY")) {
      goto select_end;
    }

    v = ombrexGetVdbe(pParse);
    if (!v) goto select_end;
    if (eDest == DEST_CALLBACK) generateColumnNames(pParse, pTabList, pEList);

    // Subqueries in FROM run into temporary tables on their items' cursors.
    for (int i = 0; i < pTabList->count; i++) {
      SrcListItem *pItem = &pTabList->items[i];
      if (!pItem->select) continue;
      AuthContext ctx = {};
      if (pItem->name) ombrexAuthContextPush(pParse, &ctx, pItem->name);
      ombrexSelect(pParse, pItem->select, DEST_TEMP_TABLE, pItem->cursor, s, i, &isAgg);
      if (pItem->name) ombrexAuthContextPop(&ctx);
      // Flattening may have rewritten this select.
      pTabList = s->from;
      pWhere = s->where;
      if (!dropOrderBy) pOrderBy = s->orderBy;
      pGroupBy = s->groupBy;
      pHaving = s->having;
      isDistinct = s->distinct;
      pEList = s->resultColumns;
    }
    if (pParse->errorCount) goto select_end;

    if (minMaxQuery(pParse, s, eDest, iParm)) {
      rc = 0;
      goto select_end;
    }

    if (pParent && pParentAgg &&
        flattenSubquery(pParse, pParent, parentIndex, *pParentAgg, isAgg)) {
      if (isAgg) *pParentAgg = 1;
      goto select_end;  // the parent codes the merged query
    }

    computeLimitRegisters(pParse, s);
    if (eDest == DEST_CALLBACK) generateColumnTypes(pParse, pTabList, pEList);
    if (eDest == DEST_TEMP_TABLE) ombrexVdbeAddOp(v, OP_OpenTemp, iParm, 0);

    ombrexFree(pParse->aggSlots);
    pParse->aggSlots = nullptr;
    pParse->aggCount = 0;
    pParse->useAggregates = 0;

    if (isAgg || pGroupBy) {
      isAgg = 1;
      for (int i = 0; i < pEList->count; i++) {
        if (ombrexExprAnalyzeAggregates(pParse, pEList->items[i].expr)) goto select_end;
      }
      for (int i = 0; pGroupBy && i < pGroupBy->count; i++) {
        if (ombrexExprAnalyzeAggregates(pParse, pGroupBy->items[i].expr)) goto select_end;
      }
      if (ombrexExprAnalyzeAggregates(pParse, pHaving)) goto select_end;
      for (int i = 0; pOrderBy && i < pOrderBy->count; i++) {
        if (ombrexExprAnalyzeAggregates(pParse, pOrderBy->items[i].expr)) goto select_end;
      }
    }

    if (isAgg) {
      ombrexVdbeAddOp(v, OP_AggReset, 0, pParse->aggCount);
      for (int i = 0; i < pParse->aggCount; i++) {
        AggSlot *pSlot = &pParse->aggSlots[i];
        if (pSlot->isAggregate && pSlot->function && pSlot->function->finalFn) {
          ombrexVdbeOp3(v, OP_AggInit, 0, i, (const char *)pSlot->function, P3K_POINTER);
        }
      }
      if (!pGroupBy) {
        // One group with a NULL key, which exists even when no row is read.
        ombrexVdbeAddOp(v, OP_String, 0, 0);
        ombrexVdbeAddOp(v, OP_AggFocus, 0, 0);
      }
    }

    if (eDest == DEST_MEMORY) {
      ombrexVdbeAddOp(v, OP_String, 0, 0);
      ombrexVdbeAddOp(v, OP_MemStore, iParm, 1);
    }

    if (isDistinct) {
      distinct = pParse->cursorCount++;
      ombrexVdbeAddOp(v, OP_OpenTemp, distinct, 1);
    } else {
      distinct = -1;
    }

    pWInfo = ombrexWhereBegin(pParse, pTabList, pWhere, 0, pGroupBy ? nullptr : &pOrderBy);
    if (!pWInfo) goto select_end;

    if (!isAgg) {
      selectInnerLoop(pParse, s, pEList, 0, 0, pOrderBy, distinct, eDest, iParm,
                      pWInfo->continueLabel, pWInfo->breakLabel);
    } else {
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

    if (isAgg) {
      int endLabel = ombrexVdbeMakeLabel(v);
      int top = ombrexVdbeAddOp(v, OP_AggNext, 0, endLabel);
      pParse->useAggregates = 1;
      if (pHaving) ombrexExprIfFalse(pParse, pHaving, top, 1);
      selectInnerLoop(pParse, s, pEList, 0, 0, pOrderBy, distinct, eDest, iParm, top,
                      endLabel);
      ombrexVdbeAddOp(v, OP_Goto, 0, top);
      ombrexVdbeResolveLabel(v, endLabel);
      ombrexVdbeAddOp(v, OP_Noop, 0, 0);
      pParse->useAggregates = 0;
    }

    if (pOrderBy) generateSortTail(pParse, s, pEList->count, eDest, iParm);

    if (pParent) {
      // The parent reads this subquery's rows from the temporary table.
      pParent->from->items[parentIndex].select = nullptr;
      ombrexSelectDelete(s);
    }
    rc = pParse->errorCount ? 1 : 0;
  }

select_end:
  ombrexFree(pParse->aggSlots);
  pParse->aggSlots = nullptr;
  pParse->aggCount = 0;
  pParse->useAggregates = 0;
  return rc;
}
