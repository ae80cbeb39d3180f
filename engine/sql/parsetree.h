// The parse tree: the grammar actions build each statement from a few plain records
// (Token, Expr, ExprList, IdList, SrcList, Select); the compiler entry point that
// receives a tree reads it, annotates it and frees it (trees are consumed on success
// and failure alike). Views and triggers keep deep copies in the schema. Every record
// comes from the counted allocator of util.h. Constructors accept null inputs; when an
// allocation fails they return null (or the list unchanged) and ombrex_malloc_failed
// is raised, which the statement driver notices after the statement. Destructors
// accept null. Each record owns everything it points to, except a SrcList item's
// table (owned only when that Table is transient) and token texts whose owned bit is
// clear (those point into the SQL text being compiled).
//
// Threading: records belong to the one compilation that builds them.
#ifndef OMBREX_PARSETREE_H
#define OMBREX_PARSETREE_H

#include <stdint.h>

#include "sql/tokens.h"

struct ExprList;
struct Select;
struct Table;

// A span of SQL text, usually pointing into the statement being parsed.
struct Token {
  const char *text;     // first byte of the span; null when there is no token
  unsigned owned : 1;   // text is a heap copy owned by the record holding the token
  unsigned length : 31; // bytes in the span
};

// Expr::flags bits.
enum : uint8_t {
  EXPR_FROM_JOIN = 0x01,  // the node came from an ON, USING or NATURAL join clause
};

// One expression node. op is a token code (TK_PLUS, TK_INTEGER_LITERAL,
// TK_IDENTIFIER, TK_FUNCTION_CALL, TK_ALL for a star, ...).
struct Expr {
  uint8_t op;        // node kind
  uint8_t dataType;  // SORT_TEXT / SORT_NUMERIC / 0, set by the compiler
  uint8_t dbIndex;   // database entry of a resolved column
  uint8_t flags;     // EXPR_* bits
  Expr *left;        // owned
  Expr *right;       // owned
  ExprList *list;    // function arguments, IN list, CASE WHEN/THEN pairs; owned
  Token token;       // the node's own token: literal, name, function name
  Token span;        // the whole source text of the expression
  int cursor;        // set by the compiler (for TK_PARAMETER: the variable number)
  int column;        // set by the compiler or, for RAISE, the conflict action
  int aggIndex;      // slot in the aggregate array
  Select *select;    // subquery; owned
  int joinCursor;    // with EXPR_FROM_JOIN: cursor of the right table of that join
};

struct ExprListItem {
  Expr *expr;           // owned; may be null (an empty function argument)
  char *name;           // AS name / SET column / index column; heap, owned, or null
  uint8_t sortOrder;    // SORT_* bits (build.h)
  uint8_t isAggregate;  // 0 as built; set by the compiler
  uint8_t done;         // work flag of the SELECT compiler
};

struct ExprList {
  int count;
  int capacity;
  ExprListItem *items;  // heap array of capacity entries
};

struct IdListItem {
  char *name;  // heap, dequoted
  int index;   // column number resolved by the compiler; 0 as built
};

struct IdList {
  int count;
  int capacity;
  IdListItem *items;
};

struct SrcListItem {
  char *database;  // heap or null
  char *name;      // heap or null
  char *alias;     // heap or null
  Table *table;    // once resolved; owned only when table->transient
  Select *select;  // subquery in FROM; owned
  int joinType;    // JOIN_* bits (select.h) of the join between this item and the next
  int cursor;      // -1 as built
  Expr *on;        // owned
  IdList *usingList;  // the USING list; owned ("using" itself is a C++ keyword)
};

// A FROM list: one heap block holding this header and capacity items. Appending may
// move the block, so always keep the returned pointer. An empty list (a SELECT
// without FROM) is a zero-filled header from ombrexMalloc(sizeof(SrcList)): count 0,
// capacity 0; appending to it works like appending to any other list.
struct SrcList {
  int16_t count;
  int16_t capacity;
  SrcListItem items[];
};

