// The program builder and a program's life cycle outside the execution loop:
// appending operations, labels and late patching, making a program ready, the
// EXPLAIN listing, reset (error hand-over and what a failure undoes), finalize,
// delete, variable binding, and the release functions of the run-time areas.
//
// Stored formats produced by the opcodes (vdbe.cpp):
//
//   Row record, N fields, offset width w (1, 2 or 3 bytes, little-endian):
//     +------------------------+-------------------+-------------------------------+
//     | off[0] ... off[N]      | [unique counter]  | field 0 \0 | field 1 \0 | ... |
//     | (N+1) x w bytes        | 4 bytes LE, opt.  |                               |
//     +------------------------+-------------------+-------------------------------+
//     off[i] = start of field i, off[N] = total length L; NULL: off[i] == off[i+1].
//     w = 1 when L <= 255, 2 when L <= 65535, else 3.
//
//   Index key (MakeIdxKey) / lookup key (MakeKey), per field:
//     'a' \0                      NULL
//     'b' <sortable real> \0      number (ombrexRealToSortable)
//     'c' <text> \0               text
//   MakeIdxKey appends the record number as 4 bytes: big-endian (number + 2^31).
#include <stdarg.h>
#include <string.h>

#include "storage/btree.h"
#include "vm/func.h"
#include "util/util.h"
#include "vm/vdbe.h"


// ---------------------------------------------------------------------------
// Building

VdbeProgram *ombrexVdbeCreate(Connection *db) {
  if (db == nullptr) return nullptr;
  VdbeProgram *p = (VdbeProgram *)ombrexMalloc(sizeof(VdbeProgram));
  if (p == nullptr) return nullptr;
  p->db = db;
  if (db->programs) db->programs->prev = p;
  p->next = db->programs;
  p->prev = nullptr;
  db->programs = p;
  p->stateMagic = PROGRAM_BUILDING;
  return p;
}

// Gives the operation array room for newCapacity operations. Appending writes every
// field of an operation, and nothing reads past opCount, so no block is cleared.
// Returns: false when memory ran out (the array is unchanged).
static bool growOps(VdbeProgram *p, int newCapacity) {
  long long nByte = (long long)newCapacity * (long long)sizeof(VdbeOperation);
  VdbeOperation *aNew = (VdbeOperation *)(p->ops ? ombrexRealloc(p->ops, nByte)
                                                  : ombrexMallocRaw(nByte));
  if (aNew == nullptr) return false;
  p->ops = aNew;
  p->opCapacity = newCapacity;
  return true;
}

// A label whose address is known is replaced by that address.
static int resolvedTarget(const VdbeProgram *p, int p2) {
  if (p2 < 0) {
    int j = -1 - p2;
    if (j < p->labelCount && p->labels[j] >= 0) return p->labels[j];
  }
  return p2;
}

int ombrexVdbeAddOp(VdbeProgram *p, int opcode, int p1, int p2) {
  int i = p->opCount;
  if (i >= p->opCapacity && !growOps(p, p->opCapacity * 2 + 100)) return 0;
  p->opCount++;
  VdbeOperation *pOp = &p->ops[i];
  pOp->opcode = (uint8_t)opcode;
  pOp->p1 = p1;
  pOp->p2 = resolvedTarget(p, p2);
  pOp->p3 = nullptr;
  pOp->p3kind = P3K_NONE;
  pOp->labelLink = -1;
  if (pOp->p2 < 0 && -1 - pOp->p2 < p->labelCount) {
    // Waits for its label: chained so that resolving the label visits only the
    // operations that jump to it, not the whole program.
    int j = -1 - pOp->p2;
    pOp->labelLink = p->labelWaiters[j];
    p->labelWaiters[j] = i;
  }
  return i;
}

