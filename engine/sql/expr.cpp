// The parse tree records and the expression compiler.
#include "sql/expr.h"

#include <string.h>

#include "sql/auth.h"
#include "sql/build.h"
#include "vm/func.h"
#include "util/printf.h"
#include "sql/select.h"
#include "util/util.h"
#include "vm/vdbe.h"

// ============================================================================
// Parse tree
// ============================================================================

Expr *ombrexExpr(int op, Expr *left, Expr *right, const Token *token) {
  Expr *p = (Expr *)ombrexMalloc(sizeof(Expr));
  if (!p) return nullptr;  // the operands stay with the caller
  p->op = (uint8_t)op;
  p->left = left;
  p->right = right;
  if (token) {
    // The node never owns a token handed in: token and span share one text, and only
    // copies made by the dup functions own theirs.
    p->token = *token;
    p->token.owned = 0;
    p->span = p->token;
  } else if (left && right) {
    ombrexExprSpan(p, &left->span, &right->span);
  }
  return p;
}

Expr *ombrexExprFunction(ExprList *args, const Token *name) {
  Expr *p = (Expr *)ombrexMalloc(sizeof(Expr));
  if (!p) {
    ombrexExprListDelete(args);
    return nullptr;
  }
  p->op = TK_FUNCTION_CALL;
  p->list = args;
  if (name) {
    p->token = *name;
    p->token.owned = 0;
  }
  p->span = p->token;
  return p;
}

void ombrexExprSpan(Expr *node, const Token *first, const Token *last) {
  if (!node || !first || !last || !first->text || !last->text) return;
  if (node->span.owned) ombrexFree((void *)node->span.text);
  node->span.owned = 0;
  if (first->owned || last->owned) {
    // An owned token is a private copy: it lies in no common text with the other.
    node->span.text = nullptr;
    return;
  }
  node->span.text = first->text;
  node->span.length = (unsigned)(last->text + last->length - first->text);
}

void ombrexExprDelete(Expr *p) {
  // Left-associative operators nest to the left as deep as the statement is long
  // (a+b+c+...): walk down the left side instead of recursing into it.
  while (p) {
    Expr *left = p->left;
    if (p->span.owned) ombrexFree((void *)p->span.text);
    if (p->token.owned) ombrexFree((void *)p->token.text);
    ombrexExprDelete(p->right);
    ombrexExprListDelete(p->list);
    ombrexSelectDelete(p->select);
    ombrexFree(p);
    p = left;
  }
}

// Copies one node with its right operand, list and subquery; the left operand is left
// to the caller (null in the copy).
static Expr *dupOneNode(const Expr *p) {
  Expr *n = (Expr *)ombrexMallocRaw(sizeof(Expr));
  if (!n) return nullptr;
  *n = *p;
  if (p->token.text) {
    // The copy outlives the SQL text: it takes the token's own bytes (zero-terminated)
    // and nothing after them, so that copying a tree costs the size of its tokens, not
    // the rest of the statement for each node. Every reader keeps to the length.
    n->token.text = ombrexStrNDup(p->token.text, (int)p->token.length);
    n->token.owned = n->token.text != nullptr;
  } else {
    n->token.owned = 0;
  }
  n->span.text = nullptr;
  n->span.owned = 0;
  n->span.length = 0;
  n->left = nullptr;
  n->right = ombrexExprDup(p->right);
  n->list = ombrexExprListDup(p->list);
  n->select = ombrexSelectDup(p->select);
  return n;
}

Expr *ombrexExprDup(const Expr *p) {
  // Left-associative operators nest to the left as deep as the statement is long
  // (a+b+c+...): the left side is copied by a loop, as ombrexExprDelete frees it. The
  // other links need parentheses or a keyword per level and stay within the parser's
  // stack.
  Expr *head = nullptr;
  Expr **link = &head;
  for (; p; p = p->left) {
    Expr *n = dupOneNode(p);
    if (!n) break;  // the copy is cut short; the out-of-memory flag is raised
    *link = n;
    link = &n->left;
  }
  return head;
}

void ombrexTokenCopy(Token *dest, const Token *src) {
  if (dest->owned) ombrexFree((void *)dest->text);
  dest->owned = 0;
  if (!src->text) {
    dest->text = nullptr;
    return;
  }
  dest->length = src->length;
  dest->text = ombrexStrNDup(src->text, (int)src->length);
  dest->owned = dest->text != nullptr;
}

// Frees every item and the array; the header stays, empty.
static void clearExprList(ExprList *list) {
  for (int i = 0; i < list->count; i++) {
    ombrexExprDelete(list->items[i].expr);
    ombrexFree(list->items[i].name);
  }
  ombrexFree(list->items);
  list->items = nullptr;
  list->count = 0;
  list->capacity = 0;
}

// The start of a list's deep copy: a list with room for exactly src's items, its count
// and capacity set, the items zeroed for the caller to fill. Returns null when out of
// memory (nothing is left allocated).
template <class List, class Item>
static List *newListLike(const List *src) {
  List *list = (List *)ombrexMalloc(sizeof(List));
  if (!list) return nullptr;
  if (src->count > 0) {
    list->items = (Item *)ombrexMalloc((long long)src->count * sizeof(Item));
    if (!list->items) {
      ombrexFree(list);
      return nullptr;
    }
  }
  list->count = list->capacity = src->count;
  return list;
}

ExprList *ombrexExprListAppend(ExprList *list, Expr *expr, const Token *name) {
  if (!list) {
    list = (ExprList *)ombrexMalloc(sizeof(ExprList));
    if (!list) {
      ombrexExprDelete(expr);
      return nullptr;
    }
  }
  if (list->count >= list->capacity) {
    int capacity = list->capacity * 2 + 4;
    ExprListItem *items =
        (ExprListItem *)ombrexRealloc(list->items, (long long)capacity * sizeof(ExprListItem));
    if (!items) {
      // The list cannot grow: it is emptied (so nothing leaks) and the out-of-memory
      // flag, already raised, tells the statement driver.
      clearExprList(list);
      ombrexExprDelete(expr);
      return list;
    }
    list->items = items;
    list->capacity = capacity;
  }
  if (expr || name) {
    ExprListItem *item = &list->items[list->count];
    memset(item, 0, sizeof(*item));
    item->expr = expr;
    if (name && name->text) {
      item->name = ombrexStrNDup(name->text, (int)name->length);
      ombrexDequote(item->name);
    }
    list->count++;
  }
  return list;
}

void ombrexExprListDelete(ExprList *list) {
  if (!list) return;
  clearExprList(list);
  ombrexFree(list);
}

ExprList *ombrexExprListDup(const ExprList *src) {
  if (!src) return nullptr;
  ExprList *list = newListLike<ExprList, ExprListItem>(src);
  if (!list) return nullptr;
  for (int i = 0; i < src->count; i++) {
    const ExprListItem *from = &src->items[i];
    ExprListItem *to = &list->items[i];
    to->expr = ombrexExprDup(from->expr);
    // Result columns keep their source text: it names the columns of a view.
    if (to->expr && from->expr && from->expr->span.text) {
      ombrexTokenCopy(&to->expr->span, &from->expr->span);
    }
    to->name = ombrexStrDup(from->name);
    to->sortOrder = from->sortOrder;
    to->isAggregate = from->isAggregate;
    to->done = 0;
  }
  return list;
}

