// WHERE loops and index use: ombrexWhereBegin emits the nested loops over a FROM list
// (choosing indices for the WHERE terms), ombrexWhereEnd closes them. Called by
// SELECT, UPDATE and DELETE. Threading: one compilation at a time.
#ifndef OMBREX_WHERE_H
#define OMBREX_WHERE_H

#include "sql/build.h"
#include "sql/expr.h"

struct Index;

// One loop of a plan, per FROM item in FROM order.
struct WhereLoop {
  int keyMem;          // memory cell holding a key bound of an index or rowid range
  Index *index;        // the index chosen for this table, or null
  int indexCursor;     // cursor opened on that index, -1 when none
  int score;           // the chosen index's score
  int breakLabel;      // leaves this loop
  int continueLabel;   // goes to the next row of this loop
  int stepOp, stepP1, stepP2;  // the operation advancing the loop (Next, Prev, Noop)
  int leftJoinMem;     // matched flag of a LEFT JOIN's right side, else 0
  int top;             // where a LEFT JOIN's matched flag is set
  int inOp, inP1, inP2;  // the operation advancing an IN driving this loop, or Noop
  int reverse;         // an index is walked backwards for a descending ORDER BY
};

// The plan returned by ombrexWhereBegin: one heap block, header then loops.
struct WherePlan {
  ParseContext *parse;
  SrcList *from;
  int continueLabel;   // next row combination (the innermost loop's continue label)
  int breakLabel;      // stops all loops
  WhereLoop loops[];
};

// With pushKey the innermost loop leaves the row's rowid on the stack instead of
// positioning the cursor. When *ppOrderBy is given and an index yields that order,
// *ppOrderBy is set to null. Returns: the plan, or null after an error.
// Caller frees with: ombrexWhereEnd.
WherePlan *ombrexWhereBegin(ParseContext *pParse, SrcList *from, Expr *where, int pushKey,
                            ExprList **ppOrderBy);
// Emits the loop ends, closes the cursors and frees the plan.
void ombrexWhereEnd(WherePlan *plan);

#endif  // OMBREX_WHERE_H
