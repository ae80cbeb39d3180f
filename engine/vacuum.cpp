// VACUUM.
#include "vacuum.h"

#include "util.h"

// Temporary bodies until this statement compiler lands: they consume their parse
// trees and report the statement as not supported.

void ombrexVacuum(ParseContext *pParse, Token *) {
  ombrexErrorMsg(pParse, "not supported yet: VACUUM");
}