IdList *ombrexIdListAppend(IdList *list, const Token *name) {
  if (!list) {
    list = (IdList *)ombrexMalloc(sizeof(IdList));
    if (!list) return nullptr;
  }
  if (list->count >= list->capacity) {
    int capacity = list->capacity * 2 + 5;
    IdListItem *items =
        (IdListItem *)ombrexRealloc(list->items, (long long)capacity * sizeof(IdListItem));
    if (!items) {
      ombrexIdListDelete(list);
      return nullptr;
    }
    list->items = items;
    list->capacity = capacity;
  }
  IdListItem *item = &list->items[list->count];
  memset(item, 0, sizeof(*item));
  if (name && name->text) {
    item->name = ombrexStrNDup(name->text, (int)name->length);
    if (!item->name) {
      ombrexIdListDelete(list);
      return nullptr;
    }
    ombrexDequote(item->name);
  }
  list->count++;
  return list;
}

int ombrexIdListIndex(const IdList *list, const char *zName) {
  if (!list || !zName) return -1;
  for (int i = 0; i < list->count; i++) {
    if (list->items[i].name && ombrexStrICmp(list->items[i].name, zName) == 0) return i;
  }
  return -1;
}

void ombrexIdListDelete(IdList *list) {
  if (!list) return;
  for (int i = 0; i < list->count; i++) ombrexFree(list->items[i].name);
  ombrexFree(list->items);
  ombrexFree(list);
}

IdList *ombrexIdListDup(const IdList *src) {
  if (!src) return nullptr;
  IdList *list = newListLike<IdList, IdListItem>(src);
  if (!list) return nullptr;
  for (int i = 0; i < src->count; i++) {
    list->items[i].name = ombrexStrDup(src->items[i].name);
    list->items[i].index = src->items[i].index;
  }
  return list;
}

static long long srcListBytes(int capacity) {
  return (long long)sizeof(SrcList) + (long long)capacity * sizeof(SrcListItem);
}

// Returns: a dequoted heap copy of the token's text, or null (no token, or no memory;
// *pFailed tells the two apart).
static char *dequotedCopy(const Token *t, bool *pFailed) {
  if (!t || !t->text) return nullptr;
  char *z = ombrexStrNDup(t->text, (int)t->length);
  if (!z) {
    *pFailed = true;
    return nullptr;
  }
  ombrexDequote(z);
  return z;
}

SrcList *ombrexSrcListAppend(SrcList *list, const Token *first, const Token *second) {
  if (!list) {
    list = (SrcList *)ombrexMalloc(srcListBytes(1));
    if (!list) return nullptr;
    list->capacity = 1;
  }
  if (list->count >= list->capacity) {
    int capacity = list->capacity > 0 ? list->capacity * 2 : 1;
    SrcList *grown = nullptr;
    if (capacity <= INT16_MAX) {
      grown = (SrcList *)ombrexRealloc(list, srcListBytes(capacity));
    } else {
      ombrex_malloc_failed++;  // the 16-bit count is full: treat it as lack of memory
    }
    if (!grown) {
      ombrexSrcListDelete(list);
      return nullptr;
    }
    list = grown;
    list->capacity = (int16_t)capacity;
  }
  SrcListItem *item = &list->items[list->count];
  memset(item, 0, sizeof(*item));
  item->cursor = -1;
  list->count++;  // counted now so that a failure below frees what was stored
  if (second && !second->text) second = nullptr;
  const Token *tableName = second ? second : first;
  bool failed = false;
  if (second) item->database = dequotedCopy(first, &failed);
  item->name = dequotedCopy(tableName, &failed);
  if (failed) {
    ombrexSrcListDelete(list);
    return nullptr;
  }
  return list;
}

void ombrexSrcListAddAlias(SrcList *list, const Token *alias) {
  if (!list || list->count <= 0 || !alias) return;
  SrcListItem *item = &list->items[list->count - 1];
  ombrexFree(item->alias);
  bool failed = false;
  item->alias = dequotedCopy(alias, &failed);
}

void ombrexSrcListDelete(SrcList *list) {
  if (!list) return;
  for (int i = 0; i < list->count; i++) {
    SrcListItem *item = &list->items[i];
    ombrexFree(item->database);
    ombrexFree(item->name);
    ombrexFree(item->alias);
    if (item->table && item->table->transient) ombrexDeleteTable(nullptr, item->table);
    ombrexSelectDelete(item->select);
    ombrexExprDelete(item->on);
    ombrexIdListDelete(item->usingList);
  }
  ombrexFree(list);
}

SrcList *ombrexSrcListDup(const SrcList *src) {
  if (!src) return nullptr;
  SrcList *list = (SrcList *)ombrexMalloc(srcListBytes(src->count));
  if (!list) return nullptr;
  list->count = list->capacity = src->count;
  for (int i = 0; i < src->count; i++) {
    const SrcListItem *from = &src->items[i];
    SrcListItem *to = &list->items[i];
    to->database = ombrexStrDup(from->database);
    to->name = ombrexStrDup(from->name);
    to->alias = ombrexStrDup(from->alias);
    to->joinType = from->joinType;
    to->cursor = from->cursor;
    to->table = nullptr;
    to->select = ombrexSelectDup(from->select);
    to->on = ombrexExprDup(from->on);
    to->usingList = ombrexIdListDup(from->usingList);
  }
  return list;
}

Select *ombrexSelectNew(ExprList *resultColumns, SrcList *from, Expr *where,
                        ExprList *groupBy, Expr *having, ExprList *orderBy, int distinct,
                        int limit, int offset) {
  Select *s = (Select *)ombrexMalloc(sizeof(Select));
  if (!s) {
    ombrexExprListDelete(resultColumns);
    ombrexSrcListDelete(from);
    ombrexExprDelete(where);
    ombrexExprListDelete(groupBy);
    ombrexExprDelete(having);
    ombrexExprListDelete(orderBy);
    return nullptr;
  }
  if (!resultColumns) {
    resultColumns = ombrexExprListAppend(nullptr, ombrexExpr(TK_ALL, nullptr, nullptr, nullptr),
                                         nullptr);
  }
  s->resultColumns = resultColumns;
  s->op = TK_SELECT;
  s->distinct = (uint8_t)distinct;
  s->from = from;
  s->where = where;
  s->groupBy = groupBy;
  s->having = having;
  s->orderBy = orderBy;
  s->limit = limit;
  s->offset = offset;
  s->limitMem = -1;
  s->offsetMem = -1;
  return s;
}

void ombrexSelectDelete(Select *s) {
  // A compound is a chain through prior that may be as long as the statement is; walk
  // it instead of recursing.
  while (s) {
    Select *prior = s->prior;
    ombrexExprListDelete(s->resultColumns);
    ombrexSrcListDelete(s->from);
    ombrexExprDelete(s->where);
    ombrexExprListDelete(s->groupBy);
    ombrexExprDelete(s->having);
    ombrexExprListDelete(s->orderBy);
    ombrexFree(s->selectText);
    ombrexFree(s);
    s = prior;
  }
}

// Copies one select of a compound chain, without its prior.
static Select *dupOneSelect(const Select *src) {
  Select *s = (Select *)ombrexMalloc(sizeof(Select));
  if (!s) return nullptr;
  s->resultColumns = ombrexExprListDup(src->resultColumns);
  s->op = src->op;
  s->distinct = src->distinct;
  s->from = ombrexSrcListDup(src->from);
  s->where = ombrexExprDup(src->where);
  s->groupBy = ombrexExprListDup(src->groupBy);
  s->having = ombrexExprDup(src->having);
  s->orderBy = ombrexExprListDup(src->orderBy);
  s->limit = src->limit;
  s->offset = src->offset;
  s->limitMem = -1;
  s->offsetMem = -1;
  return s;
}

Select *ombrexSelectDup(const Select *src) {
  Select *head = nullptr;
  Select **link = &head;
  for (; src; src = src->prior) {
    Select *s = dupOneSelect(src);
    if (!s) break;  // the chain is cut short; the out-of-memory flag is raised
    *link = s;
    link = &s->prior;
  }
  return head;
}

