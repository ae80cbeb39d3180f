// The transaction, cursor and tree-access opcodes, run as small hand-built programs on
// a bare test connection whose main database is an in-memory tree.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "engine_test.h"
#include "temp_dir.h"
#include "storage/btree_rb.h"
#include "api/main.h"
#include "util/util.h"
#include "vm/vdbe.h"

namespace {

// Runs lists of opcodes on a hand-filled connection and compares the rows and errors, gathered
// into one string, with the expected text. A list is turned into a program, stepped until it stops
// returning rows, and then finalized, unless it stopped as busy and is to be stepped again. The
// connection lives as long as the test, so later programs see what earlier ones stored. Two
// replacement tree operations can refuse calls to reach the retry paths. The last test leaves this
// machinery aside and works through SQL on its own connection.
struct Op {
  int opcode, p1, p2;
  const char *p3 = nullptr;
};

// Tree operations that answer OMBREX_BUSY a given number of times before handing the
// call to the in-memory tree, to drive the busy paths.
int gBusyBegins = 0;
// Refusals still to be given. Each refused call takes one off, so a count of 1 makes the first
// call fail and the next one succeed.
int gBusyOpens = 0;
TreeOps gBusyOps;
// The tree's original operation table. The two wrappers forward to it, and TearDown puts it back.
const TreeOps *gMemOps = nullptr;

int busyBegin(Tree *t) {
  if (gBusyBegins > 0) {
    gBusyBegins--;
    return OMBREX_BUSY;
  }
  return gMemOps->beginTransaction(t);
}
int busyOpen(Tree *t, int iTable, int wr, TreeCursor **pp) {
  // A refused open also clears the caller's cursor pointer, so no stale cursor is left to be used
  // or closed.
  if (gBusyOpens > 0) {
    gBusyOpens--;
    *pp = nullptr;
    return OMBREX_BUSY;
  }
  return gMemOps->openCursor(t, iTable, wr, pp);
}

class ProgramTest : public ombrex_test::EngineTest {
 protected:
  void SetUp() override {
    db.dbCount = 2;
    db.dbs = db.staticDbs;
    db.upcalls = &ombrexLibraryUpcalls;
    db.magic = CONN_MAGIC_BUSY;
    db.tempStore = 2;
    for (auto &e : db.staticDbs) {
      ombrexHashInit(&e.tables, KEY_STRING, 0);
      ombrexHashInit(&e.indices, KEY_STRING, 0);
      ombrexHashInit(&e.triggers, KEY_STRING, 0);
      ombrexHashInit(&e.foreignKeys, KEY_STRING, 1);
    }
    ASSERT_EQ(OMBREX_OK, ombrexRbtreeOpen(nullptr, 0, 0, &db.dbs[0].tree));
    gMemOps = db.dbs[0].tree->treeOps;
    gBusyOps = *gMemOps;
    gBusyOps.beginTransaction = busyBegin;
    gBusyOps.openCursor = busyOpen;
    gBusyBegins = gBusyOpens = 0;
  }
  void TearDown() override {
    for (int i = 0; i < db.dbCount; i++) {
      if (db.dbs[i].tree) {
        db.dbs[i].tree->treeOps = gMemOps;
        ombrexBtreeClose(db.dbs[i].tree);
      }
    }
  }

  // The program is new and the operations are added in order, so an operation's index in the list
  // is also its address. The tests rely on this when they write p2 jump targets as list indices.
  VdbeProgram *build(const std::vector<Op> &ops) {
    VdbeProgram *v = ombrexVdbeCreate(&db);
    for (const Op &o : ops) {
      int addr = ombrexVdbeAddOp(v, o.opcode, o.p1, o.p2);
      if (o.p3) ombrexVdbeChangeP3(v, addr, o.p3, 0);
    }
    ombrexVdbeMakeReady(v, 0, 0);
    return v;
  }

