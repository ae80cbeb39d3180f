// INSERT and the constraint checks shared with UPDATE. Called by the grammar and the
// trigger compiler. Threading: one compilation at a time.
#ifndef OMBREX_INSERT_H
#define OMBREX_INSERT_H

#include "sql/build.h"
#include "sql/expr.h"

// Consumes: table (one-item FROM list), values, select, columns.
void ombrexInsert(ParseContext *pParse, SrcList *table, ExprList *values, Select *select,
                  IdList *columns, int onError);
// Returns: the number of cursors opened (1 + number of indices).
int ombrexOpenTableAndIndices(ParseContext *pParse, Table *pTab, int base);
void ombrexGenerateConstraintChecks(ParseContext *pParse, Table *pTab, int base,
                                    char *usedIndices, int rowidChanged, int isUpdate,
                                    int overrideError, int ignoreDest);
void ombrexCompleteInsertion(ParseContext *pParse, Table *pTab, int base,
                             char *usedIndices, int rowidChanged, int isUpdate,
                             int newCursor);

#endif  // OMBREX_INSERT_H