// ============================================================================
// Expression compiler
// ============================================================================
//
// Four passes, always in this order: name resolution (identifiers become column
// references; IN lists and subqueries are coded here, before any code that uses
// them), checking (function lookup, aggregate marks), aggregate analysis (slots of
// the parse context's aggregate array) and code generation.
//
// Every walk here recurses on the tree. The public resolver first measures the tree
// with a walk that never goes deeper than EXPR_MAX_DEPTH and refuses deeper trees,
// so the later passes, which only ever see resolved trees, stay within that bound
// of machine stack.


// Deepest expression tree the compiler accepts.
constexpr int EXPR_MAX_DEPTH = 500;

// Returns: 1 when the tree (operands and list elements, not subqueries) is deeper
// than `budget` levels. Recursion depth is bounded by budget.
static int exprTooDeep(const Expr *p, int budget) {
  if (!p) return 0;
  if (budget <= 0) return 1;
  if (exprTooDeep(p->left, budget - 1)) return 1;
  if (exprTooDeep(p->right, budget - 1)) return 1;
  if (p->list) {
    for (int i = 0; i < p->list->count; i++) {
      if (exprTooDeep(p->list->items[i].expr, budget - 1)) return 1;
    }
  }
  return 0;
}

int ombrexIsRowid(const char *z) {
  if (!z) return 0;
  return ombrexStrICmp(z, "_ROWID_") == 0 || ombrexStrICmp(z, "ROWID") == 0 ||
         ombrexStrICmp(z, "OID") == 0;
}

// Returns: a dequoted heap copy of the token's text, or null (no text, no memory).
static char *tokenName(const Token *t) {
  if (!t || !t->text) return nullptr;
  char *z = ombrexStrNDup(t->text, (int)t->length);
  if (z) ombrexDequote(z);
  return z;
}

// Binds one name (optional database and table parts) to a column of the FROM list,
// a NEW/OLD column in a trigger, a rowid, an AS name of the result list, or (for a
// double-quoted bare word) leaves it a string literal.
// Returns: 0 on success, 1 after reporting an error (or when memory ran out).
static int lookupName(ParseContext *pParse, const Token *pDbToken, const Token *pTabToken,
                      const Token *pColToken, SrcList *pSrc, ExprList *pEList,
                      Expr *pExpr) {
  char *zDb = tokenName(pDbToken);
  char *zTab = tokenName(pTabToken);
  char *zCol = tokenName(pColToken);
  Connection *db = pParse->conn;
  if (ombrexMallocFailed() || !zCol || (pDbToken && pDbToken->text && !zDb) ||
      (pTabToken && pTabToken->text && !zTab)) {
    ombrexFree(zDb);
    ombrexFree(zTab);
    ombrexFree(zCol);
    return 1;
  }
  pExpr->cursor = -1;
  int count = 0;
  int tableCount = 0;

  for (int i = 0; i < pSrc->count; i++) {
    SrcListItem *pItem = &pSrc->items[i];
    Table *pTab = pItem->table;
    if (!pTab) continue;
    if (zTab) {
      if (pItem->alias) {
        if (ombrexStrICmp(zTab, pItem->alias) != 0) continue;
      } else {
        if (!pTab->name || ombrexStrICmp(zTab, pTab->name) != 0) continue;
        if (zDb && ombrexStrICmp(db->dbs[pTab->dbIndex].name, zDb) != 0) continue;
      }
    }
    if (tableCount++ == 0) {
      pExpr->cursor = pItem->cursor;
      pExpr->dbIndex = pTab->dbIndex;
    }
    for (int j = 0; j < pTab->columnCount; j++) {
      if (ombrexStrICmp(pTab->columns[j].name, zCol) == 0) {
        count++;
        pExpr->cursor = pItem->cursor;
        pExpr->dbIndex = pTab->dbIndex;
        pExpr->column = j == pTab->rowidColumn ? -1 : j;
        pExpr->dataType = pTab->columns[j].sortOrder & SORT_TYPE_MASK;
        break;
      }
    }
  }

  // NEW.x and OLD.x inside a trigger program.
  if (!zDb && zTab && count == 0 && pParse->triggerStack) {
    TriggerFrame *pFrame = pParse->triggerStack;
    Table *pTab = nullptr;
    if (ombrexStrICmp("new", zTab) == 0 && pFrame->newCursor >= 0) {
      pExpr->cursor = pFrame->newCursor;
      pTab = pFrame->table;
    } else if (ombrexStrICmp("old", zTab) == 0 && pFrame->oldCursor >= 0) {
      pExpr->cursor = pFrame->oldCursor;
      pTab = pFrame->table;
    }
    if (pTab) {
      tableCount++;
      pExpr->dbIndex = pTab->dbIndex;
      for (int j = 0; j < pTab->columnCount; j++) {
        if (ombrexStrICmp(pTab->columns[j].name, zCol) == 0) {
          count++;
          pExpr->column = j == pTab->rowidColumn ? -1 : j;
          pExpr->dataType = pTab->columns[j].sortOrder & SORT_TYPE_MASK;
          break;
        }
      }
    }
  }

  if (count == 0 && tableCount == 1 && ombrexIsRowid(zCol)) {
    count = 1;
    pExpr->column = -1;
    pExpr->dataType = SORT_NUMERIC;
  }

  // A bare name may be an AS name of the result list (already resolved).
  if (count == 0 && pEList) {
    for (int j = 0; j < pEList->count; j++) {
      const char *zAs = pEList->items[j].name;
      if (zAs && ombrexStrICmp(zAs, zCol) == 0) {
        ombrexExprDelete(pExpr->left);
        ombrexExprDelete(pExpr->right);
        pExpr->right = nullptr;
        pExpr->op = TK_AS;
        pExpr->column = j;
        pExpr->left = ombrexExprDup(pEList->items[j].expr);
        ombrexFree(zDb);
        ombrexFree(zTab);
        ombrexFree(zCol);
        return 0;
      }
    }
  }

  // An unknown double-quoted word is taken for a string.
  if (count == 0 && !zTab && pColToken->length > 0 && pColToken->text[0] == '"') {
    pExpr->op = TK_STRING_LITERAL;
    ombrexFree(zDb);
    ombrexFree(zTab);
    ombrexFree(zCol);
    return 0;
  }

  if (count != 1) {
    const char *zFmt = count == 0 ? "no such column: %s" : "ambiguous column name: %s";
    char *zName;
    if (zDb) {
      zName = ombrexMPrintf("%s.%s.%s", zDb, zTab, zCol);
    } else if (zTab) {
      zName = ombrexMPrintf("%s.%s", zTab, zCol);
    } else {
      zName = ombrexStrDup(zCol);
    }
    ombrexErrorMsg(pParse, zFmt, zName ? zName : zCol);
    ombrexFree(zName);
  }
  ombrexFree(zDb);
  ombrexFree(zTab);
  ombrexFree(zCol);
  ombrexExprDelete(pExpr->left);
  pExpr->left = nullptr;
  ombrexExprDelete(pExpr->right);
  pExpr->right = nullptr;
  pExpr->op = TK_COLUMN_REF;
  if (count != 1) return 1;
  ombrexAuthRead(pParse, pExpr, pSrc);
  return 0;
}

static int resolveIds(ParseContext *pParse, SrcList *pSrc, ExprList *pEList, Expr *pExpr);