  // Steps a program to its end and returns its rows ("a|b" lines; NULL prints as
  // "NULL"), then "error: <code> <message>" when it failed.
  std::string collect(VdbeProgram *v, int *pLastRc = nullptr) {
    std::string out;
    int rc;
    while ((rc = ombrexVdbeExec(v)) == OMBREX_ROW) {
      // On a row the program counter has already moved past the Callback, so the operation before
      // it holds the column count in p1.
      int n = v->ops[v->pc - 1].p1;
      for (int i = 0; i < n; i++) {
        if (i) out += "|";
        out += v->resultRow[i] ? v->resultRow[i] : "NULL";
      }
      out += "\n";
    }
    if (pLastRc) *pLastRc = rc;
    // A busy program is deliberately not finalized: the caller steps the same program again, and
    // that later call finalizes it.
    if (rc == OMBREX_BUSY) return out + "busy\n";
    char *zErr = nullptr;
    // The code and message come from here, as finalizing ends the program; the message then
    // belongs to this function and is freed below.
    int frc = ombrexVdbeFinalize(v, &zErr);
    if (frc != OMBREX_OK) {
      out += "error: " + std::to_string(frc) + " " + (zErr ? zErr : "");
    }
    ombrexFree(zErr);
    return out;
  }

  std::string run(const std::vector<Op> &ops) { return collect(build(ops)); }

