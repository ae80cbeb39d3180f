// COPY: loads a table from a delimited text file. Called by the grammar.
// Threading: one compilation at a time.
#ifndef OMBREX_COPY_H
#define OMBREX_COPY_H

#include "sql/build.h"
#include "sql/expr.h"

// delimiter may be null (tab). Consumes: table.
void ombrexCopy(ParseContext *pParse, SrcList *table, Token *file, Token *delimiter,
                int onError);

#endif  // OMBREX_COPY_H
