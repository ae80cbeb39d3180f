// The execution loop's transaction, cursor and tree-access operations that are too
// long to sit in its switch: Transaction, OpenRead and OpenWrite, MoveTo and MoveLt,
// IsUnique, NotExists, NewRecno, PutIntKey and PutStrKey, IdxPut (with the sorted build
// of a new index) and Close, IntegrityCk. The helpers' contract is in vdbe_ops.h.
#include <limits.h>
#include <stdio.h>
#include <string.h>

#include "storage/btree.h"
#include "os/random.h"
#include "vm/func.h"
#include "util/testhooks.h"
#include "util/util.h"
#include "vm/vdbe.h"
#include "vm/vdbe_ops.h"

// Prepares slot i for an open operation: grows the slot array as needed (new slots
// zero-filled), closes what the slot held and leaves it zero-filled on no row.
// Returns: OMBREX_OK, OMBREX_NOMEM, or OMBREX_INTERNAL for a negative slot number.
int ombrexVdbePrepareCursorSlot(VdbeProgram *p, int i, VdbeCursor **ppCx) {
  *ppCx = nullptr;
  if (i < 0) return OMBREX_INTERNAL;
  if (i >= p->cursorCount) {
    VdbeCursor *a = (VdbeCursor *)ombrexRealloc(p->cursors, (long long)(i + 1) * sizeof(VdbeCursor));
    if (a == nullptr) return OMBREX_NOMEM;
    memset(a + p->cursorCount, 0, (size_t)(i + 1 - p->cursorCount) * sizeof(VdbeCursor));
    p->cursors = a;
    p->cursorCount = i + 1;
  }
  VdbeCursor *pCx = &p->cursors[i];
  if (p->keyBatch && p->keyBatchCursor == i) ombrexVdbeKeyBatchFree(p);
  ombrexVdbeCleanupCursor(pCx);
  pCx->nullRow = 1;
  *ppCx = pCx;
  return OMBREX_OK;
}

// Asks the connection's busy handler whether to try again after the count-th refusal.
// Returns: true to retry. On false the program's message is "database is locked".
static bool askBusyHandler(VdbeProgram *p, const char *zName, int count) {
  Connection *db = p->db;
  if (db->busyHandler(db->busyArg, zName ? zName : "", count)) return true;
  ombrexSetString(&p->errorMessage, ombrex_error_string(OMBREX_BUSY), (char *)nullptr);
  return false;
}

// NewRecno's random choice for a table that holds the largest record number: near
// the previous random number first, then small numbers below 2^24, then any.
// Returns: OMBREX_OK with *pV free in the table, OMBREX_FULL, or a tree failure.
static int randomRecno(Connection *db, TreeCursor *pCrsr, int *pV) {
  uint32_t v = (uint32_t)db->priorNewRowid;
  int attempts = 0;
  int rc = OMBREX_OK;
  int res = 0;
  do {
    if (v == 0 || attempts > 2) {
      ombrexRandomness(4, &v);
      if (attempts < 5) v &= 0xffffff;
    } else {
      unsigned char r = 0;
      ombrexRandomness(1, &r);
      v += 1u + r;
    }
    if (v == 0) continue;  // never tried; drawn again without counting an attempt
    int iKey = recnoToKey((int)v);
    rc = ombrexBtreeMoveto(pCrsr, &iKey, 4, &res);
    attempts++;
  } while (rc == OMBREX_OK && res == 0 && attempts < 1000);
  db->priorNewRowid = (int)v;
  *pV = (int)v;
  if (rc == OMBREX_OK && res == 0) return OMBREX_FULL;
  return OMBREX_OK;
}

