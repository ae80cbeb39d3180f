// The execution loop's private header, shared by vdbe.cpp and the files that hold
// its longer operations beside it: vdbe_record.cpp (values, records and keys),
// vdbe_cursor.cpp (transactions, cursors and tree access) and vdbe_work.cpp (the
// sorter, memory cells, aggregates, sets and file input). Nothing else includes it.
// Threading: that of the program being run.
//
// An operation helper runs one operation of p. It reads the stack top from
// p->stackTop and the address of the running operation from p->pc, and leaves both
// where the loop goes on (a jump sets p->pc to the target - 1, as the loop's own
// cases do with pc). Returns: OMBREX_OK to go on with the next operation, or how the
// loop is to stop:
//   - a result code: the operation failed (p->errorMessage set when it has words
//     beyond the code's own);
//   - VDBE_NO_MEM: memory ran out;
//   - VDBE_MISUSE: a safety switch failed around a user function;
//   - VDBE_INTERRUPT: the connection was interrupted;
//   - VDBE_BUSY_RETURN: a database is busy and there is no busy handler: the step
//     returns OMBREX_BUSY with p->pc on the operation and its operands back on the
//     stack, so that the next step repeats it.
#ifndef OMBREX_VDBE_OPS_H
#define OMBREX_VDBE_OPS_H

#include "storage/btree.h"
#include "vm/vdbe.h"

// How a helper asks the loop to stop, beyond a result code (which are all >= 0).
constexpr int VDBE_NO_MEM = -1;
constexpr int VDBE_MISUSE = -2;
constexpr int VDBE_INTERRUPT = -3;
constexpr int VDBE_BUSY_RETURN = -4;

// Stores the helper's stack top for the loop. Returns: rc.
static inline int vdbeLeave(VdbeProgram *p, StackValue *pTos, int rc) {
  p->stackTop = pTos;
  return rc;
}

// Pops n entries, releasing their owned texts. Returns: the new top.
static inline StackValue *popStack(StackValue *pTos, int n) {
  while (n-- > 0) {
    ombrexValueRelease(pTos);
    pTos--;
  }
  return pTos;
}

// Stores a text value that the new entry owns or holds in its short buffer.
// Consumes: z (a heap block) when it is not the entry's own short buffer.
static inline void setOwnedText(StackValue *pVal, char *z, int n) {
  pVal->text = z;
  pVal->byteLength = n;
  pVal->typeFlags = VAL_STR | (z == pVal->shortBuf ? VAL_SHORT : VAL_DYN);
}

// Writes w bytes of v, least significant first.
static inline void putOffset(unsigned char *z, int w, uint32_t v) {
  z[0] = (unsigned char)v;
  if (w > 1) z[1] = (unsigned char)(v >> 8);
  if (w > 2) z[2] = (unsigned char)(v >> 16);
}

static inline uint32_t getOffset(const unsigned char *z, int w) {
  uint32_t v = z[0];
  if (w > 1) v |= (uint32_t)z[1] << 8;
  if (w > 2) v |= (uint32_t)z[2] << 16;
  return v;
}

// Integer keys of table trees: the record number plus 2^31, big-endian, so that the
// key bytes sort as the numbers do. Held in an int whose bytes are the key.
static inline int recnoToKey(int v) { return ombrexVdbeByteSwap(v ^ (int)0x80000000u); }
static inline int keyToRecno(int k) { return ombrexVdbeByteSwap(k) ^ (int)0x80000000u; }

// Returns: cursor slot i, or null when the program has no such slot.
static inline VdbeCursor *cursorSlot(VdbeProgram *p, int i) {
  return (i >= 0 && i < p->cursorCount) ? &p->cursors[i] : nullptr;
}

// Returns: the tree of database i, or null when it is closed or i is out of range.
static inline Tree *databaseTree(Connection *db, int i) {
  return (i >= 0 && i < db->dbCount) ? db->dbs[i].tree : nullptr;
}

// Reads the record number held in the last 4 bytes of the current key.
// Returns: false when the key is shorter than 4 bytes.
static inline bool trailingRecno(TreeCursor *pCrsr, int *pRecno) {
  int n = 0;
  ombrexBtreeKeySize(pCrsr, &n);
  if (n < 4) return false;
  int k = 0;
  if (ombrexBtreeKey(pCrsr, n - 4, 4, (char *)&k) != 4) return false;
  *pRecno = keyToRecno(k);
  return true;
}

