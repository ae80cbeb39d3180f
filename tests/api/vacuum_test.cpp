// VACUUM on in-memory databases, and the copying half of the rebuild between two
// in-memory connections: schema objects in a working order, values with quotes and
// NULLs, stored settings, and failures that stop the copy.
#include <gtest/gtest.h>

#include <string>

#include "main.h"
#include "sql_runner.h"
#include "vacuum.h"

using ombrextest::MemoryDb;

namespace {

TEST_F(MemoryDb, VacuumOfAnInMemoryDatabase) {
  struct {
    const char *sql, *want;
  } cases[] = {
      {"CREATE TABLE t(a); INSERT INTO t VALUES('x'); VACUUM", ""},
      {"VACUUM t", ""},
      {"SELECT * FROM t", "x"},
      {"BEGIN; VACUUM", "error: ERROR cannot VACUUM from within a transaction"},
      {"INSERT INTO t VALUES('y'); COMMIT", ""},
      {"SELECT * FROM t ORDER BY a", "x\ny"},
      {"EXPLAIN VACUUM", "0|Vacuum|0|0|NULL\n1|Halt|0|0|NULL"},
  };
  for (const auto &c : cases) EXPECT_EQ(c.want, Run(c.sql)) << c.sql;
}

// The copy runs from db_ into a second in-memory connection.
class VacuumCopy : public MemoryDb {
 protected:
  void SetUp() override {
    MemoryDb::SetUp();
    dst_ = ombrex_open(":memory:", 0, nullptr);
    ASSERT_NE(nullptr, dst_);
  }
  void TearDown() override {
    ombrex_close(dst_);
    MemoryDb::TearDown();
  }
  // The copy's result code and message as "CODE message".
  std::string CopyAll() {
    char *zErr = nullptr;
    int rc = ombrexVacuumCopy(db_, dst_, &zErr);
    std::string out = ombrextest::RcName(rc) + (zErr ? std::string(" ") + zErr : "");
    ombrex_freemem(zErr);
    return out;
  }
  std::string Dst(const std::string &sql) { return ombrextest::Run(dst_, sql); }
  ombrex *dst_ = nullptr;
};

TEST_F(VacuumCopy, SchemaAndRowsSurvive) {
  ASSERT_EQ("", Run("CREATE TABLE \"odd'name\"(a, b INTEGER PRIMARY KEY, c UNIQUE);"
                    "INSERT INTO \"odd'name\" VALUES('it''s', 5, NULL);"
                    "INSERT INTO \"odd'name\" VALUES('''); DROP TABLE x; --', 9, '');"
                    "INSERT INTO \"odd'name\" VALUES(NULL, 12, 'NULL');"
                    // a view stored before the table it reads, and an index
                    "CREATE TABLE zlog(a);"
                    "CREATE VIEW aview AS SELECT a FROM zlog;"
                    "DROP TABLE zlog; CREATE TABLE zlog(a);"
                    "CREATE INDEX oi ON \"odd'name\"(a);"
                    "INSERT INTO zlog VALUES('logged');"
                    "CREATE TEMP TABLE scratch(x); INSERT INTO scratch VALUES(1);"));
  EXPECT_EQ("OK", CopyAll());
  EXPECT_EQ("it's|5|NULL\n'); DROP TABLE x; --|9|\nNULL|12|NULL",
            Dst("SELECT a, b, c FROM \"odd'name\" ORDER BY b"));
  EXPECT_EQ("table|odd'name\nindex|(odd'name autoindex 1)\ntable|zlog\nindex|oi\nview|aview",
            Dst("SELECT type, name FROM ombrex_master"));
  EXPECT_EQ("logged", Dst("SELECT * FROM aview"));
  EXPECT_EQ("'); DROP TABLE x; --", Dst("SELECT a FROM \"odd'name\" WHERE a<'('"));
  EXPECT_EQ("error: CONSTRAINT column c is not unique",
            Dst("INSERT INTO \"odd'name\" VALUES('v', 2, '')"));
  EXPECT_EQ("error: ERROR no such table: scratch", Dst("SELECT * FROM scratch"));
  EXPECT_EQ("ok", Dst("PRAGMA integrity_check"));
}

TEST_F(VacuumCopy, StoredSettingsSurvive) {
  ASSERT_EQ("", Run("PRAGMA default_cache_size=123; PRAGMA default_synchronous=full;"));
  EXPECT_EQ("OK", CopyAll());
  EXPECT_EQ("123\n2", Dst("PRAGMA default_cache_size; PRAGMA default_synchronous"));
  ASSERT_EQ("", Run("PRAGMA default_synchronous=off;"));
  EXPECT_EQ("OK", CopyAll());
  EXPECT_EQ("123\n0", Dst("PRAGMA default_cache_size; PRAGMA default_synchronous"));
}

TEST_F(VacuumCopy, AFailingStatementStopsTheCopy) {
  ASSERT_EQ("", Run("CREATE TABLE t(a); INSERT INTO t VALUES(1); CREATE TABLE u(a);"
                    "INSERT INTO u VALUES(2);"));
  // The destination is not empty: t is copied, the CREATE of u fails and ends the copy.
  ASSERT_EQ("", Dst("CREATE TABLE u(b)"));
  EXPECT_EQ("ERROR table u already exists", CopyAll());
  EXPECT_EQ("1", Dst("SELECT * FROM t; SELECT * FROM u"));
}

}  // namespace