int ombrexOpTransaction(VdbeProgram *p, VdbeOperation *pOp) {
  StackValue *pTos = p->stackTop;
  Connection *db = p->db;
  int rc = OMBREX_OK;
  int i = pOp->p1;
  if (i < 0 || i >= db->dbCount) {
    return vdbeLeave(p, pTos, OMBREX_INTERNAL);
  }
  DatabaseEntry *pDb = &db->dbs[i];
  if (pDb->inTransaction) return vdbeLeave(p, pTos, OMBREX_OK);
  int busyCount = 0;
  while (pDb->tree != nullptr) {
    rc = ombrexBtreeBeginTrans(pDb->tree);
    if (rc == OMBREX_READONLY) rc = OMBREX_OK;  // read-only statements still run
    if (rc != OMBREX_BUSY) break;
    if (db->busyHandler == nullptr) {
      p->rollbackOnError = 1;
      p->rc = OMBREX_BUSY;
      return vdbeLeave(p, pTos, VDBE_BUSY_RETURN);
    }
    if (!askBusyHandler(p, "", ++busyCount)) break;
  }
  if (rc != OMBREX_OK && rc != OMBREX_BUSY) return vdbeLeave(p, pTos, rc);
  // A busy database the handler gave up on ends the program here, and no transaction
  // began on it: marking it as in one would let the next statement of this connection
  // (run before this program is finalized) skip taking the lock and write without it.
  if (rc == OMBREX_OK) pDb->inTransaction = 1;
  p->rollbackOnError = 1;
  return vdbeLeave(p, pTos, rc);
}

static IndexKeyBatch *newKeyBatch();

int ombrexOpOpen(VdbeProgram *p, VdbeOperation *pOp) {
  StackValue *pTos = p->stackTop;
  Connection *db = p->db;
  int rc = OMBREX_OK;
  int wrFlag = pOp->opcode == OP_OpenWrite;
  int nPopped = 0;
  if (!(pTos->typeFlags & VAL_INT)) ombrexValueToInt(pTos);
  int iDb = pTos->intValue;
  pTos--;  // an integer owns nothing; it can be put back for a busy return
  nPopped++;
  int iRoot = pOp->p2;
  if (iRoot <= 0) {
    if (!(pTos->typeFlags & VAL_INT)) ombrexValueToInt(pTos);
    iRoot = pTos->intValue;
    pTos--;
    nPopped++;
    if (iRoot < 2) {
      ombrexSetString(&p->errorMessage, "root page number less than 2", (char *)nullptr);
      return vdbeLeave(p, pTos, OMBREX_INTERNAL);
    }
  }
  if (iDb < 0 || iDb >= db->dbCount) {
    return vdbeLeave(p, pTos, OMBREX_INTERNAL);
  }
  VdbeCursor *pCx;
  rc = ombrexVdbePrepareCursorSlot(p, pOp->p1, &pCx);
  if (rc == OMBREX_NOMEM) return vdbeLeave(p, pTos, VDBE_NO_MEM);
  if (rc != OMBREX_OK) return vdbeLeave(p, pTos, rc);
  Tree *pTree = db->dbs[iDb].tree;
  int busyCount = 0;
  while (pTree != nullptr) {
    rc = ombrexBtreeCursor(pTree, iRoot, wrFlag, &pCx->treeCursor);
    if (rc != OMBREX_BUSY) break;
    if (db->busyHandler == nullptr) {
      p->rc = OMBREX_BUSY;
      return vdbeLeave(p, pTos + nPopped, VDBE_BUSY_RETURN);
    }
    if (!askBusyHandler(p, pOp->p3, ++busyCount)) break;
  }
  if (rc == OMBREX_OK && wrFlag && pOp->p2 <= 0 && iRoot == p->freshIndexRoot &&
      iDb == p->freshIndexDb && pOp->p1 <= SHRT_MAX) {
    // The new, still empty index of a CREATE INDEX: in a file its keys are gathered and
    // put in key order (see putKeyBatch). An in-memory tree takes keys in any order as
    // cheaply as sorted ones, and sorting would only add to its time.
    p->freshIndexRoot = 0;
    if (ombrexBtreePager(pTree) == nullptr) return vdbeLeave(p, pTos, rc);
    p->keyBatch = newKeyBatch();
    if (p->keyBatch == nullptr) return vdbeLeave(p, pTos, VDBE_NO_MEM);
    p->keyBatchCursor = (short)pOp->p1;
  }
  return vdbeLeave(p, pTos, rc);
}