// Codes the right-hand side of an IN: a subquery into a temporary index, or a value
// list into a set. Returns: 0, or 1 after an error.
static int resolveInRhs(ParseContext *pParse, Expr *pExpr) {
  VdbeProgram *v = ombrexGetVdbe(pParse);
  if (!v) return 1;
  if (pExpr->select) {
    pExpr->cursor = pParse->cursorCount++;
    ombrexVdbeAddOp(v, OP_OpenTemp, pExpr->cursor, 1);
    ombrexSelect(pParse, pExpr->select, DEST_SET, pExpr->cursor, nullptr, 0, nullptr);
    return 0;
  }
  if (!pExpr->list) return 0;
  ExprList *pList = pExpr->list;
  for (int i = 0; i < pList->count; i++) {
    Expr *pE = pList->items[i].expr;
    if (!ombrexExprIsConstant(pE)) {
      ombrexErrorMsg(pParse, "right-hand side of IN operator must be constant");
      return 1;
    }
    if (ombrexExprCheck(pParse, pE, 0, nullptr)) return 1;
  }
  pExpr->cursor = pParse->setCount++;
  for (int i = 0; i < pList->count; i++) {
    Expr *pE = pList->items[i].expr;
    switch (pE->op) {
      case TK_INTEGER_LITERAL:
      case TK_FLOAT_LITERAL:
      case TK_STRING_LITERAL: {
        if (!pE->token.text) return 1;  // a copy that ran out of memory
        int addr = ombrexVdbeOp3(v, OP_SetInsert, pExpr->cursor, 0, pE->token.text,
                                 (int)pE->token.length);
        ombrexVdbeDequoteP3(v, addr);
        break;
      }
      default:
        ombrexExprCode(pParse, pE);
        ombrexVdbeAddOp(v, OP_SetInsert, pExpr->cursor, 0);
        break;
    }
  }
  return 0;
}

static int resolveIds(ParseContext *pParse, SrcList *pSrc, ExprList *pEList, Expr *pExpr) {
  if (!pExpr) return 0;
  switch (pExpr->op) {
    case TK_STRING_LITERAL:
      // A single-quoted text is a literal; a double-quoted word may name a column.
      if (!pExpr->token.text) return 1;  // a copy that ran out of memory
      if (pExpr->token.length > 0 && pExpr->token.text[0] == '\'') return 0;
      return lookupName(pParse, nullptr, nullptr, &pExpr->token, pSrc, pEList, pExpr);
    case TK_IDENTIFIER:
      return lookupName(pParse, nullptr, nullptr, &pExpr->token, pSrc, pEList, pExpr);
    case TK_DOT: {
      Expr *pRight = pExpr->right;
      if (!pExpr->left || !pRight) return 1;
      if (pRight->op == TK_IDENTIFIER) {
        return lookupName(pParse, nullptr, &pExpr->left->token, &pRight->token, pSrc,
                          nullptr, pExpr);
      }
      if (!pRight->left || !pRight->right) return 1;
      return lookupName(pParse, &pExpr->left->token, &pRight->left->token,
                        &pRight->right->token, pSrc, nullptr, pExpr);
    }
    case TK_IN:
      if (resolveIds(pParse, pSrc, pEList, pExpr->left)) return 1;
      return resolveInRhs(pParse, pExpr);
    case TK_SELECT: {
      pExpr->column = pParse->memCount++;
      return ombrexSelect(pParse, pExpr->select, DEST_MEMORY, pExpr->column, nullptr, 0,
                          nullptr) != 0;
    }
    default:
      if (resolveIds(pParse, pSrc, pEList, pExpr->left)) return 1;
      if (resolveIds(pParse, pSrc, pEList, pExpr->right)) return 1;
      if (pExpr->list) {
        for (int i = 0; i < pExpr->list->count; i++) {
          if (resolveIds(pParse, pSrc, pEList, pExpr->list->items[i].expr)) return 1;
        }
      }
      return 0;
  }
}

int ombrexExprResolveIds(ParseContext *pParse, SrcList *pSrc, ExprList *pEList,
                         Expr *pExpr) {
  if (!pExpr || !pSrc) return 0;
  if (exprTooDeep(pExpr, EXPR_MAX_DEPTH)) {
    ombrexErrorMsg(pParse, "expression tree is too large (maximum depth %d)",
                   EXPR_MAX_DEPTH);
    return 1;
  }
  if (resolveIds(pParse, pSrc, pEList, pExpr) == 0) return 0;
  ombrexReportSilentFailure(pParse);
  return 1;
}

void ombrexReportSilentFailure(ParseContext *pParse) {
  if (pParse->errorCount || pParse->abandoned || ombrexMallocFailed()) return;
  pParse->errorCount++;
  if (pParse->resultCode == OMBREX_OK) pParse->resultCode = OMBREX_INTERNAL;
}

// The name and argument list of a function-like node (calls, LIKE, GLOB).
static void functionName(const Expr *pExpr, const char **pz, int *pn) {
  switch (pExpr->op) {
    case TK_LIKE:
      *pz = "like";
      *pn = 4;
      break;
    case TK_GLOB:
      *pz = "glob";
      *pn = 4;
      break;
    default:
      // A copy that could not take its name's bytes (out of memory) keeps the length
      // but no text: it names nothing, and nothing may be read for it.
      *pz = pExpr->token.text ? pExpr->token.text : "";
      *pn = pExpr->token.text ? (int)pExpr->token.length : 0;
      break;
  }
}

// Sets the type of a call from its definition's result type and its arguments' types.
static void setFunctionType(Expr *pExpr, const FunctionEntry *pDef) {
  int n = pExpr->list ? pExpr->list->count : 0;
  int t = pDef->resultType;
  if (t >= 0) {
    pExpr->dataType =
        t < n ? (uint8_t)ombrexExprType(pExpr->list->items[t].expr) : (uint8_t)SORT_NUMERIC;
  } else if (t == OMBREX_TYPE_NUMERIC) {
    pExpr->dataType = SORT_NUMERIC;
  } else if (t == OMBREX_TYPE_ARGS) {
    pExpr->dataType = SORT_TEXT;
    for (int i = 0; i < n; i++) {
      if (ombrexExprType(pExpr->list->items[i].expr) == SORT_NUMERIC) {
        pExpr->dataType = SORT_NUMERIC;
        break;
      }
    }
  } else {
    pExpr->dataType = SORT_TEXT;
  }
}

void ombrexExprRetype(ParseContext *pParse, int iCursor, const Table *pTab, Expr *pExpr) {
  if (!pExpr || pExpr->op == TK_SELECT) return;  // a subquery's types are its own
  ombrexExprRetype(pParse, iCursor, pTab, pExpr->left);
  ombrexExprRetype(pParse, iCursor, pTab, pExpr->right);
  for (int i = 0; pExpr->list && i < pExpr->list->count; i++) {
    ombrexExprRetype(pParse, iCursor, pTab, pExpr->list->items[i].expr);
  }
  switch (pExpr->op) {
    case TK_COLUMN_REF:
      if (pTab && pExpr->cursor == iCursor && pExpr->column >= 0 &&
          pExpr->column < pTab->columnCount) {
        pExpr->dataType = pTab->columns[pExpr->column].sortOrder & SORT_TYPE_MASK;
      }
      return;
    case TK_FUNCTION_CALL:
    case TK_AGGREGATE_CALL:
    case TK_LIKE:
    case TK_GLOB: {
      const char *zName;
      int nName;
      functionName(pExpr, &zName, &nName);
      if (zName[0] == 0) return;  // a copy that ran out of memory
      const FunctionEntry *pDef = ombrexFindFunction(
          pParse->conn, zName, nName, pExpr->list ? pExpr->list->count : 0, 0);
      if (pDef) setFunctionType(pExpr, pDef);
      return;
    }
    default:
      return;
  }
}

