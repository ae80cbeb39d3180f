// SELECT.
#include "select.h"

#include "util.h"

// Temporary bodies until this statement compiler lands: they consume their parse
// trees and report the statement as not supported.

int ombrexSelect(ParseContext *pParse, Select *, int, int, Select *, int, int *) {
  ombrexErrorMsg(pParse, "not supported yet: SELECT");
  return 1;
}

int ombrexJoinType(ParseContext *, Token *, Token *, Token *) { return JOIN_INNER; }