int ombrexOpMoveTo(VdbeProgram *p, VdbeOperation *pOp) {
  StackValue *pTos = p->stackTop;
  int rc = OMBREX_OK;
  VdbeCursor *pCx = cursorSlot(p, pOp->p1);
  if (pCx && pCx->treeCursor) {
    TreeCursor *pCrsr = pCx->treeCursor;
    int res = 0;
    pCx->nullRow = 0;
    if (pTos->typeFlags & VAL_INT) {
      int iKey = recnoToKey(pTos->intValue);
      if (pOp->opcode == OP_MoveTo && pOp->p2 == 0) {
        // Deferred: the tree is not touched until the row is used.
        pCx->seekTarget = iKey;
        pCx->seekPending = 1;
        pTos = popStack(pTos, 1);
        return vdbeLeave(p, pTos, OMBREX_OK);
      }
      rc = ombrexBtreeMoveto(pCrsr, &iKey, 4, &res);
      pCx->lastRecno = pTos->intValue;
      pCx->recnoValid = res == 0;
    } else {
      ombrexValueToText(pTos);
      rc = ombrexBtreeMoveto(pCrsr, pTos->text, pTos->byteLength, &res);
      pCx->recnoValid = 0;
    }
    pCx->seekPending = 0;
    // A seek that failed (an unreadable page) leaves the cursor anywhere: going
    // on would read or change the wrong entry.
    if (rc != OMBREX_OK) {
      pCx->recnoValid = 0;
      return vdbeLeave(p, pTos, rc);
    }
    if (pOp->opcode == OP_MoveTo) {
      // Leaves the cursor on the first entry >= the key.
      if (res < 0) {
        int end = 0;
        rc = ombrexBtreeNext(pCrsr, &end);
        if (rc != OMBREX_OK) return vdbeLeave(p, pTos, rc);
        pCx->recnoValid = 0;
        if (end && pOp->p2 > 0) p->pc = pOp->p2 - 1;
      }
    } else {
      // Leaves the cursor on the last entry < the key.
      int noEntry;
      if (res >= 0) {
        int start = 0;
        rc = ombrexBtreePrevious(pCrsr, &start);
        if (rc != OMBREX_OK) return vdbeLeave(p, pTos, rc);
        pCx->recnoValid = 0;
        noEntry = start;
      } else {
        int n = 0;
        noEntry = ombrexBtreeKeySize(pCrsr, &n) != OMBREX_OK || n == 0;
      }
      if (noEntry && pOp->p2 > 0) p->pc = pOp->p2 - 1;
    }
  }
  pTos = popStack(pTos, 1);
  return vdbeLeave(p, pTos, OMBREX_OK);
}

