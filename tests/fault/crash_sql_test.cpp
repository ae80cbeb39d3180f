// A file database under failure, driven through SQL: power loss at every write, sync,
// truncate and delete of a transaction (every unsynced change lost, a torn last write,
// a seeded subset kept), I/O errors of each kind at each call, a disk that fills up, and
// two connections or processes on one file. After each fault the file is opened again
// the normal way (which plays a journal left behind back); the integrity check must say
// "ok" and the digest of every table and index must be that of the database before or
// after the transaction.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "engine_test.h"
#include "storage/btree.h"
#include "digest.h"
#include "fault_os.h"
#include "api/main.h"
#include "page_files.h"
#include "storage/pager.h"
#include "power_cut.h"
#include "sql_runner.h"
#include "temp_dir.h"

namespace {

using ombrex_test::CrashKind;
using ombrex_test::CrashKindName;
using ombrex_test::DatabaseDigest;
using ombrex_test::Exists;
using ombrex_test::FaultOs;
using ombrex_test::IntegrityCheck;
using ombrex_test::LiveJournal;
using ombrex_test::OpenAndDigest;
using ombrex_test::OsOp;
using ombrex_test::PowerCut;
using ombrex_test::ReadFile;
using ombrex_test::TempDir;
using ombrex_test::RcName;
using ombrex_test::WriteFile;

// Names the state a digest shows: "before", "after", or the first line where it differs
// from both, so that a failure stays readable.
std::string Which(const std::string &got, const std::string &before, const std::string &after) {
  if (got == before) return "before";
  if (got == after) return "after";
  auto firstDiff = [&](const std::string &want) {
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) i++;
    size_t start = got.rfind('\n', i == 0 ? 0 : i - 1);
    start = start == std::string::npos ? 0 : start + 1;
    auto lineAt = [&](const std::string &s) {
      size_t end = s.find('\n', start);
      return start >= s.size() ? std::string("<end>") : s.substr(start, end - start);
    };
    return "'" + lineAt(got) + "' where expected '" + lineAt(want) + "'";
  };
  return "neither: " + firstDiff(before) + " (before), " + firstDiff(after) + " (after)";
}

// Failures recorded so far in the running test (to stop a sweep after its first one).
int FailureCount() {
  const ::testing::TestResult *r = ::testing::UnitTest::GetInstance()->current_test_info()->result();
  int n = 0;
  for (int i = 0; i < r->total_part_count(); i++) n += r->GetTestPartResult(i).failed();
  return n;
}

// The schema every transaction starts from: a table with a rowid key and two indices
// (one on two columns), a table with a unique column, spread over enough pages that the
// trees have interior pages.
const char *const kSetup =
    "CREATE TABLE t1(a INTEGER PRIMARY KEY, b TEXT, c);"
    "CREATE INDEX t1b ON t1(b);"
    "CREATE INDEX t1cb ON t1(c, b);"
    "CREATE TABLE t2(x UNIQUE, y);"
    "INSERT INTO t1 VALUES(1, 'row-0001-abcdefghijklmnopqrstuvwxyz', 7);"
    "INSERT INTO t1 SELECT a + 1, 'row-0002-' || substr(b, 10, 30), c * 3 % 101 FROM t1;"
    "INSERT INTO t1 SELECT a + 2, 'row-000' || (a + 2) || substr(b, 9, 30), c * 5 % 101 FROM t1;"
    "INSERT INTO t1 SELECT a + 4, 'row-00' || (a + 4) || substr(b, 9, 30), c * 7 % 101 FROM t1;"
    "INSERT INTO t1 SELECT a + 8, 'row-0' || (a + 8) || substr(b, 9, 30), c * 11 % 101 FROM t1;"
    "INSERT INTO t1 SELECT a + 16, 'row-' || (a + 16) || substr(b, 9, 30), c * 13 % 101 FROM t1;"
    "INSERT INTO t2 SELECT b, a FROM t1 WHERE a % 3 = 0;"
    // Over a hundred pages with an index: a statement that changes a row in each of them
    // journals more pages than are gathered for one journal write.
    "CREATE TABLE t5(k INTEGER PRIMARY KEY, v);"
    "INSERT INTO t5 VALUES(1, 'v1-' || 'abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz"
    "0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz0123456789');"
    "INSERT INTO t5 SELECT k + 1, 'v' || (k + 1) || substr(v, 3, 150) FROM t5;"
    "INSERT INTO t5 SELECT k + 2, 'v' || (k + 2) || substr(v, 3, 150) FROM t5;"
    "INSERT INTO t5 SELECT k + 4, 'v' || (k + 4) || substr(v, 3, 150) FROM t5;"
    "INSERT INTO t5 SELECT k + 8, 'v' || (k + 8) || substr(v, 3, 150) FROM t5;"
    "INSERT INTO t5 SELECT k + 16, 'v' || (k + 16) || substr(v, 4, 150) FROM t5;"
    "INSERT INTO t5 SELECT k + 32, 'v' || (k + 32) || substr(v, 4, 150) FROM t5;"
    "INSERT INTO t5 SELECT k + 64, 'v' || (k + 64) || substr(v, 4, 150) FROM t5;"
    "INSERT INTO t5 SELECT k + 128, 'v' || (k + 128) || substr(v, 5, 150) FROM t5;"
    "CREATE INDEX t5v ON t5(v);";

// One statement of a transaction and the code it is meant to end with (a statement
// meant to fail is undone on its own, and the transaction goes on).
struct Stmt {
  const char *sql;
  int rc = OMBREX_OK;
};

struct Txn {
  const char *name;
  std::vector<Stmt> stmts;
};

