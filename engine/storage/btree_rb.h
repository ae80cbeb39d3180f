// The in-memory tree backend: every table of a database is a red-black tree in memory,
// with no file, pager or lock. Used for ":memory:" databases, the temp database when the
// temporary storage is memory, and the virtual machine's transient tables. Transactions
// and statement checkpoints keep undo logs that a rollback replays backwards.
// Reached only through the TreeOps/CursorOps tables of btree.h.
// Threading: a memory tree belongs to one connection; no locks.
#ifndef OMBREX_BTREE_RB_H
#define OMBREX_BTREE_RB_H

#include "storage/btree.h"

// Creates an empty in-memory tree holding table 2, meta slot 2 set to 4. The three
// leading arguments (file name, omit-journal flag, cache size) are ignored.
// Returns: OMBREX_OK or OMBREX_NOMEM. On failure: *ppTree is null.
// Caller frees with: ombrexBtreeClose.
int ombrexRbtreeOpen(const char *zFilename, int omitJournal, int nCache, Tree **ppTree);

#endif  // OMBREX_BTREE_RB_H
