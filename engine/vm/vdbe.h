// The virtual machine's program record and everything a program owns while it runs:
// the operation array the compiler builds, the value stack, and the run-time work
// areas of the opcodes (cursor slots, sorter, record-number lists, sets, aggregator,
// memory cells, saved change counters, the input file of COPY).
//
// Callers: the compiler builds programs with the ombrexVdbe* building functions and
// makes them ready; the statement interface (main.cpp) steps them with
// ombrexVdbeExec / ombrexVdbeList and ends them with ombrexVdbeReset /
// ombrexVdbeFinalize. The opcodes themselves live in vdbe.cpp
// and the files beside it (vdbe_ops.h).
//
// Threading: a program is used by the thread that owns its connection; no locks.
// Release functions (ombrexVdbeDelete, ombrexVdbeCleanupCursor, ...) accept null.
#ifndef OMBREX_VDBE_H
#define OMBREX_VDBE_H

#include <stdint.h>
#include <stdio.h>

#include "util/hash.h"
#include "vm/connection.h"
#include "ombrex.h"
#include "vm/opcodes.h"
#include "util/util.h"

struct Tree;
struct TreeCursor;
struct FunctionEntry;

// ---------------------------------------------------------------------------
// Values

// Bytes of in-place text storage in a StackValue (texts up to 31 bytes plus zero).
constexpr int VALUE_SHORT_SIZE = 32;

// StackValue::typeFlags. A text value carries exactly one of VAL_DYN, VAL_STATIC,
// VAL_EPHEM, VAL_SHORT.
enum : int {
  VAL_NULL = 0x0001,    // SQL NULL
  VAL_STR = 0x0002,     // text and byteLength are valid
  VAL_INT = 0x0004,     // intValue is valid
  VAL_REAL = 0x0008,    // realValue is valid
  VAL_DYN = 0x0010,     // text is a heap block owned by this value
  VAL_STATIC = 0x0020,  // text outlives the run (operation p3, bound variable)
  VAL_EPHEM = 0x0040,   // text is owned elsewhere and may change (cell, pseudo row...)
  VAL_SHORT = 0x0080,   // text points at this value's own shortBuf
  VAL_AGGCTX = 0x0100,  // aggregate cell: text holds a function's aggregate context
  // With VAL_EPHEM: the text is lent by a tree (the cell or entry under a cursor) and
  // stays valid only until the next operation that may move a cursor, write a tree or
  // hand control back. The execution loop copies every such text into its entry before
  // any operation outside the short list that keeps them valid (ombrexVdbeEndLoans).
  VAL_BORROWED = 0x0200,
};

// One stack entry, memory cell or aggregate cell. A value whose text is in its own
// shortBuf must have text re-aimed at the new shortBuf whenever the record is
// copied whole (ombrexValueCopyAim does it).
struct StackValue {
  int intValue;      // integer when VAL_INT; aggregate cells: number of step calls
  int byteLength;    // bytes of text; ordinary text counts its zero byte
  int typeFlags;     // VAL_* bits
  double realValue;  // real when VAL_REAL
  char *text;        // text, record or key when VAL_STR; aggregate context for cells
  char shortBuf[VALUE_SHORT_SIZE];
};

// ---------------------------------------------------------------------------
// Operations

// VdbeOperation::p3kind.
enum : int {
  P3K_NONE = 0,      // absent, or a text the program does not own
  P3K_OWNED = -1,    // heap copy the program frees
  P3K_STATIC = -2,   // static text
  P3K_POINTER = -3,  // pointer to a record (function entry, result slot); never freed
};

struct VdbeOperation {
  uint8_t opcode;  // OP_* (opcodes.h)
  int p1;
  int p2;          // jump target for jumping operations; negative: unresolved label
  char *p3;
  int p3kind;      // P3K_*
  int labelLink;   // while building: the previous operation waiting for the same label
};

// Compact template for ombrexVdbeAddOpList. A negative p2 is relative to the list's
// first operation: -1 is the first, -2 the second, and so on.
struct OpListEntry {
  uint8_t opcode;
  int8_t p1;
  int16_t p2;
  const char *p3;
};

// ---------------------------------------------------------------------------
// Run-time records owned by a program

// One cursor slot (zero-filled when opened). Integer keys are held in stored form:
// ombrexVdbeByteSwap(number ^ 0x80000000), whose bytes sort as the numbers do.
struct IndexKeyBatch;