std::vector<Txn> Transactions() {
  // A value that spills onto overflow pages, in the row and in its index entries.
  static const std::string insertLong = [] {
    std::string v;
    for (int i = 0; v.size() < 2500; i++) v += std::to_string(i * 7919) + ".";
    return "INSERT INTO t1 VALUES(200, '" + v + "', 3)";
  }();
  return {
      {"insert_batch", {{"INSERT INTO t1 SELECT a + 100, b || '-new', c + 1 FROM t1 WHERE a < 20"}}},
      // More pages change than the cache holds: pages reach the file before the commit.
      {"insert_batch_small_cache",
       {{"PRAGMA cache_size = 11"},
        {"INSERT INTO t1 SELECT a + 100, b || '-spill-' || b, c + 2 FROM t1"}}},
      {"update_indexed_columns", {{"UPDATE t1 SET b = b || '-u', c = c + 1000 WHERE a % 3 = 1"}}},
      {"delete", {{"DELETE FROM t1 WHERE a % 2 = 0"}}},
      {"create_index", {{"CREATE INDEX t1c ON t1(c)"}}},
      {"drop_table", {{"DROP TABLE t1"}}},
      // Pages freed by a DROP are taken again by later statements of the transaction,
      // and by a statement that fails and is undone on its own.
      {"drop_then_reuse",
       {{"BEGIN"},
        {"DROP TABLE t1"},
        {"CREATE TABLE t4(x UNIQUE, y)"},
        {"INSERT INTO t4 SELECT x || '-a', y FROM t2"},
        {"INSERT INTO t4 SELECT x || '-b', y FROM t2 UNION ALL SELECT x || '-a', y FROM t2",
         OMBREX_CONSTRAINT},
        {"INSERT INTO t4 SELECT x || '-c', y FROM t2"},
        {"COMMIT"}}},
      {"overflow_rows",
       {{"BEGIN"},
        {insertLong.c_str()},
        {"UPDATE t1 SET b = b || '+', c = 4 WHERE a = 200"},
        {"COMMIT"}}},
      // The journal is synced twice per commit.
      {"delete_synchronous_full",
       {{"PRAGMA synchronous = FULL"}, {"DELETE FROM t1 WHERE a > 8 AND a < 30"}}},
      {"insert_batch_small_cache_synchronous_full",
       {{"PRAGMA synchronous = FULL"},
        {"PRAGMA cache_size = 11"},
        {"INSERT INTO t1 SELECT a + 100, b || '-spill-' || b, c + 2 FROM t1"}}},
      // Several statements, one of them failing halfway (a unique key collides after
      // some rows went in) and undone by its statement checkpoint alone.
      {"begin_commit",
       {{"BEGIN"},
        {"INSERT INTO t2 VALUES('first', 1)"},
        {"UPDATE t1 SET c = -c WHERE a > 20"},
        {"INSERT INTO t2 SELECT 'dup-' || (a % 5), a FROM t1", OMBREX_CONSTRAINT},
        {"DELETE FROM t1 WHERE a < 6"},
        {"CREATE TABLE t3(z)"},
        {"INSERT INTO t3 SELECT b FROM t1 WHERE a % 4 = 0"},
        {"COMMIT"}}},
      // Many journal records gathered and written together; with a cache smaller than
      // the pages changed, runs of pages that follow each other in the file written
      // out together before the commit (and the records before them).
      {"delete_many_pages", {{"DELETE FROM t5 WHERE k % 2 = 0"}}},
      {"delete_many_pages_small_cache",
       {{"PRAGMA cache_size = 40"}, {"DELETE FROM t5 WHERE k % 2 = 0"}}},
      // The keys of a new index go in sorted, its tree built leaf after leaf; with a
      // small cache its pages reach the file before the commit. A unique index that
      // meets a duplicate is undone alone, inside the transaction.
      {"create_unique_index_small_cache",
       {{"PRAGMA cache_size = 11"}, {"CREATE UNIQUE INDEX t1bc ON t1(b, c)"}}},
      {"create_index_then_refused_unique",
       {{"BEGIN"},
        {"UPDATE t1 SET c = 5 WHERE a % 4 = 0"},
        {"CREATE INDEX t1c ON t1(c, a)"},
        {"CREATE UNIQUE INDEX t1cu ON t1(c)", OMBREX_CONSTRAINT},
        {"INSERT INTO t2 VALUES('after', 1)"},
        {"COMMIT"}}},
  };
}

// The kinds of power loss a transaction is swept under. A disk that keeps the sectors of
// a write independently (CrashKind::Sectors) is what the highest safety level is for:
// there the journal's records are synced before the count that makes them count. At
// the normal level records and count share one sync, and such a disk may keep the count
// and tear a record, whose check value (page number and seed) cannot tell; recovery
// would then write the torn image over a page the transaction never reached.
std::vector<CrashKind> KindsFor(const Txn &txn) {
  std::vector<CrashKind> kinds = {CrashKind::AllLost, CrashKind::TornLastWrite, CrashKind::Subset};
  for (const Stmt &s : txn.stmts) {
    if (std::string(s.sql) == "PRAGMA synchronous = FULL") {
      kinds.push_back(CrashKind::Sectors);
      kinds.push_back(CrashKind::AlternateSectors);
    }
  }
  return kinds;
}

// Runs a transaction as an application would: a statement that fails other than as
// planned stops it, and an open transaction is then rolled back.
// Returns: the code of that statement, or OMBREX_OK (the last one's, COMMIT included).
int RunTxn(ombrex *db, const Txn &txn, std::string *msg = nullptr) {
  for (const Stmt &s : txn.stmts) {
    char *zErr = nullptr;
    int rc = ombrex_exec(db, s.sql, nullptr, nullptr, &zErr);
    if (rc != s.rc) {
      if (msg) *msg = std::string(s.sql) + ": " + RcName(rc) + " " + (zErr ? zErr : "");
      ombrex_freemem(zErr);
      if (txn.stmts[0].sql == std::string("BEGIN")) {
        ombrex_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      }
      return rc == OMBREX_OK ? OMBREX_ERROR : rc;
    }
    ombrex_freemem(zErr);
  }
  return OMBREX_OK;
}

// The pager's sticky error code of the main database, or OMBREX_OK.
int StickyCode(ombrex *db) {
  if (db->dbs[0].tree == nullptr) return OMBREX_OK;
  PagerFile *pager = ombrexBtreePager(db->dbs[0].tree);
  if (pager == nullptr) return OMBREX_OK;
  int bits = ombrexpager_stats(pager)[PAGER_STAT_ERRORS];
  if (bits & ERR_CORRUPT) return OMBREX_CORRUPT;
  if (bits & ERR_NOMEM) return OMBREX_NOMEM;
  if (bits & ERR_FULL) return OMBREX_FULL;
  if (bits & ERR_DISK) return OMBREX_IOERR;
  return OMBREX_OK;
}

