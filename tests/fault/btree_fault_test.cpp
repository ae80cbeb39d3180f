// The file B-tree under failure: a transaction that splits and merges pages, writes
// and frees overflow chains, rolls a statement back and drops a table is cut by power
// loss at every write, sync, truncate and delete (all unsynced changes lost, a torn last
// write, or a random subset kept), and by an allocation failure at every point. After
// each cut a fresh open must find exactly the tables before or after the transaction,
// pass the integrity check, and nothing may leak.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine_test.h"
#include "storage/btree.h"
#include "fault_os.h"
#include "os/os.h"
#include "page_files.h"
#include "power_cut.h"
#include "storage/pager.h"
#include "temp_dir.h"
#include "util/testhooks.h"
#include "util/util.h"

namespace {

using ombrex_test::CrashKind;
using ombrex_test::FaultOs;
using ombrex_test::PowerCut;
using ombrex_test::ReadFile;
using ombrex_test::TempDir;
using ombrex_test::WriteFile;

std::string Key(int i) {
  char buf[16];
  snprintf(buf, sizeof(buf), "key%05d", i);
  return buf;
}

// Short data for most rows, overflow chains for every seventh.
std::string Data(int i, int version) {
  size_t n = i % 7 == 0 ? 1500 + (size_t)(i % 5) * 700 : 20 + (size_t)(i % 30);
  return std::string(n, (char)('a' + (i + version) % 26));
}

int Put(TreeCursor *c, const std::string &k, const std::string &d) {
  return ombrexBtreeInsert(c, k.data(), (int)k.size(), d.data(), (int)d.size());
}

constexpr int kSecondTable = 3;

class BtreeFault : public ombrex_test::EngineTest {
 protected:
  void SetUp() override {
    db_ = dir_.File("fault.db");
    journal_ = db_ + "-journal";
    Tree *t = nullptr;
    ASSERT_EQ(OMBREX_OK, ombrexBtreeOpen(db_.c_str(), 0, 10, &t));
    ASSERT_EQ(OMBREX_OK, ombrexBtreeBeginTrans(t));
    int iTable = 0;
    ASSERT_EQ(OMBREX_OK, ombrexBtreeCreateTable(t, &iTable));
    ASSERT_EQ(kSecondTable, iTable);
    for (int table : {SCHEMA_TABLE_NUMBER, kSecondTable}) {
      TreeCursor *c = nullptr;
      ASSERT_EQ(OMBREX_OK, ombrexBtreeCursor(t, table, 1, &c));
      for (int i = 0; i < 120; i += 2) ASSERT_EQ(OMBREX_OK, Put(c, Key(i), Data(i, table)));
      ombrexBtreeCloseCursor(c);
    }
    ASSERT_EQ(OMBREX_OK, ombrexBtreeCommit(t));
    before_ = Digest(t, {SCHEMA_TABLE_NUMBER, kSecondTable});
    beforeSchema_ = Digest(t, {SCHEMA_TABLE_NUMBER});
    ASSERT_EQ("", Check(t, {SCHEMA_TABLE_NUMBER, kSecondTable}));
    ombrexBtreeClose(t);
    beforeFile_ = ReadFile(db_);
  }

  // The transaction under test; returns the first failing code.
  static int Run(Tree *t) {
    int rc = ombrexBtreeBeginTrans(t);
    if (rc == OMBREX_OK) rc = ombrexBtreeBeginCkpt(t);
    TreeCursor *c = nullptr;
    if (rc == OMBREX_OK) rc = ombrexBtreeCursor(t, SCHEMA_TABLE_NUMBER, 1, &c);
    for (int i = 1; rc == OMBREX_OK && i < 120; i += 2) rc = Put(c, Key(i), Data(i, 5));
    for (int i = 0; rc == OMBREX_OK && i < 120; i += 3) {
      int res = 0;
      rc = ombrexBtreeMoveto(c, Key(i).data(), (int)Key(i).size(), &res);
      if (rc == OMBREX_OK && res == 0) rc = ombrexBtreeDelete(c);
    }
    for (int i = 4; rc == OMBREX_OK && i < 120; i += 10) rc = Put(c, Key(i), Data(i + 3, 9));
    ombrexBtreeCloseCursor(c);
    c = nullptr;
    if (rc == OMBREX_OK) rc = ombrexBtreeCommitCkpt(t);
    // A statement that is rolled back.
    if (rc == OMBREX_OK) rc = ombrexBtreeBeginCkpt(t);
    if (rc == OMBREX_OK) rc = ombrexBtreeCursor(t, SCHEMA_TABLE_NUMBER, 1, &c);
    for (int i = 200; rc == OMBREX_OK && i < 260; i++) rc = Put(c, Key(i), Data(i, 1));
    ombrexBtreeCloseCursor(c);
    if (rc == OMBREX_OK) rc = ombrexBtreeRollbackCkpt(t);
    if (rc == OMBREX_OK) rc = ombrexBtreeDropTable(t, kSecondTable);
    if (rc == OMBREX_OK) rc = ombrexBtreeCommit(t);
    return rc;
  }

