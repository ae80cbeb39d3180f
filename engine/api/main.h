// The library interface's own internals: the schema load, the rollback of everything,
// the default busy handler, and the record of upward calls that ombrex_open installs on
// every connection. The connection record itself is in vm/connection.h.
#ifndef OMBREX_MAIN_H
#define OMBREX_MAIN_H

#include "vm/connection.h"

// Loads the schema of every database not loaded yet (temp last), then upgrades an old
// main database. Does nothing while a load is in progress.
// Returns: OMBREX_OK or the failing code. On failure: the message is in *pzErrMsg.
int ombrexInit(Connection *db, char **pzErrMsg);

// Rolls back every open tree and resets the whole in-memory schema.
void ombrexRollbackAll(Connection *db);

// The default busy handler installed by ombrex_busy_timeout; pArg holds the timeout
// in milliseconds.
int ombrexBusyTimeoutCallback(void *pArg, const char *zName, int count);

// The record ombrex_open installs as Connection::upcalls: the schema load and
// rollback-all above, the compiler's schema-cache calls, VACUUM's rebuild and
// ombrex_close. A connection built by hand (tests, benchmarks) installs it too.
extern const ConnectionUpcalls ombrexLibraryUpcalls;

#endif  // OMBREX_MAIN_H