  // The braces matter: the set-up does not assign every member, and the tests count on the second
  // tree pointer and the hooks starting out null.
  Connection db{};
};

// A new table through OpenWrite on a created root: sequential record numbers, the
// change counters and lastRowid, then a scan in both directions.
TEST_F(ProgramTest, InsertAndScanATable) {
  // Root page 2 is there from the start, so the first table created gets 3. It is committed, which
  // is why the next one below gets 4.
  EXPECT_EQ("3\n", run({{OP_Transaction, 0, 0}, {OP_CreateTable, 0, 0}, {OP_Callback, 1, 0},
                        {OP_Commit, 0, 0}}));
  // CreateTable's p3 names an int that receives the root page, on the first run only.
  int root = 0;
  VdbeProgram *v = build({{OP_CreateTable, 0, 0}, {OP_Pop, 1, 0}});
  ombrexVdbeChangeP3(v, 0, (const char *)&root, P3K_POINTER);
  while (ombrexVdbeExec(v) == OMBREX_ROW) {
  }
  EXPECT_EQ(4, root);
  ASSERT_EQ(OMBREX_OK, ombrexVdbeReset(v, nullptr));
  ombrexVdbeMakeReady(v, -1, 0);
  // Cleared so that a second write would show: after the repeated run it must still be 0.
  root = 0;
  EXPECT_EQ("", collect(v));
  EXPECT_EQ(0, root);

  // The new table hands out 1 and 2. After row 1000 is stored, the next number must be 1001, not a
  // remembered 3. The forward loop is 15 to 18 and the backward loop 20 to 22. The Next at 23
  // would jump to 0 and print everything again if it found a row.
  std::vector<Op> ins = {
      {OP_Integer, 0, 0},          {OP_OpenWrite, 0, 4},        // 0,1
      {OP_NewRecno, 0, 0},         {OP_String, 0, 0, "one"},    // 2,3
      {OP_PutIntKey, 0, 7},        {OP_NewRecno, 0, 0},         // 4,5
      {OP_String, 0, 0, "two"},    {OP_PutIntKey, 0, 7},        // 6,7
      {OP_Integer, 1000, 0},       {OP_String, 0, 0, "big"},    // 8,9
      {OP_PutIntKey, 0, 5},        {OP_NewRecno, 0, 0},         // 10,11: cache dropped
      {OP_Callback, 1, 0},         {OP_SetCounts, 0, 0},        // 12,13
      {OP_Rewind, 0, 19},          {OP_Recno, 0, 0},            // 14,15
      {OP_RowData, 0, 0},          {OP_Callback, 2, 0},         // 16,17
      {OP_Next, 0, 15},            {OP_Last, 0, 24},            // 18,19
      {OP_Recno, 0, 0},            {OP_Callback, 1, 0},         // 20,21
      {OP_Prev, 0, 20},            {OP_Next, 0, 0},             // 22,23: still at the end
      {OP_Close, 0, 0},                                         // 24
  };
  EXPECT_EQ("1001\n1|one\n2|two\n1000|big\n1000\n2\n1\n", run(ins));
  EXPECT_EQ(3, db.changeCount);
  // Row 1000 is stored with p2 of 5 instead of 7, so it counts as a change but leaves the last row
  // number at 2.
  EXPECT_EQ(2, db.lastRowid);
  EXPECT_EQ(3, db.lastStatementChanges);
  // SetCounts has moved the running count of 3 into lastStatementChanges and begun again from
  // zero.
  EXPECT_EQ(0, db.statementChanges);
}

TEST_F(ProgramTest, SeeksByRecordNumber) {
  std::vector<Op> fill = {{OP_Integer, 0, 0}, {OP_OpenWrite, 0, 2}};
  for (int r : {10, 20, 30}) {
    fill.push_back({OP_Integer, r, 0});
    fill.push_back({OP_String, 0, 0, r == 10 ? "ten" : r == 20 ? "twenty" : "thirty"});
    fill.push_back({OP_PutIntKey, 0, 0});
  }
  fill.push_back({OP_Close, 0, 0});
  ASSERT_EQ("", run(fill));
  // One past the last operation, so jumping here ends the program. The assertion below keeps it in
  // step with the list.
  const int END = 29;
  // The record numbers read at 9, 12 and 23 stay on the stack until the last Callback prints them
  // together as 20, 20 and 30. The "x", "y" and "z" operations are tripwires: they print only if a
  // seek that should jump falls through instead.
  std::vector<Op> seek = {
      {OP_Integer, 0, 0},    {OP_OpenRead, 0, 2},     // 0,1
      {OP_Integer, 20, 0},   {OP_MoveTo, 0, 0},       // 2,3: deferred
      {OP_Recno, 0, 0},      {OP_RowData, 0, 0},      // 4,5
      {OP_Callback, 2, 0},   {OP_Integer, 15, 0},     // 6,7
      {OP_MoveTo, 0, END},   {OP_Recno, 0, 0},        // 8,9: first entry >= 15
      {OP_Integer, 25, 0},   {OP_MoveLt, 0, END},     // 10,11: last entry < 25
      {OP_Recno, 0, 0},      {OP_Integer, 31, 0},     // 12,13
      {OP_MoveTo, 0, 17},    {OP_String, 0, 0, "x"},  // 14,15: past the end jumps
      {OP_Callback, 1, 0},   {OP_Integer, 10, 0},     // 16,17
      {OP_MoveLt, 0, 21},    {OP_String, 0, 0, "y"},  // 18,19: nothing below 10 jumps
      {OP_Callback, 1, 0},   {OP_Integer, 30, 0},     // 20,21
      {OP_NotExists, 0, END}, {OP_Recno, 0, 0},       // 22,23
      {OP_Integer, 31, 0},   {OP_NotExists, 0, 28},   // 24,25
      {OP_String, 0, 0, "z"}, {OP_Callback, 1, 0},    // 26,27
      {OP_Callback, 3, 0},                            // 28
  };
  ASSERT_EQ(END, (int)seek.size());
  EXPECT_EQ("20|twenty\n20|20|30\n", run(seek));
}

// Column hands out fields where the tree holds them; every field still on the stack
// when its cursor moves, its row is replaced or deleted, its cursor closes or the row
// goes to the caller must have been copied first. Short (in-value) and long (heap)
// fields, kept through Dup, Pull and a memory cell; on both backends: the in-memory
// tree outside a transaction frees what is replaced or deleted at once, and a file
// page already written in the transaction reuses a freed cell's bytes at once.
TEST_F(ProgramTest, FieldsReadInPlaceOutliveTheirRow) {
  const std::string longA(60, 'a'), longB(50, 'b'), longZ(60, 'z');
  std::vector<Op> fill = {{OP_Transaction, 0, 0}, {OP_Integer, 0, 0}, {OP_OpenWrite, 0, 2}};
  for (auto &[r, v] : std::vector<std::pair<int, const char *>>{
           {1, "short"}, {2, longA.c_str()}, {3, longB.c_str()}}) {
    fill.push_back({OP_Integer, r, 0});
    fill.push_back({OP_String, 0, 0, v});
    fill.push_back({OP_MakeRecord, 1, 0});
    fill.push_back({OP_PutIntKey, 0, 0});
  }
  fill.push_back({OP_Close, 0, 0});
  fill.push_back({OP_Commit, 0, 0});
  const int END = 31;
  std::vector<Op> ops = {
      {OP_Transaction, 0, 0}, {OP_Integer, 0, 0},           // 0,1
      {OP_OpenWrite, 0, 2},  {OP_Integer, 9, 0},            // 2,3
      {OP_String, 0, 0, "x"}, {OP_MakeRecord, 1, 0},        // 4,5
      {OP_PutIntKey, 0, 0},  {OP_Rewind, 0, END},           // 6,7: the page written first
      {OP_Column, 0, 0},     {OP_Dup, 0, 1},                // 8,9: "short", a reference
      {OP_MemStore, 0, 1},   {OP_Next, 0, 12},              // 10,11: ... moved to a cell
      {OP_Column, 0, 0},     {OP_Integer, 2, 0},            // 12,13: longA
      {OP_String, 0, 0, longZ.c_str()}, {OP_MakeRecord, 1, 0},  // 14,15
      {OP_PutIntKey, 0, 0},  {OP_Integer, 3, 0},            // 16,17: row 2 replaced
      {OP_MoveTo, 0, END},   {OP_Column, 0, 0},             // 18,19: longB
      {OP_Delete, 0, 0},     {OP_Pull, 1, 0},               // 20,21: row 3 deleted
      {OP_Rewind, 0, END},   {OP_Column, 0, 0},             // 22,23
      {OP_MemLoad, 0, 0},    {OP_Callback, 5, 0},           // 24,25
      {OP_Next, 0, 27},      {OP_Column, 0, 0},             // 26,27: longZ
      {OP_Close, 0, 0},      {OP_Callback, 1, 0},           // 28,29: after the close
      {OP_Commit, 0, 0},                                    // 30
  };
  ASSERT_EQ(END, (int)ops.size());
  const std::string want =
      "short|" + longB + "|" + longA + "|short|short\n" + longZ + "\n";

  std::vector<Op> noTransaction = ops;
  noTransaction[0] = noTransaction[END - 1] = {OP_Noop, 0, 0};
  EXPECT_EQ("", run(fill));
  EXPECT_EQ(want, run(noTransaction));

  ombrex_test::TempDir dir;
  Tree *pMem = db.dbs[0].tree;
  Tree *pFile = nullptr;
  ASSERT_EQ(OMBREX_OK, ombrexBtreeOpen(dir.File("t.db").c_str(), 0, 10, &pFile));
  db.dbs[0].tree = pFile;
  EXPECT_EQ("", run(fill));
  EXPECT_EQ(want, run(ops));
  db.dbs[0].tree = pMem;
  ombrexBtreeClose(pFile);
}

TEST_F(ProgramTest, EmptyTableAndNullRows) {
  // Both Halt operations carry code 1, so reaching one turns the expected rows into an error. The
  // Next at 12 to 13 aims at the first of them for the same reason: it must not find a row.
  // NewRecno on the empty table then gives 1.
  std::vector<Op> ops = {
      {OP_Integer, 0, 0},   {OP_OpenRead, 0, 2},    // 0,1
      {OP_Rewind, 0, 4},    {OP_Halt, 1, 0},        // 2,3: empty jumps
      {OP_Integer, 5, 0},   {OP_MoveLt, 0, 7},      // 4,5
      {OP_Halt, 1, 0},      {OP_NullRow, 0, 0},     // 6,7
      {OP_Recno, 0, 0},     {OP_RowData, 0, 0},     // 8,9
      {OP_RowKey, 0, 0},    {OP_Column, 0, 0},      // 10,11
      {OP_Callback, 4, 0},  {OP_Next, 0, 3},        // 12,13: on no row it is the end
      {OP_NewRecno, 0, 0},  {OP_Callback, 1, 0},    // 14,15
  };
  EXPECT_EQ("NULL|NULL|NULL|NULL\n1\n", run(ops));
}

TEST_F(ProgramTest, FullKeyOfNoEntryIsCorrupt) {
  EXPECT_EQ("error: 11 database disk image is malformed",
            run({{OP_Integer, 0, 0}, {OP_OpenRead, 0, 2}, {OP_FullKey, 0, 0}}));
  // With p2 of 0 the root page is taken from the stack, below the database number. Here it is 1,
  // which is too small for a table root.
  EXPECT_EQ("error: 2 root page number less than 2",
            run({{OP_Integer, 1, 0}, {OP_Integer, 0, 0}, {OP_OpenRead, 0, 0}}));
}

TEST_F(ProgramTest, RandomRecordNumbersOnceTheLargestIsTaken) {
  // Once INT_MAX is in use, the largest number plus one no longer fits, so NewRecno has to choose
  // another way.
  std::vector<Op> ops = {{OP_Integer, 0, 0},       {OP_OpenWrite, 0, 2},
                         {OP_Integer, INT_MAX, 0}, {OP_String, 0, 0, "last"},
                         {OP_PutIntKey, 0, 0}};
  for (int i = 0; i < 20; i++) {
    ops.push_back({OP_NewRecno, 0, 0});
    // PutIntKey consumes the number and the data, so a copy is kept below them for the Callback.
    ops.push_back({OP_Dup, 0, 0});
    ops.push_back({OP_String, 0, 0, "r"});
    ops.push_back({OP_PutIntKey, 0, 0});
    ops.push_back({OP_Callback, 1, 0});
  }
  std::string out = run(ops);
  std::vector<long long> got;
  for (size_t at = 0; at < out.size();) {
    size_t nl = out.find('\n', at);
    got.push_back(std::stoll(out.substr(at, nl - at)));
    at = nl + 1;
  }
  ASSERT_EQ(20u, got.size()) << out;
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_GT(got[i], 0);
    // The first is drawn below 2^24, the next ones step up from it by at most 256.
    EXPECT_LT(got[i], (1 << 24) + 20 * 256);
    for (size_t j = 0; j < i; j++) EXPECT_NE(got[i], got[j]);
  }
  // The connection remembers the last number it chose, which is where the next search steps on
  // from.
  EXPECT_EQ(got.back(), db.priorNewRowid);
}

