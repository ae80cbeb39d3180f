// The execution loop's transaction, cursor and tree-access operations that are too
// long to sit in its switch: Transaction, OpenRead and OpenWrite, MoveTo and MoveLt,
// IsUnique, NotExists, NewRecno, PutIntKey and PutStrKey, IdxPut, IntegrityCk. The
// helpers' contract is in vdbe_ops.h.
#include <limits.h>
#include <stdio.h>
#include <string.h>

#include "storage/btree.h"
#include "os/random.h"
#include "vm/func.h"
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

int ombrexOpIdxPut(VdbeProgram *p, VdbeOperation *pOp) {
  StackValue *pTos = p->stackTop;
  int rc = OMBREX_OK;
  VdbeCursor *pCx = cursorSlot(p, pOp->p1);
  if (pCx && pCx->treeCursor) {
    TreeCursor *pCrsr = pCx->treeCursor;
    ombrexValueToText(pTos);
    const char *zKey = pTos->text;
    int nKey = pTos->byteLength;
    if (pOp->p2 && nKey >= 4) {
      // A unique index: an entry equal to the new key but for the trailing
      // record number is a duplicate.
      int res = 0;
      rc = ombrexBtreeMoveto(pCrsr, zKey, nKey - 4, &res);
      if (rc != OMBREX_OK) return vdbeLeave(p, pTos, rc);
      for (int pass = 0; res != 0 && pass < 2; pass++) {
        int n = 0, c = 1;
        ombrexBtreeKeySize(pCrsr, &n);
        if (n == nKey) {
          // A comparison that failed must not pass for "no duplicate".
          rc = ombrexBtreeKeyCompare(pCrsr, zKey, nKey - 4, 4, &c);
          if (rc != OMBREX_OK) return vdbeLeave(p, pTos, rc);
        }
        if (n == nKey && c == 0) {
          rc = OMBREX_CONSTRAINT;
          if (pOp->p3 && pOp->p3[0]) {
            ombrexSetString(&p->errorMessage, pOp->p3, (char *)nullptr);
          }
          return vdbeLeave(p, pTos, rc);
        }
        if (res > 0 || pass == 1) break;
        int end = 0;
        rc = ombrexBtreeNext(pCrsr, &end);
        if (rc != OMBREX_OK) return vdbeLeave(p, pTos, rc);
      }
    }
    rc = ombrexBtreeInsert(pCrsr, zKey, nKey, "", 0);
    if (rc != OMBREX_OK) return vdbeLeave(p, pTos, rc);
  }
  pTos = popStack(pTos, 1);
  return vdbeLeave(p, pTos, OMBREX_OK);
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
