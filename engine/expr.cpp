// The parse tree records and the expression compiler.
#include "expr.h"

#include <string.h>

#include "build.h"
#include "util.h"

// ============================================================================
// Parse tree
// ============================================================================

Expr *ombrexExpr(int op, Expr *left, Expr *right, const Token *token) {
  // The node comes zero-filled, so the fields not set here start out null or 0. With no token and
  // only one operand the span stays empty; a caller that wants one sets it through ombrexExprSpan.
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

// Unlike ombrexExpr, this takes ownership of args even on failure and frees them, so the caller
// must not touch the list after a null result. A null name leaves token and span empty.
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

// Makes the span run from the start of first to the end of last, which works only when both point
// into the same SQL text. For operands "a" at offset 7 and "b" of length 1 at offset 11, the span
// starts at 7 and is 11 + 1 - 7 = 5 characters long. Any text the span owned before is released.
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
    // The left pointer is saved before the node is freed. Right operands, lists and subqueries are
    // still released by recursion, so only depth on the left side costs no stack.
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

// Copies the node and everything below it, so original and copy can be deleted independently. If
// memory runs out partway, the copy comes back with null children or a literal without text, which
// is why later passes test token.text before using it.
Expr *ombrexExprDup(const Expr *p) {
  if (!p) return nullptr;
  Expr *n = (Expr *)ombrexMallocRaw(sizeof(Expr));
  if (!n) return nullptr;
  *n = *p;
  if (p->token.text) {
    // The copy outlives the SQL text: take the rest of the text the token lies in, so
    // that later code reading past the token's length still finds the same bytes.
    n->token.text = ombrexStrDup(p->token.text);
    n->token.owned = n->token.text != nullptr;
  } else {
    n->token.owned = 0;
  }
  // The struct assignment copied the span pointer too. It is cleared because the original's text
  // may be freed or go away earlier, and an owned flag copied along would free it twice.
  // ombrexExprListDup restores spans for list items.
  n->span.text = nullptr;
  n->span.owned = 0;
  n->span.length = 0;
  n->left = ombrexExprDup(p->left);
  n->right = ombrexExprDup(p->right);
  n->list = ombrexExprListDup(p->list);
  n->select = ombrexSelectDup(p->select);
  return n;
}

// The old text of dest is released first, so dest must be initialized, and src must not share the
// text dest owns. When the copy fails, dest ends up with null text and is not marked as owned.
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

// Takes ownership of expr but not of name, which is copied and dequoted. A null list is created on
// the first call, and passing both expr and name as null just makes sure that a list exists.
// Callers must store the returned pointer.
ExprList *ombrexExprListAppend(ExprList *list, Expr *expr, const Token *name) {
  if (!list) {
    list = (ExprList *)ombrexMalloc(sizeof(ExprList));
    if (!list) {
      ombrexExprDelete(expr);
      return nullptr;
    }
  }
  if (list->count >= list->capacity) {
    // From empty the array grows to 4, then 12, then 28 items. The product is computed in 64 bits
    // so that a large capacity cannot wrap.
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
  ExprList *list = (ExprList *)ombrexMalloc(sizeof(ExprList));
  if (!list) return nullptr;
  if (src->count > 0) {
    list->items = (ExprListItem *)ombrexMalloc((long long)src->count * sizeof(ExprListItem));
    if (!list->items) {
      ombrexFree(list);
      return nullptr;
    }
  }
  list->count = list->capacity = src->count;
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

// On any failure the whole list is freed and null returned, in contrast to ombrexExprListAppend,
// which hands back an emptied list. The caller must therefore overwrite its pointer with the
// result. Capacity goes from 0 to 5, 15 and 35.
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

// The comparison ignores case and the first match wins. A null list or name gives -1, the same
// answer as a name that is not in the list.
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
  IdList *list = (IdList *)ombrexMalloc(sizeof(IdList));
  if (!list) return nullptr;
  if (src->count > 0) {
    list->items = (IdListItem *)ombrexMalloc((long long)src->count * sizeof(IdListItem));
    if (!list->items) {
      ombrexFree(list);
      return nullptr;
    }
  }
  list->count = list->capacity = src->count;
  for (int i = 0; i < src->count; i++) {
    list->items[i].name = ombrexStrDup(src->items[i].name);
    list->items[i].index = src->items[i].index;
  }
  return list;
}

// Header and items share one heap block. Growing the list can therefore move the whole list, and
// ombrexSrcListDelete frees the items together with the header.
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

// With two names the first is the database and the second the table; with one name, first is the
// table. So "main.t1" arrives as first = main, second = t1. The list is freed on failure, and
// since growth may move it, only the returned pointer is valid afterwards.
SrcList *ombrexSrcListAppend(SrcList *list, const Token *first, const Token *second) {
  if (!list) {
    list = (SrcList *)ombrexMalloc(srcListBytes(1));
    if (!list) return nullptr;
    list->capacity = 1;
  }
  if (list->count >= list->capacity) {
    // A copied empty list has capacity 0, which doubling would never raise, hence the step to 1.
    // Starting from 1, doubling reaches 16384; the next step, 32768, is above INT16_MAX and is
    // refused.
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
  // Cursor numbers are handed out later by the statement compilers. Zero is a valid cursor, so the
  // zero fill alone would not show that none is assigned.
  item->cursor = -1;
  list->count++;  // counted now so that a failure below frees what was stored
  // The parser may pass a token that is present but has no text. Treating it as absent keeps first
  // from being mistaken for a database name.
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

// Applies to the item appended last, so it has to be called before the next ombrexSrcListAppend.
// An earlier alias is replaced. If the copy fails the alias is simply null.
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
    // Only transient tables belong to the list. Others are left alone, because the item merely
    // points to them.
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
    // The table is not carried over: deleting a list frees transient tables, and a shared pointer
    // would be freed by both lists. The copy has to have its names looked up again before it is
    // compiled.
    to->table = nullptr;
    to->select = ombrexSelectDup(from->select);
    to->on = ombrexExprDup(from->on);
    to->usingList = ombrexIdListDup(from->usingList);
  }
  return list;
}

// Takes ownership of all the tree arguments, and frees them when the node cannot be allocated. The
// caller therefore never cleans up after this call, whichever way it ends.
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
  // A missing result list stands for "*", so a list with a single TK_ALL node is made up and later
  // code can rely on finding a list.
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
  // Memory cells are numbered from 0, so -1 marks that no cell has been assigned for the limit or
  // the offset yet. The copying code resets both in the same way.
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
  // The prior link stays null from the zero fill for ombrexSelectDup to set. selectText is not
  // copied either, so it remains owned by the original alone.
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

// Walks the chain from its head and appends each copy through link, so the order is preserved
// without recursion. For a chain C, B, A linked through prior, the result is C', B', A'.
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
