// The execution loop of the virtual machine and its short opcodes.
//
// One switch over the opcode, with the stack top and the address cached in locals.
// Short and hot operations are written in the switch; an operation longer than about
// 25 lines is a helper in a file beside this one (vdbe_record.cpp, vdbe_cursor.cpp,
// vdbe_work.cpp, sharing vdbe_ops.h), called through RUN_HELPER.
//
// ombrexVdbeExec runs a ready program from p->pc until a row is handed out, the
// program halts, an error occurs or a database is busy. Values live on the stack
// (one entry per operation, allocated by make-ready); conversions between integer,
// real and text are the ombrexValue* functions below. The stored formats of the row
// record and of index keys are drawn at the top of vdbeaux.cpp.
//
// Integer arithmetic is 32-bit with wrap-around, done in unsigned types; the
// quotient and remainder of -2147483648 by -1 are -2147483648 and 0. A real outside
// the 32-bit range saturates when made an integer; NaN gives 0.
#include <limits.h>
#include <math.h>
#include <string.h>

#include "storage/btree.h"
#include "os/random.h"
#include "vm/func.h"
#include "util/util.h"
#include "vm/vdbe.h"
#include "vm/vdbe_ops.h"


// ---------------------------------------------------------------------------
// Value conversions

// Formats a 32-bit integer as "%d" does. Returns: the length.
static int formatInt(char *z, int v) {
  char tmp[12];
  int n = 0;
  uint32_t u = v < 0 ? 0u - (uint32_t)v : (uint32_t)v;
  do {
    tmp[n++] = (char)('0' + u % 10);
    u /= 10;
  } while (u);
  int len = 0;
  if (v < 0) z[len++] = '-';
  while (n) z[len++] = tmp[--n];
  z[len] = 0;
  return len;
}

// Truncates toward zero, saturating outside the 32-bit range; NaN gives 0.
static int realToInt(double r) {
  if (!(r == r)) return 0;
  if (r >= 2147483647.0) return INT_MAX;
  if (r <= -2147483648.0) return INT_MIN;
  return (int)r;
}

void ombrexValueToText(StackValue *pVal) {
  int f = pVal->typeFlags;
  if (f & VAL_STR) return;
  int len;
  if (f & VAL_REAL) {
    ombrex_snprintf(VALUE_SHORT_SIZE, pVal->shortBuf, "%.15g", pVal->realValue);
    len = (int)strlen(pVal->shortBuf);
  } else if (f & VAL_INT) {
    len = formatInt(pVal->shortBuf, pVal->intValue);
  } else {
    pVal->shortBuf[0] = 0;
    len = 0;
  }
  pVal->text = pVal->shortBuf;
  pVal->byteLength = len + 1;
  pVal->typeFlags = VAL_STR | VAL_SHORT;
}

void ombrexValueToInt(StackValue *pVal) {
  int f = pVal->typeFlags;
  int v = 0;
  if (f & VAL_INT) {
    v = pVal->intValue;
  } else if (f & VAL_REAL) {
    v = realToInt(pVal->realValue);
  } else if (f & VAL_STR) {
    const char *z = pVal->text;
    int negative = 0;
    uint32_t u = 0;
    if (*z == '-') {
      negative = 1;
      z++;
    } else if (*z == '+') {
      z++;
    }
    while (ombrexIsDigit(*z)) {
      u = u * 10u + (uint32_t)(*z - '0');
      z++;
    }
    v = (int)(negative ? 0u - u : u);
  }
  ombrexValueRelease(pVal);
  pVal->intValue = v;
  pVal->typeFlags = VAL_INT;
}

void ombrexValueToReal(StackValue *pVal) {
  int f = pVal->typeFlags;
  if (f & VAL_REAL) return;
  if (f & VAL_STR) {
    pVal->realValue = ombrexAtoF(pVal->text, nullptr);
  } else if (f & VAL_INT) {
    pVal->realValue = (double)pVal->intValue;
  } else {
    pVal->realValue = 0.0;
  }
  pVal->typeFlags |= VAL_REAL;
}

int ombrexTextToInt32(const char *z, int *pValue) {
  int negative = 0;
  if (*z == '-') {
    negative = 1;
    z++;
  } else if (*z == '+') {
    z++;
  }
  int n = 0;
  uint32_t u = 0;
  while (ombrexIsDigit(z[n])) {
    u = u * 10u + (uint32_t)(z[n] - '0');
    n++;
  }
  if (z[n] != 0 || n == 0 || n > 10) return 0;
  if (n == 10 && memcmp(z, "2147483647", 10) > 0) return 0;
  *pValue = negative ? -(int)u : (int)u;
  return 1;
}

int ombrexValueMakeOwned(StackValue *pVal) {
  if ((pVal->typeFlags & VAL_EPHEM) == 0) return OMBREX_OK;
  int n = pVal->byteLength;
  char *z = (char *)ombrexMallocRaw(n > 0 ? n : 1);
  if (z == nullptr) {
    pVal->typeFlags = VAL_NULL;
    return OMBREX_NOMEM;
  }
  if (n > 0) memcpy(z, pVal->text, n);
  pVal->text = z;
  pVal->typeFlags = (pVal->typeFlags & ~(VAL_EPHEM | VAL_BORROWED)) | VAL_DYN;
  return OMBREX_OK;
}

int ombrexVdbeEndLoans(VdbeProgram *p, StackValue *pTos) {
  p->treeLent = 0;
  p->lentEpoch++;
  for (StackValue *pVal = p->stack; pVal <= pTos; pVal++) {
    int f = pVal->typeFlags;
    if ((f & (VAL_EPHEM | VAL_BORROWED)) != (VAL_EPHEM | VAL_BORROWED)) continue;
    int n = pVal->byteLength;
    if (n <= VALUE_SHORT_SIZE) {
      if (n > 0) memmove(pVal->shortBuf, pVal->text, n);
      pVal->text = pVal->shortBuf;
      pVal->typeFlags = (f & ~(VAL_EPHEM | VAL_BORROWED)) | VAL_SHORT;
    } else if (ombrexValueMakeOwned(pVal) != OMBREX_OK) {
      return OMBREX_NOMEM;
    }
  }
  return OMBREX_OK;
}

// The operations that keep the stack's borrowed texts valid: they touch no tree, keep
// no reference to a stack text beyond their own run, and do not hand control back.
// Every other operation starts by copying those texts (ombrexVdbeEndLoans).
// Function and AggFunc are listed because they copy them themselves before calling a
// function the application registered (which may re-enter the connection).
// One class byte for every byte value an opcode field may hold: whether the number is
// outside the list, and whether the operation must end the loans first. The loop looks
// at it only while something is lent (its own range check refuses unknown numbers).
enum : unsigned char { OPCLASS_INVALID = 1, OPCLASS_ENDS_LOANS = 2 };
struct OpClassTable {
  unsigned char cls[256];
};
static constexpr OpClassTable makeOpClassTable() {
  OpClassTable t{};
  for (int i = 0; i < 256; i++) {
    t.cls[i] = i >= OP_Count ? OPCLASS_INVALID : OPCLASS_ENDS_LOANS;
  }
  const Opcode kSafe[] = {
      OP_Goto,     OP_Gosub,      OP_Return,  OP_Integer,    OP_String,    OP_Variable,
      OP_Pop,      OP_Dup,        OP_Pull,    OP_Push,       OP_Concat,    OP_Add,
      OP_Subtract, OP_Multiply,   OP_Divide,  OP_Remainder,  OP_Function,  OP_BitAnd,
      OP_BitOr,    OP_ShiftLeft,  OP_ShiftRight, OP_AddImm,  OP_ForceInt,  OP_MustBeInt,
      OP_Eq,       OP_Ne,         OP_Lt,      OP_Le,         OP_Gt,        OP_Ge,
      OP_StrEq,    OP_StrNe,      OP_StrLt,   OP_StrLe,      OP_StrGt,     OP_StrGe,
      OP_And,      OP_Or,         OP_Negative, OP_AbsValue,  OP_Not,       OP_BitNot,
      OP_Noop,     OP_If,         OP_IfNot,   OP_IsNull,     OP_NotNull,   OP_MakeRecord,
      OP_MakeIdxKey, OP_MakeKey,  OP_IncrKey, OP_Column,     OP_AggFunc,   OP_AggFocus,
  };
  for (Opcode op : kSafe) t.cls[op] = 0;
  return t;
}
static constexpr OpClassTable kOpClass = makeOpClassTable();
static_assert(sizeof(VdbeOperation::opcode) == 1, "the class table covers every opcode byte");

static inline int compareInts(int a, int b) { return a < b ? -1 : (a > b ? 1 : 0); }

// Whether the sign c of a comparison satisfies the numeric comparison opcode (Eq..Ge).
static inline int compareOutcome(int opcode, int c) {
  switch (opcode) {
    case OP_Eq: return c == 0;
    case OP_Ne: return c != 0;
    case OP_Lt: return c < 0;
    case OP_Le: return c <= 0;
    case OP_Gt: return c > 0;
    default: return c >= 0;
  }
}

// ---------------------------------------------------------------------------
// The sorter: helpers of Sort

// Merges two key-ordered lists; on equal keys the left entry comes first.
static SortEntry *mergeSortEntries(SortEntry *pLeft, SortEntry *pRight) {
  SortEntry head;
  SortEntry *pTail = &head;
  while (pLeft && pRight) {
    if (ombrexSortCompare(pLeft->key, pRight->key) <= 0) {
      pTail->next = pLeft;
      pTail = pLeft;
      pLeft = pLeft->next;
    } else {
      pTail->next = pRight;
      pTail = pRight;
      pRight = pRight->next;
    }
  }
  pTail->next = pLeft ? pLeft : pRight;
  return head.next;
}

