// DELETE and row deletion.
#include "delete.h"

#include "util.h"

// Temporary bodies until this statement compiler lands: they consume their parse
// trees and report the statement as not supported.

void ombrexDeleteFrom(ParseContext *pParse, SrcList *table, Expr *where) {
  ombrexErrorMsg(pParse, "not supported yet: DELETE");
  ombrexSrcListDelete(table);
  ombrexExprDelete(where);
}