int ombrexOpIsUnique(VdbeProgram *p, VdbeOperation *pOp) {
  StackValue *pTos = p->stackTop;
  int rc = OMBREX_OK;
  if (!(pTos->typeFlags & VAL_INT)) ombrexValueToInt(pTos);
  int R = pTos->intValue;
  pTos = popStack(pTos, 1);
  VdbeCursor *pCx = cursorSlot(p, pOp->p1);
  if (pCx == nullptr || pCx->treeCursor == nullptr) return vdbeLeave(p, pTos, OMBREX_OK);
  TreeCursor *pCrsr = pCx->treeCursor;
  ombrexValueToText(pTos);  // K: an index key ending in its record number
  int nPrefix = pTos->byteLength - 4;
  if (nPrefix < 0) {
    return vdbeLeave(p, pTos, OMBREX_CORRUPT);
  }
  int res = 0;
  rc = ombrexBtreeMoveto(pCrsr, pTos->text, nPrefix, &res);
  if (rc != OMBREX_OK) return vdbeLeave(p, pTos, rc);
  if (res < 0) {
    int end = 0;
    rc = ombrexBtreeNext(pCrsr, &end);
    if (rc != OMBREX_OK) return vdbeLeave(p, pTos, rc);
    if (end) {
      p->pc = pOp->p2 - 1;
      return vdbeLeave(p, pTos, OMBREX_OK);
    }
  }
  rc = ombrexBtreeKeyCompare(pCrsr, pTos->text, nPrefix, 4, &res);
  if (rc != OMBREX_OK) return vdbeLeave(p, pTos, rc);
  if (res > 0) {
    p->pc = pOp->p2 - 1;
    return vdbeLeave(p, pTos, OMBREX_OK);
  }
  int v = 0;
  if (!trailingRecno(pCrsr, &v)) {
    return vdbeLeave(p, pTos, OMBREX_CORRUPT);
  }
  if (v == R) {
    p->pc = pOp->p2 - 1;  // the only match is the row itself
    return vdbeLeave(p, pTos, OMBREX_OK);
  }
  pTos++;  // the conflicting row
  pTos->intValue = v;
  pTos->typeFlags = VAL_INT;
  return vdbeLeave(p, pTos, OMBREX_OK);
}

int ombrexOpNotExists(VdbeProgram *p, VdbeOperation *pOp) {
  StackValue *pTos = p->stackTop;
  VdbeCursor *pCx = cursorSlot(p, pOp->p1);
  if (pCx && pCx->treeCursor) {
    if (!(pTos->typeFlags & VAL_INT)) ombrexValueToInt(pTos);
    int iKey = recnoToKey(pTos->intValue);
    int res = 0;
    int rc2 = ombrexBtreeMoveto(pCx->treeCursor, &iKey, 4, &res);
    pCx->lastRecno = pTos->intValue;
    pCx->recnoValid = res == 0;
    pCx->nullRow = 0;
    pCx->seekPending = 0;
    if (rc2 != OMBREX_OK) {
      // Not knowing whether the row exists is not its absence.
      pCx->recnoValid = 0;
      return vdbeLeave(p, pTos, rc2);
    }
    if (res != 0) {
      p->pc = pOp->p2 - 1;
      pCx->recnoValid = 0;
    }
  }
  pTos = popStack(pTos, 1);
  return vdbeLeave(p, pTos, OMBREX_OK);
}

int ombrexOpNewRecno(VdbeProgram *p, VdbeOperation *pOp) {
  StackValue *pTos = p->stackTop;
  Connection *db = p->db;
  int rc = OMBREX_OK;
  VdbeCursor *pCx = cursorSlot(p, pOp->p1);
  int v = 0;
  if (pCx && pCx->treeCursor) {
    TreeCursor *pCrsr = pCx->treeCursor;
    if (!pCx->useRandomRecno) {
      if (pCx->nextRecnoValid) {
        v = pCx->nextRecno;
      } else {
        int empty = 0;
        rc = ombrexBtreeLast(pCrsr, &empty);
        if (rc != OMBREX_OK) return vdbeLeave(p, pTos, rc);
        if (empty) {
          v = 1;
        } else {
          int k = 0;
          ombrexBtreeKey(pCrsr, 0, 4, (char *)&k);
          int last = keyToRecno(k);
          if (last == INT_MAX) {
            pCx->useRandomRecno = 1;
            v = last;
          } else {
            v = last + 1;
          }
        }
      }
      if (v <= INT_MAX - 1) {
        pCx->nextRecno = v + 1;
        pCx->nextRecnoValid = 1;
      } else {
        pCx->nextRecnoValid = 0;
      }
    }
    if (pCx->useRandomRecno) {
      rc = randomRecno(db, pCrsr, &v);
      if (rc != OMBREX_OK) return vdbeLeave(p, pTos, rc);
    }
    pCx->recnoValid = 0;
    pCx->seekPending = 0;
  }
  pTos++;
  pTos->intValue = v;
  pTos->typeFlags = VAL_INT;
  return vdbeLeave(p, pTos, OMBREX_OK);
}

