// ATTACH, DETACH and the name fixer.
#include "attach.h"

#include "util.h"

// Temporary bodies until this statement compiler lands: they consume their parse
// trees and report the statement as not supported.

void ombrexAttach(ParseContext *pParse, Token *, Token *, Token *) {
  ombrexErrorMsg(pParse, "not supported yet: ATTACH");
}

void ombrexDetach(ParseContext *pParse, Token *) {
  ombrexErrorMsg(pParse, "not supported yet: DETACH");
}