class CrashSql : public ombrex_test::EngineTest {
 protected:
  void SetUp() override {
    db_ = dir_.File("crash.db");
    journal_ = db_ + "-journal";
    ombrex *db = Open();
    ASSERT_NE(nullptr, db);
    ASSERT_EQ("", ombrex_test::Run(db, kSetup));
    ombrex_close(db);
    image_ = ReadFile(db_);
    ASSERT_FALSE(LiveJournal(journal_));
    before_ = OpenAndDigest(db_);
    ASSERT_EQ(0u, before_.rfind("ok\n", 0)) << before_;
  }

  ombrex *Open() {
    char *zErr = nullptr;
    ombrex *db = ombrex_open(db_.c_str(), 0, &zErr);
    EXPECT_NE(nullptr, db) << (zErr ? zErr : "");
    ombrex_freemem(zErr);
    return db;
  }

  // Puts the database back as the setup left it.
  void Restore() {
    WriteFile(db_, image_);
    unlink(journal_.c_str());
  }

  // The integrity check and digest after the transaction ran without a fault.
  std::string After(const Txn &txn) {
    Restore();
    ombrex *db = Open();
    std::string msg;
    int rc = RunTxn(db, txn, &msg);
    ombrex_close(db);
    EXPECT_EQ(OMBREX_OK, rc) << msg;
    std::string after = OpenAndDigest(db_);
    EXPECT_NE(before_, after) << "the transaction changes nothing";
    return after;
  }

  TempDir dir_;
  std::string db_, journal_;
  std::string image_;   // the database file after the setup
  std::string before_;  // its integrity check and digest
};

// Power loss at every call that changes the disk, for every transaction and each kind
// of loss: the reopened database is intact and exactly the one before or after the
// transaction, and after a commit that returned OK (the power going after its journal
// was deleted), the one after.
TEST_F(CrashSql, PowerLossAtEveryPointLeavesBeforeOrAfter) {
  for (const Txn &txn : Transactions()) {
    SCOPED_TRACE(txn.name);
    const std::string after = After(txn);
    int points = 0;
    {
      // A dry run counts the calls.
      Restore();
      FaultOs fault;
      PowerCut cut(&fault);
      ombrex *db = Open();
      cut.Arm(0, CrashKind::AllLost);
      EXPECT_EQ(OMBREX_OK, RunTxn(db, txn));
      ombrex_close(db);
      points = cut.Count();
      cut.Disarm();
    }
    ASSERT_GT(points, 3);
    ASSERT_LT(points, 200) << "keep the transaction small";
    for (CrashKind kind : KindsFor(txn)) {
      const int failuresBefore = FailureCount();
      for (int k = 1; k <= points && FailureCount() == failuresBefore; k++) {
        SCOPED_TRACE(std::string(CrashKindName(kind)) + ", power cut at call " +
                     std::to_string(k) + " of " + std::to_string(points));
        Restore();
        int rc;
        bool atCommitPoint;
        {
          FaultOs fault;
          PowerCut cut(&fault);
          ombrex *db = Open();
          cut.Arm(k, kind, (unsigned)(k * 7919 + (int)kind));
          rc = RunTxn(db, txn);
          atCommitPoint = cut.CutAtDelete();
          ombrex_close(db);  // whatever it tries cannot reach the disk
          ASSERT_TRUE(cut.Cut());
          cut.Disarm();
        }
        std::string got = OpenAndDigest(db_);
        EXPECT_FALSE(LiveJournal(journal_)) << "opening plays the journal back and deletes it";
        std::string which = Which(got, before_, after);
        EXPECT_TRUE(which == "before" || which == "after") << which;
        if (rc == OMBREX_OK && !atCommitPoint) {
          EXPECT_EQ("after", which) << "a commit that returned OK is durable";
        }
      }
    }
  }
}