int ombrexOpPutKey(VdbeProgram *p, VdbeOperation *pOp) {
  StackValue *pTos = p->stackTop;
  Connection *db = p->db;
  int rc = OMBREX_OK;
  StackValue *pNos = pTos - 1;
  VdbeCursor *pCx = cursorSlot(p, pOp->p1);
  if (pCx && (pCx->treeCursor || pCx->pseudoTable)) {
    int iKey = 0;
    const char *zKey;
    int nKey;
    if (pOp->opcode == OP_PutIntKey) {
      if (!(pNos->typeFlags & VAL_INT)) ombrexValueToInt(pNos);
      int recno = pNos->intValue;
      if (pOp->p2 & 1) db->changeCount++;
      if (pOp->p2 & 2) db->lastRowid = recno;
      if (pOp->p2 & 4) db->statementChanges++;
      if (pCx->nextRecnoValid && recno >= pCx->nextRecno) pCx->nextRecnoValid = 0;
      iKey = recnoToKey(recno);
      zKey = (const char *)&iKey;
      nKey = 4;
    } else {
      ombrexValueToText(pNos);
      zKey = pNos->text;
      nKey = pNos->byteLength;
    }
    if (!(pTos->typeFlags & (VAL_NULL | VAL_STR))) ombrexValueToText(pTos);
    bool noData = (pTos->typeFlags & VAL_NULL) != 0;  // stored as empty data
    const char *zData = noData ? "" : pTos->text;
    int nData = noData ? 0 : pTos->byteLength;
    if (pCx->pseudoTable) {
      ombrexFree(pCx->pseudoData);
      pCx->pseudoData = nullptr;
      pCx->pseudoKey = iKey;
      pCx->pseudoLength = nData;
      if (!noData && (pTos->typeFlags & VAL_DYN)) {
        pCx->pseudoData = pTos->text;  // taken over
        pTos->typeFlags = VAL_NULL;
        pTos->text = nullptr;
      } else if (nData > 0) {
        pCx->pseudoData = (char *)ombrexMallocRaw(nData);
        if (pCx->pseudoData == nullptr) {
          pCx->pseudoLength = 0;
          return vdbeLeave(p, pTos, VDBE_NO_MEM);
        }
        memcpy(pCx->pseudoData, zData, nData);
      }
      pCx->nullRow = 0;
    } else {
      rc = ombrexBtreeInsert(pCx->treeCursor, zKey, nKey, zData, nData);
    }
    pCx->recnoValid = 0;
    pCx->seekPending = 0;
  }
  pTos = popStack(pTos, 2);
  return vdbeLeave(p, pTos, rc);
}

// Puts one key into an index; for a unique index (unique set) an entry equal to the key
// but for its trailing record number is refused with OMBREX_CONSTRAINT and zMsg.
// Returns: OMBREX_OK, OMBREX_CONSTRAINT or the tree's code.
static int putIndexKey(VdbeProgram *p, TreeCursor *pCrsr, const char *zKey, int nKey, int unique,
                       const char *zMsg) {
  int rc = OMBREX_OK;
  if (unique && nKey >= 4) {
    int res = 0;
    rc = ombrexBtreeMoveto(pCrsr, zKey, nKey - 4, &res);
    if (rc != OMBREX_OK) return rc;
    for (int pass = 0; res != 0 && pass < 2; pass++) {
      int n = 0, c = 1;
      ombrexBtreeKeySize(pCrsr, &n);
      if (n == nKey) {
        // A comparison that failed must not pass for "no duplicate".
        rc = ombrexBtreeKeyCompare(pCrsr, zKey, nKey - 4, 4, &c);
        if (rc != OMBREX_OK) return rc;
      }
      if (n == nKey && c == 0) {
        if (zMsg && zMsg[0]) ombrexSetString(&p->errorMessage, zMsg, (char *)nullptr);
        return OMBREX_CONSTRAINT;
      }
      if (res > 0 || pass == 1) break;
      int end = 0;
      rc = ombrexBtreeNext(pCrsr, &end);
      if (rc != OMBREX_OK) return rc;
    }
  }
  return ombrexBtreeInsert(pCrsr, zKey, nKey, "", 0);
}