  static std::string Digest(Tree *t, const std::vector<int> &tables) {
    std::string out;
    for (int table : tables) {
      out += "[" + std::to_string(table) + "]";
      TreeCursor *c = nullptr;
      int rc = ombrexBtreeCursor(t, table, 0, &c);
      if (rc != OMBREX_OK) return "error " + std::to_string(rc);
      int end = 0;
      rc = ombrexBtreeFirst(c, &end);
      while (rc == OMBREX_OK && !end) {
        int nKey = 0, nData = 0;
        ombrexBtreeKeySize(c, &nKey);
        ombrexBtreeDataSize(c, &nData);
        std::string k((size_t)nKey, '\0'), d((size_t)nData, '\0');
        ombrexBtreeKey(c, 0, nKey, k.data());
        ombrexBtreeData(c, 0, nData, d.data());
        out += k + "=" + std::to_string(std::hash<std::string>()(d)) + ";";
        rc = ombrexBtreeNext(c, &end);
      }
      ombrexBtreeCloseCursor(c);
      if (rc != OMBREX_OK) return "error " + std::to_string(rc);
    }
    return out;
  }

  static std::string Check(Tree *t, std::vector<int> roots) {
    char *z = ombrexBtreeIntegrityCheck(t, roots.data(), (int)roots.size());
    std::string s = z ? z : "";
    ombrexFree(z);
    return s;
  }

  void Reset() {
    WriteFile(db_, beforeFile_);
    unlink(journal_.c_str());
  }

  // Opens the database as the next process would: it must show the tables before the
  // transaction or after it, and be sound.
  void ExpectBeforeOrAfter(const std::string &after) {
    Tree *t = nullptr;
    ASSERT_EQ(OMBREX_OK, ombrexBtreeOpen(db_.c_str(), 0, 10, &t));
    std::string schema = Digest(t, {SCHEMA_TABLE_NUMBER});
    if (schema == beforeSchema_) {
      EXPECT_EQ(before_, Digest(t, {SCHEMA_TABLE_NUMBER, kSecondTable}));
      EXPECT_EQ("", Check(t, {SCHEMA_TABLE_NUMBER, kSecondTable}));
    } else {
      EXPECT_EQ(after, schema) << "neither the state before nor after the transaction";
      EXPECT_EQ("", Check(t, {SCHEMA_TABLE_NUMBER}));
    }
    ombrexBtreeClose(t);
  }