// A connection keeps its emptied journal between transactions and writes it again in
// the next one. Power loss at every point of that next transaction, after the kept file
// was left alone, deleted by someone else (as another opener's journal check may do),
// replaced by another connection's emptied journal, or replaced and deleted by another
// connection's own write transaction: the reopened database is the one before or
// after, and a commit that returned OK is durable. Writing the journal into a file no
// longer at its name would leave nothing to recover from, and the sweep would see a
// database that is neither.
TEST_F(CrashSql, PowerLossWithAKeptJournalLeavesBeforeOrAfter) {
  const Txn first = {"first", {{"INSERT INTO t2 VALUES('kept', 1)"}}};
  const Txn others = {"others", {{"INSERT INTO t2 VALUES('other', 2)"}}};
  ombrex *held = nullptr;  // a second connection left open by a variant
  struct Variant {
    const char *name;
    std::function<void()> between;
  };
  const Variant variants[] = {
      {"left_alone", [] {}},
      {"deleted", [this] { unlink(journal_.c_str()); }},
      {"replaced_by_an_empty_file",
       [this] {
         unlink(journal_.c_str());
         WriteFile(journal_, "");
       }},
      {"another_connection_wrote",
       [this, &others] {
         ombrex *other = Open();
         EXPECT_EQ(OMBREX_OK, RunTxn(other, others));
         ombrex_close(other);
       }},
      // ... and stays open, keeping its own journal at the name until ours replaces it.
      {"another_connection_wrote_and_stays",
       [this, &others, &held] {
         held = Open();
         EXPECT_EQ(OMBREX_OK, RunTxn(held, others));
       }},
  };
  const std::vector<Txn> txns = Transactions();
  for (const Variant &v : variants) {
    SCOPED_TRACE(v.name);
    for (const Txn *txn : {&txns[0], &txns[1], &txns[8]}) {  // [8]: small cache, FULL
      SCOPED_TRACE(txn->name);
      // Runs the first transaction, the variant and, armed at call k, the transaction.
      auto run = [&](int k, CrashKind kind, PowerCut *cut, int *rc) {
        ombrex *db = Open();
        EXPECT_EQ(OMBREX_OK, RunTxn(db, first));
        EXPECT_TRUE(Exists(journal_)) << "the emptied journal is kept";
        EXPECT_FALSE(LiveJournal(journal_));
        v.between();
        cut->Arm(k, kind, (unsigned)(k * 7919 + (int)kind));
        *rc = RunTxn(db, *txn);
        bool atCommitPoint = cut->CutAtDelete();
        ombrex_close(db);
        ombrex_close(held);
        held = nullptr;
        return atCommitPoint;
      };
      std::string before, after;
      int points = 0;
      {
        Restore();
        FaultOs fault;
        PowerCut cut(&fault);
        ombrex *db = Open();
        EXPECT_EQ(OMBREX_OK, RunTxn(db, first));
        ombrex_close(db);
        cut.Disarm();
      }
      before = OpenAndDigest(db_);
      {
        Restore();
        FaultOs fault;
        PowerCut cut(&fault);
        int rc;
        run(0, CrashKind::AllLost, &cut, &rc);
        EXPECT_EQ(OMBREX_OK, rc);
        points = cut.Count();
        cut.Disarm();
      }
      EXPECT_FALSE(Exists(journal_)) << "closing deletes the kept journal";
      after = OpenAndDigest(db_);
      if (std::string(v.name).rfind("another_connection_wrote", 0) == 0) {
        ombrex *db = Open();
        ASSERT_EQ("", ombrex_test::Run(db, "DELETE FROM t2 WHERE x = 'other'"));
        ombrex_close(db);
        // "before" then holds the other connection's row as well.
        Restore();
        db = Open();
        EXPECT_EQ(OMBREX_OK, RunTxn(db, first));
        EXPECT_EQ(OMBREX_OK, RunTxn(db, others));
        ombrex_close(db);
        before = OpenAndDigest(db_);
      }
      ASSERT_NE(before, after);
      ASSERT_GT(points, 3);
      // The transaction at the highest level only adds the sector-grained loss here.
      std::vector<CrashKind> kinds = KindsFor(*txn);
      if (txn == &txns[8]) kinds = {CrashKind::Sectors, CrashKind::AlternateSectors};
      for (CrashKind kind : kinds) {
        const int failuresBefore = FailureCount();
        for (int k = 1; k <= points && FailureCount() == failuresBefore; k++) {
          SCOPED_TRACE(std::string(CrashKindName(kind)) + ", power cut at call " +
                       std::to_string(k) + " of " + std::to_string(points));
          Restore();
          int rc;
          bool atCommitPoint;
          {
            FaultOs fault;
            PowerCut cut(&fault);
            atCommitPoint = run(k, kind, &cut, &rc);
            ASSERT_TRUE(cut.Cut());
            cut.Disarm();
          }
          std::string which = Which(OpenAndDigest(db_), before, after);
          EXPECT_TRUE(which == "before" || which == "after") << which;
          if (rc == OMBREX_OK && !atCommitPoint) {
            EXPECT_EQ("after", which) << "a commit that returned OK is durable";
          }
        }
      }
    }
  }
}

// The journal a connection keeps is written again from its start by the next
// transaction, whose header goes out with the record count only at the journal sync:
// until then the file holds the last transaction's header (or none) and records of
// both transactions. Power loss at every point of that next transaction, after one that
// left more records than it writes (its count zeroed), after one that was rolled back
// (its records behind an older zero count), and after one that grew the file (its
// journal emptied by truncation): the reopened database is the one before or after, and
// a commit that returned OK is durable.
TEST_F(CrashSql, PowerLossOnAReusedJournalLeavesBeforeOrAfter) {
  const std::vector<Txn> txns = Transactions();
  const Txn single = {"single_insert", {{"INSERT INTO t2 VALUES('one', 1)"}}};
  const Txn small = {"small", {{"INSERT INTO t2 VALUES('small', 2)"}}};
  const Txn rolledBack = {"rolled_back",
                          {{"BEGIN"}, {"UPDATE t1 SET c = c + 1"}, {"ROLLBACK"}}};
  const Txn grow = {"grow", {{"INSERT INTO t2 SELECT b || '-grown', a FROM t1"}}};
  struct Prior {
    const char *name;
    std::vector<const Txn *> txns;
  };
  const Prior priors[] = {
      {"after_a_larger_one", {&txns[2]}},  // update_indexed_columns: same size
      {"after_a_rolled_back_one", {&small, &rolledBack}},
      {"after_a_growing_one", {&grow}},
  };
  for (const Prior &prior : priors) {
    SCOPED_TRACE(prior.name);
    for (const Txn *txn : {&single, &txns[1], &txns[8]}) {  // [1]: small cache; [8]: FULL
      SCOPED_TRACE(txn->name);
      auto run = [&](int k, CrashKind kind, PowerCut *cut, int *rc, bool sweep) {
        ombrex *db = Open();
        for (const Txn *t : prior.txns) EXPECT_EQ(OMBREX_OK, RunTxn(db, *t));
        EXPECT_FALSE(LiveJournal(journal_));
        if (!sweep) {
          ombrex_close(db);
          return false;
        }
        cut->Arm(k, kind, (unsigned)(k * 7919 + (int)kind));
        *rc = RunTxn(db, *txn);
        bool atCommitPoint = cut->CutAtDelete();
        ombrex_close(db);
        return atCommitPoint;
      };
      std::string before, after;
      int points = 0;
      {
        Restore();
        FaultOs fault;
        PowerCut cut(&fault);
        int rc;
        run(0, CrashKind::AllLost, &cut, &rc, false);
        cut.Disarm();
      }
      before = OpenAndDigest(db_);
      {
        Restore();
        FaultOs fault;
        PowerCut cut(&fault);
        int rc;
        run(0, CrashKind::AllLost, &cut, &rc, true);
        EXPECT_EQ(OMBREX_OK, rc);
        points = cut.Count();
        cut.Disarm();
      }
      after = OpenAndDigest(db_);
      ASSERT_NE(before, after);
      ASSERT_GT(points, 3);
      std::vector<CrashKind> kinds = KindsFor(*txn);
      if (txn == &txns[8]) kinds = {CrashKind::Sectors, CrashKind::AlternateSectors};
      for (CrashKind kind : kinds) {
        const int failuresBefore = FailureCount();
        for (int k = 1; k <= points && FailureCount() == failuresBefore; k++) {
          SCOPED_TRACE(std::string(CrashKindName(kind)) + ", power cut at call " +
                       std::to_string(k) + " of " + std::to_string(points));
          Restore();
          int rc;
          bool atCommitPoint;
          {
            FaultOs fault;
            PowerCut cut(&fault);
            atCommitPoint = run(k, kind, &cut, &rc, true);
            ASSERT_TRUE(cut.Cut());
            cut.Disarm();
          }
          std::string got = OpenAndDigest(db_);
          EXPECT_FALSE(LiveJournal(journal_)) << "opening plays the journal back and deletes it";
          std::string which = Which(got, before, after);
          EXPECT_TRUE(which == "before" || which == "after") << which;
          if (rc == OMBREX_OK && !atCommitPoint) {
            EXPECT_EQ("after", which) << "a commit that returned OK is durable";
          }
        }
      }
    }
  }
}

