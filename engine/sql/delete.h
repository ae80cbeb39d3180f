// DELETE and the row/index deletion code shared with UPDATE. Called by the grammar
// and the trigger compiler. Threading: one compilation at a time.
#ifndef OMBREX_DELETE_H
#define OMBREX_DELETE_H

#include "sql/build.h"
#include "sql/expr.h"

// Consumes: table, where.
void ombrexDeleteFrom(ParseContext *pParse, SrcList *table, Expr *where);
// Returns: 1 after reporting why the table may not be written, else 0.
int ombrexIsReadOnly(ParseContext *pParse, Table *pTab, int viewAllowed);
// The table an INSERT (op TK_INSERT), a DELETE (TK_DELETE) or an UPDATE (TK_UPDATE,
// pChanges its SET list) writes: looks it up in pTabList (for an INSERT, then asks
// the authorizer), sets *pBefore and *pAfter to whether row triggers fire before and
// after each row, and checks that the table may be written (a view only through
// BEFORE triggers).
// Returns: the table, or null after reporting why not.
Table *ombrexWriteTarget(ParseContext *pParse, SrcList *pTabList, int op, ExprList *pChanges,
                         int *pBefore, int *pAfter);
void ombrexGenerateRowDelete(Connection *db, VdbeProgram *v, Table *pTab, int cursor,
                             int count);
void ombrexGenerateRowIndexDelete(Connection *db, VdbeProgram *v, Table *pTab, int cursor,
                                  char *usedIndices);

#endif  // OMBREX_DELETE_H
