// CREATE INDEX on a table that already holds rows: in a file the keys are gathered,
// sorted and put into the new tree in key order. The index must hold exactly the entries
// of one that took the same rows one by one (created first, on the empty table), read
// the same, pass the integrity check and stay sound under later writes; a unique index
// refuses a duplicate with the same error, and leaves nothing behind. Each case runs on
// a file, with the keys put in one batch and in many small ones, and in memory.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "digest.h"
#include "engine_test.h"
#include "ombrex.h"
#include "oom_sweep.h"
#include "sql_runner.h"
#include "temp_dir.h"
#include "util/testhooks.h"

namespace {

using ombrex_test::DatabaseDigest;
using ombrex_test::IntegrityCheck;

struct Setting {
  const char *name;
  bool file;
  long long batchBytes;  // 0: the built-in bound (one batch here)
};

const Setting kSettings[] = {
    {"file", true, 0},
    {"file_small_batches", true, 3000},
    {"memory", false, 0},  // keys go in one by one there
};

class CreateIndex : public ombrex_test::EngineTestWithParam<Setting> {
 protected:
  void SetUp() override { ombrexTestKeyBatchBytes = GetParam().batchBytes; }
  void TearDown() override {
    for (ombrex *db : open_) ombrex_close(db);
    ombrexTestKeyBatchBytes = 0;
  }
  ombrex *Open(const std::string &name) {
    std::string path = GetParam().file ? dir_.File(name) : ":memory:";
    ombrex *db = ombrex_open(path.c_str(), 0, nullptr);
    EXPECT_NE(nullptr, db);
    if (db) open_.push_back(db);
    return db;
  }