int ombrexVdbeOp3(VdbeProgram *p, int opcode, int p1, int p2, const char *zP3, int n) {
  int before = p->opCount;
  int addr = ombrexVdbeAddOp(p, opcode, p1, p2);
  if (p->opCount > before) ombrexVdbeChangeP3(p, addr, zP3, n);
  return addr;
}

int ombrexVdbeAddOpList(VdbeProgram *p, int nOp, const OpListEntry *aOp) {
  if (p->opCount + nOp >= p->opCapacity && !growOps(p, p->opCapacity * 2 + nOp + 10)) {
    return 0;
  }
  int first = p->opCount;
  for (int i = 0; i < nOp; i++) {
    VdbeOperation *pOp = &p->ops[first + i];
    int p2 = aOp[i].p2;
    pOp->opcode = aOp[i].opcode;
    pOp->p1 = aOp[i].p1;
    pOp->p2 = p2 < 0 ? first + (-p2) - 1 : p2;
    pOp->labelLink = -1;
    pOp->p3 = (char *)aOp[i].p3;
    pOp->p3kind = aOp[i].p3 ? P3K_STATIC : P3K_NONE;
  }
  p->opCount += nOp;
  return first;
}

int ombrexVdbeCode(VdbeProgram *p, ...) {
  va_list ap;
  int first = p->opCount;
  va_start(ap, p);
  for (;;) {
    int opcode = va_arg(ap, int);
    if (opcode == 0) break;
    int p1 = va_arg(ap, int);
    int p2 = va_arg(ap, int);
    ombrexVdbeAddOp(p, opcode, p1, p2);
  }
  va_end(ap);
  return first;
}

void ombrexVdbeChangeP1(VdbeProgram *p, int addr, int val) {
  if (p && addr >= 0 && addr < p->opCount) p->ops[addr].p1 = val;
}

void ombrexVdbeChangeP2(VdbeProgram *p, int addr, int val) {
  if (p && addr >= 0 && addr < p->opCount) {
    p->ops[addr].p2 = val;
    if (val < 0) p->labelsScanAll = 1;  // not on its label's chain
  }
}

// The operation an address names, an out-of-range address meaning the last one.
static VdbeOperation *opOrLast(VdbeProgram *p, int addr) {
  if (p == nullptr || p->opCount == 0) return nullptr;
  if (addr < 0 || addr >= p->opCount) addr = p->opCount - 1;
  return &p->ops[addr];
}

void ombrexVdbeChangeP3(VdbeProgram *p, int addr, const char *zP3, int n) {
  VdbeOperation *pOp = opOrLast(p, addr);
  if (pOp == nullptr) return;
  if (pOp->p3kind == P3K_OWNED) ombrexFree(pOp->p3);
  pOp->p3 = nullptr;
  pOp->p3kind = P3K_NONE;
  if (zP3 == nullptr) return;
  if (n < 0) {
    pOp->p3 = (char *)zP3;
    pOp->p3kind = n;
    return;
  }
  pOp->p3 = n == 0 ? ombrexStrDup(zP3) : ombrexStrNDup(zP3, n);
  if (pOp->p3) pOp->p3kind = P3K_OWNED;
}

// Replaces a p3 the program does not own by an owned copy. Returns: 0 on failure.
static int ownP3(VdbeOperation *pOp) {
  if (pOp->p3kind == P3K_OWNED) return 1;
  char *z = ombrexStrDup(pOp->p3);
  if (z == nullptr) return 0;
  pOp->p3 = z;
  pOp->p3kind = P3K_OWNED;
  return 1;
}

void ombrexVdbeDequoteP3(VdbeProgram *p, int addr) {
  VdbeOperation *pOp = opOrLast(p, addr);
  if (pOp == nullptr || pOp->p3 == nullptr || pOp->p3[0] == 0) return;
  if (pOp->p3kind == P3K_POINTER) return;
  if (!ownP3(pOp)) return;
  ombrexDequote(pOp->p3);
}