int ombrexExprCheck(ParseContext *pParse, Expr *pExpr, int allowAgg, int *pIsAgg) {
  if (!pExpr) return 0;
  if (pExpr->op == TK_AGGREGATE_CALL) {
    if (!allowAgg) {
      // An aggregate reached through an AS name (WHERE c > 1 with count(*) AS c) was
      // marked when the result list was checked; it is as misplaced as a new call.
      const char *zName;
      int nName;
      functionName(pExpr, &zName, &nName);
      ombrexErrorMsg(pParse, "misuse of aggregate function %.*s()", nName, zName);
      return 1;
    }
    // A copy of a checked tree (an ORDER BY k term, a subquery compiled again) meets
    // its calls already marked: they still make the query an aggregate query.
    if (pIsAgg) *pIsAgg = 1;
  }
  int isFunction = pExpr->op == TK_FUNCTION_CALL || pExpr->op == TK_LIKE ||
                   pExpr->op == TK_GLOB;
  if (isFunction) {
    int n = pExpr->list ? pExpr->list->count : 0;
    const char *zName;
    int nName;
    functionName(pExpr, &zName, &nName);
    int noSuch = 0, wrongNum = 0;
    FunctionEntry *pDef = ombrexFindFunction(pParse->conn, zName, nName, n, 0);
    if (!pDef) {
      if (ombrexFindFunction(pParse->conn, zName, nName, -1, 0)) {
        wrongNum = 1;
      } else {
        noSuch = 1;
      }
    }
    int isAgg = pDef && !pDef->scalarFn;
    if (isAgg && !allowAgg) {
      ombrexErrorMsg(pParse, "misuse of aggregate function %.*s()", nName, zName);
      return 1;
    }
    if (noSuch) {
      ombrexErrorMsg(pParse, "no such function: %.*s", nName, zName);
      return 1;
    }
    if (wrongNum) {
      ombrexErrorMsg(pParse, "wrong number of arguments to function %.*s()", nName, zName);
      return 1;
    }
    if (isAgg) {
      pExpr->op = TK_AGGREGATE_CALL;
      if (pIsAgg) *pIsAgg = 1;
    }
    for (int i = 0; i < n; i++) {
      if (ombrexExprCheck(pParse, pExpr->list->items[i].expr, allowAgg && !isAgg, pIsAgg)) {
        return 1;
      }
    }
    setFunctionType(pExpr, pDef);
  }
  if (ombrexExprCheck(pParse, pExpr->left, allowAgg, pIsAgg)) return 1;
  if (ombrexExprCheck(pParse, pExpr->right, allowAgg, pIsAgg)) return 1;
  if (!isFunction && pExpr->list) {
    for (int i = 0; i < pExpr->list->count; i++) {
      if (ombrexExprCheck(pParse, pExpr->list->items[i].expr, allowAgg, pIsAgg)) return 1;
    }
  }
  return 0;
}

// Returns: the index of a new zero-filled slot of the aggregate array, or -1 when
// memory ran out. The array grows 8 slots at a time.
static int appendAggSlot(ParseContext *pParse) {
  if ((pParse->aggCount & 7) == 0) {
    AggSlot *aNew = (AggSlot *)ombrexRealloc(
        pParse->aggSlots, (long long)(pParse->aggCount + 8) * (long long)sizeof(AggSlot));
    if (!aNew) return -1;
    pParse->aggSlots = aNew;
  }
  AggSlot *pSlot = &pParse->aggSlots[pParse->aggCount];
  pSlot->isAggregate = 0;
  pSlot->expr = nullptr;
  pSlot->function = nullptr;
  return pParse->aggCount++;
}

int ombrexExprAnalyzeAggregates(ParseContext *pParse, Expr *pExpr) {
  if (!pExpr) return 0;
  switch (pExpr->op) {
    case TK_COLUMN_REF: {
      for (int i = 0; i < pParse->aggCount; i++) {
        AggSlot *pSlot = &pParse->aggSlots[i];
        if (!pSlot->isAggregate && pSlot->expr->cursor == pExpr->cursor &&
            pSlot->expr->column == pExpr->column) {
          pExpr->aggIndex = i;
          return 0;
        }
      }
      int i = appendAggSlot(pParse);
      if (i < 0) return 1;
      pParse->aggSlots[i].expr = pExpr;
      pExpr->aggIndex = i;
      return 0;
    }
    case TK_AGGREGATE_CALL: {
      for (int i = 0; i < pParse->aggCount; i++) {
        AggSlot *pSlot = &pParse->aggSlots[i];
        if (pSlot->isAggregate && ombrexExprCompare(pSlot->expr, pExpr)) {
          pExpr->aggIndex = i;
          return 0;
        }
      }
      int i = appendAggSlot(pParse);
      if (i < 0) return 1;
      AggSlot *pSlot = &pParse->aggSlots[i];
      pSlot->isAggregate = 1;
      pSlot->expr = pExpr;
      pSlot->function =
          pExpr->token.text
              ? ombrexFindFunction(pParse->conn, pExpr->token.text, (int)pExpr->token.length,
                                   pExpr->list ? pExpr->list->count : 0, 0)
              : nullptr;
      pExpr->aggIndex = i;
      return 0;
    }
    default:
      if (ombrexExprAnalyzeAggregates(pParse, pExpr->left)) return 1;
      if (ombrexExprAnalyzeAggregates(pParse, pExpr->right)) return 1;
      if (pExpr->list) {
        for (int i = 0; i < pExpr->list->count; i++) {
          if (ombrexExprAnalyzeAggregates(pParse, pExpr->list->items[i].expr)) return 1;
        }
      }
      return 0;
  }
}

int ombrexExprType(const Expr *p) {
  if (!p) return SORT_NUMERIC;
  switch (p->op) {
    case TK_FUNCTION_CALL:
    case TK_COLUMN_REF:
    case TK_AGGREGATE_CALL:
      return p->dataType;
    case TK_AS:
      return ombrexExprType(p->left);
    case TK_EQUALS:
    case TK_NOT_EQUALS:
    case TK_LESS:
    case TK_LESS_EQUALS:
    case TK_GREATER:
    case TK_GREATER_EQUALS:
      if (ombrexExprType(p->left) == SORT_NUMERIC) return SORT_NUMERIC;
      return ombrexExprType(p->right);
    case TK_CONCAT_OP:
    case TK_STRING_LITERAL:
    case TK_NULL:
    case TK_PARAMETER:
      return SORT_TEXT;
    case TK_SELECT:
      if (!p->select || !p->select->resultColumns || p->select->resultColumns->count < 1) {
        return SORT_NUMERIC;
      }
      return ombrexExprType(p->select->resultColumns->items[0].expr);
    case TK_CASE: {
      // A missing ELSE is a null expression, which is numeric.
      if (ombrexExprType(p->right) == SORT_NUMERIC) return SORT_NUMERIC;
      if (p->list) {
        for (int i = 1; i < p->list->count; i += 2) {
          if (ombrexExprType(p->list->items[i].expr) == SORT_NUMERIC) return SORT_NUMERIC;
        }
      }
      return SORT_TEXT;
    }
    default:
      return SORT_NUMERIC;
  }
}

// Returns: 1 when a comparison of this type is made on texts.
static int compareAsText(ParseContext *pParse, const Expr *pCmp) {
  return pParse->conn->fileFormat >= 4 && ombrexExprType(pCmp) == SORT_TEXT;
}

// The comparison opcode of a comparison node (numeric or text form).
static int comparisonOp(int tk, int asText) {
  int op;
  switch (tk) {
    case TK_EQUALS: op = OP_Eq; break;
    case TK_NOT_EQUALS: op = OP_Ne; break;
    case TK_LESS: op = OP_Lt; break;
    case TK_LESS_EQUALS: op = OP_Le; break;
    case TK_GREATER: op = OP_Gt; break;
    default: op = OP_Ge; break;
  }
  return asText ? op + (OP_StrEq - OP_Eq) : op;
}