struct Select {
  ExprList *resultColumns;
  uint8_t op;        // TK_SELECT, TK_UNION, TK_ALL (UNION ALL), TK_INTERSECT, TK_EXCEPT
  uint8_t distinct;
  SrcList *from;
  Expr *where;
  ExprList *groupBy;
  Expr *having;
  ExprList *orderBy;
  Select *prior;     // the select to the left in a compound; owned
  int limit;         // -1 for none
  int offset;        // 0 for none
  int limitMem;      // memory cells of the counters; -1 until assigned
  int offsetMem;
  char *selectText;  // heap; freed with the record, never set by the parser
};

// ---- Parse tree --------------------------------------------------------------

// Returns: a new node of kind op with the given operands (taken over). With a token,
// token and span are that token; without one but with both operands, span runs from
// the left operand's span to the right's. On failure: null, and the operands are NOT
// freed. Caller frees with: ombrexExprDelete.
Expr *ombrexExpr(int op, Expr *left, Expr *right, const Token *token);
// Returns: a new TK_FUNCTION_CALL node with the argument list (taken over) and the
// name token (empty text when null); span equals token. On failure: null, and the
// list is freed.
Expr *ombrexExprFunction(ExprList *args, const Token *name);
// Sets the node's span to run from first to last when the node and both texts are
// present: when neither token is owned, the text from first's start to last's end;
// when either is owned, a null span text.
void ombrexExprSpan(Expr *node, const Token *first, const Token *last);
void ombrexExprDelete(Expr *node);
// Returns: a deep copy; owned token texts (to the end of the text they lie in), no
// span. Null for null. A copy that runs out of memory part-way has null parts.
Expr *ombrexExprDup(const Expr *node);
// Frees dest's text if owned; then dest becomes an owned, zero-terminated heap copy of
// src's span (or null text when src has none).
void ombrexTokenCopy(Token *dest, const Token *src);

// Appends an item (expression taken over, name copied and dequoted); creates the list
// when null. Returns: the list. On failure: the list with count and capacity 0 (the
// expression is then not stored; it is freed).
ExprList *ombrexExprListAppend(ExprList *list, Expr *expr, const Token *name);
void ombrexExprListDelete(ExprList *list);
// Returns: a deep copy whose items keep their span texts. Null for null or when the
// copy's array cannot be allocated.
ExprList *ombrexExprListDup(const ExprList *list);

// Appends a dequoted copy of the token's text; creates the list when null.
// Returns: the list. On failure: null, and the whole list is deleted.
IdList *ombrexIdListAppend(IdList *list, const Token *name);
// Returns: index of the first entry whose name equals zName ignoring case, or -1.
int ombrexIdListIndex(const IdList *list, const char *zName);
void ombrexIdListDelete(IdList *list);
IdList *ombrexIdListDup(const IdList *list);

// Appends a FROM item: with one name the table; with two, database then table (a
// second token with null text counts as absent). Creates the list when null.
// Returns: the (possibly moved) list. On failure: null, and the list is deleted.
SrcList *ombrexSrcListAppend(SrcList *list, const Token *first, const Token *second);
// Sets the alias of the last item (dequoted copy).
void ombrexSrcListAddAlias(SrcList *list, const Token *alias);
void ombrexSrcListDelete(SrcList *list);
// Returns: a deep copy sized for exactly count items; table pointers cleared.
SrcList *ombrexSrcListDup(const SrcList *list);

// Returns: a new Select (op TK_SELECT) taking over every part; a null result list
// becomes a single TK_ALL node (a plain star). On failure: null and every given part
// is freed. Caller frees with: ombrexSelectDelete.
Select *ombrexSelectNew(ExprList *resultColumns, SrcList *from, Expr *where,
                        ExprList *groupBy, Expr *having, ExprList *orderBy, int distinct,
                        int limit, int offset);
// Frees every part, the prior selects (recursively), selectText and the record.
void ombrexSelectDelete(Select *select);
Select *ombrexSelectDup(const Select *select);

#endif  // OMBREX_PARSETREE_H
