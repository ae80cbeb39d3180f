// UPDATE.
#include "update.h"

#include "util.h"

// Temporary bodies until this statement compiler lands: they consume their parse
// trees and report the statement as not supported.

void ombrexUpdate(ParseContext *pParse, SrcList *table, ExprList *changes, Expr *where,
                  int) {
  ombrexErrorMsg(pParse, "not supported yet: UPDATE");
  ombrexSrcListDelete(table);
  ombrexExprListDelete(changes);
  ombrexExprDelete(where);
}
