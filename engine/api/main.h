// The connection record and the database entries hanging from it, the safety state
// machine that catches calls made out of order, and the tree factory. Every layer of
// the engine reaches its connection through these records.
// Threading: a connection is used by one thread at a time; only FLAG_INTERRUPT may be
// set from elsewhere (ombrex_interrupt).
#ifndef OMBREX_MAIN_H
#define OMBREX_MAIN_H

#include <stdint.h>

#include "util/hash.h"
#include "ombrex.h"

struct Tree;
struct VdbeProgram;

// Connection flags.
enum : uint32_t {
  FLAG_VDBE_TRACE = 0x001,
  FLAG_INITIALIZED = 0x002,
  FLAG_INTERRUPT = 0x004,
  FLAG_IN_TRANSACTION = 0x008,
  FLAG_INTERNAL_CHANGES = 0x010,
  FLAG_FULL_COLUMN_NAMES = 0x020,
  FLAG_SHORT_COLUMN_NAMES = 0x040,
  FLAG_COUNT_CHANGES = 0x080,
  FLAG_EMPTY_RESULT_CALLBACKS = 0x100,
  FLAG_SHOW_DATATYPES = 0x200,
};

// Safety states held in Connection::magic.
enum : uint32_t {
  CONN_MAGIC_BUSY = 0xf03b7906,
  CONN_MAGIC_OPEN = 0xa029a697,
  CONN_MAGIC_CLOSED = 0x9f3c2d33,
  CONN_MAGIC_ERROR = 0xb5357930,
};

// DatabaseEntry::entryFlags.
enum : unsigned char {
  DBE_TRANSACTION_CODED = 0x01,
  DBE_COOKIE_VERIFIED = 0x02,
  DBE_SCHEMA_LOADED = 0x04,
  DBE_VIEWS_COLUMNED = 0x08,
};

constexpr int MAX_ATTACHED = 10;
constexpr int MAX_DATABASES = MAX_ATTACHED + 2;
constexpr int DEFAULT_CACHE_SIZE = 2000;
constexpr int TEMP_CACHE_SIZE = 500;

// Entry 0 is main, entry 1 temp, entries 2..11 attached databases.
struct DatabaseEntry {
  char *name;         // "main"/"temp" (constant) or the ATTACH name (owned)
  Tree *tree;         // null while closed; temp opens lazily
  int schemaCookie;   // as last read from this database
  HashTable tables;       // Table by name (key is the table's own name, len+1)
  HashTable indices;      // Index by name
  HashTable triggers;     // Trigger by name
  HashTable foreignKeys;  // first ForeignKey referencing a name (key copied)
  unsigned char inTransaction;  // 0 none, 1 transaction, 2 plus a statement checkpoint
  unsigned char entryFlags;     // DBE_* bits
};

typedef int (*ombrexBusyFn)(void *, const char *, int);
typedef int (*ombrexAuthFn)(void *, int, const char *, const char *, const char *, const char *);

struct Connection {
  int dbCount;
  DatabaseEntry *dbs;
  DatabaseEntry staticDbs[2];
  uint32_t flags;
  unsigned char fileFormat;
  unsigned char safetyLevel;
  unsigned char wantToClose;
  unsigned char tempStore;
  unsigned char onError;
  int nextCookie;
  int cacheSize;
  void *busyArg;
  ombrexBusyFn busyHandler;
  void *commitArg;
  int (*commitHook)(void *);
  HashTable functions;
  int lastRowid;
  int priorNewRowid;
  volatile uint32_t magic;
  int changeCount;
  int lastStatementChanges;
  int statementChanges;
  int initDb;
  int initRootPage;
  unsigned char initBusy;
  unsigned char upgradeBusy;  // the format upgrade's statements are running
  VdbeProgram *programs;
  void (*traceHook)(void *, const char *);
  void *traceArg;
  ombrexAuthFn authorizer;
  void *authArg;
  int (*progressHandler)(void *);
  void *progressArg;
  int progressOps;
  uint32_t dbListChanges;  // counts changes of the dbs array (ATTACH, DETACH, drops)
};

// Enter the library: OPEN -> BUSY. Returns: 0 to go on, 1 to stop with OMBREX_MISUSE.
int ombrexSafetyOn(Connection *db);
// Leave the library: BUSY -> OPEN. Returns: 0 to go on, 1 to stop with OMBREX_MISUSE.
int ombrexSafetyOff(Connection *db);
// Returns: 1 (and moves to ERROR) when programs are still open, else 0.
int ombrexSafetyCheck(Connection *db);

// Loads the schema of every database not loaded yet (temp last), then upgrades an old
// main database. Does nothing while a load is in progress.
// Returns: OMBREX_OK or the failing code. On failure: the message is in *pzErrMsg.
int ombrexInit(Connection *db, char **pzErrMsg);

// Rolls back every open tree and resets the whole in-memory schema.
void ombrexRollbackAll(Connection *db);

// The connection's in-memory schema cache as the virtual machine sees it at commit,
// rollback and schema-cookie failure (defined with the schema records, build.cpp):
// drop database iDb's schema (0: all), keep the changes, or discard them.
void ombrexResetInternalSchema(Connection *db, int iDb);
void ombrexCommitInternalChanges(Connection *db);
void ombrexRollbackInternalChanges(Connection *db);

// Opens the tree backend for a database entry: ":memory:" and (with tempStore 2) a
// null name give an in-memory tree; anything else a file tree.
// Returns: OMBREX_OK or the backend's code. On failure: *ppTree is null.
int ombrexBtreeFactory(Connection *db, const char *zFilename, int omitJournal, int nCache,
                       Tree **ppTree);

// The default busy handler installed by ombrex_busy_timeout; pArg holds the timeout
// in milliseconds.
int ombrexBusyTimeoutCallback(void *pArg, const char *zName, int count);

#endif  // OMBREX_MAIN_H