// Sorts the sorter list by key with a merge sort over 30 partial lists holding runs
// of 1, 2, 4, ... entries (the digits of a binary counter); no array of entries is
// needed. The sort is stable in list order: entries with equal keys come out in the
// reverse of their insertion order, since insertion is at the head and merging prefers
// the left list.
static SortEntry *sortEntryList(SortEntry *pList) {
  constexpr int PARTIAL_LISTS = 30;
  SortEntry *apPartial[PARTIAL_LISTS] = {};
  while (pList) {
    SortEntry *pElem = pList;
    pList = pList->next;
    pElem->next = nullptr;
    int i;
    for (i = 0; i < PARTIAL_LISTS - 1; i++) {
      if (apPartial[i] == nullptr) {
        apPartial[i] = pElem;
        break;
      }
      pElem = mergeSortEntries(apPartial[i], pElem);
      apPartial[i] = nullptr;
    }
    if (i == PARTIAL_LISTS - 1) {
      apPartial[i] = mergeSortEntries(apPartial[i], pElem);
    }
  }
  SortEntry *pResult = nullptr;
  for (int i = 0; i < PARTIAL_LISTS; i++) pResult = mergeSortEntries(apPartial[i], pResult);
  return pResult;
}

// Starts loading an entry and the end of its key (which comes before it in its block).
static inline void prefetchEntry(const SortEntry *e) {
  __builtin_prefetch(e);
  __builtin_prefetch((const char *)e - 16);
}

// Stable merge sort of n entry pointers in a[] (n >= 1), using tmp[] (n slots) as
// the other buffer: runs of 8 sorted by insertion, then merged pairwise. A merge reads
// the pointer arrays in order and fetches the entries a few places ahead, so the
// loads of scattered entries overlap instead of following one another as they do when
// walking a list. Returns: the buffer (a or tmp) holding the sorted pointers.
static SortEntry **sortEntryArray(SortEntry **a, SortEntry **tmp, long long n) {
  constexpr long long RUN = 8;
  constexpr long long AHEAD = 12;
  for (long long lo = 0; lo < n; lo += RUN) {
    long long hi = lo + RUN < n ? lo + RUN : n;
    for (long long i = lo + 1; i < hi; i++) {
      SortEntry *x = a[i];
      long long j = i;
      while (j > lo && ombrexSortCompare(a[j - 1]->key, x->key) > 0) {
        a[j] = a[j - 1];
        j--;
      }
      a[j] = x;
    }
  }
  SortEntry **src = a;
  SortEntry **dst = tmp;
  for (long long width = RUN; width < n; width *= 2) {
    for (long long lo = 0; lo < n; lo += 2 * width) {
      long long mid = lo + width < n ? lo + width : n;
      long long hi = lo + 2 * width < n ? lo + 2 * width : n;
      long long i = lo, j = mid, k = lo;
      while (i < mid && j < hi) {
        if (i + AHEAD < mid) prefetchEntry(src[i + AHEAD]);
        if (j + AHEAD < hi) prefetchEntry(src[j + AHEAD]);
        if (ombrexSortCompare(src[i]->key, src[j]->key) <= 0) dst[k++] = src[i++];
        else dst[k++] = src[j++];
      }
      while (i < mid) dst[k++] = src[i++];
      while (j < hi) dst[k++] = src[j++];
    }
    SortEntry **swap = src;
    src = dst;
    dst = swap;
  }
  return src;
}

// Sorts the sorter list by key; the order is that of sortEntryList (stable in list
// order). Large lists are sorted as an array of entry pointers; when that array cannot
// be had, the list is merged in place, which needs no memory.
static SortEntry *sortEntries(SortEntry *pList) {
  constexpr long long ARRAY_MIN = 64;
  long long n = 0;
  for (SortEntry *e = pList; e; e = e->next) n++;
  if (n < ARRAY_MIN) return sortEntryList(pList);
  // Not counted as a failure when refused: the list sort needs no memory.
  SortEntry **a =
      (SortEntry **)ombrexReallocUncounted(nullptr, n * 2 * (long long)sizeof(SortEntry *));
  if (a == nullptr) return sortEntryList(pList);
  long long i = 0;
  for (SortEntry *e = pList; e; e = e->next) a[i++] = e;
  SortEntry **sorted = sortEntryArray(a, a + n, n);
  for (i = 0; i + 1 < n; i++) sorted[i]->next = sorted[i + 1];
  sorted[n - 1]->next = nullptr;
  SortEntry *pHead = sorted[0];
  ombrexFree(a);
  return pHead;
}

// ---------------------------------------------------------------------------
// Memory cells and aggregates: a helper of MemLoad and AggGet

// Pushes a reference to a memory or aggregate cell: numbers and flags are copied, a
// text becomes an ephemeral reference to the cell's storage.
static void loadReference(StackValue *pTo, const StackValue *pCell) {
  pTo->intValue = pCell->intValue;
  pTo->realValue = pCell->realValue;
  pTo->byteLength = pCell->byteLength;
  pTo->typeFlags = pCell->typeFlags;
  pTo->text = pCell->text;
  if (pTo->typeFlags & VAL_STR) {
    pTo->typeFlags &= ~(VAL_DYN | VAL_STATIC | VAL_SHORT);
    pTo->typeFlags |= VAL_EPHEM;
  }
}

// ---------------------------------------------------------------------------
// Helpers of RowKey, RowData and FullKey

// Stores the current entry's whole key (fromKey) or data in pVal, in its short buffer
// or a new heap block. Returns: OMBREX_OK; OMBREX_NOMEM; OMBREX_CORRUPT when fewer
// bytes than the entry's size could be read (an overflow page that cannot be had).
// On failure pVal is NULL.
static int readEntryInto(StackValue *pVal, TreeCursor *pCrsr, int fromKey) {
  int n = 0;
  if (fromKey) {
    ombrexBtreeKeySize(pCrsr, &n);
  } else {
    ombrexBtreeDataSize(pCrsr, &n);
  }
  if (n < 0) n = 0;
  char *z = n <= VALUE_SHORT_SIZE ? pVal->shortBuf : (char *)ombrexMallocRaw(n);
  if (z == nullptr) {
    pVal->typeFlags = VAL_NULL;
    return OMBREX_NOMEM;
  }
  int got = fromKey ? ombrexBtreeKey(pCrsr, 0, n, z) : ombrexBtreeData(pCrsr, 0, n, z);
  if (got != n) {
    if (z != pVal->shortBuf) ombrexFree(z);
    pVal->typeFlags = VAL_NULL;
    return OMBREX_CORRUPT;
  }
  setOwnedText(pVal, z, got);
  return OMBREX_OK;
}

// ---------------------------------------------------------------------------
// Column

// Column from a tree: the field of the row under a cursor. The record is read where
// the tree holds it: a field that lies in the lent part is pushed as a borrowed text
// (VAL_BORROWED, valid until the loop copies it before the next operation that could
// move the cursor); the rest of a record on overflow pages is copied in.
// A helper of the loop's Column (same contract as the operation helpers of
// vdbe_ops.h), kept in this file and inlined: it runs once per field of every row.
static inline __attribute__((always_inline)) int columnFromTree(VdbeProgram *p,
                                                                VdbeOperation *pOp) {
  StackValue *pTos = p->stackTop;
  int p1 = pOp->p1;
  int field = pOp->p2;
  int nRec = 0;
  int nLent = 0;
  const unsigned char *zLent = nullptr;
  TreeCursor *pCrsr = nullptr;
  int fromKey = 0;
  if (p1 < p->cursorCount) {
    VdbeCursor *pCx = &p->cursors[p1];
    if (pCx->treeCursor) {
      if (pCx->seekPending) {
        int rc = ombrexVdbeCursorMoveto(pCx);
        if (rc != OMBREX_OK) return vdbeLeave(p, pTos, rc);
      }
      if (!pCx->nullRow) {
        pCrsr = pCx->treeCursor;
        fromKey = pCx->keyAsData;
        if (pCx->rowEpoch == p->lentEpoch && pCx->rowLent != nullptr) {
          zLent = pCx->rowLent;
          nRec = pCx->rowSize;
          nLent = pCx->rowAvail;
        } else {
          zLent = (const unsigned char *)(fromKey ? ombrexBtreeKeyFetch(pCrsr, &nRec, &nLent)
                                                  : ombrexBtreeDataFetch(pCrsr, &nRec, &nLent));
          if (zLent == nullptr) nLent = 0;
          if (nLent > 0) {
            pCx->rowEpoch = p->lentEpoch;
            pCx->rowLent = zLent;
            pCx->rowSize = nRec;
            pCx->rowAvail = nLent;
            pCx->intField = 0;
            p->treeLent = 1;
          }
        }
      }
    }
  }
  pTos++;
  if (nRec <= 0) {
    pTos->typeFlags = VAL_NULL;
    return vdbeLeave(p, pTos, OMBREX_OK);
  }
  int w = nRec <= 255 ? 1 : (nRec <= 65535 ? 2 : 3);
  // Both offsets of the field must lie inside the record.
  if ((long long)(field + 2) * w > nRec || field < 0) {
    pTos->typeFlags = VAL_NULL;
    return vdbeLeave(p, pTos, OMBREX_CORRUPT);
  }
  unsigned char aOff[6];
  const unsigned char *zOff = aOff;
  if ((field + 2) * w <= nLent) {
    zOff = zLent + field * w;
  } else {
    int got = fromKey ? ombrexBtreeKey(pCrsr, field * w, 2 * w, (char *)aOff)
                      : ombrexBtreeData(pCrsr, field * w, 2 * w, (char *)aOff);
    if (got != 2 * w) {
      pTos->typeFlags = VAL_NULL;
      return vdbeLeave(p, pTos, OMBREX_CORRUPT);
    }
  }
  long long start = getOffset(zOff, w);
  long long end = getOffset(zOff + w, w);
  long long len = end - start;
  if (len < 0 || end > nRec) {
    pTos->typeFlags = VAL_NULL;
    return vdbeLeave(p, pTos, OMBREX_CORRUPT);
  }
  if (len == 0) {
    pTos->typeFlags = VAL_NULL;
    return vdbeLeave(p, pTos, OMBREX_OK);
  }
  // Every stored field ends with its zero byte; one that does not would hand out a
  // text running past the record.
  if (end <= nLent) {
    if (zLent[end - 1] != 0) {
      pTos->typeFlags = VAL_NULL;
      return vdbeLeave(p, pTos, OMBREX_CORRUPT);
    }
    pTos->text = (char *)zLent + start;
    pTos->byteLength = (int)len;
    pTos->typeFlags = VAL_STR | VAL_EPHEM | VAL_BORROWED;
    p->treeLent = 1;
    return vdbeLeave(p, pTos, OMBREX_OK);
  }
  char *z = len <= VALUE_SHORT_SIZE ? pTos->shortBuf : (char *)ombrexMallocRaw(len);
  if (z == nullptr) {
    pTos->typeFlags = VAL_NULL;
    return vdbeLeave(p, pTos, VDBE_NO_MEM);
  }
  int got = fromKey ? ombrexBtreeKey(pCrsr, (int)start, (int)len, z)
                    : ombrexBtreeData(pCrsr, (int)start, (int)len, z);
  if (got != len || z[len - 1] != 0) {
    if (z != pTos->shortBuf) ombrexFree(z);
    pTos->typeFlags = VAL_NULL;
    return vdbeLeave(p, pTos, OMBREX_CORRUPT);
  }
  setOwnedText(pTos, z, (int)len);
  return vdbeLeave(p, pTos, OMBREX_OK);
}