// An I/O error from one call: the statement reports an error, or succeeds with its
// change kept. The same connection then shows what the file holds, and can run the
// transaction again unless its pager holds a sticky error, which it then reports.
// Reopened, the database is intact and the one before or after.
TEST_F(CrashSql, IoErrorAtEveryCallLeavesBeforeOrAfter) {
  struct Fault {
    OsOp op;
    int rc;
    const char *name;
  };
  const Fault faults[] = {
      {OsOp::Read, OMBREX_IOERR, "read"},          {OsOp::Write, OMBREX_IOERR, "write"},
      {OsOp::Write, OMBREX_FULL, "write full"},    {OsOp::Sync, OMBREX_IOERR, "sync"},
      {OsOp::Truncate, OMBREX_IOERR, "truncate"},  {OsOp::Seek, OMBREX_IOERR, "seek"},
      {OsOp::FileSize, OMBREX_IOERR, "file size"}, {OsOp::ReadLock, OMBREX_BUSY, "read lock"},
      {OsOp::WriteLock, OMBREX_BUSY, "write lock"}, {OsOp::Unlock, OMBREX_BUSY, "unlock"},
      {OsOp::OpenExclusive, OMBREX_CANTOPEN, "journal open"},
      {OsOp::Delete, OMBREX_IOERR, "journal delete"},
  };
  const std::vector<Txn> txns = Transactions();
  for (const Txn &txn : txns) {
    SCOPED_TRACE(txn.name);
    const std::string after = After(txn);
    const std::string beforeDigest = before_.substr(3), afterDigest = after.substr(3);
    for (const Fault &f : faults) {
      for (int n = 1;; n++) {
        SCOPED_TRACE(std::string(f.name) + " fails with " + RcName(f.rc) + " at call " +
                     std::to_string(n));
        Restore();
        int rc, retryRc = -1, sticky;
        std::string msg, seen, retryMsg;
        bool injected;
        {
          FaultOs fault;
          ombrex *db = Open();
          int base = fault.Calls(f.op);
          fault.FailNth(f.op, n, f.rc);
          rc = RunTxn(db, txn, &msg);
          injected = fault.Calls(f.op) - base >= n;
          fault.FailNth(f.op, 0, 0);
          sticky = StickyCode(db);
          seen = DatabaseDigest(db);
          if (rc != OMBREX_OK && seen == beforeDigest) {
            retryRc = RunTxn(db, txn, &retryMsg);
          }
          ombrex_close(db);
        }
        const int failuresBefore = FailureCount();
        std::string got = OpenAndDigest(db_);
        std::string which = Which(got, before_, after);
        EXPECT_FALSE(LiveJournal(journal_));
        if (!injected) {
          EXPECT_EQ(OMBREX_OK, rc) << msg;
          EXPECT_EQ("after", which);
          break;
        }
        ASSERT_LT(n, 400);
        if (retryRc == -1) {
          // Nothing retried: the first run's outcome is on disk.
          if (rc == OMBREX_OK) {
            EXPECT_EQ("after", which) << "success with the change lost";
          } else {
            EXPECT_TRUE(which == "before" || which == "after") << msg << "\n" << which;
          }
          if (seen.rfind("error: ", 0) != 0) {
            EXPECT_EQ(which, Which(seen, beforeDigest, afterDigest))
                << "the connection shows what the file does not hold; " << msg;
          }
        } else {
          // The connection saw the database before: the retry's outcome is on disk.
          if (sticky == OMBREX_OK) {
            EXPECT_EQ(OMBREX_OK, retryRc) << "first: " << msg << "\nretry: " << retryMsg;
          } else {
            EXPECT_EQ(RcName(sticky), RcName(retryRc)) << retryMsg;
          }
          EXPECT_EQ(retryRc == OMBREX_OK ? "after" : "before", which)
              << msg << "\nretry: " << retryMsg;
        }
        if (FailureCount() > failuresBefore) break;  // one report per kind of fault
      }
    }
  }
}

