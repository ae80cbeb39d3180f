// The connection record and the database entries hanging from it, and the safety
// state machine that catches calls made out of order. Every layer from the virtual
// machine up reaches its connection through these records; the record of upward calls
// (ConnectionUpcalls) is how the lower of those layers reach the higher ones.
// Threading: a connection is used by one thread at a time; only FLAG_INTERRUPT may be
// set from elsewhere (ombrex_interrupt).
#ifndef OMBREX_CONNECTION_H
#define OMBREX_CONNECTION_H

#include <stdint.h>

#include "ombrex.h"
#include "util/hash.h"

struct Connection;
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

// Calls from the virtual machine and the compiler up into the layers that own the
// in-memory schema (the compiler's schema records), the schema load, VACUUM's rebuild
// and closing (the library interface). The lower layers never name those functions:
// ombrex_open installs the library's record (ombrexLibraryUpcalls, api/main.h) and
// they call through it.
struct ConnectionUpcalls {
  int (*loadSchema)(Connection *db, char **pzErrMsg);  // ombrexInit
  void (*resetSchema)(Connection *db, int iDb);        // ombrexResetInternalSchema
  void (*commitSchema)(Connection *db);                // ombrexCommitInternalChanges
  void (*rollbackSchema)(Connection *db);              // ombrexRollbackInternalChanges
  void (*rollbackAll)(Connection *db);                 // ombrexRollbackAll
  int (*vacuum)(char **pzErrMsg, Connection *db);      // ombrexRunVacuum
  void (*close)(Connection *db);                       // ombrex_close
};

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
  const ConnectionUpcalls *upcalls;  // installed by ombrex_open
};

// Enter the library: OPEN -> BUSY. Returns: 0 to go on, 1 to stop with OMBREX_MISUSE.
// A call while BUSY or ERROR, or once the connection waits to close, moves to ERROR
// and raises the interrupt flag.
inline int ombrexSafetyOn(Connection *db) {
  if (db == nullptr) return 1;
  if (db->magic == CONN_MAGIC_OPEN && !db->wantToClose) {
    db->magic = CONN_MAGIC_BUSY;
    return 0;
  }
  if (db->magic == CONN_MAGIC_BUSY || db->magic == CONN_MAGIC_ERROR || db->wantToClose) {
    db->magic = CONN_MAGIC_ERROR;
    db->flags |= FLAG_INTERRUPT;
  }
  return 1;
}

// Leave the library: BUSY -> OPEN. Returns: 0 to go on, 1 to stop with OMBREX_MISUSE.
inline int ombrexSafetyOff(Connection *db) {
  if (db == nullptr) return 1;
  if (db->magic == CONN_MAGIC_BUSY && !db->wantToClose) {
    db->magic = CONN_MAGIC_OPEN;
    return 0;
  }
  if (db->magic == CONN_MAGIC_OPEN || db->magic == CONN_MAGIC_ERROR || db->wantToClose) {
    db->magic = CONN_MAGIC_ERROR;
    db->flags |= FLAG_INTERRUPT;
  }
  return 1;
}

// Returns: 1 (and moves to ERROR) when programs are still open, else 0.
inline int ombrexSafetyCheck(Connection *db) {
  if (db == nullptr) return 1;
  if (db->programs != nullptr) {
    db->magic = CONN_MAGIC_ERROR;
    return 1;
  }
  return 0;
}

#endif  // OMBREX_CONNECTION_H