// Index entries: unique checks, IsUnique, record numbers and key comparisons.
TEST_F(ProgramTest, IndexOperations) {
  // Leaves one index entry key on the stack. The record number goes below the value, as MakeIdxKey
  // joins the value with the number under it.
  auto key = [](int recno, const char *value) {
    return std::vector<Op>{{OP_Integer, recno, 0}, {OP_String, 0, 0, value}, {OP_MakeIdxKey, 1, 0}};
  };
  std::vector<Op> ops = {{OP_Integer, 0, 0}, {OP_OpenWrite, 0, 2}};
  // Stored out of order on purpose: by key the index runs "a" (row 2), "b" (row 1), "c" (row 3).
  for (auto &[r, v] : std::vector<std::pair<int, const char *>>{{1, "b"}, {2, "a"}, {3, "c"}}) {
    auto k = key(r, v);
    ops.insert(ops.end(), k.begin(), k.end());
    ops.push_back({OP_IdxPut, 0, 1, "duplicate value"});
  }
  ASSERT_EQ("", run(ops));

  // A second "b" under another record number is refused, with p3 or the standard text.
  ops = {{OP_Integer, 0, 0}, {OP_OpenWrite, 0, 2}};
  auto dup = key(9, "b");
  ops.insert(ops.end(), dup.begin(), dup.end());
  ops.push_back({OP_IdxPut, 0, 1, "duplicate value"});
  EXPECT_EQ("error: 19 duplicate value", run(ops));
  ops.back().p3 = nullptr;
  EXPECT_EQ("error: 19 constraint failed", run(ops));

  // IsUnique: "b" for row 1 is its own entry (jump); for row 7, row 1 conflicts.
  ops = {{OP_Integer, 0, 0}, {OP_OpenWrite, 0, 2}};
  for (int r : {1, 7}) {
    auto k = key(r, "b");
    ops.insert(ops.end(), k.begin(), k.end());
    ops.push_back({OP_Integer, r, 0});
    // Address of the IsUnique about to be added. A unique key jumps to at + 3 and prints "unique";
    // a conflict falls through, prints the other row's number and skips to at + 5, where the next
    // round begins.
    int at = (int)ops.size();
    ops.push_back({OP_IsUnique, 0, at + 3});
    ops.push_back({OP_Callback, 2, 0});  // the key under the conflicting row
    ops.push_back({OP_Goto, 0, at + 5});
    ops.push_back({OP_String, 0, 0, "unique"});
    ops.push_back({OP_Callback, 2, 0});
  }
  std::string out = run(ops);
  size_t nl = out.find('\n');
  ASSERT_NE(std::string::npos, nl) << out;
  // The key itself is the first column, so only the end of each line is compared: the first must
  // end in "|unique" for row 1, the second in "|1" because row 7 conflicts with row 1.
  EXPECT_EQ("|unique", out.substr(nl - 7, 7)) << out;
  EXPECT_EQ("|1\n", out.substr(out.size() - 3)) << out;

  // Walk the index: IdxRecno in key order, IdxGE stops at "c", IdxDelete removes "a".
  ops = {{OP_Integer, 0, 0}, {OP_OpenWrite, 0, 2}};
  auto ka = key(2, "a");
  ops.insert(ops.end(), ka.begin(), ka.end());
  ops.push_back({OP_IdxDelete, 0, 0});
  ops.push_back({OP_String, 0, 0, "c"});
  ops.push_back({OP_MakeKey, 1, 0});  // the bound: every key below "c"
  // Address of the Rewind; the loop runs from r + 1 to r + 7, and r + 8 is the end of the program.
  int r = (int)ops.size();
  ops.push_back({OP_Rewind, 0, r + 8});
  // IdxGE consumes the bound, so each turn compares against a copy and the original stays for the
  // next.
  ops.push_back({OP_Dup, 0, 0});
  ops.push_back({OP_IdxGE, 0, r + 8});
  ops.push_back({OP_IdxRecno, 0, 0});
  ops.push_back({OP_RowKey, 0, 0});
  ops.push_back({OP_IdxIsNull, 1, r + 8});
  ops.push_back({OP_Callback, 1, 0});
  ops.push_back({OP_Next, 0, r + 1});
  // With "a" deleted only "b" lies below the bound, so the single row printed is its record number
  // 1.
  EXPECT_EQ("1\n", run(ops));
}