// A read that fails in the middle of a query (rows and index keys on overflow pages
// included): the query reports the error, never a shorter or different answer, and
// the same connection answers it right afterwards.
TEST_F(CrashSql, ReadErrorInAQueryIsReportedNeverAWrongAnswer) {
  const char *const queries[] = {
      "SELECT a, b, c FROM t1",
      "SELECT a FROM t1 WHERE b > 'row-02' AND b < 'row-2'",
      "SELECT count(*) FROM t1 WHERE c = 29",
      "SELECT t1.a, t2.y FROM t1, t2 WHERE t2.x = t1.b",
      "SELECT min(b), max(b) FROM t1",
      "SELECT b FROM t1 WHERE a IN (3, 7, 30)",
      "SELECT x FROM t2 WHERE x NOT IN (SELECT b FROM t1 WHERE a % 2 = 0) ORDER BY y DESC",
      "SELECT c, count(*) FROM t1 GROUP BY c HAVING count(*) > 1",
      // Rows and index keys that spill onto overflow pages.
      "SELECT k, length(v), substr(v, 2990, 20) FROM big",
      "SELECT k FROM big WHERE v = (SELECT v FROM big WHERE k = 3)",
      "SELECT k FROM big WHERE v > (SELECT v FROM big WHERE k = 2) ORDER BY v",
  };
  {
    ombrex *db = Open();
    ASSERT_EQ("", ombrex_test::Run(db, "CREATE TABLE big(k, v); CREATE INDEX bigv ON big(v)"));
    for (int k = 1; k <= 6; k++) {
      std::string v;
      for (int i = 0; v.size() < 3000; i++) v += std::to_string(k * 7919 + i * 31) + "-";
      ASSERT_EQ("", ombrex_test::Run(db, "INSERT INTO big VALUES(" + std::to_string(k) + ", '" +
                                            v + "')"));
    }
    ombrex_close(db);
  }
  for (const char *q : queries) {
    SCOPED_TRACE(q);
    ombrex *db = Open();
    const std::string want = ombrex_test::Run(db, q);
    ombrex_close(db);
    ASSERT_NE(0u, want.rfind("error", 0));
    const int failuresBefore = FailureCount();
    for (int n = 1; FailureCount() == failuresBefore; n++) {
      SCOPED_TRACE("read " + std::to_string(n) + " fails");
      ASSERT_LT(n, 300);
      FaultOs fault;
      db = Open();
      int base = fault.Calls(OsOp::Read);
      fault.FailNth(OsOp::Read, n, OMBREX_IOERR);
      std::string got = ombrex_test::Run(db, q);
      bool injected = fault.Calls(OsOp::Read) - base >= n;
      fault.FailNth(OsOp::Read, 0, 0);
      std::string again = ombrex_test::Run(db, q);
      ombrex_close(db);
      if (!injected) {
        EXPECT_EQ(want, got);
        break;
      }
      // An unreadable overflow page is reported as a damaged file (the tree's
      // partial reads carry no code).
      EXPECT_TRUE(got == want || got.rfind("error: IOERR", 0) == 0 ||
                  got == "error: CORRUPT database disk image is malformed")
          << got;
      EXPECT_EQ(want, again);
    }
  }
}

// A power loss that leaves a hot journal behind (pages of the transaction already in
// the file), and then another one, or an I/O error, at each step of the recovery that
// the next ombrex_open makes: the opener after that still finds the database before.
TEST_F(CrashSql, PowerLossDuringRecoveryRecoversAgain) {
  const Txn txn = Transactions()[1];  // through the small cache: pages reach the file
  ASSERT_STREQ("insert_batch_small_cache", txn.name);
  // The latest cut that leaves a journal and a changed file.
  std::string crashedDb, crashedJournal;
  for (int k = 200; k > 0 && crashedJournal.empty(); k--) {
    Restore();
    {
      FaultOs fault;
      PowerCut cut(&fault);
      ombrex *db = Open();
      cut.Arm(k, CrashKind::AllLost);
      RunTxn(db, txn);
      ombrex_close(db);
      bool wasCut = cut.Cut();
      cut.Disarm();
      if (!wasCut) continue;
    }
    if (LiveJournal(journal_) && ReadFile(db_) != image_) {
      crashedDb = ReadFile(db_);
      crashedJournal = ReadFile(journal_);
    }
  }
  ASSERT_FALSE(crashedJournal.empty()) << "no crash point leaves a hot journal";
  for (int j = 1;; j++) {
    SCOPED_TRACE("recovery cut at call " + std::to_string(j));
    ASSERT_LT(j, 200);
    WriteFile(db_, crashedDb);
    WriteFile(journal_, crashedJournal);
    bool wasCut;
    {
      FaultOs fault;
      PowerCut cut(&fault);
      cut.Arm(j, CrashKind::AllLost);
      OpenAndDigest(db_);  // recovers, or is cut off halfway
      wasCut = cut.Cut();
      // A recovery that finished must be durable: the power may go the moment after.
      if (!wasCut) fault.Crash();
      cut.Disarm();
    }
    EXPECT_EQ("before", Which(OpenAndDigest(db_), before_, ""));
    EXPECT_FALSE(LiveJournal(journal_));
    if (!wasCut || HasFailure()) break;
  }
  // An I/O error at each read, write, sync and truncate of that recovery: the opener
  // reports an error or finds the database before, and the next opener finds it too.
  for (OsOp op : {OsOp::Read, OsOp::Write, OsOp::Sync, OsOp::Truncate}) {
    for (int j = 1;; j++) {
      SCOPED_TRACE("recovery op " + std::to_string((int)op) + " fails at call " +
                   std::to_string(j));
      ASSERT_LT(j, 500);  // every page of the file is read once or twice
      WriteFile(db_, crashedDb);
      WriteFile(journal_, crashedJournal);
      std::string first;
      bool injected;
      {
        FaultOs fault;
        fault.FailNth(op, j, OMBREX_IOERR);
        first = OpenAndDigest(db_);
        injected = fault.Calls(op) >= j;
      }
      std::string which = Which(first, before_, "");
      // An error, or the integrity check telling of the page it could not read.
      EXPECT_TRUE(which == "before" || first.rfind("open failed: ", 0) == 0 ||
                  first.find("error: ") != std::string::npos ||
                  first.find("unable to get the page. error code=10") != std::string::npos)
          << first.substr(0, 300);
      EXPECT_EQ("before", Which(OpenAndDigest(db_), before_, ""));
      if (!injected || HasFailure()) break;
    }
  }
}