// ---- Sorted index builds ----------------------------------------------------------------
//
// A new index of a file database filled from its table's rows (the cursor that opens on
// the tree this run's CreateIndex made: CREATE INDEX) gathers its keys instead of
// putting each into the tree as its row comes. When the cursor closes, the keys are sorted and put in key order:
// each lands after the last, so the tree is built from its first leaf to its last, each
// leaf filled before the next is begun, without a search from the root or a balancing
// per key. A unique index finds its duplicates side by side in the sorted keys, before
// anything is written. Keys beyond a bound of memory are put batch by batch (each
// sorted); a batch after the first goes in as single keys do, each checked against the
// tree. A gathering cursor takes only IdxPut until it is closed.

constexpr int KEY_CHUNK_BYTES = 64 * 1024;
constexpr long long KEY_BATCH_BYTES = 32LL * 1024 * 1024;  // held before a batch is put
constexpr int MIN_KEY_SLOTS = 1024;

long long ombrexTestKeyBatchBytes = 0;

struct KeyChunk {
  KeyChunk *next;
  int used, size;  // the key bytes follow the header
};

struct BatchedKey {
  uint64_t prefix;  // the first 8 bytes, big-endian, zero-padded: most comparisons end here
  const unsigned char *key;
  int length;
};

struct IndexKeyBatch {
  KeyChunk *chunks;  // the one being filled first
  BatchedKey *keys;
  int count, capacity;
  long long bytes;     // the keys' bytes and table entries: what the bound limits
  int unique;          // IdxPut's p2
  const char *message; // IdxPut's p3 (the program's, static)
  unsigned char treeFilled;  // a batch went in already
};

// Returns: an empty batch, or null (out of memory).
static IndexKeyBatch *newKeyBatch() { return (IndexKeyBatch *)ombrexMalloc(sizeof(IndexKeyBatch)); }

static void freeKeyChunks(IndexKeyBatch *b) {
  while (b->chunks) {
    KeyChunk *c = b->chunks;
    b->chunks = c->next;
    ombrexFree(c);
  }
  b->bytes = 0;
}

void ombrexVdbeKeyBatchFree(VdbeProgram *p) {
  IndexKeyBatch *b = p->keyBatch;
  if (b == nullptr) return;
  p->keyBatch = nullptr;
  freeKeyChunks(b);
  ombrexFree(b->keys);
  ombrexFree(b);
}

// Returns: OMBREX_OK or OMBREX_NOMEM (nothing gathered).
static int gatherKey(IndexKeyBatch *b, const char *zKey, int nKey) {
  if (b->count == b->capacity) {
    int n = b->capacity < MIN_KEY_SLOTS ? MIN_KEY_SLOTS : 2 * b->capacity;
    BatchedKey *a = (BatchedKey *)ombrexRealloc(b->keys, (long long)n * sizeof(BatchedKey));
    if (a == nullptr) return OMBREX_NOMEM;
    b->keys = a;
    b->capacity = n;
  }
  KeyChunk *c = b->chunks;
  if (c == nullptr || c->size - c->used < nKey) {
    int size = nKey > KEY_CHUNK_BYTES ? nKey : KEY_CHUNK_BYTES;
    c = (KeyChunk *)ombrexMallocRaw((long long)sizeof(KeyChunk) + size);
    if (c == nullptr) return OMBREX_NOMEM;
    c->next = b->chunks;
    c->used = 0;
    c->size = size;
    b->chunks = c;
  }
  unsigned char *dst = (unsigned char *)(c + 1) + c->used;
  memcpy(dst, zKey, (size_t)nKey);
  c->used += nKey;
  uint64_t prefix = 0;
  for (int i = 0; i < 8; i++) prefix = (prefix << 8) | (i < nKey ? dst[i] : 0u);
  b->keys[b->count++] = BatchedKey{prefix, dst, nKey};
  b->bytes += nKey + (long long)sizeof(BatchedKey);
  return OMBREX_OK;
}