void ombrexVdbeCompressSpace(VdbeProgram *p, int addr) {
  if (p == nullptr || addr < 0 || addr >= p->opCount) return;
  VdbeOperation *pOp = &p->ops[addr];
  if (pOp->p3 == nullptr || pOp->p3kind == P3K_POINTER) return;
  if (!ownP3(pOp)) return;
  char *z = pOp->p3;
  int i = 0, j = 0;
  while (ombrexIsSpace((unsigned char)z[i])) i++;
  while (z[i]) {
    if (ombrexIsSpace((unsigned char)z[i])) {
      while (ombrexIsSpace((unsigned char)z[i])) i++;
      if (z[i]) z[j++] = ' ';
    } else {
      z[j++] = z[i++];
    }
  }
  z[j] = 0;
}

int ombrexVdbeMakeLabel(VdbeProgram *p) {
  int i = p->labelCount;
  if (i >= p->labelCapacity) {
    int newCapacity = p->labelCapacity * 2 + 10;
    int *aNew = (int *)ombrexRealloc(p->labels, (long long)newCapacity * sizeof(int));
    int *aWaiters = aNew ? (int *)ombrexRealloc(p->labelWaiters,
                                                (long long)newCapacity * sizeof(int))
                         : nullptr;
    if (aNew == nullptr || aWaiters == nullptr) {
      ombrexFree(aNew ? aNew : p->labels);
      ombrexFree(p->labelWaiters);
      p->labels = nullptr;
      p->labelWaiters = nullptr;
      p->labelCount = p->labelCapacity = 0;
      return 0;
    }
    p->labels = aNew;
    p->labelWaiters = aWaiters;
    p->labelCapacity = newCapacity;
  }
  p->labelCount++;
  p->labels[i] = -1;
  p->labelWaiters[i] = -1;
  return -1 - i;
}

void ombrexVdbeResolveLabel(VdbeProgram *p, int label) {
  int j = -1 - label;
  if (j < 0 || j >= p->labelCount) return;
  if (p->labels[j] == p->opCount) return;
  p->labels[j] = p->opCount;
  if (p->labelsScanAll) {
    for (int i = 0; i < p->opCount; i++) {
      if (p->ops[i].p2 == label) p->ops[i].p2 = p->opCount;
    }
    return;
  }
  // An operation on the chain may have been patched since (ombrexVdbeChangeP2): only
  // those still naming the label are changed.
  for (int i = p->labelWaiters[j]; i >= 0; i = p->ops[i].labelLink) {
    if (p->ops[i].p2 == label) p->ops[i].p2 = p->opCount;
  }
}

int ombrexVdbeCurrentAddr(VdbeProgram *p) { return p->opCount; }

int ombrexVdbeFindOp(VdbeProgram *p, int opcode, int p2) {
  for (int i = 0; i < p->opCount; i++) {
    if (p->ops[i].opcode == opcode && p->ops[i].p2 == p2) return i + 1;
  }
  return 0;
}

VdbeOperation *ombrexVdbeGetOp(VdbeProgram *p, int addr) { return &p->ops[addr]; }

void ombrexVdbeTrace(VdbeProgram *p, FILE *sink) { p->traceSink = sink; }

// ---------------------------------------------------------------------------
// Making ready

