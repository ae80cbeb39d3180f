// PRAGMA.
#include "pragma.h"

#include "util.h"

// Temporary bodies until this statement compiler lands: they consume their parse
// trees and report the statement as not supported.

void ombrexPragma(ParseContext *pParse, Token *, Token *, int) {
  ombrexErrorMsg(pParse, "not supported yet: PRAGMA");
}