// Prepares slot i for an open operation: grows the slot array as needed (new slots
// zero-filled), closes what the slot held and leaves it zero-filled on no row.
// Returns: OMBREX_OK, OMBREX_NOMEM, or OMBREX_INTERNAL for a negative slot number.
int ombrexVdbePrepareCursorSlot(VdbeProgram *p, int i, VdbeCursor **ppCx);

// Returns: a new group holding a copy of the key and cellCount NULL cells, entered in
// the bucket table; null when memory ran out.
AggBucket *ombrexVdbeNewAggBucket(Aggregator *pAgg, const char *zKey, int nKey);

// Ends everything trees have lent the program: copies every VAL_BORROWED text on the
// stack (up to pTos) into its entry (the short buffer, or a heap block it then owns),
// makes every cursor's row cache stale (advances lentEpoch), clears p->treeLent.
// Returns: OMBREX_OK or OMBREX_NOMEM (the entry that could not be copied is NULL).
int ombrexVdbeEndLoans(VdbeProgram *p, StackValue *pTos);

// Returns: the group in focus; without one, the first group, created with the key
// of a single zero byte when there is none. Null when memory ran out.
AggBucket *ombrexVdbeFocusedGroup(Aggregator *pAgg);

// The operation helpers, by the file that holds them. One helper may serve a run of
// like opcodes (ombrexOpOpen: OpenRead and OpenWrite).
// Each stays a call of its own even when the build optimises across files: merged into
// the loop (each has one caller), their locals would take the registers the loop keeps
// its stack top and address in, and every small operation would pay for it.
#define VDBE_HELPER __attribute__((noinline))
VDBE_HELPER int ombrexOpConcat(VdbeProgram *p, VdbeOperation *pOp);
VDBE_HELPER int ombrexOpMakeRecord(VdbeProgram *p, VdbeOperation *pOp);
VDBE_HELPER int ombrexOpMakeKey(VdbeProgram *p, VdbeOperation *pOp);  // MakeKey, MakeIdxKey
VDBE_HELPER int ombrexOpSortMakeRec(VdbeProgram *p, VdbeOperation *pOp);
VDBE_HELPER int ombrexOpSortMakeKey(VdbeProgram *p, VdbeOperation *pOp);
VDBE_HELPER int ombrexOpFunction(VdbeProgram *p, VdbeOperation *pOp);

VDBE_HELPER int ombrexOpTransaction(VdbeProgram *p, VdbeOperation *pOp);
VDBE_HELPER int ombrexOpOpen(VdbeProgram *p, VdbeOperation *pOp);
VDBE_HELPER int ombrexOpMoveTo(VdbeProgram *p, VdbeOperation *pOp);  // MoveTo, MoveLt
VDBE_HELPER int ombrexOpIsUnique(VdbeProgram *p, VdbeOperation *pOp);
VDBE_HELPER int ombrexOpNotExists(VdbeProgram *p, VdbeOperation *pOp);
VDBE_HELPER int ombrexOpNewRecno(VdbeProgram *p, VdbeOperation *pOp);
VDBE_HELPER int ombrexOpPutKey(VdbeProgram *p, VdbeOperation *pOp);  // PutIntKey, PutStrKey
VDBE_HELPER int ombrexOpIdxPut(VdbeProgram *p, VdbeOperation *pOp);
VDBE_HELPER int ombrexOpClose(VdbeProgram *p, VdbeOperation *pOp);
VDBE_HELPER int ombrexOpIntegrityCk(VdbeProgram *p, VdbeOperation *pOp);

VDBE_HELPER int ombrexOpSortPut(VdbeProgram *p, VdbeOperation *pOp);
VDBE_HELPER int ombrexOpFileOpen(VdbeProgram *p, VdbeOperation *pOp);
VDBE_HELPER int ombrexOpFileRead(VdbeProgram *p, VdbeOperation *pOp);
VDBE_HELPER int ombrexOpMemStore(VdbeProgram *p, VdbeOperation *pOp);
VDBE_HELPER int ombrexOpAggFunc(VdbeProgram *p, VdbeOperation *pOp);
VDBE_HELPER int ombrexOpAggNext(VdbeProgram *p, VdbeOperation *pOp);
VDBE_HELPER int ombrexOpSetInsert(VdbeProgram *p, VdbeOperation *pOp);

#endif  // OMBREX_VDBE_OPS_H
