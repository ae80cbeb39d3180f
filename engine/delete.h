// DELETE and the row/index deletion code shared with UPDATE. Called by the grammar
// and the trigger compiler. Threading: one compilation at a time.
#ifndef OMBREX_DELETE_H
#define OMBREX_DELETE_H

#include "build.h"
#include "expr.h"

// Consumes: table, where.
void ombrexDeleteFrom(ParseContext *pParse, SrcList *table, Expr *where);
// Returns: 1 after reporting why the table may not be written, else 0.
int ombrexIsReadOnly(ParseContext *pParse, Table *pTab, int viewAllowed);
void ombrexGenerateRowDelete(Connection *db, VdbeProgram *v, Table *pTab, int cursor,
                             int count);
void ombrexGenerateRowIndexDelete(Connection *db, VdbeProgram *v, Table *pTab, int cursor,
                                  char *usedIndices);

#endif  // OMBREX_DELETE_H