// An application that goes on after a statement of its transaction failed (an I/O
// error at any write, sync or read of that statement) and commits: the commit either
// fails and leaves the database before, or succeeds with the effects of exactly the
// statements that succeeded (the failed one leaving nothing, the others all there).
TEST_F(CrashSql, CommitAfterAFailedStatementKeepsTheOthers) {
  const char *const stmts[] = {
      "INSERT INTO t2 VALUES('first', 1)",
      "INSERT INTO t1 SELECT a + 100, b || '-' || b || '-' || b, c FROM t1",
      "INSERT INTO t2 VALUES('third', 3)",
  };
  struct Fault {
    OsOp op;
    int rc;
  };
  const Fault faults[] = {{OsOp::Write, OMBREX_IOERR}, {OsOp::Write, OMBREX_FULL},
                          {OsOp::Sync, OMBREX_IOERR}, {OsOp::Read, OMBREX_IOERR}};
  for (const Fault &f : faults) {
    const int failuresBefore = FailureCount();
    for (int n = 1; FailureCount() == failuresBefore; n++) {
      SCOPED_TRACE("op " + std::to_string((int)f.op) + " fails with " + RcName(f.rc) +
                   " at call " + std::to_string(n) + " of the second statement");
      ASSERT_LT(n, 300);
      Restore();
      int rcs[3], commitRc;
      std::string commitMsg;
      bool injected;
      {
        FaultOs fault;
        ombrex *db = Open();
        ASSERT_EQ("", ombrex_test::Run(db, "PRAGMA cache_size = 11; BEGIN"));
        rcs[0] = ombrex_exec(db, stmts[0], nullptr, nullptr, nullptr);
        int base = fault.Calls(f.op);
        fault.FailNth(f.op, n, f.rc);
        rcs[1] = ombrex_exec(db, stmts[1], nullptr, nullptr, nullptr);
        injected = fault.Calls(f.op) - base >= n;
        fault.FailNth(f.op, 0, 0);
        rcs[2] = ombrex_exec(db, stmts[2], nullptr, nullptr, nullptr);
        commitMsg = ombrex_test::Run(db, "COMMIT");
        commitRc = commitMsg.empty() ? OMBREX_OK : OMBREX_ERROR;
        ombrex_close(db);
      }
      ombrex *db = Open();
      std::string counts = ombrex_test::Run(
          db, "SELECT (SELECT count(*) FROM t2 WHERE x = 'first'), (SELECT count(*) FROM t1),"
              " (SELECT count(*) FROM t2 WHERE x = 'third')");
      std::string check = IntegrityCheck(db);
      ombrex_close(db);
      EXPECT_EQ("ok", check);
      if (!injected) {
        EXPECT_EQ("1|64|1", counts);
        break;
      }
      if (commitRc != OMBREX_OK) {
        EXPECT_EQ("0|32|0", counts) << "a failed commit leaves the database before: "
                                    << commitMsg;
        continue;
      }
      std::string want = std::string(rcs[0] == OMBREX_OK ? "1" : "0") + "|" +
                         (rcs[1] == OMBREX_OK ? "64" : "32") + "|" +
                         (rcs[2] == OMBREX_OK ? "1" : "0");
      EXPECT_EQ(want, counts) << "statement codes " << RcName(rcs[0]) << " " << RcName(rcs[1])
                              << " " << RcName(rcs[2]) << ", commit OK";
    }
  }
}

// A process that dies in the middle of a transaction (its changed pages already in the
// file) leaves a hot journal: a connection opened earlier in another process, as well
// as a new one, finds the database before, and can write.
TEST_F(CrashSql, ProcessKilledMidTransactionIsRolledBack) {
  ombrex *early = Open();
  ASSERT_EQ("32", ombrex_test::Run(early, "SELECT count(*) FROM t1"));
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ombrex *c = ombrex_open(db_.c_str(), 0, nullptr);
    if (c == nullptr) _exit(2);
    ombrex_exec(c,
                "PRAGMA cache_size = 11; BEGIN;"
                "INSERT INTO t1 SELECT a + 100, b || '-' || b || '-' || b, c FROM t1;"
                "INSERT INTO t1 SELECT a + 1000, b, c FROM t1;",
                nullptr, nullptr, nullptr);
    kill(getpid(), SIGKILL);
    _exit(3);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
  ASSERT_TRUE(LiveJournal(journal_));
  ASSERT_NE(image_, ReadFile(db_)) << "the transaction's pages reached the file";
  EXPECT_EQ("32", ombrex_test::Run(early, "SELECT count(*) FROM t1"));
  EXPECT_EQ("ok", IntegrityCheck(early));
  EXPECT_FALSE(LiveJournal(journal_));
  EXPECT_EQ("", ombrex_test::Run(early, "DELETE FROM t1 WHERE a > 16"));
  ombrex_close(early);
  ombrex *db = Open();
  EXPECT_EQ("16", ombrex_test::Run(db, "SELECT count(*) FROM t1"));
  EXPECT_EQ("ok", IntegrityCheck(db));
  ombrex_close(db);
}

// The disk fills up at every point of a transaction too large for the cache: the
// transaction fails with OMBREX_FULL and is rolled back, reads on the connection show
// the database before; writes then report the full disk when the pager keeps it as a
// sticky error, and otherwise work again once there is room. Reopened, the file is the
// one before, or after when the retry committed.
TEST_F(CrashSql, DiskFullRollsBackTheWholeTransaction) {
  Txn big{"big",
          {{"BEGIN"},
           {"PRAGMA cache_size = 11"},
           {"INSERT INTO t1 SELECT a + 100, b || '-' || b || '-' || b, c FROM t1"},
           {"INSERT INTO t1 SELECT a + 1000, b, c + 1 FROM t1"},
           {"CREATE INDEX t1bc ON t1(b, c)"},
           {"COMMIT"}}};
  const std::string after = After(big);
  const std::string beforeDigest = before_.substr(3), afterDigest = after.substr(3);
  int fullCount = 0;
  for (long long space = 0;; space += 1500) {
    SCOPED_TRACE("disk space " + std::to_string(space));
    ASSERT_LT(space, 1000000);
    Restore();
    int rc, sticky = OMBREX_OK, retryRc = -1;
    std::string msg, seen, retryMsg;
    {
      FaultOs fault;
      ombrex *db = Open();
      fault.SetDiskSpace(space);
      rc = RunTxn(db, big, &msg);
      fault.SetDiskSpace(-1);
      if (rc != OMBREX_OK) {
        sticky = StickyCode(db);
        seen = DatabaseDigest(db);
        retryRc = RunTxn(db, big, &retryMsg);
      }
      ombrex_close(db);
    }
    std::string which = Which(OpenAndDigest(db_), before_, after);
    if (rc == OMBREX_OK) {
      EXPECT_EQ("after", which);
      break;
    }
    fullCount++;
    EXPECT_EQ("FULL", RcName(rc)) << msg;
    EXPECT_EQ("before", Which(seen, beforeDigest, afterDigest))
        << "reads still work and show the rolled-back database";
    EXPECT_EQ(RcName(sticky), RcName(retryRc)) << retryMsg;
    EXPECT_EQ(retryRc == OMBREX_OK ? "after" : "before", which);
  }
  EXPECT_GT(fullCount, 10);
}

