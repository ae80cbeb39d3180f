// PRAGMA statements. Called by the grammar. Threading: one compilation at a time.
#ifndef OMBREX_PRAGMA_H
#define OMBREX_PRAGMA_H

#include "build.h"

// value == name asks for the current value; minusFlag prefixes the value with "-".
void ombrexPragma(ParseContext *pParse, Token *name, Token *value, int minusFlag);

#endif  // OMBREX_PRAGMA_H