TEST_F(ProgramTest, CookiesAndSchemaCheck) {
  EXPECT_EQ("0|4\n", run({{OP_ReadCookie, 0, 0}, {OP_ReadCookie, 0, 1}, {OP_Callback, 2, 0}}));
  // The value is set and committed by one program and checked by others, which shows that it
  // outlives the program: 77 passes, while 76 is reported as a schema change.
  EXPECT_EQ("", run({{OP_Transaction, 0, 0}, {OP_Integer, 77, 0}, {OP_SetCookie, 0, 0},
                     {OP_Commit, 0, 0}}));
  EXPECT_EQ("", run({{OP_VerifyCookie, 0, 77}}));
  EXPECT_EQ("error: 17 database schema has changed", run({{OP_VerifyCookie, 0, 76}}));
}

TEST_F(ProgramTest, PseudoTableAndTemporaryTree) {
  std::vector<Op> ops = {
      {OP_OpenPseudo, 0, 0},  {OP_Integer, 42, 0},       {OP_String, 0, 0, "row"},
      {OP_PutIntKey, 0, 0},   {OP_Recno, 0, 0},          {OP_RowData, 0, 0},
      {OP_Callback, 2, 0},    {OP_OpenTemp, 1, 0},       {OP_Integer, 5, 0},
      {OP_String, 0, 0, "t"}, {OP_PutIntKey, 1, 0},      {OP_Rewind, 1, 0},
      {OP_Recno, 1, 0},       {OP_RowData, 1, 0},        {OP_Callback, 2, 0},
      {OP_String, 0, 0, "k"}, {OP_Found, 1, 99},         {OP_String, 0, 0, "absent"},
      {OP_Callback, 1, 0},
  };
  // Replaces the placeholder target 99 of the Found at index 16 with the end of the list. A key
  // that was found would skip the "absent" row.
  ops[16].p2 = (int)ops.size();
  EXPECT_EQ("42|row\n5|t\nabsent\n", run(ops));
}