struct VdbeCursor {
  TreeCursor *treeCursor;       // null for a pseudo-table or a database without tree
  int lastRecno;                // valid while recnoValid
  int nextRecno;                // NewRecno's cached candidate, valid while nextRecnoValid
  unsigned char recnoValid;
  unsigned char keyAsData;      // Column and RowData read the key instead of the data
  unsigned char useRandomRecno; // the table holds 2147483647: pick random numbers
  unsigned char nullRow;        // the cursor stands on no entry
  unsigned char nextRecnoValid;
  unsigned char pseudoTable;    // one-row table held in memory
  unsigned char seekPending;    // deferred seek to seekTarget not yet done
  int seekTarget;               // stored-form integer key of the deferred seek
  Tree *tempTree;               // private tree of OpenTemp, closed with the slot
  int pseudoLength;             // length of pseudoData
  char *pseudoData;             // the pseudo-table's row (owned)
  int pseudoKey;                // stored-form integer key of that row
  // Column's cache of the row under the cursor, as the tree lent it: current while
  // rowEpoch equals the program's lentEpoch (no operation since could have moved the
  // cursor or written a tree), and rowLent is set.
  uint64_t rowEpoch;
  const unsigned char *rowLent; // the lent bytes of the record (key or data)
  int rowSize;                  // the record's whole length
  int rowAvail;                 // bytes at rowLent
  int intField;                 // 1 + the field whose integer reading is cached, or 0
  int intValue;                 // that reading when intIsInt
  unsigned char intIsInt;       // the field's text is a 32-bit integer
};

// One sorter entry; the sorter list's head is the most recently added entry.
struct SortEntry {
  int keyLength;
  char *key;       // owned, sorter-key format
  int dataLength;
  char *data;      // owned payload handed back by SortNext
  SortEntry *next;
};

constexpr int RECNO_LIST_CAPACITY = 1000;

// One block of a record-number list; new blocks go to the head of the chain.
struct RecnoListBlock {
  int capacity;  // always RECNO_LIST_CAPACITY
  int used;      // slots written
  int readPos;   // slots already read
  RecnoListBlock *next;
  int recnos[RECNO_LIST_CAPACITY];
};

// Saved connection counters (ContextPush / ContextPop around trigger steps).
struct CountContext {
  int lastRowid;
  int lastStatementChanges;
  int statementChanges;
};

// One aggregate group: one heap block holding this header, then cellCount cells,
// then the key bytes.
struct AggBucket {
  char *key;          // the key bytes at the end of this block
  int keyLength;
  StackValue *cells;  // cellCount cells inside this block; new cells are NULL
};

// The aggregate state of a program (embedded in VdbeProgram).
struct Aggregator {
  int cellCount;               // cells per group
  AggBucket *current;          // the group in focus
  HashEntry *scanPos;          // AggNext's position over the groups
  HashTable buckets;           // groups by key (binary keys, not copied)
  FunctionEntry **functions;   // cellCount entries; null for plain cells
};

// One set of text keys (SetInsert, SetFound, ...).
struct VdbeSet {
  HashTable members;   // binary keys, copied; data is a non-null marker
  HashEntry *scanPos;  // where SetFirst / SetNext stand
};

// ---------------------------------------------------------------------------
// The program

// Life-cycle tags in VdbeProgram::stateMagic.
enum : uint32_t {
  PROGRAM_BUILDING = 0x26bceaa5,
  PROGRAM_READY = 0xbdf20da3,
  PROGRAM_HALTED = 0x519c2973,
  PROGRAM_DEAD = 0xb606c3c8,
};

constexpr int GOSUB_STACK_SIZE = 100;
// Largest row record or index key the opcodes build.
constexpr int MAX_RECORD_BYTES = 1048576;

