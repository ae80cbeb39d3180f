// Hand-built programs stepped through the statement interface on an open connection:
// rows with their column names and declared types, EXPLAIN rows, a failing program's
// message through ombrex_finalize, and stepping a finished program.
#include <gtest/gtest.h>

#include <string>

#include "api/main.h"
#include "sql_runner.h"
#include "vm/vdbe.h"

using ombrex_test::MemoryDb;

namespace {

struct StepOp {
  int opcode, p1 = 0, p2 = 0;
  const char *p3 = nullptr;
};

struct ProgramStep : MemoryDb {
  // Every p3 given here is a string literal that outlives the program, so it is passed as
  // P3K_STATIC; an absent one goes in with type 0. ombrexVdbeMakeReady must come after the last
  // operation has been added and before the first ombrex_step.
  VdbeProgram *Build(std::initializer_list<StepOp> ops, int isExplain = 0) {
    VdbeProgram *p = ombrexVdbeCreate(db_);
    for (const StepOp &o : ops) {
      ombrexVdbeOp3(p, o.opcode, o.p1, o.p2, o.p3, o.p3 ? P3K_STATIC : 0);
    }
    ombrexVdbeMakeReady(p, 0, isExplain);
    return p;
  }
};

// The names array holds twice as many entries as the row has columns: for n = 2, entries 0 and 1
// are names, and 2 and 3 are declared types. The value 42 is 6 * 7 taken from the stack.
TEST_F(ProgramStep, RowsColumnNamesAndTheEnd) {
  VdbeProgram *p = Build({{OP_ColumnName, 0, 0, "n"},
                          {OP_ColumnName, 1, 1, "s"},
                          {OP_ColumnName, 2, 0, "NUMERIC"},
                          {OP_ColumnName, 3, 0, "TEXT"},
                          {OP_Integer, 6},
                          {OP_Integer, 7},
                          {OP_Multiply},
                          {OP_String, 0, 0, "x"},
                          {OP_Callback, 2}});
  int n = 0;
  const char **values = nullptr, **names = nullptr;
  ASSERT_RC(OMBREX_ROW, ombrex_step(p, &n, &values, &names));
  ASSERT_EQ(2, n);
  EXPECT_STREQ("42", values[0]);
  EXPECT_STREQ("x", values[1]);
  EXPECT_STREQ("n", names[0]);
  EXPECT_STREQ("s", names[1]);
  EXPECT_STREQ("NUMERIC", names[2]);
  EXPECT_STREQ("TEXT", names[3]);
  EXPECT_RC(OMBREX_DONE, ombrex_step(p, &n, &values, &names));
  EXPECT_EQ(nullptr, values);
  EXPECT_RC(OMBREX_MISUSE, ombrex_step(p, &n, &values, &names));
  EXPECT_RC(OMBREX_OK, ombrex_finalize(p, nullptr));
}

TEST_F(ProgramStep, FailureMessageAndExplain) {
  VdbeProgram *p = Build({{OP_String, 0, 0, "abc"}, {OP_MustBeInt}});
  // The step reports only the general OMBREX_ERROR; the specific code and the message come from
  // ombrex_finalize, and the caller frees the message.
  EXPECT_RC(OMBREX_ERROR, ombrex_step(p, nullptr, nullptr, nullptr));
  char *zErr = nullptr;
  EXPECT_RC(OMBREX_MISMATCH, ombrex_finalize(p, &zErr));
  EXPECT_STREQ("datatype mismatch", zErr);
  ombrex_freemem(zErr);

  p = Build({{OP_Integer, 1}, {OP_Callback, 1}}, 1);
  int n = 0, rows = 0;
  const char **values = nullptr, **names = nullptr;
  // Column 0 is the operation's address, counted from 0, so it must equal the number of rows seen
  // so far.
  while (ombrex_step(p, &n, &values, &names) == OMBREX_ROW) {
    EXPECT_EQ(5, n);
    EXPECT_EQ(std::to_string(rows), values[0]);
    rows++;
  }
  EXPECT_EQ(3, rows);  // Integer, Callback, Halt
  EXPECT_STREQ("opcode", names[1]);
  EXPECT_RC(OMBREX_OK, ombrex_finalize(p, nullptr));
}

}  // namespace
