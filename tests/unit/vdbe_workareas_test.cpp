// The program's private work areas: sorter, record-number lists, sets, aggregator,
// memory cells, saved change counters, the input file and the stack-depth opcodes.
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "vm_program.h"

namespace {

struct WorkAreaTest : VmFixture {
  // Builds the operations, giving operation i the function entry fn as its record
  // pointer p3 for every i in fnAt.
  void BuildWithFunction(const std::vector<Op> &ops, const std::vector<int> &fnAt,
                         FunctionEntry *fn) {
    Build(ops);
    for (int addr : fnAt) ombrexVdbeChangeP3(p, addr, (const char *)fn, P3K_POINTER);
  }
  std::string RunBuilt(int maxRows = 100) {
    ombrexVdbeMakeReady(p, 0, 0);
    std::string out = Steps(maxRows);
    ombrexVdbeFinalize(p, nullptr);
    p = nullptr;
    return out;
  }
};

// A program that sorts rows and hands out their data in key order: each row is (data,
// key text) made into a sort key with the given letter.
std::vector<Op> SortProgram(const char *letter,
                            const std::vector<std::pair<const char *, const char *>> &rows) {
  std::vector<Op> ops;
  for (const auto &r : rows) {
    ops.push_back({OP_String, 0, 0, r.first});
    ops.push_back({OP_String, 0, 0, r.second});
    ops.push_back({OP_SortMakeKey, 0, 0, letter});
    ops.push_back({OP_SortPut});
  }
  int top = (int)ops.size() + 1;
  ops.push_back({OP_Sort});
  ops.push_back({OP_SortNext, 0, top + 3});
  ops.push_back({OP_Callback, 1});
  ops.push_back({OP_Goto, 0, top});
  return ops;
}

// Runs SortProgram (then resets the sorter) and returns the data it handed out.
std::string SortRows(WorkAreaTest &t, const char *letter,
                     const std::vector<std::pair<const char *, const char *>> &rows) {
  std::vector<Op> ops = SortProgram(letter, rows);
  ops.push_back({OP_SortReset});
  return t.Run(ops);
}

TEST_F(WorkAreaTest, SorterOrdersByKeyAndReversesTies) {
  // Equal keys come out in the reverse of their insertion order.
  EXPECT_EQ("2\n3\n1\n", SortRows(*this, "A", {{"1", "b"}, {"2", "a"}, {"3", "b"}}));
  struct Case {
    const char *name, *letter, *expected;
  } cases[] = {
      {"numeric ascending, NULL first", "+", "n\n9\n10\nx\n"},
      {"numeric descending, NULL last", "-", "x\n10\n9\nn\n"},
      {"text ascending", "A", "n\n10\n9\nx\n"},
      {"text descending", "D", "x\n9\n10\nn\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.expected,
              SortRows(*this, c.letter, {{"10", "10"}, {"x", "x"}, {"n", nullptr}, {"9", "9"}}));
  }
}

TEST_F(WorkAreaTest, SorterKeepsTiesReversedAcrossManyRuns) {
  // 1000 rows with 3 distinct keys exercise merges of long partial lists.
  std::vector<std::string> data(1000);
  std::vector<std::pair<const char *, const char *>> rows;
  static const char *keys[] = {"b", "a", "c"};
  for (int i = 0; i < 1000; i++) {
    data[i] = std::to_string(i);
    rows.push_back({data[i].c_str(), keys[i % 3]});
  }
  std::string expected;
  for (int k : {1, 0, 2}) {
    for (int i = 999; i >= 0; i--) {
      if (i % 3 == k) expected += data[i] + "\n";
    }
  }
  Build(SortProgram("A", rows));
  EXPECT_EQ(expected, RunBuilt(2000));
}

TEST_F(WorkAreaTest, SortMakeRecHandsOutTheRowThroughSortCallback) {
  Build({{OP_String, 0, 0, "x"}, {OP_String}, {OP_Integer, 7}, {OP_SortMakeRec, 3},
         {OP_String, 0, 0, "k"}, {OP_SortMakeKey, 0, 0, "+"}, {OP_SortPut}, {OP_Sort},
         {OP_SortNext, 0, 11}, {OP_SortCallback, 3}, {OP_Goto, 0, 8}, {OP_Noop}});
  ombrexVdbeMakeReady(p, 0, 0);
  ASSERT_EQ(OMBREX_ROW, ombrexVdbeExec(p));
  EXPECT_STREQ("x", p->resultRow[0]);
  EXPECT_EQ(nullptr, p->resultRow[1]);
  EXPECT_STREQ("7", p->resultRow[2]);
  EXPECT_EQ(nullptr, p->resultRow[3]);
  EXPECT_EQ(OMBREX_DONE, ombrexVdbeExec(p));
  ombrexVdbeFinalize(p, nullptr);
  p = nullptr;
}

TEST_F(WorkAreaTest, RecordNumberListsComeBackInWriteOrder) {
  // Writes 0..2499 (three blocks), rewinds and reads them back.
  Build({{OP_Integer, 0}, {OP_MemStore, 0, 1},
         /*2*/ {OP_MemLoad, 0}, {OP_ListWrite}, {OP_MemIncr, 0}, {OP_MemLoad, 0},
         {OP_Integer, 2500}, {OP_Lt, 0, 2},
         /*8*/ {OP_ListRewind}, {OP_ListRead, 0, 12}, {OP_Callback, 1}, {OP_Goto, 0, 9},
         /*12*/ {OP_ListReset}});
  std::string expected;
  for (int i = 0; i < 2500; i++) expected += std::to_string(i) + "\n";
  EXPECT_EQ(expected, RunBuilt(3000));
}

TEST_F(WorkAreaTest, ListPushAndPopSaveTheCurrentList) {
  EXPECT_EQ("1\n",
            Run({{OP_Integer, 1}, {OP_ListWrite}, {OP_ListPush}, {OP_Integer, 2},
                 {OP_ListWrite}, {OP_ListPop}, {OP_ListRewind}, {OP_ListRead, 0, 10},
                 {OP_Callback, 1}, {OP_Goto, 0, 7}, {OP_Noop}}));
}

TEST_F(WorkAreaTest, ContextPushAndPopRestoreTheCounters) {
  db.lastRowid = 5;
  db.statementChanges = 3;
  Build({{OP_ContextPush}, {OP_Callback, 0}, {OP_ContextPop}});
  ombrexVdbeMakeReady(p, 0, 0);
  ASSERT_EQ(OMBREX_ROW, ombrexVdbeExec(p));
  db.lastRowid = 9;
  db.statementChanges = 0;
  EXPECT_EQ(OMBREX_DONE, ombrexVdbeExec(p));
  EXPECT_EQ(5, db.lastRowid);
  EXPECT_EQ(3, db.statementChanges);
  ombrexVdbeFinalize(p, nullptr);
  p = nullptr;
}

TEST_F(WorkAreaTest, SetsAnswerMembershipAndWalkTheirKeys) {
  // Members: "a" (from p3), "b" (from the stack), "a" again (no duplicate).
  std::vector<Op> setup = {{OP_SetInsert, 0, 0, "a"}, {OP_String, 0, 0, "b"},
                           {OP_SetInsert, 0}, {OP_SetInsert, 0, 0, "a"}};
  struct Case {
    const char *name;
    int opcode, set;
    const char *value, *expected;
  } cases[] = {
      {"found", OP_SetFound, 0, "b", "yes"},
      {"not a member", OP_SetFound, 0, "c", "no"},
      {"not found in a missing set", OP_SetNotFound, 4, "a", "yes"},
      {"not found of a member", OP_SetNotFound, 0, "a", "no"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Op> ops = setup;
    int at = (int)ops.size();
    ops.push_back({OP_String, 0, 0, c.value});
    ops.push_back({c.opcode, c.set, at + 5});
    ops.push_back({OP_String, 0, 0, "no"});
    ops.push_back({OP_Callback, 1});
    ops.push_back({OP_Halt});
    ops.push_back({OP_String, 0, 0, "yes"});
    ops.push_back({OP_Callback, 1});
    EXPECT_EQ(std::string(c.expected) + "\n", Run(ops));
  }
  // SetFirst/SetNext walk both keys once; SetNext on the last falls through.
  std::vector<Op> walk = setup;
  walk.insert(walk.end(), {{OP_SetFirst, 0, 8}, {OP_Callback, 1}, {OP_SetNext, 0, 5},
                           {OP_StackDepth}, {OP_Callback, 1}});
  std::string out = Run(walk);
  EXPECT_TRUE(out == "a\nb\n0\n" || out == "b\na\n0\n") << out;
  EXPECT_EQ("", Run({{OP_SetFirst, 3, 2}, {OP_Callback, 1}}));
}

TEST_F(WorkAreaTest, AggregatorGroupsRowsAndFinalizesAtAggNext) {
  FunctionEntry *count = ombrexFindFunction(&db, "count", 5, 0, 0);
  ASSERT_NE(nullptr, count);
  // Rows with keys a, b, a: the plain cell 0 holds the key, cell 1 counts rows.
  std::vector<Op> ops = {{OP_AggReset, 0, 2}, {OP_AggInit, 0, 1}};
  std::vector<int> fnAt = {1};
  for (const char *key : {"a", "b", "a"}) {
    int at = (int)ops.size();
    ops.push_back({OP_String, 0, 0, key});
    ops.push_back({OP_AggFocus, 0, at + 4});
    ops.push_back({OP_String, 0, 0, key});
    ops.push_back({OP_AggSet, 0, 0});
    ops.push_back({OP_Integer, 1});
    fnAt.push_back((int)ops.size());
    ops.push_back({OP_AggFunc, 0, 0});
  }
  int top = (int)ops.size();
  ops.insert(ops.end(), {{OP_AggNext, 0, top + 5}, {OP_AggGet, 0, 0}, {OP_AggGet, 0, 1},
                         {OP_Callback, 2}, {OP_Goto, 0, top}, {OP_Noop}});
  BuildWithFunction(ops, fnAt, count);
  std::string out = RunBuilt();
  EXPECT_TRUE(out == "a|2\nb|1\n" || out == "b|1\na|2\n") << out;

  // A group focused without rows still finalizes: count gives 0.
  BuildWithFunction({{OP_AggReset, 0, 1}, {OP_AggInit, 0, 0}, {OP_String}, {OP_AggFocus},
                     {OP_AggNext, 0, 7}, {OP_AggGet, 0, 0}, {OP_Callback, 1}, {OP_Noop}},
                    {1}, count);
  EXPECT_EQ("0\n", RunBuilt());
}

TEST_F(WorkAreaTest, AggregatesWithoutFocusUseOneDefaultGroup) {
  FunctionEntry *sum = ombrexFindFunction(&db, "sum", 3, 1, 0);
  ASSERT_NE(nullptr, sum);
  BuildWithFunction({{OP_AggReset, 0, 1}, {OP_AggInit, 0, 0},
                     {OP_Integer, 2}, {OP_Integer, 0}, {OP_AggFunc, 0, 1},
                     {OP_Integer, 3}, {OP_Integer, 0}, {OP_AggFunc, 0, 1},
                     {OP_AggNext, 0, 11}, {OP_AggGet, 0, 0}, {OP_Callback, 1}, {OP_Noop}},
                    {1, 4, 7}, sum);
  EXPECT_EQ("5\n", RunBuilt());
}

TEST_F(WorkAreaTest, MemoryCellsGrowStoreLoadAndCount) {
  // A text stored without popping stays usable on the stack and in the cell.
  EXPECT_EQ("hello\nhello\n",
            Run({{OP_String, 0, 0, "hello"}, {OP_MemStore, 10, 0}, {OP_Callback, 1},
                 {OP_MemLoad, 10}, {OP_Callback, 1}}));
  // A long heap text moved into a cell (pop flag) and loaded back.
  std::string longText(100, 'x');
  EXPECT_EQ(longText + "\n",
            Run({{OP_String, 0, 0, longText.c_str()}, {OP_Concat, 1}, {OP_MemStore, 0, 1},
                 {OP_Integer, 0}, {OP_MemStore, 3, 1}, {OP_MemLoad, 0}, {OP_Callback, 1}}));
  // MemIncr jumps once the value has become positive: -2 passes twice, then jumps.
  EXPECT_EQ("a\na\nend\n",
            Run({{OP_Integer, -2}, {OP_MemStore, 0, 1},
                 /*2*/ {OP_MemIncr, 0, 6}, {OP_String, 0, 0, "a"}, {OP_Callback, 1},
                 {OP_Goto, 0, 2},
                 /*6*/ {OP_String, 0, 0, "end"}, {OP_Callback, 1}}));
}

TEST_F(WorkAreaTest, StackDepthAndStackReset) {
  EXPECT_EQ("1|2|2\n", Run({{OP_Integer, 1}, {OP_Integer, 2}, {OP_StackDepth},
                             {OP_Callback, 3}}));
  // Reset to depth 1 pops everything above the first entry (tos included).
  EXPECT_EQ("a", Eval({{OP_String, 0, 0, "a"}, {OP_String, 0, 0, "b"}, {OP_Integer, 1},
                       {OP_StackReset}}));
  // A depth beyond the stack leaves it as it is, with tos made an integer.
  EXPECT_EQ("9|12\n", Run({{OP_Integer, 9}, {OP_String, 0, 0, "12x"}, {OP_StackReset},
                           {OP_Callback, 2}}));
}

// ---- File input

struct FileInputTest : WorkAreaTest {
  std::string path;
  void SetUp() override {
    WorkAreaTest::SetUp();
    char tmpl[] = "/tmp/ombrex_fileread_XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    path = tmpl;
  }
  void TearDown() override {
    unlink(path.c_str());
    WorkAreaTest::TearDown();
  }
  // Reads the file content as COPY does, n fields per line, printing each line.
  std::string ReadAll(const std::string &content, int n, const char *delim) {
    FILE *f = fopen(path.c_str(), "wb");
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);
    std::vector<Op> ops = {{OP_FileOpen, 0, 0, path.c_str()}};
    int top = (int)ops.size();
    ops.push_back({OP_FileRead, n, top + n + 3, delim});
    for (int i = 0; i < n; i++) ops.push_back({OP_FileColumn, i});
    ops.push_back({OP_Callback, n});
    ops.push_back({OP_Goto, 0, top});
    ops.push_back({OP_Noop});
    return Run(ops);
  }
};

TEST_F(FileInputTest, LinesSplitIntoFields) {
  struct Case {
    const char *name;
    std::string content;
    int n;
    const char *delim;
    std::string expected;
  } cases[] = {
      {"NULL marker", "a\t\\N\tc\n", 3, nullptr, "a|NULL|c\n"},
      {"missing fields are NULL", "a\n", 3, nullptr, "a|NULL|NULL\n"},
      {"fields beyond n are ignored", "a\tb\tc\n", 2, nullptr, "a|b\n"},
      {"escapes", "x\\ty\\\\z\tq\n", 2, nullptr, "x\ty\\z|q\n"},
      {"escaped delimiter", "a\\|b|c\n", 2, "|", "a|b|c\n"},
      {"multi-character delimiter", "ab::cd::ef\n", 3, "::", "ab|cd|ef\n"},
      {"empty fields", "\t\tc\n", 3, nullptr, "||c\n"},
      {"CR LF and CR end lines", "a\r\nb\rc\n", 1, nullptr, "a\nb\nc\n"},
      {"no final newline", "a\tb\nc\td", 2, nullptr, "a|b\nc|d\n"},
      {"backslash-period ends the input", "a\n\\.\nb\n", 1, nullptr, "a\n"},
      {"an empty line ends the input", "a\n\nb\n", 1, nullptr, "a\n"},
      {"backslash continues the line", "a\\\nb\tc\n", 2, nullptr, "a\nb|c\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.expected, ReadAll(c.content, c.n, c.delim));
  }
}

TEST_F(FileInputTest, LongLinesAreReadWhole) {
  std::string a(5000, 'a'), b(3000, 'b');
  EXPECT_EQ(a + "|" + b + "\n", ReadAll(a + "\t" + b + "\n", 2, nullptr));
}

TEST_F(FileInputTest, UnreadableFileFailsTheProgram) {
  EXPECT_EQ("error: 1 unable to open file: /nonexistent/dir/file",
            Run({{OP_FileOpen, 0, 0, "/nonexistent/dir/file"}}));
}

}  // namespace
