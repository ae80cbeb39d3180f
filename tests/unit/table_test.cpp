// Result tables over a scripted stand-in for ombrex_exec: the array layout with its
// hidden slot, empty results, several statements, the incompatible-queries error,
// NULLs, failures of the run, and the block's growth from 20 slots.
#include <gtest/gtest.h>
#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include "engine_test.h"
#include "api/table.h"
#include "util/testhooks.h"
#include "util/util.h"

namespace {

using Text = std::optional<std::string>;  // nullopt: SQL NULL or a missing name

// One callback the fake run makes: column names and values (no values: a statement
// without rows reported through the empty-result callback).
struct Call {
  std::vector<Text> cols;
  std::optional<std::vector<Text>> values;
};

struct Script {
  std::vector<Call> calls;
  int rc = OMBREX_OK;          // returned when every call went through
  const char *zMsg = nullptr;  // message stored with a failing rc
};
Script *gScript = nullptr;

std::vector<char *> pointers(const std::vector<Text> &v) {
  std::vector<char *> out;
  for (const Text &t : v) out.push_back(t ? const_cast<char *>(t->c_str()) : nullptr);
  return out;
}

// Behaves as ombrex_exec does towards its callback: stops with OMBREX_ABORT and no
// message when the callback asks to.
int fakeExec(ombrex *, const char *, ombrex_callback xCallback, void *pArg, char **pzErrMsg) {
  if (pzErrMsg) *pzErrMsg = nullptr;
  for (const Call &c : gScript->calls) {
    std::vector<char *> cols = pointers(c.cols);
    std::vector<char *> vals = c.values ? pointers(*c.values) : std::vector<char *>();
    if (xCallback(pArg, (int)c.cols.size(), c.values ? vals.data() : nullptr, cols.data())) {
      return OMBREX_ABORT;
    }
  }
  if (gScript->rc != OMBREX_OK && pzErrMsg && gScript->zMsg) {
    *pzErrMsg = ombrexStrDup(gScript->zMsg);
  }
  return gScript->rc;
}

struct Result {
  int rc;
  char **az;
  int nRow, nCol;
  std::string err;  // "" when no message
};

Result run(Script s) {
  gScript = &s;
  Result r{};
  r.nRow = r.nCol = -1;
  char *zErr = nullptr;
  r.rc = ombrexGetTableWith(fakeExec, nullptr, "SQL", &r.az, &r.nRow, &r.nCol, &zErr);
  if (zErr) r.err = zErr;
  ombrexFree(zErr);
  gScript = nullptr;
  return r;
}

std::vector<Text> contents(char **az, int n) {
  std::vector<Text> v;
  for (int i = 0; i < n; i++) v.push_back(az[i] ? Text(az[i]) : std::nullopt);
  return v;
}

intptr_t hiddenSlot(char **az) { return (intptr_t)az[-1]; }

class GetTable : public ombrex_test::EngineTest {};

TEST_F(GetTable, NamesThenRowsWithTheUsedSlotCountHidden) {
  Result r = run({{{{"a", "b", "c"}, {{"1", "2", "3"}}}, {{"a", "b", "c"}, {{"4", "5", "6"}}}}});
  ASSERT_EQ(OMBREX_OK, r.rc);
  EXPECT_EQ(2, r.nRow);
  EXPECT_EQ(3, r.nCol);
  EXPECT_EQ((std::vector<Text>{"a", "b", "c", "1", "2", "3", "4", "5", "6"}),
            contents(r.az, 9));
  EXPECT_EQ(10, hiddenSlot(r.az));
  ombrex_free_table(r.az);
}

TEST_F(GetTable, NullValuesAndNamesStayNull) {
  Result r = run({{{{"a", std::nullopt}, {{std::nullopt, "x"}}}}});
  ASSERT_EQ(OMBREX_OK, r.rc);
  EXPECT_EQ((std::vector<Text>{"a", std::nullopt, std::nullopt, "x"}), contents(r.az, 4));
  ombrex_free_table(r.az);  // skips the null slots
}

TEST_F(GetTable, NoRowsGivesAnEmptyTableUnlessEmptyResultsAreReported) {
  Result none = run({});
  ASSERT_EQ(OMBREX_OK, none.rc);
  EXPECT_EQ(0, none.nRow);
  EXPECT_EQ(0, none.nCol);
  ASSERT_NE(nullptr, none.az);
  EXPECT_EQ(1, hiddenSlot(none.az));
  ombrex_free_table(none.az);

  Result names = run({{{{"x", "y"}, std::nullopt}}});
  ASSERT_EQ(OMBREX_OK, names.rc);
  EXPECT_EQ(0, names.nRow);
  EXPECT_EQ(2, names.nCol);
  EXPECT_EQ((std::vector<Text>{"x", "y"}), contents(names.az, 2));
  ombrex_free_table(names.az);
  ombrex_free_table(nullptr);
}

TEST_F(GetTable, RowsOfSeveralStatementsGoUnderTheFirstNames) {
  Result r = run({{{{"1"}, {{"1"}}}, {{"2"}, {{"2"}}}}});
  ASSERT_EQ(OMBREX_OK, r.rc);
  EXPECT_EQ(2, r.nRow);
  EXPECT_EQ((std::vector<Text>{"1", "1", "2"}), contents(r.az, 3));
  ombrex_free_table(r.az);
}

TEST_F(GetTable, FailuresLeaveNoTableAndZeroCounts) {
  struct {
    const char *name;
    Script script;
    int rc;
    const char *err;
  } cases[] = {
      {"different column counts", {{{{"1"}, {{"1"}}}, {{"1", "2"}, {{"1", "2"}}}}},
       OMBREX_ERROR, "ombrex_get_table() called with two or more incompatible queries"},
      {"the run fails after some rows", {{{{"a"}, {{"1"}}}}, OMBREX_ERROR, "no such table: t"},
       OMBREX_ERROR, "no such table: t"},
      {"the run fails without a message", {{}, OMBREX_BUSY, nullptr}, OMBREX_BUSY, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Result r = run(c.script);
    EXPECT_EQ(c.rc, r.rc);
    EXPECT_EQ(c.err, r.err);
    EXPECT_EQ(nullptr, r.az);
    EXPECT_EQ(0, r.nRow);
    EXPECT_EQ(0, r.nCol);
  }
  // The incompatible-queries message is freed when no message is wanted.
  Script s{{{{"1"}, {{"1"}}}, {{"1", "2"}, {{"1", "2"}}}}};
  gScript = &s;
  char **az = nullptr;
  EXPECT_EQ(OMBREX_ERROR,
            ombrexGetTableWith(fakeExec, nullptr, "", &az, nullptr, nullptr, nullptr));
  EXPECT_EQ(OutstandingAtStart(), ombrexTestMallocOutstanding);
  // No result-array pointer: nothing runs.
  EXPECT_EQ(OMBREX_ERROR,
            ombrexGetTableWith(fakeExec, nullptr, "", nullptr, nullptr, nullptr, nullptr));
  gScript = nullptr;
}

TEST_F(GetTable, BlockGrowsFrom20SlotsWhenUsedPlusNeededReachesIt) {
  TableCollector c = {};
  c.nData = 1;
  c.nAlloc = 20;
  c.azResult = (char **)malloc(sizeof(char *) * 20);
  char a[] = "a", b[] = "b", d[] = "c", v[] = "v";
  char *cols[] = {a, b, d};
  char *vals[] = {v, v, v};
  // The first row needs 6 slots (names and values), later rows 3: used 7, 10, 13, 16,
  // 19; the sixth row would reach 22, so the block grows to 2 x 20 + 3 + 1.
  for (int row = 1; row <= 5; row++) ASSERT_EQ(0, ombrexTableCollect(&c, 3, vals, cols));
  EXPECT_EQ(19, c.nData);
  EXPECT_EQ(20, c.nAlloc);
  ASSERT_EQ(0, ombrexTableCollect(&c, 3, vals, cols));
  EXPECT_EQ(22, c.nData);
  EXPECT_EQ(44, c.nAlloc);
  EXPECT_EQ(6, c.nRow);
  EXPECT_EQ(0, c.nResult);
  c.azResult[0] = (char *)(intptr_t)c.nData;
  ombrex_free_table(c.azResult + 1);

  // Many rows through the whole call: every value is in place after repeated growth.
  Script s;
  for (int i = 0; i < 1000; i++) {
    s.calls.push_back({{"n", "sq"}, {{std::to_string(i), std::to_string(i * i)}}});
  }
  Result r = run(s);
  ASSERT_EQ(OMBREX_OK, r.rc);
  EXPECT_EQ(1000, r.nRow);
  EXPECT_EQ(2 + 2 * 1000 + 1, hiddenSlot(r.az));
  EXPECT_STREQ("999", r.az[2 + 2 * 999]);
  EXPECT_STREQ("998001", r.az[2 + 2 * 999 + 1]);
  ombrex_free_table(r.az);
}

}  // namespace
