// VACUUM: rebuilds the database file. Called by the grammar (code) and the virtual
// machine's Vacuum operation (the rebuild). Threading: one connection at a time.
#ifndef OMBREX_VACUUM_H
#define OMBREX_VACUUM_H

#include "build.h"

// name may be null.
void ombrexVacuum(ParseContext *pParse, Token *name);
// Returns: a result code. On failure: *pzErrMsg may hold a message.
// Caller frees with: ombrexFree (*pzErrMsg).
int ombrexRunVacuum(char **pzErrMsg, Connection *db);

#endif  // OMBREX_VACUUM_H
