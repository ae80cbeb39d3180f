// COPY.
#include "copy.h"

#include "util.h"

// Temporary bodies until this statement compiler lands: they consume their parse
// trees and report the statement as not supported.

void ombrexCopy(ParseContext *pParse, SrcList *table, Token *, Token *, int) {
  ombrexErrorMsg(pParse, "not supported yet: COPY");
  ombrexSrcListDelete(table);
}
