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

#endif  // OMBREX_VACUUM_H