// The trees' order: bytes as unsigned values, a prefix before the longer key.
static inline bool keyBefore(const BatchedKey &a, const BatchedKey &b) {
  if (a.prefix != b.prefix) return a.prefix < b.prefix;
  int n = a.length < b.length ? a.length : b.length;
  int r = memcmp(a.key, b.key, (size_t)n);
  return r != 0 ? r < 0 : a.length < b.length;
}

// Sorts the gathered keys (a stable merge sort: runs of 16 by insertion, then merged).
// Returns: OMBREX_OK or OMBREX_NOMEM.
static int sortKeys(IndexKeyBatch *b) {
  int n = b->count;
  BatchedKey *a = b->keys;
  constexpr int RUN = 16;
  for (int lo = 0; lo < n; lo += RUN) {
    int hi = lo + RUN < n ? lo + RUN : n;
    for (int i = lo + 1; i < hi; i++) {
      BatchedKey k = a[i];
      int j = i;
      while (j > lo && keyBefore(k, a[j - 1])) {
        a[j] = a[j - 1];
        j--;
      }
      a[j] = k;
    }
  }
  if (n <= RUN) return OMBREX_OK;
  BatchedKey *tmp = (BatchedKey *)ombrexMallocRaw((long long)n * sizeof(BatchedKey));
  if (tmp == nullptr) return OMBREX_NOMEM;
  BatchedKey *src = a, *dst = tmp;
  for (int width = RUN; width < n; width *= 2) {
    for (int lo = 0; lo < n; lo += 2 * width) {
      int mid = lo + width < n ? lo + width : n;
      int hi = lo + 2 * width < n ? lo + 2 * width : n;
      int i = lo, j = mid, k = lo;
      // Runs already in order (rows that came in key order) are copied as they are.
      if (j >= hi || !keyBefore(src[j], src[j - 1])) {
        memcpy(dst + lo, src + lo, (size_t)(hi - lo) * sizeof(BatchedKey));
        continue;
      }
      while (i < mid && j < hi) dst[k++] = keyBefore(src[j], src[i]) ? src[j++] : src[i++];
      while (i < mid) dst[k++] = src[i++];
      while (j < hi) dst[k++] = src[j++];
    }
    BatchedKey *t = src;
    src = dst;
    dst = t;
  }
  if (src != a) memcpy(a, src, (size_t)n * sizeof(BatchedKey));
  ombrexFree(tmp);
  return OMBREX_OK;
}

// Puts the gathered keys into the index in key order and empties the batch.
// Returns: OMBREX_OK, OMBREX_CONSTRAINT (a unique index met a duplicate: the message is
// set), OMBREX_NOMEM, or the tree's code.
static int putKeyBatch(VdbeProgram *p, VdbeCursor *pCx) {
  IndexKeyBatch *b = p->keyBatch;
  int rc = sortKeys(b);
  if (rc != OMBREX_OK) return rc;
  const BatchedKey *k = b->keys;
  if (!b->treeFilled && b->unique) {
    for (int i = 1; i < b->count; i++) {
      if (k[i].length == k[i - 1].length && k[i].length >= 4 &&
          memcmp(k[i].key, k[i - 1].key, (size_t)k[i].length - 4) == 0) {
        if (b->message && b->message[0]) {
          ombrexSetString(&p->errorMessage, b->message, (char *)nullptr);
        }
        return OMBREX_CONSTRAINT;
      }
    }
  }
  for (int i = 0; i < b->count && rc == OMBREX_OK; i++) {
    const char *z = (const char *)k[i].key;
    rc = b->treeFilled ? putIndexKey(p, pCx->treeCursor, z, k[i].length, b->unique, b->message)
                       : ombrexBtreeInsert(pCx->treeCursor, z, k[i].length, "", 0);
  }
  b->treeFilled = 1;
  b->count = 0;
  freeKeyChunks(b);
  return rc;
}