  TempDir dir_;
  std::string db_, journal_, before_, beforeSchema_, beforeFile_;
};

TEST_F(BtreeFault, PowerLossAtEveryPointRecoversBeforeOrAfter) {
  Reset();
  std::string after;
  {
    Tree *t = nullptr;
    ASSERT_EQ(OMBREX_OK, ombrexBtreeOpen(db_.c_str(), 0, 10, &t));
    ASSERT_EQ(OMBREX_OK, Run(t));
    after = Digest(t, {SCHEMA_TABLE_NUMBER});
    EXPECT_EQ("", Check(t, {SCHEMA_TABLE_NUMBER}));
    ombrexBtreeClose(t);
  }
  const CrashKind kKinds[] = {CrashKind::AllLost, CrashKind::TornLastWrite, CrashKind::Subset};
  for (int kind = 0; kind < 3; kind++) {
    int points = 0;
    for (int k = 1;; k++) {
      SCOPED_TRACE("kind " + std::to_string(kind) + ", power cut at call " + std::to_string(k));
      Reset();
      long long outstanding = ombrexTestMallocOutstanding;
      {
        FaultOs fault;
        PowerCut cut(&fault);
        Tree *t = nullptr;
        ASSERT_EQ(OMBREX_OK, ombrexBtreeOpen(db_.c_str(), 0, 10, &t));
        cut.Arm(k, kKinds[kind], (unsigned)(k * 7919));
        int rc = Run(t);
        bool wasCut = cut.Cut();
        ombrexBtreeClose(t);  // whatever it tries cannot reach the disk
        cut.Disarm();
        fault.Restart();
        if (!wasCut) {
          ASSERT_EQ(OMBREX_OK, rc);
          points = k - 1;
        }
      }
      EXPECT_EQ(outstanding, ombrexTestMallocOutstanding) << "a block leaked";
      ExpectBeforeOrAfter(after);
      if (points) break;
      ASSERT_LT(k, 2000) << "the transaction never ends";
    }
    EXPECT_GT(points, 10);
  }
}

TEST_F(BtreeFault, AllocationFailureAtEveryPointLeavesBeforeOrAfter) {
  std::string after;
  Reset();
  {
    Tree *t = nullptr;
    ASSERT_EQ(OMBREX_OK, ombrexBtreeOpen(db_.c_str(), 0, 10, &t));
    ASSERT_EQ(OMBREX_OK, Run(t));
    after = Digest(t, {SCHEMA_TABLE_NUMBER});
    ombrexBtreeClose(t);
  }
  int n = 1;
  for (;; n++) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
    Reset();
    long long outstanding = ombrexTestMallocOutstanding;
    Tree *t = nullptr;
    ombrexTestMallocCountdown = n;
    int rc = ombrexBtreeOpen(db_.c_str(), 0, 10, &t);
    if (rc == OMBREX_OK) rc = Run(t);
    bool untouched = ombrexTestMallocCountdown > 0;  // the failure point was never reached
    ombrex_test::ResetOutOfMemory();
    if (t) {
      if (rc != OMBREX_OK) {
        EXPECT_EQ(OMBREX_NOMEM, rc);
      }
      ombrexBtreeRollback(t);
      ombrexBtreeClose(t);
    }
    EXPECT_EQ(outstanding, ombrexTestMallocOutstanding) << "a block leaked";
    ExpectBeforeOrAfter(after);
    if (untouched) {
      EXPECT_EQ(OMBREX_OK, rc);
      break;
    }
    ASSERT_LT(n, 5000);
  }
  EXPECT_GT(n, 20) << "the transaction should allocate at many points";
}


// A commit that fails undoes the transaction under open cursors: a cursor whose path it
// re-read has no position afterwards, and once the cursors are closed no page stays
// referenced (so the file lock goes too).
TEST_F(BtreeFault, FailedCommitLeavesNoPageReferenced) {
  Reset();
  for (ombrex_test::OsOp op : {ombrex_test::OsOp::Write, ombrex_test::OsOp::Sync}) {
    Reset();
    FaultOs fault;
    Tree *t = nullptr;
    ASSERT_EQ(OMBREX_OK, ombrexBtreeOpen(db_.c_str(), 0, 10, &t));
    TreeCursor *c = nullptr, *w = nullptr;
    ASSERT_EQ(OMBREX_OK, ombrexBtreeCursor(t, SCHEMA_TABLE_NUMBER, 1, &c));
    ASSERT_EQ(OMBREX_OK, ombrexBtreeBeginTrans(t));
    ASSERT_EQ(OMBREX_OK, ombrexBtreeCursor(t, SCHEMA_TABLE_NUMBER, 1, &w));
    ASSERT_EQ(OMBREX_OK, Put(w, "zzz", "the largest key"));
    ombrexBtreeCloseCursor(w);
    int flag = 0;
    ASSERT_EQ(OMBREX_OK, ombrexBtreeLast(c, &flag));  // on the leaf the insert changed
    fault.FailNth(op, 1, OMBREX_IOERR, true);
    EXPECT_NE(OMBREX_OK, ombrexBtreeCommit(t));
    EXPECT_EQ(OMBREX_ABORT, ombrexBtreeNext(c, &flag));
    ombrexBtreeCloseCursor(c);
    EXPECT_EQ(0, ombrexpager_stats(ombrexBtreePager(t))[PAGER_STAT_REFERENCED])
        << "a page stayed referenced";
    ombrexBtreeClose(t);
  }
  ExpectBeforeOrAfter("");
}

}  // namespace