// The rest of Column, Integer and a jumping numeric comparison done in one step (the
// caller checked the pattern; same contract as the operation helpers of vdbe_ops.h):
// when the field on top is NULL or reads as a 32-bit integer, pops it and sets p->pc as
// the comparison would (its target - 1, or the comparison's own address); otherwise
// leaves both alone, for the two operations to run. The reading of a lent field is kept
// with the cursor's row cache: a range test reads the same field twice.
static inline void compareFieldWithInteger(VdbeProgram *p, VdbeOperation *pOp) {
  StackValue *pTos = p->stackTop;
  VdbeOperation *pCmp = pOp + 2;
  if (pTos->typeFlags & VAL_NULL) {
    p->pc = pCmp->p1 ? pCmp->p2 - 1 : p->pc + 2;
    p->stackTop = pTos - 1;
    return;
  }
  if (!(pTos->typeFlags & VAL_STR)) return;
  int v = 0;
  int isInt;
  VdbeCursor *pCx = &p->cursors[pOp->p1];
  bool cached = (pTos->typeFlags & VAL_BORROWED) && pCx->rowEpoch == p->lentEpoch;
  if (cached && pCx->intField == pOp->p2 + 1) {
    isInt = pCx->intIsInt;
    v = pCx->intValue;
  } else {
    isInt = ombrexTextToInt32(pTos->text, &v);
    if (cached) {
      pCx->intField = pOp->p2 + 1;
      pCx->intIsInt = (unsigned char)isInt;
      pCx->intValue = v;
    }
  }
  if (!isInt) return;
  int result = compareOutcome(pCmp->opcode, compareInts(v, pOp[1].p1));
  p->pc = result ? pCmp->p2 - 1 : p->pc + 2;
  p->stackTop = popStack(pTos, 1);
}

// Column on a tree cursor (same contract as the operation helpers of vdbe_ops.h). A
// field compared at once with an integer constant (Column, Integer, then a numeric
// comparison that jumps, as a WHERE term compiles) is tested in the same step when it
// is NULL or reads as an integer, with the outcome the comparison would give; not while
// a progress handler counts operations. Kept out of the loop's body, which stays small
// enough for its hot values to live in registers.
static __attribute__((noinline)) int columnFromTreeStep(VdbeProgram *p, VdbeOperation *pOp) {
  int rc = columnFromTree(p, pOp);
  if (rc == OMBREX_OK && pOp[1].opcode == OP_Integer && pOp[2].opcode >= OP_Eq &&
      pOp[2].opcode <= OP_Ge && pOp[2].p2 != 0 && p->db->progressHandler == nullptr) {
    compareFieldWithInteger(p, pOp);
  }
  return rc;
}

// ---------------------------------------------------------------------------
// The execution loop
//
// Conventions inside the switch, for every section:
// - pTos is the cached top of the stack (p->stackTop is only written on exits);
//   pushing is "pTos++" and filling every field the flags promise; popping goes
//   through popStack.
// - pc is the address of the running operation; a jump sets pc = target - 1 and
//   breaks out of the switch. pOp is the running operation.
// - A failing operation sets rc (and optionally p->errorMessage) and does
//   "goto abort_due_to_error"; allocation failure is "goto no_mem"; a loop over
//   cursors, lists and the like checks FLAG_INTERRUPT and does
//   "goto abort_due_to_interrupt"; a failed safety switch is "goto abort_due_to_misuse".
// - Returning to the caller from inside an operation (a row, a busy database) sets
//   rc and pc (where the next step starts) and does "goto suspend".
// - The switch is over the typed opcode and has no default: -Wswitch names an
//   opcode without a case. Numbers outside the list are refused before it.

// Runs an operation helper (vdbe_ops.h): hands it the cached stack top and address
// and takes back where it left them. A helper that stops the loop goes on at
// helper_stopped.
// Helpers are where the trees lend texts and where application code runs (functions,
// the busy handler), so the slow checks are looked at again after each.
#define RUN_HELPER(fn)                        \
  p->stackTop = pTos;                         \
  p->pc = pc;                                 \
  rc = fn(p, pOp);                            \
  pTos = p->stackTop;                         \
  pc = p->pc;                                 \
  slowChecks = SLOW_CHECKS();                 \
  if (rc != OMBREX_OK) goto helper_stopped;   \
  break

// Nonzero when an operation must look at more than its opcode before it runs: a
// progress handler is set, or the trees have lent texts or rows (ombrexVdbeEndLoans).
#define SLOW_CHECKS() ((db->progressHandler != nullptr ? 1u : 0u) | (p->treeLent ? 2u : 0u))

