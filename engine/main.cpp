// The library interface: version words, result-code messages, the safety state
// machine, hooks and the connection and statement calls.
#include "main.h"

#include <string.h>

#include "os.h"
#include "util.h"

extern "C" {
// Most of these calls only read or write fields of the connection the caller passes in, and none
// checks that pointer for null. The setters store a function together with the argument it will be
// called with, so both change as a pair. The busy timeout is built on the same pair as the busy
// handler, with a callback defined further down. The last three functions keep the connection's
// magic word: ombrexSafetyOn and ombrexSafetyOff must alternate, and a broken pairing leaves the
// connection in the error state with the interrupt flag raised.
const char ombrex_version[] = "2.8.15";
const char ombrex_encoding[] = "iso8859";

const char *ombrex_libversion(void) { return ombrex_version; }
const char *ombrex_libencoding(void) { return ombrex_encoding; }

const char *ombrex_error_string(int rc) {
  static const char *const kMessages[] = {
      "not an error",
      "SQL logic error or missing database",
      "internal Ombrex implementation flaw",
      "access permission denied",
      "callback requested query abort",
      "database is locked",
      "database table is locked",
      "out of memory",
      "attempt to write a readonly database",
      "interrupted",
      "disk I/O error",
      "database disk image is malformed",
      "table or record not found",
      "database is full",
      "unable to open database file",
      "database locking protocol failure",
      "table contains no data",
      "database schema has changed",
      "too much data for one table row",
      "constraint failed",
      "datatype mismatch",
      "library routine called out of sequence",
      "kernel lacks large file support",
      "authorization denied",
      "auxiliary database format error",
      "bind index out of range",
      "file is encrypted or is not a database",
  };
  // The result code is the index into the table, so a code added without its message stops the
  // build here.
  static_assert(sizeof(kMessages) / sizeof(kMessages[0]) == OMBREX_NOTADB + 1);
  if (rc < 0 || rc > OMBREX_NOTADB) return "unknown error";
  return kMessages[rc];
}

int ombrex_last_insert_rowid(ombrex *db) { return db->lastRowid; }
int ombrex_changes(ombrex *db) { return db->changeCount; }
int ombrex_last_statement_changes(ombrex *db) { return db->lastStatementChanges; }

// This only raises a flag. The safety functions below raise the same one on misuse.
void ombrex_interrupt(ombrex *db) { db->flags |= FLAG_INTERRUPT; }

void ombrex_busy_handler(ombrex *db, int (*xBusy)(void *, const char *, int), void *pArg) {
  db->busyHandler = xBusy;
  db->busyArg = pArg;
}

// Shares its two fields with ombrex_busy_handler, so whichever was called last wins, and zero or a
// negative ms removes a custom handler too.
void ombrex_busy_timeout(ombrex *db, int ms) {
  if (ms > 0) {
    // The argument is the number of milliseconds itself cast to a pointer, so there is nothing to
    // allocate or free.
    db->busyHandler = ombrexBusyTimeoutCallback;
    db->busyArg = (void *)(intptr_t)ms;
  } else {
    db->busyHandler = nullptr;
    db->busyArg = nullptr;
  }
}

// Returns the previous argument, not the previous hook.
void *ombrex_trace(ombrex *db, void (*xTrace)(void *, const char *), void *pArg) {
  void *old = db->traceArg;
  db->traceHook = xTrace;
  db->traceArg = pArg;
  return old;
}

void *ombrex_commit_hook(ombrex *db, int (*xCommit)(void *), void *pArg) {
  void *old = db->commitArg;
  db->commitHook = xCommit;
  db->commitArg = pArg;
  return old;
}

void ombrex_progress_handler(ombrex *db, int nOps, int (*xProgress)(void *), void *pArg) {
  if (nOps > 0) {
    db->progressHandler = xProgress;
    db->progressOps = nOps;
    db->progressArg = pArg;
  } else {
    db->progressHandler = nullptr;
    db->progressOps = 0;
    db->progressArg = nullptr;
  }
}
}  // extern "C"

// count must be at least 1, since it indexes the tables as count - 1. kTotals holds the sum of the
// delays before each try, so no state is kept between calls.
int ombrexBusyTimeoutCallback(void *pArg, const char *, int count) {
  static const unsigned char kDelays[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 50};
  static const unsigned short kTotals[] = {0, 1, 3, 8, 18, 33, 53, 78, 103, 128, 178, 228};
  constexpr int kCount = (int)sizeof(kDelays);
  int timeout = (int)(intptr_t)pArg;
  int delay, prior;
  if (count <= kCount) {
    delay = kDelays[count - 1];
    prior = kTotals[count - 1];
  } else {
    delay = 100;
    // Past the table each try waits 100 ms: count 13 gives 228 + 50 + 0 = 278 already waited,
    // count 14 gives 378.
    prior = kTotals[kCount - 1] + kDelays[kCount - 1] + (count - kCount - 1) * 100;
  }
  // The last wait is cut to end on the timeout. With 100 ms, try 8 has prior 78 and sleeps 22
  // instead of 25; try 9 has prior 103 and returns 0 to give up.
  if (prior + delay > timeout) {
    delay = timeout - prior;
    if (delay <= 0) return 0;
  }
  ombrexOsSleep(delay);
  return 1;
}

int ombrexSafetyOn(Connection *db) {
  if (db->magic == CONN_MAGIC_OPEN && !db->wantToClose) {
    db->magic = CONN_MAGIC_BUSY;
    return 0;
  }
  // Entering while already busy lands here. Any other magic value is left untouched unless a close
  // is wanted, and the call still returns 1.
  if (db->magic == CONN_MAGIC_BUSY || db->magic == CONN_MAGIC_ERROR || db->wantToClose) {
    db->magic = CONN_MAGIC_ERROR;
    db->flags |= FLAG_INTERRUPT;
  }
  return 1;
}

int ombrexSafetyOff(Connection *db) {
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

int ombrexSafetyCheck(Connection *db) {
  if (db->programs != nullptr) {
    db->magic = CONN_MAGIC_ERROR;
    return 1;
  }
  return 0;
}