// The stack block: one sentinel value (so that an empty stack's top, one below
// stack[0], is a valid address), n values and one spare (the execution loop stops a
// program that holds more than n, and no operation pushes more than one entry beyond
// what it pops, so the spare is the furthest any push reaches), rowText (n),
// columnNames (n), then the variable arrays.
void ombrexVdbeMakeReady(VdbeProgram *p, int nVar, int isExplain) {
  if (p->opCount == 0 || p->ops[p->opCount - 1].opcode != OP_Halt) {
    ombrexVdbeAddOp(p, OP_Halt, 0, 0);
  }
  if (p->stack == nullptr) {
    if (nVar < 0) nVar = 0;
    int n = isExplain ? 10 : p->opCount;
    long long nByte = (long long)(n + 2) * sizeof(StackValue) + 2LL * n * sizeof(char *) +
                      (long long)nVar * (sizeof(char *) + sizeof(int) + 1);
    char *block = (char *)ombrexMalloc(nByte);
    if (block != nullptr) {
      p->varCount = nVar;
      p->stack = (StackValue *)block + 1;
      p->stackSize = n;
      p->rowText = (char **)(p->stack + n + 1);
      p->columnNames = p->rowText + n;
      p->varValues = p->columnNames + n;
      p->varLengths = (int *)(p->varValues + nVar);
      p->varOwned = (unsigned char *)(p->varLengths + nVar);
    }
  }
  ombrexHashInit(&p->agg.buckets, KEY_BINARY, 0);
  p->agg.scanPos = nullptr;
  p->stackTop = p->stack ? p->stack - 1 : nullptr;
  p->pc = 0;
  p->rc = OMBREX_OK;
  p->uniqueCounter = 0;
  p->gosubDepth = 0;
  p->onErrorAction = 2;
  p->rollbackOnError = 0;
  p->pendingPops = 0;
  p->treeLent = 0;
  p->freshIndexRoot = 0;
  if (isExplain) p->explainMode = 1;
  p->stateMagic = PROGRAM_READY;
}

// ---------------------------------------------------------------------------
// EXPLAIN listing

// Writes "ptr(0x...)" as "%#lx" would print the address (the engine's formatter
// reads 32-bit integers only).
static void formatPointer(char *z, const void *ptr) {
  uintptr_t v = (uintptr_t)ptr;
  if (v == 0) {
    memcpy(z, "ptr(0)", 7);
    return;
  }
  char tmp[2 * sizeof(v)];
  int n = 0;
  while (v) {
    tmp[n++] = "0123456789abcdef"[v & 15];
    v >>= 4;
  }
  int j = 0;
  for (const char *q = "ptr(0x"; *q; q++) z[j++] = *q;
  while (n) z[j++] = tmp[--n];
  z[j++] = ')';
  z[j] = 0;
}

static const char *const kExplainColumns[10] = {"addr", "opcode", "p1",  "p2",  "p3",
                                                "int",  "text",   "int", "int", "text"};

int ombrexVdbeList(VdbeProgram *p) {
  Connection *db = p->db;
  if (p->stateMagic != PROGRAM_READY || p->stack == nullptr) return OMBREX_MISUSE;
  p->columnNames = (char **)kExplainColumns;
  p->resultRow = p->rowText;
  for (int i = 0; i < 5; i++) p->rowText[i] = p->stack[i].shortBuf;
  if (p->pc >= p->opCount) {
    p->rc = OMBREX_OK;
    return OMBREX_DONE;
  }
  if (db->flags & FLAG_INTERRUPT) {
    db->flags &= ~FLAG_INTERRUPT;
    p->rc = db->magic == CONN_MAGIC_BUSY ? OMBREX_INTERRUPT : OMBREX_MISUSE;
    ombrexSetString(&p->errorMessage, ombrex_error_string(p->rc), (char *)nullptr);
    return OMBREX_ERROR;
  }
  const VdbeOperation *pOp = &p->ops[p->pc];
  ombrex_snprintf(VALUE_SHORT_SIZE, p->stack[0].shortBuf, "%d", p->pc);
  p->rowText[1] = (char *)ombrexOpcodeNames[pOp->opcode < OP_Count ? pOp->opcode : 0];
  ombrex_snprintf(VALUE_SHORT_SIZE, p->stack[2].shortBuf, "%d", pOp->p1);
  ombrex_snprintf(VALUE_SHORT_SIZE, p->stack[3].shortBuf, "%d", pOp->p2);
  if (pOp->p3kind == P3K_POINTER) {
    formatPointer(p->stack[4].shortBuf, pOp->p3);
  } else {
    p->rowText[4] = pOp->p3;
  }
  p->pc++;
  p->resultColumnCount = 5;
  p->rc = OMBREX_OK;
  return OMBREX_ROW;
}

