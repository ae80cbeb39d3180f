// VACUUM's rebuild of the database file, run by the virtual machine's Vacuum operation
// through the connection's record of upward calls. Threading: one connection at a time.
#ifndef OMBREX_VACUUM_H
#define OMBREX_VACUUM_H

#include "vm/connection.h"

// Returns: a result code. On failure: *pzErrMsg may hold a message.
// Caller frees with: ombrexFree (*pzErrMsg).
int ombrexRunVacuum(char **pzErrMsg, Connection *db);
// The copying half of the rebuild: the stored default synchronous and cache-size
// settings, then every CREATE statement of dbOld's main schema (views last) and every
// row of its tables, run on dbNew as SQL. Both connections must be idle (OPEN).
// Returns: the code of the last statement run on a row; OMBREX_ERROR when a failure
// stopped the copy (OMBREX_INTERRUPT when that failure was an interrupt).
// On failure: *pzErr holds the failing statement's message, or null.
// Caller frees with: ombrexFree (*pzErr), also on success.
int ombrexVacuumCopy(Connection *dbOld, Connection *dbNew, char **pzErr);
// At open: removes the copy that a killed VACUUM left beside the main database file
// ("-vacuum" after its name), when the connection can take the database's write lock
// at once (a running VACUUM holds it from before its copy exists until the copy has no
// name); the lock is let go again. Nothing is reported: a copy that stays is removed
// by a later open or the next VACUUM.
void ombrexVacuumRemoveStaleCopy(Connection *db);

#endif  // OMBREX_VACUUM_H