  ombrex_test::TempDir dir_;
  std::vector<ombrex *> open_;
};

// The rows: duplicated numbers, texts of mixed case and digits, NULLs, reals, a distinct
// column, and long texts whose keys need overflow pages; in no order.
std::string Rows(int n, unsigned seed) {
  std::mt19937 rng(seed);
  static const char *const kWords[] = {"apple", "Apple", "10", "9", "-3", "2.5", "", "zeta", "Zeta", "b"};
  std::string sql = "BEGIN;";
  for (int i = 0; i < n; i++) {
    std::string a = std::to_string((int)(rng() % 500) - 100);
    std::string b = std::string("'") + kWords[rng() % 10] + std::to_string(rng() % 7) + "'";
    std::string c = rng() % 5 == 0 ? "NULL" : rng() % 2 ? std::to_string(rng() % 40) + ".5" : "'x'";
    std::string d = std::to_string((i * 7919) % 100003);
    std::string e = "'" + std::string(rng() % 8 == 0 ? 300 + rng() % 900 : 1 + rng() % 30, (char)('a' + rng() % 26)) + "'";
    sql += "INSERT INTO t VALUES(" + a + "," + b + "," + c + "," + d + "," + e + ");";
  }
  return sql + "COMMIT;";
}

const char *const kIndices =
    "CREATE INDEX ia ON t(a);"
    "CREATE INDEX ibc ON t(b, c);"
    "CREATE UNIQUE INDEX ud ON t(d);"
    "CREATE INDEX ie ON t(e);";

// The digest without its schema rows (root pages differ with the order of creation).
std::string Sql(ombrex *db, const std::string &sql) { return ombrex_test::Run(db, sql); }

std::string Entries(ombrex *db) {
  std::string all = DatabaseDigest(db), out;
  size_t pos = 0;
  while (pos < all.size()) {
    size_t end = all.find('\n', pos);
    if (end == std::string::npos) end = all.size();
    std::string line = all.substr(pos, end - pos);
    if (line.rfind("schema ", 0) != 0) out += line + "\n";
    pos = end + 1;
  }
  return out;
}

// Queries that read through each index.
std::string Reads(ombrex *db) {
  return Sql(db,
             "SELECT a, rowid FROM t WHERE a >= 100 AND a < 130;"
             "SELECT count(*) FROM t WHERE a = 7;"
             "SELECT b, c, rowid FROM t WHERE b = 'apple3';"
             "SELECT rowid FROM t WHERE b = 'Zeta1' AND c = 'x';"
             "SELECT d FROM t WHERE d > 99000;"
             "SELECT rowid FROM t WHERE d = 7919;"
             "SELECT length(e), rowid FROM t WHERE e > 'y'");
}

TEST_P(CreateIndex, ReadsAsAnIndexFilledRowByRow) {
  ombrex *one = Open("one.db"), *sorted = Open("sorted.db");
  ASSERT_TRUE(one && sorted);
  const char *table = "CREATE TABLE t(a INTEGER, b, c, d, e TEXT);";
  ASSERT_EQ("", Sql(one, std::string(table) + kIndices + Rows(3000, 20270101u)));
  ASSERT_EQ("", Sql(sorted, std::string(table) + Rows(3000, 20270101u) + kIndices));
  EXPECT_EQ("ok", IntegrityCheck(sorted));
  EXPECT_TRUE(Entries(one) == Entries(sorted)) << "the index entries differ";
  EXPECT_EQ(Reads(one), Reads(sorted));
  EXPECT_EQ(Sql(one, "SELECT sql FROM ombrex_master ORDER BY name"),
            Sql(sorted, "SELECT sql FROM ombrex_master ORDER BY name"));

  // Later writes into the built trees: rows added in and after their key ranges,
  // others deleted, an index added inside a transaction.
  const char *writes =
      "BEGIN;"
      "INSERT INTO t SELECT a + 1, b || 'n', c, d + 200000, e FROM t WHERE rowid % 3 = 0;"
      "DELETE FROM t WHERE rowid % 5 = 1;"
      "UPDATE t SET a = -a WHERE rowid % 7 = 2;"
      "CREATE INDEX iac ON t(a, c);"
      "COMMIT;";
  ASSERT_EQ("", Sql(one, writes));
  ASSERT_EQ("", Sql(sorted, writes));
  EXPECT_EQ("ok", IntegrityCheck(sorted));
  EXPECT_TRUE(Entries(one) == Entries(sorted)) << "the index entries differ";
  EXPECT_EQ(Reads(one), Reads(sorted));
}

TEST_P(CreateIndex, UniqueIndexRefusesDuplicatesAndLeavesNothing) {
  ombrex *db = Open("unique.db");
  ASSERT_TRUE(db);
  ASSERT_EQ("", Sql(db, "CREATE TABLE t(a INTEGER, b, c, d, e TEXT);" + Rows(2000, 7u)));
  const std::string before = DatabaseDigest(db);
  const std::string kRefused = "error: CONSTRAINT indexed columns are not unique";
  // The two equal keys lie far apart in the rows (and in different batches).
  ASSERT_EQ("", Sql(db, "UPDATE t SET d = 'twin' WHERE rowid IN (1, 2000)"));
  const std::string withTwins = DatabaseDigest(db);
  EXPECT_EQ(kRefused, Sql(db, "CREATE UNIQUE INDEX u ON t(d)"));
  EXPECT_TRUE(withTwins == DatabaseDigest(db)) << "a refused index leaves nothing behind";
  EXPECT_EQ("ok", IntegrityCheck(db));

  // NULLs are equal keys to an index being created, as before.
  EXPECT_EQ(kRefused, Sql(db, "CREATE UNIQUE INDEX u ON t(c)"));

  // Inside a transaction the refusal undoes that statement alone.
  EXPECT_EQ("", Sql(db, "BEGIN; UPDATE t SET d = 'single' WHERE rowid = 2000"));
  EXPECT_EQ(kRefused, Sql(db, "CREATE UNIQUE INDEX u ON t(a)"));
  EXPECT_EQ("", Sql(db, "CREATE UNIQUE INDEX u ON t(d); COMMIT"));
  EXPECT_EQ("ok", IntegrityCheck(db));
  EXPECT_EQ("2000", Sql(db, "SELECT rowid FROM t WHERE d = 'single'"));
  EXPECT_EQ("error: CONSTRAINT column d is not unique", Sql(db, "INSERT INTO t(d) VALUES('twin')"));

  // A rolled-back index is gone with its pages.
  EXPECT_EQ("", Sql(db, "DROP INDEX u; UPDATE t SET d = 0 WHERE rowid = 1; UPDATE t SET d = " +
                            std::to_string(1999 * 7919 % 100003) + " WHERE rowid = 2000"));
  EXPECT_TRUE(before == DatabaseDigest(db));
  EXPECT_EQ("", Sql(db, "BEGIN; CREATE UNIQUE INDEX u ON t(d); CREATE INDEX ie ON t(e); ROLLBACK"));
  EXPECT_TRUE(before == DatabaseDigest(db));
  EXPECT_EQ("ok", IntegrityCheck(db));
}

// Every allocation of a CREATE INDEX over a filled table, failing in turn: the statement
// ends in "out of memory" or succeeds, leaks nothing, and leaves the file as it was or
// with the whole index.
class CreateIndexInAFile : public CreateIndex {};

TEST_P(CreateIndexInAFile, OutOfMemoryAtEveryAllocation) {
  ombrex *db = Open("oom.db");
  ASSERT_TRUE(db);
  ASSERT_EQ("", Sql(db, "CREATE TABLE t(a INTEGER, b, c, d, e TEXT);" + Rows(300, 3u)));
  ombrex_close(db);
  open_.clear();
  const std::string image = dir_.ReadFile("oom.db");
  for (const char *sql : {"CREATE INDEX ib ON t(b, a)", "CREATE UNIQUE INDEX ud ON t(d)",
                          "CREATE UNIQUE INDEX ua ON t(a)"}) {
    SCOPED_TRACE(sql);
    dir_.WriteFile("oom.db", image);
    db = ombrex_open(dir_.File("oom.db").c_str(), 0, nullptr);
    ASSERT_TRUE(db);
    const std::string before = DatabaseDigest(db);
    const std::string want = Sql(db, sql);
    const std::string after = DatabaseDigest(db);
    ombrex_close(db);
    ombrex_test::SweepResult sweep;
    ASSERT_NO_FATAL_FAILURE(ombrex_test::SweepAllocations(
        100000,
        [&](ombrex_test::FailingAllocation &run) {
          dir_.WriteFile("oom.db", image);
          ombrex *one = ombrex_open(dir_.File("oom.db").c_str(), 0, nullptr);
          ASSERT_TRUE(one);
          std::string output;
          run.Arm([&] { output = Sql(one, sql); });
          ombrex_test::ExpectOutputOrNomem(run, want, output, "error: NOMEM out of memory");
          std::string state = DatabaseDigest(one);
          EXPECT_TRUE(state == before || state == after) << "neither before nor after";
          EXPECT_EQ("ok", IntegrityCheck(one));
          ombrex_close(one);
        },
        &sweep));
    EXPECT_TRUE(sweep.succeeded);
  }
}

std::string SettingName(const ::testing::TestParamInfo<Setting> &info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Settings, CreateIndex, ::testing::ValuesIn(kSettings), SettingName);
INSTANTIATE_TEST_SUITE_P(Settings, CreateIndexInAFile, ::testing::Values(kSettings[0], kSettings[1]),
                         SettingName);

}  // namespace