// ---------------------------------------------------------------------------
// Release functions of the run-time areas

void ombrexVdbeCleanupCursor(VdbeCursor *pCx) {
  if (pCx == nullptr) return;
  if (pCx->treeCursor) ombrexBtreeCloseCursor(pCx->treeCursor);
  if (pCx->tempTree) ombrexBtreeClose(pCx->tempTree);
  ombrexFree(pCx->pseudoData);
  memset(pCx, 0, sizeof(*pCx));
}

int ombrexVdbeCursorMoveto(VdbeCursor *pCx) {
  int rc = OMBREX_OK;
  if (pCx->seekPending) {
    int res = 0;
    rc = ombrexBtreeMoveto(pCx->treeCursor, &pCx->seekTarget, 4, &res);
    pCx->lastRecno = ombrexVdbeByteSwap(pCx->seekTarget) ^ (int)0x80000000u;
    pCx->recnoValid = rc == OMBREX_OK && res == 0;
    if (rc == OMBREX_OK && res < 0) {
      int eof = 0;
      rc = ombrexBtreeNext(pCx->treeCursor, &eof);
    }
    pCx->seekPending = 0;
  }
  return rc;
}

// An entry lies inside its key's block (see OP_SortPut): freeing the key frees both.
void ombrexVdbeSortEntryFree(SortEntry *pEntry) { ombrexFree(pEntry->key); }

void ombrexVdbeSorterReset(VdbeProgram *p) {
  while (p->sorter) {
    SortEntry *pEntry = p->sorter;
    p->sorter = pEntry->next;
    ombrexFree(pEntry->data);
    ombrexVdbeSortEntryFree(pEntry);
  }
}

void ombrexVdbeKeylistFree(RecnoListBlock *pList) {
  while (pList) {
    RecnoListBlock *pNext = pList->next;
    ombrexFree(pList);
    pList = pNext;
  }
}

void ombrexVdbeAggReset(Aggregator *pAgg) {
  for (HashEntry *e = ombrexHashFirst(&pAgg->buckets); e; e = ombrexHashNext(e)) {
    AggBucket *pBucket = (AggBucket *)ombrexHashData(e);
    for (int i = 0; i < pAgg->cellCount; i++) {
      StackValue *pCell = &pBucket->cells[i];
      FunctionEntry *pFunc = pAgg->functions ? pAgg->functions[i] : nullptr;
      if (pFunc && (pCell->typeFlags & VAL_AGGCTX)) {
        if (pFunc->finalFn) {
          // Let the function release what its context holds; the value is dropped.
          FunctionContext ctx;
          memset(&ctx, 0, sizeof(ctx));
          ctx.function = pFunc;
          ctx.result.typeFlags = VAL_NULL;
          ctx.result.text = pCell->shortBuf;
          ctx.aggContext = pCell->text;
          ctx.stepCount = pCell->intValue;
          pFunc->finalFn(&ctx);
          ombrexValueRelease(&ctx.result);
        }
        if (pCell->text != pCell->shortBuf) ombrexFree(pCell->text);
      } else {
        ombrexValueRelease(pCell);
      }
    }
    ombrexFree(pBucket);
  }
  ombrexHashClear(&pAgg->buckets);
  ombrexFree(pAgg->functions);
  pAgg->functions = nullptr;
  pAgg->current = nullptr;
  pAgg->scanPos = nullptr;
  pAgg->cellCount = 0;
}