// Two connections on one file: while one writes, the other gets OMBREX_BUSY ("database
// is locked") and nothing changes; a busy handler is called with a rising count and its
// retry succeeds once the writer commits; a statement that got OMBREX_BUSY from a step
// can be stepped again. A reader in the middle of a query keeps a writer out.
TEST_F(CrashSql, SecondConnectionWaitsForTheLock) {
  ombrex *a = Open();
  ombrex *b = Open();
  ASSERT_EQ("", ombrex_test::Run(a, "BEGIN; INSERT INTO t2 VALUES('from a', 1)"));
  EXPECT_EQ("error: BUSY database is locked", ombrex_test::Run(b, "SELECT count(*) FROM t2"));
  EXPECT_EQ("error: BUSY database is locked", ombrex_test::Run(b, "INSERT INTO t2 VALUES('b', 2)"));

  // The handler lets the writer commit on its third call.
  struct Wait {
    ombrex *writer;
    std::vector<int> counts;
  } wait{a, {}};
  ombrex_busy_handler(
      b,
      [](void *p, const char *, int count) {
        Wait *w = static_cast<Wait *>(p);
        w->counts.push_back(count);
        if (count == 3) {
          EXPECT_EQ("", ombrex_test::Run(w->writer, "COMMIT"));
        }
        return 1;
      },
      &wait);
  EXPECT_EQ("1", ombrex_test::Run(b, "SELECT count(*) FROM t2 WHERE x = 'from a'"));
  EXPECT_EQ((std::vector<int>{1, 2, 3}), wait.counts);
  ombrex_busy_handler(b, nullptr, nullptr);

  // A reader halfway through a query holds the shared lock: the writer is refused, its
  // program stays ready and succeeds when stepped again after the reader is done.
  ombrex_vm *reader = nullptr;
  const char *tail = nullptr;
  ASSERT_EQ(OMBREX_OK, ombrex_compile(a, "SELECT x FROM t2", &tail, &reader, nullptr));
  ASSERT_EQ(OMBREX_ROW, ombrex_step(reader, nullptr, nullptr, nullptr));
  ombrex_vm *writer = nullptr;
  ASSERT_EQ(OMBREX_OK,
            ombrex_compile(b, "INSERT INTO t2 VALUES('b', 2)", &tail, &writer, nullptr));
  EXPECT_EQ(OMBREX_BUSY, ombrex_step(writer, nullptr, nullptr, nullptr));
  EXPECT_EQ(OMBREX_BUSY, ombrex_step(writer, nullptr, nullptr, nullptr));
  EXPECT_EQ(OMBREX_OK, ombrex_finalize(reader, nullptr));
  EXPECT_EQ(OMBREX_DONE, ombrex_step(writer, nullptr, nullptr, nullptr));
  EXPECT_EQ(OMBREX_OK, ombrex_finalize(writer, nullptr));
  EXPECT_EQ("1", ombrex_test::Run(a, "SELECT count(*) FROM t2 WHERE x = 'b'"));

  // The timeout handler sleeps through its schedule and then gives up.
  {
    FaultOs fault;  // records the sleeps instead of sleeping
    ombrex_busy_timeout(b, 100);
    ASSERT_EQ("", ombrex_test::Run(a, "BEGIN; DELETE FROM t2"));
    EXPECT_EQ("error: BUSY database is locked", ombrex_test::Run(b, "SELECT count(*) FROM t2"));
    int slept = 0;
    for (int ms : fault.Sleeps()) slept += ms;
    EXPECT_EQ(100, slept);
    ASSERT_EQ("", ombrex_test::Run(a, "ROLLBACK"));
    EXPECT_NE("0", ombrex_test::Run(b, "SELECT count(*) FROM t2"));
  }
  ombrex_close(a);
  ombrex_close(b);
  EXPECT_EQ(0u, OpenAndDigest(db_).rfind("ok\n", 0));
}

// Two processes add to one counter and insert rows, each statement its own transaction
// and a busy timeout to wait for the other: no update is lost.
TEST_F(CrashSql, TwoProcessesLoseNoUpdate) {
  ombrex *db = Open();
  ASSERT_EQ("", ombrex_test::Run(db, "CREATE TABLE counter(n); INSERT INTO counter VALUES(0);"
                                    "CREATE TABLE log(who, i)"));
  ombrex_close(db);
  constexpr int kRounds = 60;
  pid_t pids[2];
  for (int who = 0; who < 2; who++) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ombrex *c = ombrex_open(db_.c_str(), 0, nullptr);
      if (c == nullptr) _exit(2);
      ombrex_busy_timeout(c, 20000);
      int failures = 0;
      for (int i = 0; i < kRounds; i++) {
        std::string sql = "BEGIN; UPDATE counter SET n = n + 1; INSERT INTO log VALUES(" +
                          std::to_string(who) + ", " + std::to_string(i) + "); COMMIT";
        if (ombrex_exec(c, sql.c_str(), nullptr, nullptr, nullptr) != OMBREX_OK) {
          ombrex_exec(c, "ROLLBACK", nullptr, nullptr, nullptr);
          failures++;
          i--;  // try the round again
          if (failures > 1000) _exit(3);
        }
      }
      ombrex_close(c);
      _exit(0);
    }
    pids[who] = pid;
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
  db = Open();
  EXPECT_EQ(std::to_string(2 * kRounds), ombrex_test::Run(db, "SELECT n FROM counter"));
  const std::string last = std::to_string(kRounds - 1);
  EXPECT_EQ("0|" + std::to_string(kRounds) + "|0|" + last + "\n1|" + std::to_string(kRounds) +
                "|0|" + last,
            ombrex_test::Run(db, "SELECT who, count(*), min(i), max(i) FROM log GROUP BY who ORDER BY who"));
  std::string distinct = ombrex_test::Run(db, "SELECT DISTINCT who, i FROM log");
  EXPECT_EQ(2 * kRounds - 1, std::count(distinct.begin(), distinct.end(), '\n'));
  EXPECT_EQ("ok", IntegrityCheck(db));
  ombrex_close(db);
}

}  // namespace