TEST_F(ProgramTest, BusyTransactionRepeatsOnTheNextStep) {
  db.dbs[0].tree->treeOps = &gBusyOps;
  gBusyBegins = 1;
  VdbeProgram *v = build({{OP_Transaction, 0, 0}, {OP_String, 0, 0, "in"}, {OP_Callback, 1, 0},
                          {OP_Commit, 0, 0}});
  int rc = 0;
  EXPECT_EQ("busy\n", collect(v, &rc));
  EXPECT_EQ(OMBREX_BUSY, rc);
  // The counter still points at the refused operation, so the next step repeats it instead of
  // running on without a transaction.
  EXPECT_EQ(0, v->pc);
  EXPECT_EQ(0, db.dbs[0].inTransaction);
  EXPECT_EQ("in\n", collect(v));

  // With a handler: it is asked with rising counts until it gives up.
  static std::vector<int> counts;
  // The list is static because the handler is a plain function pointer, and a lambda converts to
  // one only if it captures nothing. Being static, it also has to be emptied before each use.
  counts.clear();
  db.busyHandler = [](void *, const char *, int n) {
    counts.push_back(n);
    // Asks for a retry on the first call and gives up on the second, so the five refusals are
    // never used up and the counts seen are 1 and 2.
    return n < 2 ? 1 : 0;
  };
  gBusyBegins = 5;
  EXPECT_EQ("error: 5 database is locked", run({{OP_Transaction, 0, 0}}));
  EXPECT_EQ((std::vector<int>{1, 2}), counts);
  // Cleared by hand so that the next program has to begin a transaction itself. It meets one
  // refusal, is retried once and succeeds.
  db.dbs[0].inTransaction = 0;
  gBusyBegins = 1;
  counts.clear();
  EXPECT_EQ("", run({{OP_Transaction, 0, 0}, {OP_Commit, 0, 0}}));
  EXPECT_EQ((std::vector<int>{1}), counts);
}

