// SELECT: compiles a select (a statement, a subquery, a view's body) into operations
// that deliver its rows to one of the destinations below. Called by the grammar, by
// the expression compiler (IN and scalar subqueries), by INSERT ... SELECT, CREATE
// TABLE ... AS and the trigger compiler. Threading: one compilation at a time.
#ifndef OMBREX_SELECT_H
#define OMBREX_SELECT_H

#include "sql/build.h"
#include "sql/expr.h"

// Destinations of ombrexSelect and the meaning of its parameter.
enum : int {
  DEST_CALLBACK = 1,     // rows to the caller
  DEST_MEMORY = 2,       // first column of the first row into memory cell param
  DEST_SET = 3,          // single column becomes a key of temporary index param
  DEST_UNION = 5,        // row record becomes a key of temporary index param
  DEST_EXCEPT = 6,       // row record removed from temporary index param
  DEST_TABLE = 7,        // row appended to open table param
  DEST_TEMP_TABLE = 8,   // as DEST_TABLE after opening a temporary table on param
  DEST_DISCARD = 9,      // dropped
  DEST_SORTER = 10,      // rows stay in the sorter
  DEST_SUBROUTINE = 11,  // subroutine at address param called per row
};

// Join type bits of a FROM item's joinType.
enum : int {
  JOIN_INNER = 0x01,
  JOIN_NATURAL = 0x02,
  JOIN_LEFT = 0x04,
  JOIN_RIGHT = 0x08,
  JOIN_OUTER = 0x10,
  JOIN_ERROR = 0x20,
};

// Refuses one more nesting level of the compiler (a select inside another, a trigger
// coded inside another) once the library call has used OMBREX_STACK_BUDGET of machine
// stack, whatever mix of nesting brought it there.
// Returns: 0, or 1 after reporting the error in the parse context.
int ombrexStackCheck(ParseContext *pParse);

// Compiles select. parent, parentIndex and pParentAgg are given only for a subquery
// in the parent's FROM list (so it may be flattened into the parent).
// Returns: 0 on success, non-zero after an error. Does not consume select.
int ombrexSelect(ParseContext *pParse, Select *select, int dest, int param,
                 Select *parent, int parentIndex, int *pParentAgg);
// Returns: a new transient Table describing the select's result, or null after an
// error. Caller frees with: ombrexDeleteTable(0, table).
Table *ombrexResultSetOfSelect(ParseContext *pParse, const char *zTabName, Select *select);
// Frees transient tables of the FROM items and clears their table pointers,
// recursively, so that the select can be compiled again.
void ombrexSelectUnbind(Select *select);
// Returns: JOIN_* bits for up to three join keywords (b, c may be null).
int ombrexJoinType(ParseContext *pParse, Token *a, Token *b, Token *c);
// Gives the last operation an owned p3 with one letter per expression ("n"/"t").
void ombrexAddKeyType(VdbeProgram *v, ExprList *list);

#endif  // OMBREX_SELECT_H