int ombrexVdbeExec(VdbeProgram *p) {
  if (p == nullptr || p->stateMagic != PROGRAM_READY) return OMBREX_MISUSE;
  Connection *db = p->db;
  VdbeOperation *pOp;
  StackValue *pTos = p->stackTop;
  int pc = p->pc;
  int rc = OMBREX_OK;
  int nProgressOps = 0;
  unsigned slowChecks = SLOW_CHECKS();
  // The stack's bounds as addresses: the sentinel below stack[0] (the top of an empty
  // stack) up to stackSize entries above it. One unsigned comparison per operation
  // catches a top below the sentinel (the difference wraps) or above the last entry.
  const uintptr_t stackBase = (uintptr_t)p->stack - sizeof(StackValue);
  const uintptr_t stackSpan = (uintptr_t)p->stackSize * sizeof(StackValue);
  p->rc = OMBREX_OK;
  if (ombrexMallocFailed() || p->stack == nullptr) goto no_mem;
  if (p->pendingPops) {
    pTos = popStack(pTos, p->pendingPops);
    p->pendingPops = 0;
  }
  if (db->flags & FLAG_INTERRUPT) goto abort_due_to_interrupt;
  // The database list changed since the statement was compiled (ATTACH, DETACH): its
  // database numbers may now name another database or none. Compiled afresh, it finds
  // its databases again.
  if (p->dbListChanges != db->dbListChanges) {
    ombrexSetString(&p->errorMessage, "database schema has changed", (char *)nullptr);
    rc = OMBREX_SCHEMA;
    goto halt_exit;
  }

  for (; rc == OMBREX_OK; pc++) {
    pOp = &p->ops[pc];
    // Invariant: an operation starts with at most stackSize entries, so that its one
    // push stays within the spare entry. A program that leaks entries in a loop (or
    // pops more than it pushed) is stopped here, in every build.
    if ((uintptr_t)pTos - stackBase > stackSpan) goto stack_fault;
    if (__builtin_expect(slowChecks != 0, 0)) {
      if (db->progressHandler) {
        if (db->progressOps == nProgressOps) {
          if (db->progressHandler(db->progressArg)) {
            rc = OMBREX_ABORT;
            break;
          }
          nProgressOps = 0;
        }
        nProgressOps++;
      }
      if (p->treeLent && (kOpClass.cls[pOp->opcode] & OPCLASS_ENDS_LOANS)) {
        if (ombrexVdbeEndLoans(p, pTos) != OMBREX_OK) goto no_mem;
      }
      slowChecks = SLOW_CHECKS();
    }
    if (pOp->opcode >= OP_Count) goto unknown_opcode;
    switch ((Opcode)pOp->opcode) {
      // ===================================================================
      // Control flow

      case OP_Goto:
        if (db->flags & FLAG_INTERRUPT) goto abort_due_to_interrupt;
        pc = pOp->p2 - 1;
        break;

      case OP_Gosub:
        if (p->gosubDepth >= GOSUB_STACK_SIZE) {
          ombrexSetString(&p->errorMessage, "return address stack overflow", (char *)nullptr);
          p->rc = OMBREX_INTERNAL;
          rc = OMBREX_ERROR;
          goto suspend;
        }
        p->gosubStack[p->gosubDepth++] = pc + 1;
        pc = pOp->p2 - 1;
        break;

      case OP_Return:
        if (p->gosubDepth <= 0) {
          ombrexSetString(&p->errorMessage, "return address stack underflow", (char *)nullptr);
          p->rc = OMBREX_INTERNAL;
          rc = OMBREX_ERROR;
          goto suspend;
        }
        pc = p->gosubStack[--p->gosubDepth] - 1;
        break;

      case OP_Halt:
        if (pOp->p1 == OMBREX_OK) goto halt_exit;
        p->stateMagic = PROGRAM_HALTED;
        p->rc = pOp->p1;
        p->onErrorAction = pOp->p2;
        if (pOp->p3) ombrexSetString(&p->errorMessage, pOp->p3, (char *)nullptr);
        rc = OMBREX_ERROR;
        goto suspend;

      case OP_Noop:
        break;

      // ===================================================================
      // Handing out rows

      case OP_ColumnName:
        p->columnNames[pOp->p1] = pOp->p3;
        if (pOp->p2) p->resultColumnCount = pOp->p1 + 1;
        break;

      case OP_Callback: {
        // A failed allocation that left only a null behind (a function's result)
        // must not reach the caller as a value.
        if (ombrexMallocFailed()) goto no_mem;
        int n = pOp->p1;
        StackValue *pVal = pTos - n + 1;
        for (int i = 0; i < n; i++, pVal++) {
          if (pVal->typeFlags & VAL_NULL) {
            p->rowText[i] = nullptr;
          } else {
            ombrexValueToText(pVal);
            p->rowText[i] = pVal->text;
          }
        }
        p->rowText[n] = nullptr;
        p->resultRow = p->rowText;
        p->pendingPops = n;
        pc++;
        rc = OMBREX_ROW;
        goto suspend;
      }

      // ===================================================================
      // Constants, variables and stack shuffling

      case OP_Integer:
        pTos++;
        pTos->intValue = pOp->p1;
        pTos->typeFlags = VAL_INT;
        if (pOp->p3) {
          pTos->text = pOp->p3;
          pTos->byteLength = (int)strlen(pOp->p3) + 1;
          pTos->typeFlags = VAL_INT | VAL_STR | VAL_STATIC;
        }
        break;

      case OP_String:
        pTos++;
        if (pOp->p3 == nullptr) {
          pTos->typeFlags = VAL_NULL;
        } else {
          pTos->text = pOp->p3;
          pTos->byteLength = (int)strlen(pOp->p3) + 1;
          pTos->typeFlags = VAL_STR | VAL_STATIC;
        }
        break;

      case OP_Variable: {
        int j = pOp->p1 - 1;
        pTos++;
        if (j >= 0 && j < p->varCount && p->varValues[j] != nullptr) {
          pTos->text = p->varValues[j];
          pTos->byteLength = p->varLengths[j];
          pTos->typeFlags = VAL_STR | VAL_STATIC;
        } else {
          pTos->typeFlags = VAL_NULL;
        }
        break;
      }

      case OP_Pop:
        pTos = popStack(pTos, pOp->p1);
        break;

      case OP_Dup: {
        StackValue *pFrom = pTos - pOp->p1;
        pTos++;
        *pTos = *pFrom;
        int f = pTos->typeFlags;
        if (f & VAL_STR) {
          if (pOp->p2 == 0 || (f & (VAL_DYN | VAL_EPHEM)) == 0) {
            if (f & VAL_SHORT) {
              pTos->text = pTos->shortBuf;
            } else if (f & (VAL_DYN | VAL_EPHEM)) {
              int n = pTos->byteLength;
              char *z = (char *)ombrexMallocRaw(n > 0 ? n : 1);
              if (z == nullptr) {
                pTos->typeFlags = VAL_NULL;
                goto no_mem;
              }
              if (n > 0) memcpy(z, pFrom->text, n);
              pTos->text = z;
              pTos->typeFlags =
                  (f & ~(VAL_EPHEM | VAL_STATIC | VAL_SHORT | VAL_BORROWED)) | VAL_DYN;
            }
          } else {
            pTos->typeFlags = (f & ~VAL_DYN) | VAL_EPHEM;
          }
        }
        break;
      }

      case OP_Pull: {
        int d = pOp->p1;
        if (d <= 0) break;
        if (ombrexValueMakeOwned(pTos)) goto no_mem;
        StackValue *pFrom = pTos - d;
        // Own every moving text before moving any, so that a failed copy leaves
        // each block referenced by exactly one entry.
        for (int i = 1; i <= d; i++) {
          if (ombrexValueMakeOwned(&pFrom[i])) goto no_mem;
        }
        StackValue saved = *pFrom;
        for (int i = 0; i < d; i++) {
          pFrom[i] = pFrom[i + 1];
          ombrexValueCopyAim(&pFrom[i]);
        }
        *pTos = saved;
        ombrexValueCopyAim(pTos);
        break;
      }

      case OP_Push: {
        int d = pOp->p1;
        if (d <= 0) {
          pTos = popStack(pTos, 1);
          break;
        }
        if (ombrexValueMakeOwned(pTos)) goto no_mem;
        StackValue *pTo = pTos - d;
        ombrexValueRelease(pTo);
        *pTo = *pTos;
        ombrexValueCopyAim(pTo);
        pTos--;
        break;
      }

      case OP_Concat:
        RUN_HELPER(ombrexOpConcat);

      // ===================================================================
      // Arithmetic

      case OP_Add:
      case OP_Subtract:
      case OP_Multiply:
      case OP_Divide:
      case OP_Remainder: {
        StackValue *pNos = pTos - 1;
        int ft = pTos->typeFlags, fn = pNos->typeFlags;
        if ((ft | fn) & VAL_NULL) {
          pTos = popStack(pTos, 2);
          pTos++;
          pTos->typeFlags = VAL_NULL;
          break;
        }
        if (ft & fn & VAL_INT) {
          uint32_t a = (uint32_t)pNos->intValue, b = (uint32_t)pTos->intValue;
          int ia = pNos->intValue, ib = pTos->intValue;
          uint32_t r = 0;
          int isNull = 0;
          switch (pOp->opcode) {
            case OP_Add: r = a + b; break;
            case OP_Subtract: r = a - b; break;
            case OP_Multiply: r = a * b; break;
            case OP_Divide:
              if (ib == 0) {
                isNull = 1;
              } else if (ib == -1) {
                r = 0u - a;  // wraps for -2147483648
              } else {
                r = (uint32_t)(ia / ib);
              }
              break;
            default:
              if (ib == 0) {
                isNull = 1;
              } else if (ib == -1) {
                r = 0;
              } else {
                r = (uint32_t)(ia % ib);
              }
              break;
          }
          pTos = popStack(pTos, 2);
          pTos++;
          if (isNull) {
            pTos->typeFlags = VAL_NULL;
          } else {
            pTos->intValue = (int)r;
            pTos->typeFlags = VAL_INT;
          }
          break;
        }
        ombrexValueToReal(pTos);
        ombrexValueToReal(pNos);
        double a = pNos->realValue, b = pTos->realValue, r = 0.0;
        int isNull = 0;
        switch (pOp->opcode) {
          case OP_Add: r = a + b; break;
          case OP_Subtract: r = a - b; break;
          case OP_Multiply: r = a * b; break;
          case OP_Divide:
            if (b == 0.0) {
              isNull = 1;
            } else {
              r = a / b;
            }
            break;
          default: {
            int ia = realToInt(a), ib = realToInt(b);
            if (ib == 0) {
              isNull = 1;
            } else {
              r = ib == -1 ? 0.0 : (double)(ia % ib);
            }
            break;
          }
        }
        pTos = popStack(pTos, 2);
        pTos++;
        if (isNull) {
          pTos->typeFlags = VAL_NULL;
        } else {
          pTos->realValue = r;
          pTos->typeFlags = VAL_REAL;
        }
        break;
      }

      case OP_BitAnd:
      case OP_BitOr:
      case OP_ShiftLeft:
      case OP_ShiftRight: {
        StackValue *pNos = pTos - 1;
        if ((pTos->typeFlags | pNos->typeFlags) & VAL_NULL) {
          pTos = popStack(pTos, 2);
          pTos++;
          pTos->typeFlags = VAL_NULL;
          break;
        }
        ombrexValueToInt(pTos);
        ombrexValueToInt(pNos);
        uint32_t a = (uint32_t)pTos->intValue, b = (uint32_t)pNos->intValue;
        int r;
        switch (pOp->opcode) {
          case OP_BitAnd: r = (int)(a & b); break;
          case OP_BitOr: r = (int)(a | b); break;
          case OP_ShiftLeft: r = (int)(a << (b & 31)); break;
          default: r = pTos->intValue >> (b & 31); break;  // the sign bit is copied
        }
        pTos--;
        pTos->intValue = r;
        pTos->typeFlags = VAL_INT;
        break;
      }

      case OP_AddImm:
        ombrexValueToInt(pTos);
        pTos->intValue = (int)((uint32_t)pTos->intValue + (uint32_t)pOp->p1);
        break;

      case OP_ForceInt: {
        int f = pTos->typeFlags;
        if ((f & (VAL_INT | VAL_REAL)) == 0 &&
            !((f & VAL_STR) && ombrexIsNumber(pTos->text))) {
          pTos = popStack(pTos, 1);
          pc = pOp->p2 - 1;
          break;
        }
        long long v;
        if (f & VAL_INT) {
          v = (long long)pTos->intValue + (pOp->p1 ? 1 : 0);
        } else {
          ombrexValueToReal(pTos);
          double r = pTos->realValue;
          v = realToInt(r);
          if (r > (double)v) v++;
          if (pOp->p1 && r == (double)v) v++;
        }
        if (v > INT_MAX) v = INT_MAX;
        ombrexValueRelease(pTos);
        pTos->intValue = (int)v;
        pTos->typeFlags = VAL_INT;
        break;
      }

      case OP_MustBeInt: {
        int f = pTos->typeFlags;
        int v = 0, ok = 0;
        if (f & VAL_INT) {
          v = pTos->intValue;
          ok = 1;
        } else if (f & VAL_REAL) {
          v = realToInt(pTos->realValue);
          ok = (double)v == pTos->realValue;
        } else if (f & VAL_STR) {
          if (ombrexTextToInt32(pTos->text, &v)) {
            ok = 1;
          } else if (ombrexIsNumber(pTos->text)) {
            double r = ombrexAtoF(pTos->text, nullptr);
            v = realToInt(r);
            ok = (double)v == r;
          }
        }
        if (ok) {
          ombrexValueRelease(pTos);
          pTos->intValue = v;
          pTos->typeFlags = VAL_INT;
        } else if (pOp->p2 == 0) {
          rc = OMBREX_MISMATCH;
          goto abort_due_to_error;
        } else {
          if (pOp->p1) pTos = popStack(pTos, 1);
          pc = pOp->p2 - 1;
        }
        break;
      }

      // ===================================================================
      // Comparisons and logic

      case OP_Eq:
      case OP_Ne:
      case OP_Lt:
      case OP_Le:
      case OP_Gt:
      case OP_Ge:
      case OP_StrEq:
      case OP_StrNe:
      case OP_StrLt:
      case OP_StrLe:
      case OP_StrGt:
      case OP_StrGe: {
        StackValue *pNos = pTos - 1;
        int ft = pTos->typeFlags, fn = pNos->typeFlags;
        if ((ft | fn) & VAL_NULL) {
          pTos = popStack(pTos, 2);
          if (pOp->p2) {
            if (pOp->p1) pc = pOp->p2 - 1;
          } else {
            pTos++;
            pTos->typeFlags = VAL_NULL;
          }
          break;
        }
        int c, v;
        int kind = pOp->opcode;
        if (kind >= OP_StrEq) {
          kind -= OP_StrEq - OP_Eq;
          ombrexValueToText(pTos);
          ombrexValueToText(pNos);
          c = strcmp(pNos->text, pTos->text);
        } else if (ft & fn & VAL_INT) {
          c = compareInts(pNos->intValue, pTos->intValue);
        } else if ((ft & VAL_INT) && (fn & VAL_STR) && ombrexTextToInt32(pNos->text, &v)) {
          c = compareInts(v, pTos->intValue);
        } else if ((fn & VAL_INT) && (ft & VAL_STR) && ombrexTextToInt32(pTos->text, &v)) {
          c = compareInts(pNos->intValue, v);
        } else {
          ombrexValueToText(pTos);
          ombrexValueToText(pNos);
          c = ombrexCompare(pNos->text, pTos->text);
        }
        int result = compareOutcome(kind, c);
        pTos = popStack(pTos, 2);
        if (pOp->p2) {
          if (result) pc = pOp->p2 - 1;
        } else {
          pTos++;
          pTos->intValue = result;
          pTos->typeFlags = VAL_INT;
        }
        break;
      }

      case OP_And:
      case OP_Or: {
        // 0 true, 1 false, 2 NULL; indexed by tos * 3 + nos.
        static const unsigned char kAnd[9] = {0, 1, 2, 1, 1, 1, 2, 1, 2};
        static const unsigned char kOr[9] = {0, 0, 0, 0, 1, 2, 0, 2, 2};
        int v[2];
        for (int i = 0; i < 2; i++) {
          StackValue *pVal = pTos - i;
          if (pVal->typeFlags & VAL_NULL) {
            v[i] = 2;
          } else {
            ombrexValueToInt(pVal);
            v[i] = pVal->intValue == 0 ? 1 : 0;
          }
        }
        int r = (pOp->opcode == OP_And ? kAnd : kOr)[v[0] * 3 + v[1]];
        pTos = popStack(pTos, 2);
        pTos++;
        if (r == 2) {
          pTos->typeFlags = VAL_NULL;
        } else {
          pTos->intValue = r == 0;
          pTos->typeFlags = VAL_INT;
        }
        break;
      }

      case OP_Negative:
      case OP_AbsValue: {
        int f = pTos->typeFlags;
        int isAbs = pOp->opcode == OP_AbsValue;
        if (f & VAL_NULL) break;
        if ((f & VAL_INT) && !(f & VAL_REAL)) {
          int i = pTos->intValue;
          if (!isAbs || i < 0) i = (int)(0u - (uint32_t)i);
          ombrexValueRelease(pTos);
          pTos->intValue = i;
          pTos->typeFlags = VAL_INT;
        } else {
          ombrexValueToReal(pTos);
          double r = pTos->realValue;
          if (!isAbs || r < 0.0) r = -r;
          ombrexValueRelease(pTos);
          pTos->realValue = r;
          pTos->typeFlags = VAL_REAL;
        }
        break;
      }

      case OP_Not:
        if (pTos->typeFlags & VAL_NULL) break;
        ombrexValueToInt(pTos);
        pTos->intValue = pTos->intValue == 0;
        break;

      case OP_BitNot:
        if (pTos->typeFlags & VAL_NULL) break;
        ombrexValueToInt(pTos);
        pTos->intValue = ~pTos->intValue;
        break;

      case OP_If:
      case OP_IfNot: {
        int cond;
        if (pTos->typeFlags & VAL_NULL) {
          cond = pOp->p1;
        } else {
          ombrexValueToInt(pTos);
          cond = pTos->intValue;
          if (pOp->opcode == OP_IfNot) cond = !cond;
        }
        pTos = popStack(pTos, 1);
        if (cond) pc = pOp->p2 - 1;
        break;
      }

      case OP_IsNull:
      case OP_NotNull: {
        int n = pOp->p1 < 0 ? -pOp->p1 : pOp->p1;
        int anyNull = 0;
        for (int i = 0; i < n; i++) {
          if (pTos[-i].typeFlags & VAL_NULL) {
            anyNull = 1;
            break;
          }
        }
        if (pOp->p1 > 0) pTos = popStack(pTos, n);
        if (anyNull == (pOp->opcode == OP_IsNull)) pc = pOp->p2 - 1;
        break;
      }

      // ===================================================================
      // Row records and keys

      case OP_MakeRecord:
        RUN_HELPER(ombrexOpMakeRecord);

      case OP_MakeIdxKey:
      case OP_MakeKey:
        RUN_HELPER(ombrexOpMakeKey);

      case OP_IncrKey: {
        if (!(pTos->typeFlags & VAL_STR) || pTos->byteLength <= 0) break;
        if (!(pTos->typeFlags & (VAL_DYN | VAL_SHORT))) {
          // Never write into a text owned elsewhere.
          int n = pTos->byteLength;
          if (n <= VALUE_SHORT_SIZE) {
            memcpy(pTos->shortBuf, pTos->text, n);
            setOwnedText(pTos, pTos->shortBuf, n);
          } else {
            char *z = (char *)ombrexMallocRaw(n);
            if (z == nullptr) goto no_mem;
            memcpy(z, pTos->text, n);
            setOwnedText(pTos, z, n);
          }
        }
        pTos->text[pTos->byteLength - 1]++;
        break;
      }

      case OP_Column: {
        // A record on the stack or in a pseudo table is read in place; a record in a
        // tree by columnFromTree.
        int p1 = pOp->p1;
        int field = pOp->p2;
        const unsigned char *zRec = nullptr;
        long long nRec = 0;
        int lentFlag = 0;  // a field of a borrowed record is borrowed too
        if (p1 < 0) {
          StackValue *pRec = pTos + p1 + 1;
          if (pRec->typeFlags & VAL_STR) {
            zRec = (const unsigned char *)pRec->text;
            nRec = pRec->byteLength;
            lentFlag = pRec->typeFlags & VAL_BORROWED;
          }
        } else if (p1 < p->cursorCount && p->cursors[p1].pseudoTable) {
          VdbeCursor *pCx = &p->cursors[p1];
          zRec = (const unsigned char *)pCx->pseudoData;
          nRec = pCx->pseudoData ? pCx->pseudoLength : 0;
        } else {
          RUN_HELPER(columnFromTreeStep);
        }
        pTos++;
        if (nRec <= 0) {
          pTos->typeFlags = VAL_NULL;
          break;
        }
        int w = nRec <= 255 ? 1 : (nRec <= 65535 ? 2 : 3);
        // Both offsets of the field must lie inside the record.
        if ((long long)(field + 2) * w > nRec || field < 0) {
          pTos->typeFlags = VAL_NULL;
          rc = OMBREX_CORRUPT;
          goto abort_due_to_error;
        }
        const unsigned char *zOff = zRec + field * w;
        long long start = getOffset(zOff, w);
        long long end = getOffset(zOff + w, w);
        long long len = end - start;
        if (len < 0 || end > nRec) {
          pTos->typeFlags = VAL_NULL;
          rc = OMBREX_CORRUPT;
          goto abort_due_to_error;
        }
        if (len == 0) {
          pTos->typeFlags = VAL_NULL;
          break;
        }
        // Every stored field ends with its zero byte; one that does not would hand
        // out a text running past the record.
        if (zRec[end - 1] != 0) {
          pTos->typeFlags = VAL_NULL;
          rc = OMBREX_CORRUPT;
          goto abort_due_to_error;
        }
        pTos->text = (char *)zRec + start;
        pTos->byteLength = (int)len;
        pTos->typeFlags = VAL_STR | VAL_EPHEM | lentFlag;
        break;
      }

      // ===================================================================
      // SQL functions

      case OP_Function:
        RUN_HELPER(ombrexOpFunction);

      // ===================================================================
      // Transactions, cursors and tree access.
      // Busy returns leave pc on the busy operation with its operands back on the
      // stack, so that the next step repeats it.

      case OP_Transaction:
        RUN_HELPER(ombrexOpTransaction);

      case OP_Checkpoint: {
        int i = pOp->p1;
        Tree *pTree = databaseTree(db, i);
        if (pTree && db->dbs[i].inTransaction == 1) {
          rc = ombrexBtreeBeginCkpt(pTree);
          if (rc != OMBREX_OK) goto abort_due_to_error;
          db->dbs[i].inTransaction = 2;
        }
        break;
      }

      case OP_Commit: {
        if (db->commitHook) {
          if (ombrexSafetyOff(db)) goto abort_due_to_misuse;
          int refused = db->commitHook(db->commitArg);
          if (ombrexSafetyOn(db)) goto abort_due_to_misuse;
          slowChecks = SLOW_CHECKS();
          if (refused) rc = OMBREX_CONSTRAINT;
        }
        // The temp database commits first: its commit can fail too (a full disk),
        // and if it did after the main database's, the statement would report a
        // failure for changes that are already durable in the main file.
        for (int k = 0; rc == OMBREX_OK && k < db->dbCount; k++) {
          int i = k < 2 && db->dbCount >= 2 ? 1 - k : k;
          if (db->dbs[i].inTransaction) {
            if (db->dbs[i].tree) rc = ombrexBtreeCommit(db->dbs[i].tree);
            db->dbs[i].inTransaction = 0;
          }
        }
        if (rc != OMBREX_OK) {
          db->upcalls->rollbackAll(db);
          goto abort_due_to_error;
        }
        db->upcalls->commitSchema(db);
        break;
      }

      case OP_Rollback:
        db->upcalls->rollbackAll(db);
        break;

      case OP_ReadCookie: {
        int aMeta[META_COUNT] = {0};
        Tree *pTree = databaseTree(db, pOp->p1);
        int slot = 1 + pOp->p2;
        if (slot < 0 || slot >= META_COUNT) {
          rc = OMBREX_INTERNAL;
          goto abort_due_to_error;
        }
        if (pTree) rc = ombrexBtreeGetMeta(pTree, aMeta);
        pTos++;
        pTos->intValue = aMeta[slot];
        pTos->typeFlags = VAL_INT;
        if (rc != OMBREX_OK) goto abort_due_to_error;
        break;
      }

      case OP_SetCookie: {
        int aMeta[META_COUNT];
        Tree *pTree = databaseTree(db, pOp->p1);
        int slot = 1 + pOp->p2;
        if (pTree == nullptr || slot < 0 || slot >= META_COUNT) {
          rc = OMBREX_INTERNAL;
          goto abort_due_to_error;
        }
        if (!(pTos->typeFlags & VAL_INT)) ombrexValueToInt(pTos);
        rc = ombrexBtreeGetMeta(pTree, aMeta);
        if (rc == OMBREX_OK) {
          aMeta[slot] = pTos->intValue;
          rc = ombrexBtreeUpdateMeta(pTree, aMeta);
        }
        pTos = popStack(pTos, 1);
        if (rc != OMBREX_OK) goto abort_due_to_error;
        break;
      }

      case OP_VerifyCookie: {
        int aMeta[META_COUNT];
        Tree *pTree = databaseTree(db, pOp->p1);
        if (pTree == nullptr) break;
        rc = ombrexBtreeGetMeta(pTree, aMeta);
        if (rc == OMBREX_OK && aMeta[META_SCHEMA_COOKIE] != pOp->p2) {
          ombrexSetString(&p->errorMessage, "database schema has changed", (char *)nullptr);
          rc = OMBREX_SCHEMA;
        }
        if (rc != OMBREX_OK) goto abort_due_to_error;
        break;
      }

      case OP_OpenRead:
      case OP_OpenWrite:
        RUN_HELPER(ombrexOpOpen);

      case OP_OpenTemp: {
        VdbeCursor *pCx;
        rc = ombrexVdbePrepareCursorSlot(p, pOp->p1, &pCx);
        if (rc == OMBREX_OK) rc = ombrexBtreeFactory(db->tempStore, nullptr, 1, TEMP_CACHE_SIZE, &pCx->tempTree);
        if (rc == OMBREX_OK) rc = ombrexBtreeBeginTrans(pCx->tempTree);
        if (rc == OMBREX_OK) {
          int iTable = SCHEMA_TABLE_NUMBER;
          if (pOp->p2) rc = ombrexBtreeCreateIndex(pCx->tempTree, &iTable);
          if (rc == OMBREX_OK) rc = ombrexBtreeCursor(pCx->tempTree, iTable, 1, &pCx->treeCursor);
        }
        if (rc == OMBREX_NOMEM) goto no_mem;
        if (rc != OMBREX_OK) goto abort_due_to_error;
        break;
      }

      case OP_OpenPseudo: {
        VdbeCursor *pCx;
        rc = ombrexVdbePrepareCursorSlot(p, pOp->p1, &pCx);
        if (rc == OMBREX_NOMEM) goto no_mem;
        if (rc != OMBREX_OK) goto abort_due_to_error;
        pCx->pseudoTable = 1;
        break;
      }

      case OP_Close:
        if (p->keyBatch && p->keyBatchCursor == pOp->p1) {
          RUN_HELPER(ombrexOpClose);
        }
        ombrexVdbeCleanupCursor(cursorSlot(p, pOp->p1));
        break;

      case OP_MoveLt:
      case OP_MoveTo:
        RUN_HELPER(ombrexOpMoveTo);

      case OP_Distinct:
      case OP_NotFound:
      case OP_Found: {
        VdbeCursor *pCx = cursorSlot(p, pOp->p1);
        int exists = 0;
        if (pCx && pCx->treeCursor) {
          int res = 0;
          ombrexValueToText(pTos);
          rc = ombrexBtreeMoveto(pCx->treeCursor, pTos->text, pTos->byteLength, &res);
          pCx->seekPending = 0;
          if (rc != OMBREX_OK) goto abort_due_to_error;
          exists = res == 0;
        }
        if (pOp->opcode == OP_Found ? exists : !exists) pc = pOp->p2 - 1;
        if (pOp->opcode != OP_Distinct) pTos = popStack(pTos, 1);
        break;
      }

      case OP_IsUnique:
        RUN_HELPER(ombrexOpIsUnique);

      case OP_NotExists:
        RUN_HELPER(ombrexOpNotExists);

      case OP_NewRecno:
        RUN_HELPER(ombrexOpNewRecno);

      case OP_PutIntKey:
      case OP_PutStrKey:
        RUN_HELPER(ombrexOpPutKey);

      case OP_Delete: {
        VdbeCursor *pCx = cursorSlot(p, pOp->p1);
        if (pCx && pCx->treeCursor) {
          rc = ombrexVdbeCursorMoveto(pCx);
          if (rc == OMBREX_OK) rc = ombrexBtreeDelete(pCx->treeCursor);
          pCx->nextRecnoValid = 0;
          if (rc != OMBREX_OK) goto abort_due_to_error;
        }
        if (pOp->p2 & 1) db->changeCount++;
        if (pOp->p2 & 4) db->statementChanges++;
        break;
      }

      case OP_SetCounts:
        db->lastStatementChanges = db->statementChanges;
        db->statementChanges = 0;
        break;

      case OP_KeyAsData: {
        VdbeCursor *pCx = cursorSlot(p, pOp->p1);
        if (pCx) pCx->keyAsData = pOp->p2 != 0;
        break;
      }

      case OP_RowKey:
      case OP_RowData: {
        VdbeCursor *pCx = cursorSlot(p, pOp->p1);
        pTos++;
        pTos->typeFlags = VAL_NULL;
        if (pCx == nullptr || pCx->nullRow) break;
        if (pCx->treeCursor == nullptr) {
          if (pCx->pseudoTable) {
            pTos->text = pCx->pseudoData ? pCx->pseudoData : (char *)"";
            pTos->byteLength = pCx->pseudoLength;
            pTos->typeFlags = VAL_STR | (pCx->pseudoData ? VAL_EPHEM : VAL_STATIC);
          }
          break;
        }
        rc = ombrexVdbeCursorMoveto(pCx);
        if (rc != OMBREX_OK) goto abort_due_to_error;
        if (pCx->nullRow) break;
        int fromKey = pOp->opcode == OP_RowKey || pCx->keyAsData;
        rc = readEntryInto(pTos, pCx->treeCursor, fromKey);
        if (rc == OMBREX_NOMEM) goto no_mem;
        if (rc != OMBREX_OK) goto abort_due_to_error;
        break;
      }

      case OP_Recno: {
        VdbeCursor *pCx = cursorSlot(p, pOp->p1);
        pTos++;
        pTos->typeFlags = VAL_NULL;
        if (pCx == nullptr) break;
        if (pCx->treeCursor) {
          rc = ombrexVdbeCursorMoveto(pCx);
          if (rc != OMBREX_OK) goto abort_due_to_error;
        }
        if (pCx->recnoValid) {
          pTos->intValue = pCx->lastRecno;
        } else if (pCx->pseudoTable) {
          pTos->intValue = keyToRecno(pCx->pseudoKey);
        } else if (pCx->nullRow || pCx->treeCursor == nullptr) {
          break;
        } else {
          int k = 0;
          if (ombrexBtreeKey(pCx->treeCursor, 0, 4, (char *)&k) != 4) break;
          pTos->intValue = keyToRecno(k);
        }
        pTos->typeFlags = VAL_INT;
        break;
      }

      case OP_FullKey: {
        VdbeCursor *pCx = cursorSlot(p, pOp->p1);
        pTos++;
        pTos->typeFlags = VAL_NULL;
        if (pCx == nullptr || pCx->treeCursor == nullptr) break;
        rc = ombrexVdbeCursorMoveto(pCx);
        if (rc != OMBREX_OK) goto abort_due_to_error;
        int n = 0;
        ombrexBtreeKeySize(pCx->treeCursor, &n);
        if (n <= 0) {
          rc = OMBREX_CORRUPT;
          goto abort_due_to_error;
        }
        rc = readEntryInto(pTos, pCx->treeCursor, 1);
        if (rc == OMBREX_NOMEM) goto no_mem;
        if (rc != OMBREX_OK) goto abort_due_to_error;
        break;
      }

      case OP_NullRow: {
        VdbeCursor *pCx = cursorSlot(p, pOp->p1);
        if (pCx) {
          pCx->nullRow = 1;
          pCx->recnoValid = 0;
          pCx->seekPending = 0;  // a deferred seek must not bring the old row back
        }
        break;
      }

      case OP_Last:
      case OP_Rewind: {
        VdbeCursor *pCx = cursorSlot(p, pOp->p1);
        if (pCx == nullptr) break;
        if (pCx->treeCursor == nullptr) {
          pCx->nullRow = 0;
          break;
        }
        int empty = 0;
        rc = pOp->opcode == OP_Last ? ombrexBtreeLast(pCx->treeCursor, &empty)
                                    : ombrexBtreeFirst(pCx->treeCursor, &empty);
        if (rc != OMBREX_OK) goto abort_due_to_error;
        pCx->nullRow = empty != 0;
        pCx->seekPending = 0;
        pCx->recnoValid = 0;
        if (empty && pOp->p2 > 0) pc = pOp->p2 - 1;
        break;
      }

      case OP_Prev:
      case OP_Next: {
        if (db->flags & FLAG_INTERRUPT) goto abort_due_to_interrupt;
        VdbeCursor *pCx = cursorSlot(p, pOp->p1);
        if (pCx == nullptr) break;
        if (pCx->treeCursor == nullptr) {
          pCx->nullRow = 1;
        } else {
          int end = 1;
          if (!pCx->nullRow) {
            rc = ombrexVdbeCursorMoveto(pCx);
            if (rc != OMBREX_OK) goto abort_due_to_error;
            rc = pOp->opcode == OP_Next ? ombrexBtreeNext(pCx->treeCursor, &end)
                                        : ombrexBtreePrevious(pCx->treeCursor, &end);
            if (rc != OMBREX_OK) goto abort_due_to_error;
            pCx->nullRow = end != 0;
          }
          if (!end) pc = pOp->p2 - 1;
        }
        pCx->recnoValid = 0;
        break;
      }

      case OP_IdxPut:
        RUN_HELPER(ombrexOpIdxPut);

      case OP_IdxDelete: {
        VdbeCursor *pCx = cursorSlot(p, pOp->p1);
        if (pCx && pCx->treeCursor) {
          int res = 0;
          ombrexValueToText(pTos);
          // A seek that fails must not pass for a missing entry: the entry would
          // stay behind its row's deletion.
          rc = ombrexBtreeMoveto(pCx->treeCursor, pTos->text, pTos->byteLength, &res);
          if (rc == OMBREX_OK && res == 0) rc = ombrexBtreeDelete(pCx->treeCursor);
        }
        pTos = popStack(pTos, 1);
        if (rc != OMBREX_OK) goto abort_due_to_error;
        break;
      }

      case OP_IdxRecno: {
        VdbeCursor *pCx = cursorSlot(p, pOp->p1);
        pTos++;
        pTos->typeFlags = VAL_NULL;
        int v = 0;
        if (pCx && pCx->treeCursor && trailingRecno(pCx->treeCursor, &v)) {
          pTos->intValue = v;
          pTos->typeFlags = VAL_INT;
        } else if (pCx && pCx->treeCursor) {
          // A key long enough to hold the record number that could not be read
          // (its end is on an overflow page) must not pass for a NULL record number.
          int n = 0;
          ombrexBtreeKeySize(pCx->treeCursor, &n);
          if (n >= 4) {
            rc = OMBREX_CORRUPT;
            goto abort_due_to_error;
          }
        }
        break;
      }

      case OP_IdxLT:
      case OP_IdxGT:
      case OP_IdxGE: {
        VdbeCursor *pCx = cursorSlot(p, pOp->p1);
        if (pCx && pCx->treeCursor) {
          int c = 0;
          ombrexValueToText(pTos);
          rc = ombrexBtreeKeyCompare(pCx->treeCursor, pTos->text, pTos->byteLength, 4, &c);
          if (rc != OMBREX_OK) goto abort_due_to_error;
          bool jump = pOp->opcode == OP_IdxLT ? c < 0 : (pOp->opcode == OP_IdxGT ? c > 0 : c >= 0);
          if (jump) pc = pOp->p2 - 1;
        }
        pTos = popStack(pTos, 1);
        break;
      }

      case OP_IdxIsNull: {
        if (pTos->typeFlags & VAL_STR) {
          const char *z = pTos->text;
          int n = pTos->byteLength;
          int at = 0;
          for (int field = 0; field < pOp->p1 && at < n; field++) {
            if (z[at] == 'a') {  // the type byte of a NULL field
              pc = pOp->p2 - 1;
              break;
            }
            while (at < n && z[at] != 0) at++;
            at++;
          }
        }
        pTos = popStack(pTos, 1);
        break;
      }

      case OP_Destroy:
      case OP_Clear: {
        Tree *pTree = databaseTree(db, pOp->p2);
        if (pTree == nullptr) {
          rc = OMBREX_INTERNAL;
          goto abort_due_to_error;
        }
        rc = pOp->opcode == OP_Destroy ? ombrexBtreeDropTable(pTree, pOp->p1)
                                       : ombrexBtreeClearTable(pTree, pOp->p1);
        if (rc != OMBREX_OK) goto abort_due_to_error;
        break;
      }

      case OP_CreateIndex:
      case OP_CreateTable: {
        Tree *pTree = databaseTree(db, pOp->p2);
        int iTable = 0;
        pTos++;
        pTos->typeFlags = VAL_NULL;
        if (pTree == nullptr) {
          rc = OMBREX_INTERNAL;
          goto abort_due_to_error;
        }
        rc = pOp->opcode == OP_CreateTable ? ombrexBtreeCreateTable(pTree, &iTable)
                                           : ombrexBtreeCreateIndex(pTree, &iTable);
        if (rc != OMBREX_OK) goto abort_due_to_error;
        pTos->intValue = iTable;
        pTos->typeFlags = VAL_INT;
        if (pOp->opcode == OP_CreateIndex) {
          p->freshIndexDb = (unsigned char)pOp->p2;
          p->freshIndexRoot = iTable;
        }
        if (pOp->p3) {
          // The schema record's root-page field; stored on the first run only.
          memcpy(pOp->p3, &iTable, sizeof(int));
          pOp->p3 = nullptr;
          pOp->p3kind = P3K_NONE;
        }
        break;
      }

      case OP_IntegrityCk:
        RUN_HELPER(ombrexOpIntegrityCk);

      case OP_Vacuum:
        if (db->upcalls == nullptr || db->upcalls->vacuum == nullptr) {
          ombrexSetString(&p->errorMessage, "VACUUM is not available", (char *)nullptr);
          rc = OMBREX_ERROR;
          goto abort_due_to_error;
        }
        if (ombrexSafetyOff(db)) goto abort_due_to_misuse;
        rc = db->upcalls->vacuum(&p->errorMessage, db);
        if (ombrexSafetyOn(db)) goto abort_due_to_misuse;
        slowChecks = SLOW_CHECKS();
        if (rc != OMBREX_OK) goto abort_due_to_error;
        break;

      // ===== end of the transactions, cursors and tree access section =====

      // ===================================================================
      // Sorter, record-number lists, sets, aggregates, memory cells, file input,
      // stack depth.
      // Program-private work areas; the longer operations are in vdbe_work.cpp.

      // ----- Record-number lists

      case OP_ListWrite: {
        RecnoListBlock *pBlock = p->recnoList;
        if (pBlock == nullptr || pBlock->used >= pBlock->capacity) {
          pBlock = (RecnoListBlock *)ombrexMallocRaw(sizeof(RecnoListBlock));
          if (pBlock == nullptr) goto no_mem;
          pBlock->capacity = RECNO_LIST_CAPACITY;
          pBlock->used = 0;
          pBlock->readPos = 0;
          pBlock->next = p->recnoList;
          p->recnoList = pBlock;
        }
        ombrexValueToInt(pTos);
        pBlock->recnos[pBlock->used++] = pTos->intValue;
        pTos--;
        break;
      }

      case OP_ListRewind: {
        // New blocks go to the head; reversing puts the first written first.
        RecnoListBlock *pReversed = nullptr;
        while (p->recnoList) {
          RecnoListBlock *pBlock = p->recnoList;
          p->recnoList = pBlock->next;
          pBlock->next = pReversed;
          pReversed = pBlock;
        }
        p->recnoList = pReversed;
        break;
      }

      case OP_ListRead: {
        if (db->flags & FLAG_INTERRUPT) goto abort_due_to_interrupt;
        RecnoListBlock *pBlock = p->recnoList;
        if (pBlock == nullptr || pBlock->readPos >= pBlock->used) {
          if (pBlock) {
            p->recnoList = pBlock->next;
            ombrexFree(pBlock);
          }
          if (p->recnoList == nullptr) {
            pc = pOp->p2 - 1;
            break;
          }
          pBlock = p->recnoList;
        }
        pTos++;
        pTos->intValue = pBlock->recnos[pBlock->readPos++];
        pTos->typeFlags = VAL_INT;
        if (pBlock->readPos >= pBlock->used) {
          p->recnoList = pBlock->next;
          ombrexFree(pBlock);
        }
        break;
      }

      case OP_ListReset:
        ombrexVdbeKeylistFree(p->recnoList);
        p->recnoList = nullptr;
        break;

      case OP_ListPush: {
        RecnoListBlock **aNew = (RecnoListBlock **)ombrexRealloc(
            p->listStack, (long long)(p->listStackDepth + 1) * (long long)sizeof(*aNew));
        if (aNew == nullptr) goto no_mem;
        p->listStack = aNew;
        p->listStack[p->listStackDepth++] = p->recnoList;
        p->recnoList = nullptr;
        break;
      }

      case OP_ListPop:
        ombrexVdbeKeylistFree(p->recnoList);
        p->recnoList = nullptr;
        if (p->listStackDepth > 0) {
          p->recnoList = p->listStack[--p->listStackDepth];
          if (p->listStackDepth == 0) {
            ombrexFree(p->listStack);
            p->listStack = nullptr;
          }
        }
        break;

      case OP_ContextPush: {
        CountContext *aNew = (CountContext *)ombrexRealloc(
            p->contextStack, (long long)(p->contextDepth + 1) * (long long)sizeof(*aNew));
        if (aNew == nullptr) goto no_mem;
        p->contextStack = aNew;
        CountContext *pCtx = &p->contextStack[p->contextDepth++];
        pCtx->lastRowid = db->lastRowid;
        pCtx->lastStatementChanges = db->lastStatementChanges;
        pCtx->statementChanges = db->statementChanges;
        break;
      }

      case OP_ContextPop:
        if (p->contextDepth > 0) {
          CountContext *pCtx = &p->contextStack[--p->contextDepth];
          db->lastRowid = pCtx->lastRowid;
          db->lastStatementChanges = pCtx->lastStatementChanges;
          db->statementChanges = pCtx->statementChanges;
          if (p->contextDepth == 0) {
            ombrexFree(p->contextStack);
            p->contextStack = nullptr;
          }
        }
        break;

      // ----- Sorter

      case OP_SortPut:
        RUN_HELPER(ombrexOpSortPut);

      case OP_SortMakeRec:
        RUN_HELPER(ombrexOpSortMakeRec);

      case OP_SortMakeKey:
        RUN_HELPER(ombrexOpSortMakeKey);

      case OP_Sort:
        p->sorter = sortEntries(p->sorter);
        break;

      case OP_SortNext: {
        if (db->flags & FLAG_INTERRUPT) goto abort_due_to_interrupt;
        SortEntry *pEntry = p->sorter;
        if (pEntry == nullptr) {
          pc = pOp->p2 - 1;
          break;
        }
        p->sorter = pEntry->next;
        // The next entry lies anywhere in memory: start loading it while this row is out.
        if (p->sorter) __builtin_prefetch(p->sorter);
        pTos++;
        if (pEntry->data) {
          setOwnedText(pTos, pEntry->data, pEntry->dataLength);
        } else {
          pTos->typeFlags = VAL_NULL;
        }
        ombrexVdbeSortEntryFree(pEntry);
        break;
      }

      case OP_SortCallback:
        if (ombrexMallocFailed()) goto no_mem;
        p->resultRow = (char **)pTos->text;
        p->pendingPops = 1;
        pc++;
        rc = OMBREX_ROW;
        goto suspend;

      case OP_SortReset:
        ombrexVdbeSorterReset(p);
        break;

      // ----- File input (COPY)

      case OP_FileOpen:
        RUN_HELPER(ombrexOpFileOpen);

      case OP_FileRead:
        RUN_HELPER(ombrexOpFileRead);

      case OP_FileColumn: {
        int i = pOp->p1;
        pTos++;
        if (p->fields && i >= 0 && i < p->fieldCount && p->fields[i]) {
          pTos->text = p->fields[i];
          pTos->byteLength = (int)strlen(p->fields[i]) + 1;
          pTos->typeFlags = VAL_STR | VAL_EPHEM;
        } else {
          pTos->typeFlags = VAL_NULL;
        }
        break;
      }

      // ----- Memory cells

      case OP_MemStore:
        RUN_HELPER(ombrexOpMemStore);

      case OP_MemLoad: {
        int i = pOp->p1;
        pTos++;
        if (i < 0 || i >= p->memCount || p->mem[i].typeFlags == 0) {
          pTos->typeFlags = VAL_NULL;
          break;
        }
        loadReference(pTos, &p->mem[i]);
        break;
      }

      case OP_MemIncr: {
        int i = pOp->p1;
        if (i < 0 || i >= p->memCount) break;
        StackValue *pMem = &p->mem[i];
        pMem->intValue = (int)((uint32_t)pMem->intValue + 1u);
        if (pOp->p2 > 0 && pMem->intValue > 0) pc = pOp->p2 - 1;
        break;
      }

      // ----- Aggregates

      case OP_AggReset: {
        ombrexVdbeAggReset(&p->agg);
        int n = pOp->p2 > 0 ? pOp->p2 : 0;
        if (n > 0) {
          p->agg.functions =
              (FunctionEntry **)ombrexMalloc((long long)n * (long long)sizeof(FunctionEntry *));
          if (p->agg.functions == nullptr) goto no_mem;
        }
        p->agg.cellCount = n;
        break;
      }

      case OP_AggInit:
        if (pOp->p2 >= 0 && pOp->p2 < p->agg.cellCount) {
          p->agg.functions[pOp->p2] = (FunctionEntry *)pOp->p3;
        }
        break;

      case OP_AggFocus: {
        ombrexValueToText(pTos);
        AggBucket *pBucket =
            (AggBucket *)ombrexHashFind(&p->agg.buckets, pTos->text, pTos->byteLength);
        if (pBucket) {
          p->agg.current = pBucket;
          pTos = popStack(pTos, 1);
          pc = pOp->p2 - 1;
          break;
        }
        pBucket = ombrexVdbeNewAggBucket(&p->agg, pTos->text, pTos->byteLength);
        pTos = popStack(pTos, 1);
        if (pBucket == nullptr) goto no_mem;
        p->agg.current = pBucket;
        break;
      }

      case OP_AggSet: {
        AggBucket *pBucket = ombrexVdbeFocusedGroup(&p->agg);
        if (pBucket == nullptr) goto no_mem;
        if (ombrexValueMakeOwned(pTos)) goto no_mem;
        int i = pOp->p2;
        if (i >= 0 && i < p->agg.cellCount) {
          StackValue *pCell = &pBucket->cells[i];
          ombrexValueRelease(pCell);
          *pCell = *pTos;
          ombrexValueCopyAim(pCell);
          if (pCell->typeFlags & VAL_DYN) pTos->typeFlags = VAL_NULL;  // moved
        }
        pTos = popStack(pTos, 1);
        break;
      }

      case OP_AggGet: {
        AggBucket *pBucket = ombrexVdbeFocusedGroup(&p->agg);
        if (pBucket == nullptr) goto no_mem;
        int i = pOp->p2;
        pTos++;
        if (i < 0 || i >= p->agg.cellCount ||
            (pBucket->cells[i].typeFlags & (VAL_AGGCTX | VAL_NULL)) ||
            pBucket->cells[i].typeFlags == 0) {
          pTos->typeFlags = VAL_NULL;  // an aggregate not yet finalized reads as NULL
          break;
        }
        loadReference(pTos, &pBucket->cells[i]);
        break;
      }

      case OP_AggFunc:
        RUN_HELPER(ombrexOpAggFunc);

      case OP_AggNext:
        RUN_HELPER(ombrexOpAggNext);

      // ----- Sets

      case OP_SetInsert:
        RUN_HELPER(ombrexOpSetInsert);

      case OP_SetFound:
      case OP_SetNotFound: {
        int i = pOp->p1;
        ombrexValueToText(pTos);
        int found = i >= 0 && i < p->setCount &&
                    ombrexHashFind(&p->sets[i].members, pTos->text, pTos->byteLength) != nullptr;
        pTos = popStack(pTos, 1);
        if (found == (pOp->opcode == OP_SetFound)) pc = pOp->p2 - 1;
        break;
      }

      case OP_SetFirst: {
        if (db->flags & FLAG_INTERRUPT) goto abort_due_to_interrupt;
        int i = pOp->p1;
        if (i < 0 || i >= p->setCount) {
          pc = pOp->p2 - 1;
          break;
        }
        VdbeSet *pSet = &p->sets[i];
        pSet->scanPos = ombrexHashFirst(&pSet->members);
        if (pSet->scanPos == nullptr) {
          pc = pOp->p2 - 1;
          break;
        }
        pTos++;
        pTos->text = (char *)ombrexHashKey(pSet->scanPos);
        pTos->byteLength = ombrexHashKeyLength(pSet->scanPos);
        pTos->typeFlags = VAL_STR | VAL_EPHEM;
        break;
      }

      case OP_SetNext: {
        if (db->flags & FLAG_INTERRUPT) goto abort_due_to_interrupt;
        int i = pOp->p1;
        if (i < 0 || i >= p->setCount) break;
        VdbeSet *pSet = &p->sets[i];
        if (pSet->scanPos == nullptr) break;
        pSet->scanPos = ombrexHashNext(pSet->scanPos);
        if (pSet->scanPos == nullptr) break;
        pTos++;
        pTos->text = (char *)ombrexHashKey(pSet->scanPos);
        pTos->byteLength = ombrexHashKeyLength(pSet->scanPos);
        pTos->typeFlags = VAL_STR | VAL_EPHEM;
        pc = pOp->p2 - 1;
        break;
      }

      // ----- Stack depth

      case OP_StackDepth: {
        int depth = (int)(pTos - p->stack) + 1;
        pTos++;
        pTos->intValue = depth;
        pTos->typeFlags = VAL_INT;
        break;
      }

      case OP_StackReset: {
        ombrexValueToInt(pTos);
        int d = pTos->intValue;
        if (d < 0) d = 0;
        int depth = (int)(pTos - p->stack) + 1;
        if (depth > d) pTos = popStack(pTos, depth - d);
        break;
      }


      // ===== end of the sorter, lists, sets and aggregates section =====

      case OP_None:
      case OP_Count:
        goto unknown_opcode;
    }
  }
  pc--;  // the loop's increment ran past the operation that ended it
  goto halt_exit;

suspend:
  // A row handed out, a busy database, or a failure the program can be stepped past:
  // pc is where the next step starts.
  p->pc = pc;
  p->stackTop = pTos;
  return rc;

helper_stopped:
  switch (rc) {
    case VDBE_NO_MEM:
      goto no_mem;
    case VDBE_MISUSE:
      goto abort_due_to_misuse;
    case VDBE_INTERRUPT:
      goto abort_due_to_interrupt;
    case VDBE_BUSY_RETURN:
      rc = OMBREX_BUSY;
      goto suspend;
    default:
      goto abort_due_to_error;
  }

unknown_opcode: {
  char zNum[16];
  formatInt(zNum, pOp->opcode);
  ombrexSetString(&p->errorMessage, "unknown opcode ", zNum, (char *)nullptr);
  rc = OMBREX_INTERNAL;
  goto abort_due_to_error;
}

no_mem:
  ombrexSetString(&p->errorMessage, "out of memory", (char *)nullptr);
  rc = OMBREX_NOMEM;
  goto halt_exit;

abort_due_to_misuse:
  ombrexSetString(&p->errorMessage, ombrex_error_string(OMBREX_MISUSE), (char *)nullptr);
  rc = OMBREX_MISUSE;
  goto halt_exit;

abort_due_to_error:
  if (p->errorMessage == nullptr) {
    if (ombrexMallocFailed()) rc = OMBREX_NOMEM;
    ombrexSetString(&p->errorMessage, ombrex_error_string(rc), (char *)nullptr);
  }
  goto halt_exit;

stack_fault:
  if ((uintptr_t)pTos < stackBase) {
    pTos = p->stack - 1;  // nothing below the sentinel belongs to the stack
    ombrexSetString(&p->errorMessage, "value stack underflow", (char *)nullptr);
  } else {
    ombrexSetString(&p->errorMessage, "value stack overflow", (char *)nullptr);
  }
  rc = OMBREX_INTERNAL;
  goto halt_exit;

abort_due_to_interrupt:
  db->flags &= ~FLAG_INTERRUPT;
  rc = db->magic == CONN_MAGIC_BUSY ? OMBREX_INTERRUPT : OMBREX_MISUSE;
  ombrexSetString(&p->errorMessage, ombrex_error_string(rc), (char *)nullptr);
  goto halt_exit_checked;

halt_exit:
  if (rc == OMBREX_OK && ombrexMallocFailed()) {
    ombrexSetString(&p->errorMessage, "out of memory", (char *)nullptr);
    rc = OMBREX_NOMEM;
  }
  if (db->flags & FLAG_INTERRUPT) goto abort_due_to_interrupt;
halt_exit_checked:
  p->stateMagic = PROGRAM_HALTED;
  p->stackTop = pTos;
  p->pc = pc;
  if (rc != OMBREX_OK) {
    p->rc = rc;
    return OMBREX_ERROR;
  }
  p->rc = OMBREX_OK;
  return OMBREX_DONE;
}