TEST_F(ProgramTest, BusyOpenPutsItsOperandsBack) {
  db.dbs[0].tree->treeOps = &gBusyOps;
  gBusyOpens = 1;
  // The operands are the root page 2 and, on top, database 0. The refused open must leave both on
  // the stack, or the repeated one would read the wrong values. Once open, the empty table makes
  // Rewind jump over the Halt.
  VdbeProgram *v = build({{OP_Integer, 2, 0}, {OP_Integer, 0, 0}, {OP_OpenRead, 0, 0, "t1"},
                          {OP_Rewind, 0, 5}, {OP_Halt, 1, 0}, {OP_String, 0, 0, "opened"},
                          {OP_Callback, 1, 0}});
  EXPECT_EQ("busy\n", collect(v));
  EXPECT_EQ(2, v->pc);
  EXPECT_EQ("opened\n", collect(v));
}

TEST_F(ProgramTest, CommitHookCanRefuse) {
  // The hook returns the int behind commitArg, and a nonzero answer refuses the commit. Changing
  // refuse later therefore changes the answer without setting the hook again.
  db.commitHook = [](void *arg) { return *(int *)arg; };
  int refuse = 1;
  db.commitArg = &refuse;
  EXPECT_EQ("error: 19 constraint failed", run({{OP_Transaction, 0, 0}, {OP_Commit, 0, 0}}));
  refuse = 0;
  // The refused commit leaves the test to end the transaction itself, both the flag and the tree's
  // side, before the next program can begin one.
  db.dbs[0].inTransaction = 0;
  ombrexBtreeRollback(db.dbs[0].tree);
  EXPECT_EQ("", run({{OP_Transaction, 0, 0}, {OP_Commit, 0, 0}}));
  EXPECT_EQ(0, db.dbs[0].inTransaction);
}