// Releases everything a run created; the program stays reusable.
static void cleanupProgram(VdbeProgram *p) {
  if (p->stack) {
    while (p->stackTop >= p->stack) {
      ombrexValueRelease(p->stackTop);
      p->stackTop--;
    }
  }
  ombrexVdbeKeyBatchFree(p);
  for (int i = 0; i < p->cursorCount; i++) ombrexVdbeCleanupCursor(&p->cursors[i]);
  ombrexFree(p->cursors);
  p->cursors = nullptr;
  p->cursorCount = 0;
  for (int i = 0; i < p->memCount; i++) ombrexValueRelease(&p->mem[i]);
  ombrexFree(p->mem);
  p->mem = nullptr;
  p->memCount = 0;
  ombrexVdbeKeylistFree(p->recnoList);
  p->recnoList = nullptr;
  ombrexVdbeSorterReset(p);
  if (p->inputFile && p->inputFile != stdin) fclose(p->inputFile);
  p->inputFile = nullptr;
  ombrexFree(p->fields);
  p->fields = nullptr;
  p->fieldCount = 0;
  ombrexFree(p->lineBuf);
  p->lineBuf = nullptr;
  p->lineBufSize = 0;
  ombrexVdbeAggReset(&p->agg);
  for (int i = 0; i < p->setCount; i++) ombrexHashClear(&p->sets[i].members);
  ombrexFree(p->sets);
  p->sets = nullptr;
  p->setCount = 0;
  for (int i = 0; i < p->listStackDepth; i++) ombrexVdbeKeylistFree(p->listStack[i]);
  ombrexFree(p->listStack);
  p->listStack = nullptr;
  p->listStackDepth = 0;
  ombrexFree(p->contextStack);
  p->contextStack = nullptr;
  p->contextDepth = 0;
  ombrexFree(p->errorMessage);
  p->errorMessage = nullptr;
}

// ---------------------------------------------------------------------------
// Reset, finalize, delete

static void storeStandardMessage(char **pzErrMsg, int rc) {
  if (pzErrMsg) ombrexSetString(pzErrMsg, ombrex_error_string(rc), (char *)nullptr);
}

// Undo after a failed run: the whole transaction, or only the statement's changes.
static void rollbackAfterError(VdbeProgram *p) {
  Connection *db = p->db;
  // Running out of memory ends the whole transaction, as it does for a compile: a
  // file whose pager could not allocate a page has already undone the transaction
  // from its journal and holds its pages until the connection lets go of them, so
  // the connection must not go on as if the transaction were still open.
  int rollbackAll =
      p->rollbackOnError || p->onErrorAction == 1 || p->rc == OMBREX_NOMEM;
  if (rollbackAll) {
    db->upcalls->rollbackAll(db);
    db->flags &= ~FLAG_IN_TRANSACTION;
    db->onError = 99;
  } else if (p->onErrorAction == 2) {
    for (int i = 0; i < db->dbCount; i++) {
      if (db->dbs[i].tree) ombrexBtreeRollbackCkpt(db->dbs[i].tree);
    }
  }
  db->upcalls->rollbackSchema(db);
}

// Reset and finalize take a program that was made ready (run or not) or has halted.
// Returns: true, with the misuse message stored in *pzErrMsg, for anything else.
static bool misusedForReset(VdbeProgram *p, char **pzErrMsg) {
  if (p != nullptr && (p->stateMagic == PROGRAM_READY || p->stateMagic == PROGRAM_HALTED)) {
    return false;
  }
  storeStandardMessage(pzErrMsg, OMBREX_MISUSE);
  return true;
}

int ombrexVdbeReset(VdbeProgram *p, char **pzErrMsg) {
  if (misusedForReset(p, pzErrMsg)) return OMBREX_MISUSE;
  Connection *db = p->db;
  if (p->errorMessage) {
    if (pzErrMsg && *pzErrMsg == nullptr) {
      *pzErrMsg = p->errorMessage;
    } else {
      ombrexFree(p->errorMessage);
    }
    p->errorMessage = nullptr;
  } else if (p->rc != OMBREX_OK) {
    storeStandardMessage(pzErrMsg, p->rc);
  }
  cleanupProgram(p);
  if (p->rc != OMBREX_OK) rollbackAfterError(p);
  for (int i = 0; i < db->dbCount; i++) {
    if (db->dbs[i].tree && db->dbs[i].inTransaction == 2) {
      ombrexBtreeCommitCkpt(db->dbs[i].tree);
      db->dbs[i].inTransaction = 1;
    }
  }
  p->stateMagic = PROGRAM_BUILDING;
  return p->rc;
}

