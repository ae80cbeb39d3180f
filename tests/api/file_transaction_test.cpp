// Transactions on a database file through SQL where the pager's bookkeeping shows: a
// page freed and taken again inside one transaction under a small cache, and a writer
// that waits through its busy handler while a second connection holds the lock.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine_test.h"
#include "ombrex.h"
#include "sql_runner.h"
#include "temp_dir.h"

namespace {

class FileTransaction : public ombrex_test::EngineTest {
 protected:
  void TearDown() override {
    for (ombrex *db : open_) ombrex_close(db);
  }
  ombrex *Open() {
    ombrex *db = ombrex_open(path_.c_str(), 0, nullptr);
    EXPECT_NE(nullptr, db);
    if (db) open_.push_back(db);
    return db;
  }
  ombrex_test::TempDir dir_;
  std::string path_ = dir_.File("t.db");
  std::vector<ombrex *> open_;
};

// The overflow pages of a deleted row go to the free list and are taken again by the
// rows inserted after it; with a cache of 11 pages they leave the cache in between.
// Their images from before the transaction must still be in the journal, so that the
// rollback brings the deleted row back whole.
TEST_F(FileTransaction, PageFreedAndTakenAgainInOneTransactionRollsBack) {
  ombrex *db = Open();
  ASSERT_EQ("", ombrex_test::Run(db, "CREATE TABLE t(a INTEGER PRIMARY KEY, b);"
                                    "INSERT INTO t VALUES(1, '" + std::string(3000, 'a') + "');"
                                    "INSERT INTO t VALUES(2, 'short')"));
  ASSERT_EQ("", ombrex_test::Run(db, "PRAGMA cache_size = 11; BEGIN; DELETE FROM t WHERE a = 1;"
                                    "INSERT INTO t VALUES(3, '" + std::string(3000, 'b') + "');"
                                    "INSERT INTO t VALUES(4, '" + std::string(10000, 'c') + "');"
                                    "ROLLBACK"));
  EXPECT_EQ("1|3000|1\n2|5|0", ombrex_test::Run(db, "SELECT a, length(b), b = '" +
                                                       std::string(3000, 'a') + "' FROM t"));
  EXPECT_EQ("ok", ombrex_test::Run(db, "PRAGMA integrity_check"));
}

struct BusyLog {
  std::vector<int> counts;
  ombrex *holder;   // the connection holding the lock
  int releaseAt;    // the call on which the holder commits (0: never); from then on retry
  int giveUpAt;     // the call on which the handler answers 0 (0: never)
};

int busyHandler(void *pArg, const char *, int count) {
  BusyLog *log = (BusyLog *)pArg;
  log->counts.push_back(count);
  if (log->giveUpAt && count >= log->giveUpAt) return 0;
  if (log->releaseAt && count == log->releaseAt) {
    EXPECT_EQ("", ombrex_test::Run(log->holder, "COMMIT"));
  }
  return 1;
}

// A second connection in a write transaction holds the file's lock: the writer's busy
// handler is called with counts 1, 2, 3, ...; it waits until the lock goes, or ends the
// statement with "database is locked" when the handler gives up.
TEST_F(FileTransaction, WriterWaitsThroughItsBusyHandler) {
  ombrex *holder = Open();
  ASSERT_EQ("", ombrex_test::Run(holder, "CREATE TABLE t(a)"));
  ombrex *writer = Open();

  ASSERT_EQ("", ombrex_test::Run(holder, "BEGIN; INSERT INTO t VALUES('holder')"));
  BusyLog log{{}, holder, 0, 2};
  ombrex_busy_handler(writer, busyHandler, &log);
  EXPECT_EQ("error: BUSY database is locked", ombrex_test::Run(writer, "INSERT INTO t VALUES('writer')"));
  EXPECT_EQ((std::vector<int>{1, 2}), log.counts);

  log = BusyLog{{}, holder, 3, 0};
  EXPECT_EQ("", ombrex_test::Run(writer, "INSERT INTO t VALUES('writer')"));
  EXPECT_EQ((std::vector<int>{1, 2, 3}), log.counts);
  EXPECT_EQ("holder\nwriter", ombrex_test::Run(holder, "SELECT a FROM t ORDER BY a"));
}

}  // namespace

namespace {

// The handler gives up while a program's first step waits for the lock. The database
// stays outside any transaction: a statement run before that program is finalized
// takes the lock itself and commits, and the program's finalize undoes nothing of it.
TEST_F(FileTransaction, BusyHandlerThatGivesUpLeavesNoTransactionBegun) {
  ombrex *holder = Open();
  ASSERT_EQ("", ombrex_test::Run(holder, "CREATE TABLE t(a)"));
  ombrex *writer = Open();
  ASSERT_EQ("", ombrex_test::Run(holder, "BEGIN; INSERT INTO t VALUES('holder')"));
  BusyLog log{{}, holder, 0, 1};
  ombrex_busy_handler(writer, busyHandler, &log);
  ombrex_vm *vm = nullptr;
  ASSERT_EQ(OMBREX_OK, ombrex_compile(writer, "INSERT INTO t VALUES('refused')", nullptr, &vm, nullptr));
  int n = 0;
  const char **azValue = nullptr, **azName = nullptr;
  EXPECT_EQ(OMBREX_ERROR, ombrex_step(vm, &n, &azValue, &azName));
  EXPECT_EQ("", ombrex_test::Run(holder, "COMMIT"));
  EXPECT_EQ("", ombrex_test::Run(writer, "INSERT INTO t VALUES('second')"));
  EXPECT_EQ("holder\nsecond", ombrex_test::Run(holder, "SELECT a FROM t ORDER BY a"));
  char *zErr = nullptr;
  EXPECT_EQ(OMBREX_BUSY, ombrex_finalize(vm, &zErr));
  EXPECT_STREQ("database is locked", zErr);
  ombrex_freemem(zErr);
  EXPECT_EQ("holder\nsecond", ombrex_test::Run(writer, "SELECT a FROM t ORDER BY a"));
  EXPECT_EQ("ok", ombrex_test::Run(holder, "PRAGMA integrity_check"));
}

}  // namespace