TEST_F(ProgramTest, IntegrityCheckAndTreeManagement) {
  EXPECT_EQ("ok\n", run({{OP_IntegrityCk, 0, 0}, {OP_Callback, 1, 0}}));
  // The new index gets root page 3, so its number is popped and written out below. A row is stored
  // and then cleared, after which Rewind must jump to 15 past the "not empty" row. The cursor is
  // closed before both Clear and Destroy.
  std::vector<Op> ops = {
      {OP_Transaction, 0, 0}, {OP_CreateIndex, 0, 0}, {OP_Pop, 1, 0},
      {OP_Integer, 0, 0},     {OP_OpenWrite, 0, 3},   {OP_Integer, 1, 0},
      {OP_String, 0, 0, "x"}, {OP_PutIntKey, 0, 0},   {OP_Close, 0, 0},
      {OP_Clear, 3, 0},       {OP_Integer, 0, 0},     {OP_OpenRead, 0, 3},
      {OP_Rewind, 0, 15},     {OP_String, 0, 0, "not empty"}, {OP_Callback, 1, 0},
      {OP_Close, 0, 0},       {OP_Destroy, 3, 0},     {OP_Commit, 0, 0},
  };
  EXPECT_EQ("", run(ops));
  // Page 3 was destroyed and the change committed, so opening it as a root now fails.
  EXPECT_EQ("error: 1 SQL logic error or missing database",
            run({{OP_Integer, 0, 0}, {OP_OpenRead, 0, 3}}));
}

}  // namespace

namespace {

// Through SQL: a statement that fails half-way is undone by its checkpoint; the
// transaction's earlier statements stay until its rollback, which also undoes DDL.
class StatementUndo : public ombrex_test::EngineTest {};

TEST_F(StatementUndo, CheckpointAndTransactionRollback) {
  ombrex *db = ombrex_open(":memory:", 0, nullptr);
  ASSERT_NE(nullptr, db);
  auto rows = [&](const char *sql) {
    std::string out;
    ombrex_exec(
        db, sql,
        [](void *arg, int, char **azValue, char **) {
          *(std::string *)arg += std::string(azValue[0] ? azValue[0] : "NULL") + "\n";
          return 0;
        },
        &out, nullptr);
    return out;
  };
  ASSERT_EQ(OMBREX_OK, ombrex_exec(db,
                                   "CREATE TABLE t(a UNIQUE); INSERT INTO t VALUES(1);"
                                   "INSERT INTO t VALUES(5); BEGIN; INSERT INTO t VALUES(2);"
                                   "CREATE TABLE s(x); INSERT INTO s VALUES(3);"
                                   "INSERT INTO s VALUES(5); INSERT INTO s VALUES(4);",
                                   nullptr, nullptr, nullptr));
  char *zErr = nullptr;
  EXPECT_EQ(OMBREX_CONSTRAINT, ombrex_exec(db, "INSERT INTO t SELECT x FROM s", nullptr, nullptr, &zErr));
  EXPECT_STREQ("column a is not unique", zErr);
  ombrex_freemem(zErr);
  EXPECT_EQ("1\n2\n5\n", rows("SELECT a FROM t ORDER BY a"));
  ASSERT_EQ(OMBREX_OK, ombrex_exec(db, "ROLLBACK", nullptr, nullptr, nullptr));
  EXPECT_EQ("1\n5\n", rows("SELECT a FROM t ORDER BY a"));
  EXPECT_EQ("", rows("SELECT x FROM s"));
  char *z = nullptr;
  EXPECT_NE(OMBREX_OK, ombrex_exec(db, "SELECT x FROM s", nullptr, nullptr, &z));
  EXPECT_STREQ("no such table: s", z);
  ombrex_freemem(z);
  ombrex_close(db);
}

}  // namespace