int ombrexVdbeFinalize(VdbeProgram *p, char **pzErrMsg) {
  if (misusedForReset(p, pzErrMsg)) return OMBREX_MISUSE;
  Connection *db = p->db;
  int rc = ombrexVdbeReset(p, pzErrMsg);
  ombrexVdbeDelete(p);
  if (db->wantToClose && db->programs == nullptr) {
    db->upcalls->close(db);  // frees db: nothing may touch it afterwards
  } else if (rc == OMBREX_SCHEMA) {
    db->upcalls->resetSchema(db, 0);
  }
  return rc;
}

void ombrexVdbeDelete(VdbeProgram *p) {
  if (p == nullptr) return;
  cleanupProgram(p);
  Connection *db = p->db;
  if (p->prev) {
    p->prev->next = p->next;
  } else if (db && db->programs == p) {
    db->programs = p->next;
  }
  if (p->next) p->next->prev = p->prev;
  for (int i = 0; i < p->opCount; i++) {
    if (p->ops[i].p3kind == P3K_OWNED) ombrexFree(p->ops[i].p3);
  }
  for (int i = 0; i < p->varCount; i++) {
    if (p->varOwned[i]) ombrexFree(p->varValues[i]);
  }
  ombrexFree(p->ops);
  ombrexFree(p->labels);
  ombrexFree(p->labelWaiters);
  if (p->stack) ombrexFree(p->stack - 1);
  p->stateMagic = PROGRAM_DEAD;
  ombrexFree(p);
}

// ---------------------------------------------------------------------------
// Binding

int ombrex_bind(ombrex_vm *p, int i, const char *zVal, int nByte, int copy) {
  if (p == nullptr || p->stateMagic != PROGRAM_READY || p->pc != 0) return OMBREX_MISUSE;
  if (i < 1 || i > p->varCount) return OMBREX_RANGE;
  i--;
  if (p->varOwned[i]) ombrexFree(p->varValues[i]);
  p->varOwned[i] = 0;
  p->varValues[i] = nullptr;
  p->varLengths[i] = 0;
  if (zVal == nullptr) return OMBREX_OK;
  // The stored value is a text up to its first zero byte, counted with its terminator.
  // Both length conventions name the same text: strlen()+1 (the zero counted) and
  // strlen() (the zero left out), and a length covering a zero inside the text stops
  // there, so that the row and every index key hold the same value.
  int nText;
  if (nByte < 0) {
    nText = (int)strlen(zVal);
  } else {
    const void *pZero = memchr(zVal, 0, (size_t)nByte);
    nText = pZero ? (int)((const char *)pZero - zVal) : nByte;
  }
  bool terminated = nByte < 0 || nText < nByte;
  if (copy || !terminated) {
    // A text given without its terminator is copied even when the caller keeps it:
    // the caller's bytes after the given length are not the library's to read.
    char *z = (char *)ombrexMalloc((long long)nText + 1);
    if (z == nullptr) return OMBREX_NOMEM;
    memcpy(z, zVal, (size_t)nText);
    z[nText] = 0;
    p->varValues[i] = z;
    p->varOwned[i] = 1;
  } else {
    p->varValues[i] = (char *)zVal;
  }
  p->varLengths[i] = nText + 1;
  return OMBREX_OK;
}

int ombrexVdbeByteSwap(int x) {
  uint32_t v = (uint32_t)x;
  v = (v >> 24) | ((v >> 8) & 0xff00u) | ((v << 8) & 0xff0000u) | (v << 24);
  return (int)v;
}
