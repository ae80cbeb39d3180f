// INSERT and constraint checks.
#include "insert.h"

#include "util.h"

// Temporary bodies until this statement compiler lands: they consume their parse
// trees and report the statement as not supported.

void ombrexInsert(ParseContext *pParse, SrcList *table, ExprList *values, Select *select,
                  IdList *columns, int) {
  ombrexErrorMsg(pParse, "not supported yet: INSERT");
  ombrexSrcListDelete(table);
  ombrexExprListDelete(values);
  ombrexSelectDelete(select);
  ombrexIdListDelete(columns);
}