struct VdbeProgram {
  Connection *db;             // owning connection
  VdbeProgram *prev, *next;   // the connection's program list; db->programs is the head
  FILE *traceSink;            // stored by ombrexVdbeTrace; nothing is written to it
  int opCount, opCapacity;
  VdbeOperation *ops;         // the program text; addresses are 0-based
  int labelCount, labelCapacity;
  int *labels;                // resolved address per label, -1 while unresolved
  int *labelWaiters;          // per label: the last operation that jumps to it, or -1
  int labelsScanAll;          // a label was set by ombrexVdbeChangeP2: resolve by a scan
  StackValue *stack;          // one block also holding the five arrays below
  StackValue *stackTop;       // top entry; stack - 1 when empty
  int stackSize;              // entries the program may hold; one spare entry follows
  char **rowText;             // texts of one result row handed to the caller
  char **columnNames;         // result names, then declared types (ColumnName)
  int cursorCount;
  VdbeCursor *cursors;        // slots indexed by p1
  SortEntry *sorter;
  FILE *inputFile;            // FileOpen's stream (may be stdin)
  int fieldCount;
  char **fields;              // fields of the last line read by FileRead
  int varCount;               // number of "?" variables
  char **varValues;           // bound texts (null: NULL)
  int *varLengths;            // their lengths in bytes
  unsigned char *varOwned;    // 1 when the program frees the value
  char *lineBuf;              // FileRead's line buffer
  int lineBufSize;
  uint32_t stateMagic;        // PROGRAM_*
  int memCount;
  StackValue *mem;            // memory cells
  Aggregator agg;
  int setCount;
  VdbeSet *sets;
  RecnoListBlock *recnoList;  // the current record-number list
  int listStackDepth;
  RecnoListBlock **listStack; // saved lists
  int contextDepth;
  CountContext *contextStack; // saved connection counters
  int pc;                     // address of the next operation to run
  int rc;                     // the program's own result code
  uint32_t uniqueCounter;     // appended by MakeRecord when asked
  int onErrorAction;          // what reset undoes after an error: 1 rollback, 2 abort
  int rollbackOnError;        // this program began a write transaction
  int gosubStack[GOSUB_STACK_SIZE];
  int gosubDepth;
  int resultColumnCount;
  char **resultRow;           // the row currently handed to the caller
  int pendingPops;            // entries of that row to pop on the next call
  char *errorMessage;
  unsigned char explainMode;  // statement was prefixed with EXPLAIN
  unsigned char treeLent;     // the stack may hold VAL_BORROWED texts, or a cursor's
                              // row cache may be current (ombrexVdbeEndLoans)
  unsigned char freshIndexDb;  // database and root (freshIndexRoot; 0: none) of the index
                               // tree this run's CreateIndex made, still empty
  short keyBatchCursor;       // the cursor whose IdxPut keys keyBatch gathers
  uint64_t lentEpoch;         // advanced by ombrexVdbeEndLoans: a cursor's row cache is
                              // current while its rowEpoch equals it
  uint32_t dbListChanges;     // the connection's count when the statement was compiled:
                              // database numbers in the program mean what they meant then
  int freshIndexRoot;         // see freshIndexDb
  IndexKeyBatch *keyBatch;    // keys gathered for that index, put in key order when
                              // keyBatchCursor closes; null: none
};

// ---------------------------------------------------------------------------
// Building (program in PROGRAM_BUILDING; addresses are 0-based)

// Returns: a new program linked at the head of db's program list, or null (out of
// memory). Caller frees with: ombrexVdbeDelete (or ombrexVdbeFinalize).
VdbeProgram *ombrexVdbeCreate(Connection *db);

// Appends one operation (p3 null). A p2 naming an already resolved label is replaced
// by its address. Returns: the new operation's address.
// On failure (out of memory): returns 0, appends nothing.
int ombrexVdbeAddOp(VdbeProgram *p, int opcode, int p1, int p2);
// As ombrexVdbeAddOp, then ombrexVdbeChangeP3(new address, zP3, n).
int ombrexVdbeOp3(VdbeProgram *p, int opcode, int p1, int p2, const char *zP3, int n);
// Appends nOp operations from a template (negative p2 relative to the first; p3
// static). Returns: the address of the first. On failure: 0, nothing appended.
int ombrexVdbeAddOpList(VdbeProgram *p, int nOp, const OpListEntry *aOp);
// Appends (opcode, p1, p2) int triples up to an opcode of 0.
// Returns: the address of the first appended operation.
int ombrexVdbeCode(VdbeProgram *p, ...);

// Overwrite an operand; an address outside the program does nothing.
void ombrexVdbeChangeP1(VdbeProgram *p, int addr, int val);
void ombrexVdbeChangeP2(VdbeProgram *p, int addr, int val);
// Sets p3 of addr (out of range: the last operation). n < 0 stores the pointer with
// kind n (P3K_STATIC, P3K_POINTER); n >= 0 stores a heap copy of n bytes (0: all).
// Borrows / must outlive: with n < 0 the pointer must outlive the program.
void ombrexVdbeChangeP3(VdbeProgram *p, int addr, const char *zP3, int n);
// Removes SQL quotes from p3 of addr (out of range: the last operation), copying it
// first when the program does not own it.
void ombrexVdbeDequoteP3(VdbeProgram *p, int addr);
// Collapses white space in p3 of addr: none at either end, one blank inside.
void ombrexVdbeCompressSpace(VdbeProgram *p, int addr);

