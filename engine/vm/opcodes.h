// The virtual machine's instruction set: one list, in opcode-number order, that
// yields both the opcode numbers (OP_Goto is 1 ... OP_StackReset is 137) and the
// names the EXPLAIN listing prints (ombrexOpcodeNames, entry 0 is "???").
// Used by the compiler (which emits operations) and by the execution loop.
// Like operations sit in contiguous runs (Add..Remainder, BitAnd..ShiftRight,
// Eq..Ge, StrEq..StrGe) so that one handler can serve each run; keep them so.
// Threading: constant data only.
#ifndef OMBREX_OPCODES_H
#define OMBREX_OPCODES_H

// X(name) once per opcode, in numbering order starting at 1. Never reorder: the
// numbers are part of every compiled program and of the EXPLAIN output.
#define OMBREX_OPCODE_LIST(X) \
  X(Goto) X(Gosub) X(Return) X(Halt) X(Integer) X(String) \
  X(Variable) X(Pop) X(Dup) X(Pull) X(Push) X(ColumnName) \
  X(Callback) X(Concat) X(Add) X(Subtract) X(Multiply) X(Divide) \
  X(Remainder) X(Function) X(BitAnd) X(BitOr) X(ShiftLeft) X(ShiftRight) \
  X(AddImm) X(ForceInt) X(MustBeInt) X(Eq) X(Ne) X(Lt) \
  X(Le) X(Gt) X(Ge) X(StrEq) X(StrNe) X(StrLt) \
  X(StrLe) X(StrGt) X(StrGe) X(And) X(Or) X(Negative) \
  X(AbsValue) X(Not) X(BitNot) X(Noop) X(If) X(IfNot) \
  X(IsNull) X(NotNull) X(MakeRecord) X(MakeIdxKey) X(MakeKey) X(IncrKey) \
  X(Checkpoint) X(Transaction) X(Commit) X(Rollback) X(ReadCookie) X(SetCookie) \
  X(VerifyCookie) X(OpenRead) X(OpenWrite) X(OpenTemp) X(OpenPseudo) X(Close) \
  X(MoveLt) X(MoveTo) X(Distinct) X(NotFound) X(Found) X(IsUnique) \
  X(NotExists) X(NewRecno) X(PutIntKey) X(PutStrKey) X(Delete) X(SetCounts) \
  X(KeyAsData) X(RowKey) X(RowData) X(Column) X(Recno) X(FullKey) \
  X(NullRow) X(Last) X(Rewind) X(Prev) X(Next) X(IdxPut) \
  X(IdxDelete) X(IdxRecno) X(IdxLT) X(IdxGT) X(IdxGE) X(IdxIsNull) \
  X(Destroy) X(Clear) X(CreateIndex) X(CreateTable) X(IntegrityCk) X(ListWrite) \
  X(ListRewind) X(ListRead) X(ListReset) X(ListPush) X(ListPop) X(ContextPush) \
  X(ContextPop) X(SortPut) X(SortMakeRec) X(SortMakeKey) X(Sort) X(SortNext) \
  X(SortCallback) X(SortReset) X(FileOpen) X(FileRead) X(FileColumn) X(MemStore) \
  X(MemLoad) X(MemIncr) X(AggReset) X(AggInit) X(AggFunc) X(AggFocus) \
  X(AggSet) X(AggGet) X(AggNext) X(SetInsert) X(SetFound) X(SetNotFound) \
  X(SetFirst) X(SetNext) X(Vacuum) X(StackDepth) X(StackReset)
// The type the execution loop switches on: a switch over it that misses an opcode
// is named by -Wswitch.
enum Opcode : unsigned char {
  OP_None = 0,  // "???": no operation
#define OMBREX_OPCODE_ENUM(name) OP_##name,
  OMBREX_OPCODE_LIST(OMBREX_OPCODE_ENUM)
#undef OMBREX_OPCODE_ENUM
  OP_Count  // one past the last opcode: 138
};

static_assert(OP_Count == 138, "the opcode list holds 137 opcodes");
static_assert(OP_Remainder - OP_Add == 4 && OP_ShiftRight - OP_BitAnd == 3 &&
                  OP_Ge - OP_Eq == 5 && OP_StrGe - OP_StrEq == 5 && OP_StrEq == OP_Ge + 1,
              "like operations must stay in contiguous runs");

// Names by opcode number; 138 entries, entry 0 is "???".
extern const char *const ombrexOpcodeNames[OP_Count];

#endif  // OMBREX_OPCODES_H