// The comparison with the opposite outcome (for jumps on false).
static int oppositeComparison(int tk) {
  switch (tk) {
    case TK_EQUALS: return TK_NOT_EQUALS;
    case TK_NOT_EQUALS: return TK_EQUALS;
    case TK_LESS: return TK_GREATER_EQUALS;
    case TK_LESS_EQUALS: return TK_GREATER;
    case TK_GREATER: return TK_LESS_EQUALS;
    default: return TK_LESS;
  }
}

static int isComparison(int tk) {
  return tk == TK_EQUALS || tk == TK_NOT_EQUALS || tk == TK_LESS || tk == TK_LESS_EQUALS ||
         tk == TK_GREATER || tk == TK_GREATER_EQUALS;
}

// Returns: the value of the decimal digits (optional leading "-") of z[0..n),
// computed in unsigned arithmetic; callers check the range first.
static int literalValue(const char *z, int n) {
  int neg = 0, i = 0;
  if (n > 0 && (z[0] == '-' || z[0] == '+')) {
    neg = z[0] == '-';
    i = 1;
  }
  unsigned v = 0;
  for (; i < n && ombrexIsDigit(z[i]); i++) v = v * 10u + (unsigned)(z[i] - '0');
  return neg ? (int)(0u - v) : (int)v;
}

// Returns: 1 when the literal text z[0..n) (one optional sign, then digits) fits in
// 32 bits: at most 10 digits, and 10 only up to 2147483647.
static int literalFits32(const char *z, int n) {
  int i = 0;
  if (n > 0 && (z[0] == '-' || z[0] == '+')) i = 1;
  int digits = 0;
  while (i + digits < n && ombrexIsDigit(z[i + digits])) digits++;
  if (digits < 10) return 1;
  if (digits > 10) return 0;
  return memcmp(z + i, "2147483647", 10) <= 0;
}

// Emits an integer literal (Integer when it fits in 32 bits, else String), with the
// literal text as p3.
static void codeIntegerText(VdbeProgram *v, const char *z, int n) {
  if (z == nullptr) {
    // A copy that ran out of memory lost its text; the statement fails with NOMEM.
    ombrexVdbeAddOp(v, OP_String, 0, 0);
  } else if (literalFits32(z, n)) {
    ombrexVdbeOp3(v, OP_Integer, literalValue(z, n), 0, z, n);
  } else {
    ombrexVdbeOp3(v, OP_String, 0, 0, z, n);
  }
}

static void codeCase(ParseContext *pParse, Expr *pExpr) {
  VdbeProgram *v = pParse->program;
  int end = ombrexVdbeMakeLabel(v);
  ExprList *pList = pExpr->list;
  int n = pList ? pList->count : 0;
  if (pExpr->left) ombrexExprCode(pParse, pExpr->left);
  for (int i = 0; i + 1 < n; i += 2) {
    ombrexExprCode(pParse, pList->items[i].expr);
    int jumpAddr;
    if (pExpr->left) {
      ombrexVdbeAddOp(v, OP_Dup, 1, 1);
      jumpAddr = ombrexVdbeAddOp(v, OP_Ne, 1, 0);
      ombrexVdbeAddOp(v, OP_Pop, 1, 0);
    } else {
      jumpAddr = ombrexVdbeAddOp(v, OP_IfNot, 1, 0);
    }
    ombrexExprCode(pParse, pList->items[i + 1].expr);
    ombrexVdbeAddOp(v, OP_Goto, 0, end);
    ombrexVdbeChangeP2(v, jumpAddr, ombrexVdbeCurrentAddr(v));
  }
  if (pExpr->left) ombrexVdbeAddOp(v, OP_Pop, 1, 0);
  if (pExpr->right) {
    ombrexExprCode(pParse, pExpr->right);
  } else {
    ombrexVdbeAddOp(v, OP_String, 0, 0);
  }
  ombrexVdbeResolveLabel(v, end);
}

static void codeRaise(ParseContext *pParse, Expr *pExpr) {
  VdbeProgram *v = pParse->program;
  if (!pParse->triggerStack) {
    ombrexErrorMsg(pParse, "RAISE() may only be used within a trigger-program");
    return;
  }
  if (pExpr->column == CONFLICT_IGNORE) {
    ombrexVdbeOp3(v, OP_Goto, 0, pParse->triggerStack->ignoreJump, "(IGNORE jump)", 0);
    return;
  }
  ombrexVdbeOp3(v, OP_Halt, OMBREX_CONSTRAINT, pExpr->column, pExpr->token.text,
                (int)pExpr->token.length);
  ombrexVdbeDequoteP3(v, -1);
}