int ombrexOpIdxPut(VdbeProgram *p, VdbeOperation *pOp) {
  StackValue *pTos = p->stackTop;
  int rc = OMBREX_OK;
  VdbeCursor *pCx = cursorSlot(p, pOp->p1);
  if (pCx && pCx->treeCursor) {
    ombrexValueToText(pTos);
    IndexKeyBatch *b = p->keyBatchCursor == pOp->p1 ? p->keyBatch : nullptr;
    if (b) {
      b->unique = pOp->p2;
      b->message = pOp->p3;
      if (gatherKey(b, pTos->text, pTos->byteLength) != OMBREX_OK) {
        return vdbeLeave(p, pTos, VDBE_NO_MEM);
      }
      long long bound = ombrexTestKeyBatchBytes > 0 ? ombrexTestKeyBatchBytes : KEY_BATCH_BYTES;
      if (b->bytes > bound) rc = putKeyBatch(p, pCx);
    } else {
      rc = putIndexKey(p, pCx->treeCursor, pTos->text, pTos->byteLength, pOp->p2, pOp->p3);
    }
    if (rc == OMBREX_NOMEM) return vdbeLeave(p, pTos, VDBE_NO_MEM);
    if (rc != OMBREX_OK) return vdbeLeave(p, pTos, rc);
  }
  pTos = popStack(pTos, 1);
  return vdbeLeave(p, pTos, OMBREX_OK);
}

int ombrexOpClose(VdbeProgram *p, VdbeOperation *pOp) {
  VdbeCursor *pCx = cursorSlot(p, pOp->p1);
  int rc = OMBREX_OK;
  if (pCx && pCx->treeCursor) rc = putKeyBatch(p, pCx);
  ombrexVdbeKeyBatchFree(p);
  ombrexVdbeCleanupCursor(pCx);
  if (rc == OMBREX_NOMEM) rc = VDBE_NO_MEM;
  return vdbeLeave(p, p->stackTop, rc);
}

int ombrexOpIntegrityCk(VdbeProgram *p, VdbeOperation *pOp) {
  StackValue *pTos = p->stackTop;
  Connection *db = p->db;
  Tree *pTree = databaseTree(db, pOp->p2);
  int nRoot = 0;
  int *aRoot = nullptr;
  if (pOp->p1 >= 0 && pOp->p1 < p->setCount) {
    VdbeSet *pSet = &p->sets[pOp->p1];
    aRoot = (int *)ombrexMallocRaw((long long)(pSet->members.count + 1) * sizeof(int));
    if (aRoot == nullptr) return vdbeLeave(p, pTos, VDBE_NO_MEM);
    for (HashEntry *e = ombrexHashFirst(&pSet->members); e; e = ombrexHashNext(e)) {
      const char *z = (const char *)ombrexHashKey(e);
      int len = ombrexHashKeyLength(e);
      int i = 0, neg = 0;
      uint32_t v = 0;
      if (i < len && (z[i] == '-' || z[i] == '+')) neg = z[i++] == '-';
      while (i < len && ombrexIsDigit(z[i])) v = v * 10 + (uint32_t)(z[i++] - '0');
      aRoot[nRoot++] = (int)(neg ? 0u - v : v);
    }
    aRoot[nRoot] = 0;
    ombrexHashClear(&pSet->members);
    pSet->scanPos = nullptr;
  }
  char *z = pTree ? ombrexBtreeIntegrityCheck(pTree, aRoot, nRoot) : nullptr;
  ombrexFree(aRoot);
  pTos++;
  if (z == nullptr || z[0] == 0) {
    ombrexFree(z);
    pTos->text = (char *)"ok";
    pTos->byteLength = 3;
    pTos->typeFlags = VAL_STR | VAL_STATIC;
  } else {
    setOwnedText(pTos, z, (int)strlen(z) + 1);
  }
  return vdbeLeave(p, pTos, OMBREX_OK);
}