// Returns: a new label (-1 - i for the i-th). On failure: 0.
int ombrexVdbeMakeLabel(VdbeProgram *p);
// Gives the label the current address and patches every operation using it.
void ombrexVdbeResolveLabel(VdbeProgram *p, int label);
// Returns: the address the next operation will get.
int ombrexVdbeCurrentAddr(VdbeProgram *p);
// Returns: 1 + address of the first operation with that opcode and p2, or 0.
int ombrexVdbeFindOp(VdbeProgram *p, int opcode, int p2);
// REQUIRES: 0 <= addr < opCount. Returns: the operation.
VdbeOperation *ombrexVdbeGetOp(VdbeProgram *p, int addr);
void ombrexVdbeTrace(VdbeProgram *p, FILE *sink);

// ---------------------------------------------------------------------------
// Running and teardown

// Appends a final Halt when needed, allocates the stack on the first call and moves
// the program to PROGRAM_READY. nVar < 0 keeps the variable count of the first call.
void ombrexVdbeMakeReady(VdbeProgram *p, int nVar, int isExplain);
// Runs until a row, the end, an error or a busy database.
// Returns: OMBREX_ROW, OMBREX_DONE, OMBREX_ERROR (code in p->rc, text in
// p->errorMessage), OMBREX_BUSY (step again), OMBREX_MISUSE (not ready).
int ombrexVdbeExec(VdbeProgram *p);
// The EXPLAIN listing, one operation per call.
// Returns: OMBREX_ROW, OMBREX_DONE or OMBREX_ERROR (interrupted).
int ombrexVdbeList(VdbeProgram *p);
// Hands over the error text (to *pzErrMsg when given and still null), releases the
// run's resources, undoes what the failure demands, and moves to PROGRAM_BUILDING.
// Returns: p->rc, or OMBREX_MISUSE when the program is neither ready nor halted.
int ombrexVdbeReset(VdbeProgram *p, char **pzErrMsg);
// Reset, then delete; closes a connection waiting to close; drops the schema after
// OMBREX_SCHEMA. Returns: as ombrexVdbeReset.
int ombrexVdbeFinalize(VdbeProgram *p, char **pzErrMsg);
// Releases everything and unlinks the program. Accepts null.
void ombrexVdbeDelete(VdbeProgram *p);

// Release functions of the run-time areas (each accepts empty input).
void ombrexVdbeCleanupCursor(VdbeCursor *pCx);   // closes the slot, zero-fills it
void ombrexVdbeSorterReset(VdbeProgram *p);      // frees every sorter entry
void ombrexVdbeSortEntryFree(SortEntry *pEntry);  // frees the entry and its key, not its data
void ombrexVdbeKeylistFree(RecnoListBlock *p);   // frees a chain of list blocks
void ombrexVdbeAggReset(Aggregator *pAgg);       // finalizes and frees every group
void ombrexVdbeKeyBatchFree(VdbeProgram *p);     // drops the gathered keys unput
// Performs a pending deferred seek.
// Returns: OMBREX_OK, or the tree's code when the seek could not be made (the cursor
// then stands nowhere the program may use).
int ombrexVdbeCursorMoveto(VdbeCursor *pCx);

// Returns: x with its four bytes reversed (the key form of record numbers).
int ombrexVdbeByteSwap(int x);

// ---------------------------------------------------------------------------
// Value conversions shared by the opcodes, the function calls and the aggregator

// Makes the value text: a real with "%.15g", an integer with "%d", NULL as the empty
// text, all in shortBuf; numeric flags are dropped. Text values are left alone.
void ombrexValueToText(StackValue *pVal);
// Makes the value exactly an integer (reals truncate; texts read sign and digits).
void ombrexValueToInt(StackValue *pVal);
// Adds VAL_REAL (texts through ombrexAtoF); other flags and the text stay.
void ombrexValueToReal(StackValue *pVal);
// Returns: 1 with *pValue set when z is exactly a 32-bit integer (optional sign and
// 1..9 digits, or 10 digits <= "2147483647"), else 0.
int ombrexTextToInt32(const char *z, int *pValue);
// Copies an ephemeral text into a heap block owned by the value.
// Returns: OMBREX_OK or OMBREX_NOMEM (the value is then NULL).
int ombrexValueMakeOwned(StackValue *pVal);
// Frees an owned text; the flags are left for the caller to overwrite.
inline void ombrexValueRelease(StackValue *pVal) {
  if (pVal->typeFlags & VAL_DYN) ombrexFree(pVal->text);
}
// Re-aims text at shortBuf after the record was copied whole.
inline void ombrexValueCopyAim(StackValue *pVal) {
  if (pVal->typeFlags & VAL_SHORT) pVal->text = pVal->shortBuf;
}

#endif  // OMBREX_VDBE_H