void ombrexExprCode(ParseContext *pParse, Expr *pExpr) {
  VdbeProgram *v = pParse->program;
  if (!v || !pExpr) return;
  switch (pExpr->op) {
    case TK_INTEGER_LITERAL:
      if (!pExpr->token.text) {
        ombrexVdbeAddOp(v, OP_String, 0, 0);  // a copy that ran out of memory
      } else {
        codeIntegerText(v, pExpr->token.text, (int)pExpr->token.length);
      }
      break;
    case TK_FLOAT_LITERAL:
    case TK_STRING_LITERAL: {
      int addr =
          ombrexVdbeOp3(v, OP_String, 0, 0, pExpr->token.text, (int)pExpr->token.length);
      ombrexVdbeDequoteP3(v, addr);
      break;
    }
    case TK_NULL:
      ombrexVdbeAddOp(v, OP_String, 0, 0);
      break;
    case TK_PARAMETER:
      ombrexVdbeAddOp(v, OP_Variable, pExpr->cursor, 0);
      break;
    case TK_COLUMN_REF:
      if (pParse->useAggregates) {
        ombrexVdbeAddOp(v, OP_AggGet, 0, pExpr->aggIndex);
      } else if (pExpr->column >= 0) {
        ombrexVdbeAddOp(v, OP_Column, pExpr->cursor, pExpr->column);
      } else {
        ombrexVdbeAddOp(v, OP_Recno, pExpr->cursor, 0);
      }
      break;
    case TK_AGGREGATE_CALL:
      ombrexVdbeAddOp(v, OP_AggGet, 0, pExpr->aggIndex);
      break;
    case TK_SELECT:
      ombrexVdbeAddOp(v, OP_MemLoad, pExpr->column, 0);
      break;
    case TK_AS:
    case TK_UNARY_PLUS:
      ombrexExprCode(pParse, pExpr->left);
      break;
    case TK_UNARY_MINUS: {
      Expr *pLeft = pExpr->left;
      if (pLeft && (pLeft->op == TK_INTEGER_LITERAL || pLeft->op == TK_FLOAT_LITERAL) &&
          pLeft->token.text) {
        char *z = ombrexMPrintf("-%.*s", (int)pLeft->token.length, pLeft->token.text);
        if (!z) return;
        int n = (int)strlen(z);
        if (pLeft->op == TK_INTEGER_LITERAL) {
          codeIntegerText(v, z, n);
        } else {
          ombrexVdbeOp3(v, OP_String, 0, 0, z, n);
        }
        ombrexFree(z);
      } else {
        ombrexExprCode(pParse, pLeft);
        ombrexVdbeAddOp(v, OP_Negative, 0, 0);
      }
      break;
    }
    case TK_NOT:
      ombrexExprCode(pParse, pExpr->left);
      ombrexVdbeAddOp(v, OP_Not, 0, 0);
      break;
    case TK_TILDE:
      ombrexExprCode(pParse, pExpr->left);
      ombrexVdbeAddOp(v, OP_BitNot, 0, 0);
      break;
    case TK_AND:
    case TK_OR:
    case TK_PLUS:
    case TK_MINUS:
    case TK_ASTERISK:
    case TK_SLASH:
    case TK_PERCENT:
    case TK_AMPERSAND:
    case TK_PIPE: {
      int op;
      switch (pExpr->op) {
        case TK_AND: op = OP_And; break;
        case TK_OR: op = OP_Or; break;
        case TK_PLUS: op = OP_Add; break;
        case TK_MINUS: op = OP_Subtract; break;
        case TK_ASTERISK: op = OP_Multiply; break;
        case TK_SLASH: op = OP_Divide; break;
        case TK_PERCENT: op = OP_Remainder; break;
        case TK_AMPERSAND: op = OP_BitAnd; break;
        default: op = OP_BitOr; break;
      }
      ombrexExprCode(pParse, pExpr->left);
      ombrexExprCode(pParse, pExpr->right);
      ombrexVdbeAddOp(v, op, 0, 0);
      break;
    }
    case TK_SHIFT_LEFT:
    case TK_SHIFT_RIGHT:
      // The shift count goes below the value.
      ombrexExprCode(pParse, pExpr->right);
      ombrexExprCode(pParse, pExpr->left);
      ombrexVdbeAddOp(v, pExpr->op == TK_SHIFT_LEFT ? OP_ShiftLeft : OP_ShiftRight, 0, 0);
      break;
    case TK_CONCAT_OP:
      ombrexExprCode(pParse, pExpr->left);
      ombrexExprCode(pParse, pExpr->right);
      ombrexVdbeAddOp(v, OP_Concat, 2, 0);
      break;
    case TK_EQUALS:
    case TK_NOT_EQUALS:
    case TK_LESS:
    case TK_LESS_EQUALS:
    case TK_GREATER:
    case TK_GREATER_EQUALS:
      ombrexExprCode(pParse, pExpr->left);
      ombrexExprCode(pParse, pExpr->right);
      ombrexVdbeAddOp(v, comparisonOp(pExpr->op, compareAsText(pParse, pExpr)), 0, 0);
      break;
    case TK_ISNULL:
    case TK_NOTNULL: {
      ombrexVdbeAddOp(v, OP_Integer, 1, 0);
      ombrexExprCode(pParse, pExpr->left);
      int a = ombrexVdbeCurrentAddr(v);
      ombrexVdbeAddOp(v, pExpr->op == TK_ISNULL ? OP_IsNull : OP_NotNull, 1, a + 2);
      ombrexVdbeAddOp(v, OP_AddImm, -1, 0);
      break;
    }
    case TK_BETWEEN: {
      if (!pExpr->list || pExpr->list->count < 2) break;
      ombrexExprCode(pParse, pExpr->left);
      ombrexVdbeAddOp(v, OP_Dup, 0, 0);
      ombrexExprCode(pParse, pExpr->list->items[0].expr);
      ombrexVdbeAddOp(v, OP_Ge, 0, 0);
      ombrexVdbeAddOp(v, OP_Pull, 1, 0);
      ombrexExprCode(pParse, pExpr->list->items[1].expr);
      ombrexVdbeAddOp(v, OP_Le, 0, 0);
      ombrexVdbeAddOp(v, OP_And, 0, 0);
      break;
    }
    case TK_IN: {
      ombrexVdbeAddOp(v, OP_Integer, 1, 0);
      ombrexExprCode(pParse, pExpr->left);
      int a = ombrexVdbeCurrentAddr(v);
      ombrexVdbeAddOp(v, OP_NotNull, -1, a + 4);
      ombrexVdbeAddOp(v, OP_Pop, 2, 0);
      ombrexVdbeAddOp(v, OP_String, 0, 0);
      ombrexVdbeAddOp(v, OP_Goto, 0, a + 6);
      ombrexVdbeAddOp(v, pExpr->select ? OP_Found : OP_SetFound, pExpr->cursor, a + 6);
      ombrexVdbeAddOp(v, OP_AddImm, -1, 0);
      break;
    }
    case TK_FUNCTION_CALL:
    case TK_LIKE:
    case TK_GLOB: {
      const char *zName;
      int nName;
      functionName(pExpr, &zName, &nName);
      int nArg = pExpr->list ? pExpr->list->count : 0;
      FunctionEntry *pDef = ombrexFindFunction(pParse->conn, zName, nName, nArg, 0);
      if (!pDef) break;  // the check pass has reported it
      int nPushed = ombrexExprCodeExprList(pParse, pExpr->list, pDef->includeTypes);
      ombrexVdbeOp3(v, OP_Function, nPushed, 0, (const char *)pDef, P3K_POINTER);
      break;
    }
    case TK_CASE:
      codeCase(pParse, pExpr);
      break;
    case TK_RAISE:
      codeRaise(pParse, pExpr);
      break;
    default:
      break;
  }
}

int ombrexExprCodeExprList(ParseContext *pParse, ExprList *pList, int includeTypes) {
  if (!pList) return 0;
  VdbeProgram *v = pParse->program;
  for (int i = 0; i < pList->count; i++) {
    Expr *pE = pList->items[i].expr;
    if (pE) {
      ombrexExprCode(pParse, pE);
    } else if (v) {
      // An empty argument (f(1,)) still takes its stack entry, as NULL.
      ombrexVdbeAddOp(v, OP_String, 0, 0);
    }
    if (includeTypes && v) {
      // A type that was not recorded (0: a column of a subquery read from its temporary
      // table) is numeric here, as it is for comparisons and sorting.
      ombrexVdbeOp3(v, OP_String, 0, 0,
                    ombrexExprType(pE) == SORT_TEXT ? "text" : "numeric", P3K_STATIC);
    }
  }
  return includeTypes ? pList->count * 2 : pList->count;
}

void ombrexExprIfTrue(ParseContext *pParse, Expr *pExpr, int dest, int jumpIfNull) {
  VdbeProgram *v = pParse->program;
  if (!v || !pExpr) return;
  int op = pExpr->op;
  if (isComparison(op)) {
    ombrexExprCode(pParse, pExpr->left);
    ombrexExprCode(pParse, pExpr->right);
    ombrexVdbeAddOp(v, comparisonOp(op, compareAsText(pParse, pExpr)), jumpIfNull, dest);
    return;
  }
  switch (op) {
    case TK_AND: {
      int d2 = ombrexVdbeMakeLabel(v);
      ombrexExprIfFalse(pParse, pExpr->left, d2, !jumpIfNull);
      ombrexExprIfTrue(pParse, pExpr->right, dest, jumpIfNull);
      ombrexVdbeResolveLabel(v, d2);
      break;
    }
    case TK_OR:
      ombrexExprIfTrue(pParse, pExpr->left, dest, jumpIfNull);
      ombrexExprIfTrue(pParse, pExpr->right, dest, jumpIfNull);
      break;
    case TK_NOT:
      ombrexExprIfFalse(pParse, pExpr->left, dest, jumpIfNull);
      break;
    case TK_ISNULL:
    case TK_NOTNULL:
      ombrexExprCode(pParse, pExpr->left);
      ombrexVdbeAddOp(v, op == TK_ISNULL ? OP_IsNull : OP_NotNull, 1, dest);
      break;
    case TK_BETWEEN: {
      if (!pExpr->list || pExpr->list->count < 2) break;
      ombrexExprCode(pParse, pExpr->left);
      ombrexVdbeAddOp(v, OP_Dup, 0, 0);
      ombrexExprCode(pParse, pExpr->list->items[0].expr);
      int j = ombrexVdbeAddOp(v, OP_Lt, !jumpIfNull, 0);
      ombrexExprCode(pParse, pExpr->list->items[1].expr);
      ombrexVdbeAddOp(v, OP_Le, jumpIfNull, dest);
      ombrexVdbeAddOp(v, OP_Integer, 0, 0);
      ombrexVdbeChangeP2(v, j, ombrexVdbeCurrentAddr(v));
      ombrexVdbeAddOp(v, OP_Pop, 1, 0);
      break;
    }
    case TK_IN: {
      ombrexExprCode(pParse, pExpr->left);
      int a = ombrexVdbeCurrentAddr(v);
      ombrexVdbeAddOp(v, OP_NotNull, -1, a + 3);
      ombrexVdbeAddOp(v, OP_Pop, 1, 0);
      ombrexVdbeAddOp(v, OP_Goto, 0, jumpIfNull ? dest : a + 4);
      ombrexVdbeAddOp(v, pExpr->select ? OP_Found : OP_SetFound, pExpr->cursor, dest);
      break;
    }
    default:
      ombrexExprCode(pParse, pExpr);
      ombrexVdbeAddOp(v, OP_If, jumpIfNull, dest);
      break;
  }
}

void ombrexExprIfFalse(ParseContext *pParse, Expr *pExpr, int dest, int jumpIfNull) {
  VdbeProgram *v = pParse->program;
  if (!v || !pExpr) return;
  int op = pExpr->op;
  if (isComparison(op)) {
    ombrexExprCode(pParse, pExpr->left);
    ombrexExprCode(pParse, pExpr->right);
    ombrexVdbeAddOp(v, comparisonOp(oppositeComparison(op), compareAsText(pParse, pExpr)),
                    jumpIfNull, dest);
    return;
  }
  switch (op) {
    case TK_AND:
      ombrexExprIfFalse(pParse, pExpr->left, dest, jumpIfNull);
      ombrexExprIfFalse(pParse, pExpr->right, dest, jumpIfNull);
      break;
    case TK_OR: {
      int d2 = ombrexVdbeMakeLabel(v);
      ombrexExprIfTrue(pParse, pExpr->left, d2, !jumpIfNull);
      ombrexExprIfFalse(pParse, pExpr->right, dest, jumpIfNull);
      ombrexVdbeResolveLabel(v, d2);
      break;
    }
    case TK_NOT:
      ombrexExprIfTrue(pParse, pExpr->left, dest, jumpIfNull);
      break;
    case TK_ISNULL:
    case TK_NOTNULL:
      ombrexExprCode(pParse, pExpr->left);
      ombrexVdbeAddOp(v, op == TK_ISNULL ? OP_NotNull : OP_IsNull, 1, dest);
      break;
    case TK_BETWEEN: {
      if (!pExpr->list || pExpr->list->count < 2) break;
      ombrexExprCode(pParse, pExpr->left);
      ombrexVdbeAddOp(v, OP_Dup, 0, 0);
      ombrexExprCode(pParse, pExpr->list->items[0].expr);
      int a = ombrexVdbeCurrentAddr(v);
      ombrexVdbeAddOp(v, OP_Ge, !jumpIfNull, a + 3);
      ombrexVdbeAddOp(v, OP_Pop, 1, 0);
      ombrexVdbeAddOp(v, OP_Goto, 0, dest);
      ombrexExprCode(pParse, pExpr->list->items[1].expr);
      ombrexVdbeAddOp(v, OP_Gt, jumpIfNull, dest);
      break;
    }
    case TK_IN: {
      ombrexExprCode(pParse, pExpr->left);
      int a = ombrexVdbeCurrentAddr(v);
      ombrexVdbeAddOp(v, OP_NotNull, -1, a + 3);
      ombrexVdbeAddOp(v, OP_Pop, 1, 0);
      ombrexVdbeAddOp(v, OP_Goto, 0, jumpIfNull ? dest : a + 4);
      ombrexVdbeAddOp(v, pExpr->select ? OP_NotFound : OP_SetNotFound, pExpr->cursor, dest);
      break;
    }
    default:
      ombrexExprCode(pParse, pExpr);
      ombrexVdbeAddOp(v, OP_IfNot, jumpIfNull, dest);
      break;
  }
}

// Compares one node of each tree, their right operands and lists, not their left
// operands. Returns: 1 when they are the same.
static int sameNode(const Expr *a, const Expr *b) {
  if (a->op != b->op) return 0;
  if (!ombrexExprCompare(a->right, b->right)) return 0;
  if (a->list) {
    if (!b->list || a->list->count != b->list->count) return 0;
    for (int i = 0; i < a->list->count; i++) {
      if (!ombrexExprCompare(a->list->items[i].expr, b->list->items[i].expr)) return 0;
    }
  } else if (b->list) {
    return 0;
  }
  if (a->select || b->select) return 0;
  if (a->cursor != b->cursor || a->column != b->column) return 0;
  if (a->token.text) {
    if (!b->token.text || a->token.length != b->token.length) return 0;
    // Names match without regard to case; a string literal is a value, and 'ab' is
    // not 'Ab'.
    if (a->op == TK_STRING_LITERAL) {
      if (memcmp(a->token.text, b->token.text, a->token.length) != 0) return 0;
    } else if (ombrexStrNICmp(a->token.text, b->token.text, (int)a->token.length) != 0) {
      return 0;
    }
  }
  return 1;
}

int ombrexExprCompare(const Expr *a, const Expr *b) {
  // Trees that are not resolved yet (a compound's ORDER BY terms) may nest to the
  // left as deep as the statement is long: the left operands are compared by a loop.
  for (; a && b; a = a->left, b = b->left) {
    if (!sameNode(a, b)) return 0;
  }
  return a == nullptr && b == nullptr;
}

int ombrexExprIsConstant(const Expr *p) {
  if (!p) return 0;
  switch (p->op) {
    case TK_IDENTIFIER:
    case TK_COLUMN_REF:
    case TK_FUNCTION_CALL:
    case TK_DOT:
      return 0;
    case TK_NULL:
    case TK_STRING_LITERAL:
    case TK_INTEGER_LITERAL:
    case TK_FLOAT_LITERAL:
    case TK_PARAMETER:
      return 1;
    default: {
      int any = 0;
      if (p->left) {
        if (!ombrexExprIsConstant(p->left)) return 0;
        any = 1;
      }
      if (p->right) {
        if (!ombrexExprIsConstant(p->right)) return 0;
        any = 1;
      }
      if (p->list) {
        for (int i = 0; i < p->list->count; i++) {
          if (!ombrexExprIsConstant(p->list->items[i].expr)) return 0;
          any = 1;
        }
      }
      return any;
    }
  }
}

int ombrexExprIsInteger(const Expr *p, int *pValue) {
  while (p && p->op == TK_UNARY_PLUS) p = p->left;
  if (!p) return 0;
  switch (p->op) {
    case TK_UNARY_MINUS: {
      int v;
      if (!ombrexExprIsInteger(p->left, &v)) return 0;
      *pValue = (int)(0u - (unsigned)v);
      return 1;
    }
    case TK_INTEGER_LITERAL:
    case TK_STRING_LITERAL: {
      const char *z = p->token.text;
      int n = (int)p->token.length;
      if (!z || n == 0) return 0;
      int i = z[0] == '-' ? 1 : 0;
      if (i >= n) return 0;
      for (int k = i; k < n; k++) {
        if (!ombrexIsDigit(z[k])) return 0;
      }
      if (!literalFits32(z, n)) return 0;
      *pValue = literalValue(z, n);
      return 1;
    }
    default:
      return 0;
  }
}
