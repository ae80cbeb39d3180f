// The pager under failure: power loss at every write, sync, truncate and delete of a
// transaction (all unsynced changes lost, a torn last write, or a random subset kept),
// each followed by recovery through a fresh pager that must show exactly the database
// before or after the transaction; I/O errors of every kind at every point; a full
// disk; failing syncs; refused locks; a journal that cannot be replayed; and
// allocation failures. Nothing may leak, and a sticky error must stay sticky.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "engine_test.h"
#include "fault_os.h"
#include "page_files.h"
#include "storage/pager.h"
#include "temp_dir.h"
#include "util/testhooks.h"
#include "util/util.h"

namespace {

using ombrex_test::FaultOs;
using ombrex_test::OsOp;
using ombrex_test::DbImage;
using ombrex_test::Exists;
using ombrex_test::LiveJournal;
using ombrex_test::Layout;
using ombrex_test::ReadFile;
using ombrex_test::TempDir;
using ombrex_test::WriteFile;

constexpr int kPage = OMBREX_PAGE_SIZE;

// The database as a fresh pager shows it (recovering a journal left behind first).
std::string Recover(const std::string &db, int *rcOut = nullptr) {
  PagerFile *p = nullptr;
  int rc = ombrexpager_open(&p, db.c_str(), 10, 0, 1);
  std::string s;
  void *img = nullptr;
  if (rc == OMBREX_OK) rc = ombrexpager_get(p, 1, &img);
  if (rc == OMBREX_OK) {
    int n = ombrexpager_pagecount(p);
    for (int i = 1; i <= n; i++) {
      void *q = nullptr;
      if (ombrexpager_get(p, (unsigned)i, &q) != OMBREX_OK) return s + "<read error>";
      std::string page((const char *)q, kPage);
      s += page.find_first_not_of(page[0]) == std::string::npos ? page[0] : '?';
      ombrexpager_unref(q);
    }
    ombrexpager_unref(img);
  }
  ombrexpager_close(p);
  if (rcOut) *rcOut = rc;
  return rc == OMBREX_OK ? s : "<error " + std::to_string(rc) + ">";
}

// Sits above the fault-injecting layer and counts the calls that change what is on
// disk (write, sync, truncate, delete). At the armed call the power goes: the fault
// layer undoes what was not synced, and from then on nothing reaches the disk (a
// delete included), until Disarm.
class PowerCut {
 public:
  using CrashFn = std::function<void()>;
  explicit PowerCut(CrashFn crash) : crash_(std::move(crash)) {
    self_ = this;
    below_ = ombrexTestOsSetMethods(&methods_);
    methods_ = *below_;
    methods_.xWrite = xWrite;
    methods_.xWriteAt = xWriteAt;
    methods_.xSync = xSync;
    methods_.xTruncate = xTruncate;
    methods_.xDelete = xDelete;
  }
  ~PowerCut() {
    ombrexTestOsSetMethods(below_);
    self_ = nullptr;
  }
  void Arm(int n) {
    armAt_ = n;
    count_ = 0;
    cut_ = false;
    cutAtDelete_ = false;
  }
  void Disarm() {
    armAt_ = 0;
    cut_ = false;
  }
  bool Cut() const { return cut_; }
  // The power went at a delete (of the journal: the commit point), or a delete came
  // after it (deleting is the commit point when emptying the journal failed).
  bool CutAtDelete() const { return cutAtDelete_; }
  int Count() const { return count_; }

 private:
  // Counts a call; true when the power is off for it.
  bool Off(bool isDelete = false) {
    if (cut_) {
      if (isDelete) cutAtDelete_ = true;
      return true;
    }
    if (armAt_ <= 0) return false;
    if (++count_ < armAt_) return false;
    cut_ = true;
    cutAtDelete_ = isDelete;
    crash_();
    return true;
  }
  static int xWrite(OsHandle *id, const void *pBuf, int amt) {
    return self_->Off() ? OMBREX_IOERR : self_->below_->xWrite(id, pBuf, amt);
  }
  static int xWriteAt(OsHandle *id, const void *pBuf, int amt, long long offset) {
    return self_->Off() ? OMBREX_IOERR : self_->below_->xWriteAt(id, pBuf, amt, offset);
  }
  static int xSync(OsHandle *id) {
    return self_->Off() ? OMBREX_IOERR : self_->below_->xSync(id);
  }
  static int xTruncate(OsHandle *id, long long n) {
    return self_->Off() ? OMBREX_IOERR : self_->below_->xTruncate(id, n);
  }
  static int xDelete(const char *z) {
    return self_->Off(true) ? OMBREX_OK : self_->below_->xDelete(z);
  }

  static PowerCut *self_;
  const OsMethods *below_ = nullptr;
  OsMethods methods_{};
  CrashFn crash_;
  int armAt_ = 0, count_ = 0;
  bool cut_ = false;
  bool cutAtDelete_ = false;
};
PowerCut *PowerCut::self_ = nullptr;

// A transaction: what it does through the pager, and the database before and after.
struct Scenario {
  const char *name;
  std::string before;
  std::string after;
  int cache;
  int safety;
  // Runs the transaction up to and including commit; returns the first failing code.
  std::function<int(PagerFile *)> run;
};

int FillPage(PagerFile *p, unsigned pgno, char c) {
  void *img = nullptr;
  int rc = ombrexpager_get(p, pgno, &img);
  if (rc != OMBREX_OK) return rc;
  rc = ombrexpager_write(img);
  if (rc == OMBREX_OK) memset(img, c, kPage);
  ombrexpager_unref(img);
  return rc;
}

// Fills pages per layout ('.' leaves a page alone), stopping at the first failure.
int FillPages(PagerFile *p, const std::string &layout) {
  for (size_t i = 0; i < layout.size(); i++) {
    if (layout[i] == '.') continue;
    int rc = FillPage(p, (unsigned)i + 1, layout[i]);
    if (rc != OMBREX_OK) return rc;
  }
  return OMBREX_OK;
}

// Holds page 1 for the whole transaction (the last reference would end it) and
// commits.
int InTransaction(PagerFile *p, const std::function<int()> &body) {
  void *one = nullptr;
  int rc = ombrexpager_get(p, 1, &one);
  if (rc != OMBREX_OK) return rc;
  rc = body();
  if (rc == OMBREX_OK) rc = ombrexpager_commit(p);
  else ombrexpager_rollback(p);
  ombrexpager_unref(one);
  return rc;
}

std::vector<Scenario> Scenarios() {
  std::vector<Scenario> v;
  // Changes and growth through a cache too small to hold them: pages are written out
  // (after a journal sync) before the commit.
  v.push_back({"grow_through_small_cache", "abcdefgh", "aBCDEFGHIJKLMNOP", 10, 2,
               [](PagerFile *p) {
                 return InTransaction(p, [p] { return FillPages(p, ".BCDEFGHIJKLMNOP"); });
               }});
  v.push_back({"grow_sync_twice", "abcdefgh", "aBCDEFGHIJKLMNOP", 10, 3, [](PagerFile *p) {
                 return InTransaction(p, [p] { return FillPages(p, ".BCDEFGHIJKLMNOP"); });
               }});
  // A few changes that all fit in the cache, written only by the commit.
  v.push_back({"small_change", "abcd", "aBcD", 50, 2, [](PagerFile *p) {
                 return InTransaction(p, [p] { return FillPages(p, ".B.D"); });
               }});
  // The file shrinks: original pages cut off must come back after a crash.
  v.push_back({"shrink", "abcdefgh", "aBc", 50, 2, [](PagerFile *p) {
                 return InTransaction(p, [p] {
                   int rc = FillPages(p, ".B");
                   if (rc == OMBREX_OK) rc = ombrexpager_truncate(p, 3);
                   return rc;
                 });
               }});
  // A statement undone in the middle: its checkpoint replay writes into the file.
  v.push_back({"statement_rolled_back", "abcdefgh", "aBcdEfghI", 10, 2, [](PagerFile *p) {
                 return InTransaction(p, [p] {
                   int rc = FillPages(p, ".B");
                   if (rc == OMBREX_OK) rc = ombrexpager_ckpt_begin(p);
                   if (rc == OMBREX_OK) rc = FillPages(p, ".XXXXXXXXXXXX");
                   if (rc == OMBREX_OK) rc = ombrexpager_ckpt_rollback(p);
                   if (rc == OMBREX_OK) rc = FillPages(p, "....E...I");
                   return rc;
                 });
               }});
  // The same with every page in the cache: the statement's replay is the first
  // write into the file, and the journal must be durable before it.
  v.push_back({"statement_rolled_back_in_cache", "abcd", "aBcdE", 50, 2, [](PagerFile *p) {
                 return InTransaction(p, [p] {
                   int rc = FillPages(p, ".B");
                   if (rc == OMBREX_OK) rc = ombrexpager_ckpt_begin(p);
                   if (rc == OMBREX_OK) rc = FillPages(p, ".XX");
                   if (rc == OMBREX_OK) rc = ombrexpager_ckpt_rollback(p);
                   if (rc == OMBREX_OK) rc = FillPages(p, "....E");
                   return rc;
                 });
               }});
  // Syncing off for the first changes, on again before the commit: the records
  // written meanwhile must be made durable before any page reaches the file.
  v.push_back({"syncing_turned_on_midway", "abcd", "aXCd", 50, 1, [](PagerFile *p) {
                 return InTransaction(p, [p] {
                   int rc = FillPages(p, ".BC");
                   ombrexpager_set_safety_level(p, 2);
                   if (rc == OMBREX_OK) rc = FillPages(p, ".X");
                   return rc;
                 });
               }});
  // A statement that cuts the file and is undone, then a cut that stays.
  v.push_back({"truncations", "abcdefghij", "aBcdeF", 10, 2, [](PagerFile *p) {
                 return InTransaction(p, [p] {
                   int rc = FillPages(p, ".B.....H");
                   if (rc == OMBREX_OK) rc = ombrexpager_ckpt_begin(p);
                   if (rc == OMBREX_OK) rc = ombrexpager_truncate(p, 3);
                   if (rc == OMBREX_OK) rc = FillPages(p, "...XXXX");
                   if (rc == OMBREX_OK) rc = ombrexpager_ckpt_rollback(p);
                   if (rc == OMBREX_OK) rc = ombrexpager_truncate(p, 6);
                   if (rc == OMBREX_OK) rc = FillPages(p, ".....F");
                   return rc;
                 });
               }});
  return v;
}

class PagerFault : public ombrex_test::EngineTest {
 protected:
  void SetUp() override {
    db_ = dir_.File("t.db");
    journal_ = db_ + "-journal";
  }
  void Reset(const std::string &layout) {
    WriteFile(db_, DbImage(layout));
    unlink(journal_.c_str());
  }
  PagerFile *Open(int cache = 10) {
    PagerFile *p = nullptr;
    EXPECT_EQ(OMBREX_OK, ombrexpager_open(&p, db_.c_str(), cache, 0, 1));
    return p;
  }

  TempDir dir_;
  std::string db_, journal_;
};

// Power loss at every point of every scenario, in three kinds: every unsynced change
// lost; the last write torn after 100 bytes; a seeded random subset of the unsynced
// changes kept (the disk reordered them).
TEST_F(PagerFault, PowerLossAtEveryPointRecoversBeforeOrAfter) {
  for (const Scenario &sc : Scenarios()) {
    SCOPED_TRACE(sc.name);
    // Without a power cut the scenario commits and gives the after image.
    Reset(sc.before);
    {
      PagerFile *p = Open(sc.cache);
      ombrexpager_set_safety_level(p, sc.safety);
      ASSERT_EQ(OMBREX_OK, sc.run(p));
      ombrexpager_close(p);
      ASSERT_EQ(sc.after, Recover(db_));
    }
    for (int kind = 0; kind < 5; kind++) {
      int points = 0;
      for (int k = 1;; k++) {
        SCOPED_TRACE("kind " + std::to_string(kind) + ", power cut at call " + std::to_string(k));
        Reset(sc.before);
        FaultOs fault;
        unsigned seed = (unsigned)(k * 7919 + kind);
        PowerCut cut([&] {
          if (kind == 0) fault.Crash();
          else if (kind == 1) fault.Crash(100);
          else fault.CrashSubset(seed);
        });
        PagerFile *p = Open(sc.cache);
        ombrexpager_set_safety_level(p, sc.safety);
        cut.Arm(k);
        int rc = sc.run(p);
        bool wasCut = cut.Cut();
        bool atCommitPoint = cut.CutAtDelete();
        ombrexpager_close(p);  // whatever it tries cannot reach the disk
        cut.Disarm();
        fault.Restart();
        if (!wasCut) {
          EXPECT_EQ(OMBREX_OK, rc);
          EXPECT_EQ(sc.after, Recover(db_));
          points = k - 1;
          break;
        }
        std::string got = Recover(db_);
        EXPECT_TRUE(got == sc.before || got == sc.after) << "recovered " << got;
        EXPECT_FALSE(LiveJournal(journal_)) << "recovery deletes the journal";
        // A commit that returned OK is durable, unless the power went as its journal
        // was being deleted: that deletion is the commit point, and an unlink that
        // never reached the disk leaves the journal to undo the transaction.
        if (rc == OMBREX_OK && !atCommitPoint) {
          EXPECT_EQ(sc.after, got) << "a commit that succeeded is durable";
        }
        ASSERT_LT(k, 500) << "the scenario never ends";
      }
      EXPECT_GT(points, 3);
    }
  }
}

// Power lost again while the next opener plays the journal back: the opener after
// that still finds the database before or after the transaction.
TEST_F(PagerFault, PowerLossDuringRecoveryRecoversAgain) {
  const Scenario sc = Scenarios()[0];
  for (int kind = 0; kind < 3; kind++) {
    for (int k = 1;; k++) {
      Reset(sc.before);
      FaultOs fault;
      unsigned seed = (unsigned)(k * 31 + kind);
      PowerCut cut([&] {
        if (kind == 0) fault.Crash();
        else fault.CrashSubset(seed);
      });
      PagerFile *p = Open(sc.cache);
      cut.Arm(k);
      sc.run(p);
      bool wasCut = cut.Cut();
      ombrexpager_close(p);
      cut.Disarm();
      fault.Restart();
      if (!wasCut) break;
      if (!LiveJournal(journal_)) continue;  // nothing to recover
      for (int j = 1;; j++) {
        SCOPED_TRACE("kind " + std::to_string(kind) + ", cut at " + std::to_string(k) +
                     ", recovery cut at " + std::to_string(j));
        std::string db = ReadFile(db_), journal = ReadFile(journal_);
        cut.Arm(j);
        std::string first = Recover(db_);
        bool recoveryCut = cut.Cut();
        cut.Disarm();
        // A recovery that finished (its journal deleted) must be durable: the power
        // may go the moment after.
        if (!recoveryCut) fault.Crash();
        fault.Restart();
        std::string got = Recover(db_);
        EXPECT_TRUE(got == sc.before || got == sc.after) << "recovered " << got;
        if (!recoveryCut) break;
        // Put the crashed state back for the next recovery cut.
        WriteFile(db_, db);
        WriteFile(journal_, journal);
        ASSERT_LT(j, 200);
      }
      ASSERT_LT(k, 500);
    }
  }
}

// An I/O error from any operation at any point: the call reports it, and the database
// is then exactly the before image, or the after image if the commit succeeded.
TEST_F(PagerFault, IoErrorAnywhereLeavesBeforeOrAfter) {
  const OsOp ops[] = {OsOp::Write, OsOp::Sync, OsOp::Read, OsOp::Seek, OsOp::Truncate,
                      OsOp::FileSize};
  for (const Scenario &sc : Scenarios()) {
    for (OsOp op : ops) {
      for (int n = 1;; n++) {
        SCOPED_TRACE(std::string(sc.name) + ", op " + std::to_string((int)op) + ", call " +
                     std::to_string(n));
        Reset(sc.before);
        int rc;
        bool injected;
        {
          FaultOs fault;
          PagerFile *p = Open(sc.cache);
          ombrexpager_set_safety_level(p, sc.safety);
          int base = fault.Calls(op);
          fault.FailNth(op, n, OMBREX_IOERR);
          rc = sc.run(p);
          injected = fault.Calls(op) - base >= n;
          ombrexpager_close(p);
        }
        std::string got = Recover(db_);
        if (!injected) {
          EXPECT_EQ(OMBREX_OK, rc);
          EXPECT_EQ(sc.after, got);
          break;
        }
        if (rc == OMBREX_OK) {
          EXPECT_EQ(sc.after, got);
        } else {
          EXPECT_EQ(sc.before, got) << "failed with " << rc;
        }
        EXPECT_FALSE(LiveJournal(journal_));
        ASSERT_LT(n, 500);
      }
    }
  }
}

TEST_F(PagerFault, DiskFullIsStickyForWritesButReadsGoOn) {
  Reset("abcdefgh");
  FaultOs fault;
  PagerFile *p = Open();
  void *one = nullptr;
  ASSERT_EQ(OMBREX_OK, ombrexpager_get(p, 1, &one));
  // The records, written together when the journal is made durable at commit, find
  // the disk full.
  fault.FailNth(OsOp::Write, 1, OMBREX_FULL);
  EXPECT_EQ(OMBREX_OK, FillPage(p, 2, 'B'));
  EXPECT_EQ(OMBREX_OK, FillPage(p, 3, 'C'));
  EXPECT_EQ(OMBREX_FULL, ombrexpager_commit(p));
  EXPECT_EQ(ERR_FULL, ombrexpager_stats(p)[PAGER_STAT_ERRORS]);
  EXPECT_FALSE(LiveJournal(journal_)) << "the transaction was rolled back";
  EXPECT_EQ(OMBREX_FULL, FillPage(p, 4, 'D')) << "sticky for writes";
  void *img = nullptr;
  EXPECT_EQ(OMBREX_OK, ombrexpager_get(p, 7, &img)) << "reads still work";
  EXPECT_EQ('g', ((unsigned char *)img)[0]);
  ombrexpager_unref(img);
  EXPECT_EQ(OMBREX_OK, ombrexpager_get(p, 2, &img));
  EXPECT_EQ('b', ((unsigned char *)img)[0]) << "the change before the failure is undone";
  ombrexpager_unref(img);
  EXPECT_EQ(OMBREX_FULL, ombrexpager_commit(p));
  EXPECT_EQ(OMBREX_FULL, ombrexpager_begin(one));
  ombrexpager_unref(one);
  ombrexpager_close(p);
  EXPECT_EQ("abcdefgh", Recover(db_));
  EXPECT_EQ("abcdefgh", Layout(ReadFile(db_)));
}

TEST_F(PagerFault, JournalHeaderAndRecyclingFailuresEndTheTransaction) {
  Reset("abcdefghijklmnop");
  FaultOs fault;
  PagerFile *p = Open(10);
  void *one = nullptr;
  ASSERT_EQ(OMBREX_OK, ombrexpager_get(p, 1, &one));
  // The journal header, which goes out with the record count at the journal sync,
  // cannot be written: the commit rolls back, the transaction ends, nothing is sticky.
  ASSERT_EQ(OMBREX_OK, FillPages(p, ".B"));
  fault.FailNth(OsOp::Write, 2, OMBREX_IOERR);  // the record, then the header
  EXPECT_EQ(OMBREX_FULL, ombrexpager_commit(p));
  EXPECT_EQ(READLOCK, ombrexpager_stats(p)[PAGER_STAT_LOCK]);
  EXPECT_FALSE(LiveJournal(journal_));
  EXPECT_EQ(0, ombrexpager_stats(p)[PAGER_STAT_ERRORS]);
  // A changed page pushed out of the cache cannot be written: the transaction is
  // rolled back and the read that needed the room reports the I/O error.
  ASSERT_EQ(OMBREX_OK, FillPages(p, ".BCDEFGHIJ"));
  // The records, the journal header, then the changed pages written out together.
  fault.FailNth(OsOp::Write, 3, OMBREX_IOERR);
  void *img = nullptr;
  int rc = OMBREX_OK;
  for (unsigned pg = 11; pg <= 16 && rc == OMBREX_OK; pg++) {
    rc = ombrexpager_get(p, pg, &img);
    if (rc == OMBREX_OK) ombrexpager_unref(img);
  }
  EXPECT_EQ(OMBREX_IOERR, rc);
  EXPECT_EQ(READLOCK, ombrexpager_stats(p)[PAGER_STAT_LOCK]);
  EXPECT_FALSE(LiveJournal(journal_));
  ombrexpager_unref(one);
  ombrexpager_close(p);
  EXPECT_EQ("abcdefghijklmnop", Layout(ReadFile(db_)));
}

TEST_F(PagerFault, FailingSyncMakesTheCommitRollBack) {
  Reset("abcd");
  FaultOs fault;
  PagerFile *p = Open();
  void *one = nullptr;
  ASSERT_EQ(OMBREX_OK, ombrexpager_get(p, 1, &one));
  ASSERT_EQ(OMBREX_OK, FillPages(p, ".BCDE"));
  // The journal cannot be synced: no page is written, the commit rolls back.
  fault.FailNth(OsOp::Sync, 1, OMBREX_IOERR);
  EXPECT_EQ(OMBREX_FULL, ombrexpager_commit(p));
  EXPECT_EQ("abcd", Layout(ReadFile(db_)));
  EXPECT_FALSE(LiveJournal(journal_));
  EXPECT_EQ(READLOCK, ombrexpager_stats(p)[PAGER_STAT_LOCK]);
  EXPECT_EQ(0, ombrexpager_stats(p)[PAGER_STAT_ERRORS]) << "not sticky: the file is intact";
  // No sync works at all: the rollback restores the file but cannot make that
  // durable, so the journal stays until someone can; nothing is lost or sticky.
  ASSERT_EQ(OMBREX_OK, FillPages(p, ".BCDE"));
  fault.SetSyncFails(true);
  EXPECT_EQ(OMBREX_IOERR, ombrexpager_commit(p));
  EXPECT_EQ("abcd", Layout(ReadFile(db_)));
  EXPECT_TRUE(LiveJournal(journal_));
  EXPECT_EQ(0, ombrexpager_stats(p)[PAGER_STAT_ERRORS]);
  fault.SetSyncFails(false);
  ombrexpager_unref(one);  // the next first reference plays the kept journal back
  ASSERT_EQ(OMBREX_OK, ombrexpager_get(p, 1, &one));
  EXPECT_FALSE(LiveJournal(journal_));
  ASSERT_EQ(OMBREX_OK, FillPages(p, ".X"));
  EXPECT_EQ(OMBREX_OK, ombrexpager_commit(p));
  ombrexpager_unref(one);
  ombrexpager_close(p);
  EXPECT_EQ("aXcd", Layout(ReadFile(db_)));
}

TEST_F(PagerFault, RefusedLocksChangeNothingAndCanBeRetried) {
  Reset("abcd");
  FaultOs fault;
  PagerFile *p = Open();
  fault.SetLocksBusy(true);
  void *one = (void *)1;
  EXPECT_EQ(OMBREX_BUSY, ombrexpager_get(p, 1, &one));
  EXPECT_EQ(nullptr, one);
  EXPECT_EQ(UNLOCKED, ombrexpager_stats(p)[PAGER_STAT_LOCK]);
  EXPECT_EQ(0, ombrexpager_stats(p)[PAGER_STAT_CACHED]);
  fault.SetLocksBusy(false);
  ASSERT_EQ(OMBREX_OK, ombrexpager_get(p, 1, &one));
  fault.SetLocksBusy(true);  // the shared lock is held; the exclusive one is refused
  EXPECT_EQ(OMBREX_BUSY, ombrexpager_write(one));
  EXPECT_EQ(0, ombrexpager_iswriteable(one));
  EXPECT_EQ(READLOCK, ombrexpager_stats(p)[PAGER_STAT_LOCK]);
  EXPECT_EQ(0, ombrexpager_stats(p)[PAGER_STAT_ERRORS]);
  EXPECT_FALSE(LiveJournal(journal_));
  fault.SetLocksBusy(false);
  ASSERT_EQ(OMBREX_OK, ombrexpager_write(one));
  memset(one, 'A', kPage);
  ASSERT_EQ(OMBREX_OK, ombrexpager_commit(p));
  ombrexpager_unref(one);
  ombrexpager_close(p);
  EXPECT_EQ("Abcd", Layout(ReadFile(db_)));
}

TEST_F(PagerFault, HotJournalThatCannotBeTakenStaysForLater) {
  // Build a real hot journal: a crash right after the first page reached the file.
  Reset("abcd");
  {
    FaultOs fault;
    PowerCut cut([&] { fault.Crash(); });
    PagerFile *p = Open(10);
    void *one = nullptr;
    ASSERT_EQ(OMBREX_OK, ombrexpager_get(p, 1, &one));
    ASSERT_EQ(OMBREX_OK, FillPages(p, ".BCD"));
    cut.Arm(5);  // records, count, sync, the three pages in one write: cut before the database sync
    EXPECT_NE(OMBREX_OK, ombrexpager_commit(p));
    ombrexpager_unref(one);
    ombrexpager_close(p);
  }
  ASSERT_TRUE(LiveJournal(journal_));
  std::string fileAfterCrash = ReadFile(db_);

  // A reader holding the shared lock keeps a recoverer from the exclusive lock.
  FaultOs fault;
  int fd = open(db_.c_str(), O_RDWR);
  struct flock fl = {};
  fl.l_type = F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = OMBREX_LOCK_LENGTH;
  ASSERT_EQ(0, fcntl(fd, F_OFD_SETLK, &fl));
  PagerFile *p = Open();
  void *img = nullptr;
  EXPECT_EQ(OMBREX_BUSY, ombrexpager_get(p, 1, &img));
  EXPECT_TRUE(LiveJournal(journal_));
  EXPECT_EQ(UNLOCKED, ombrexpager_stats(p)[PAGER_STAT_LOCK]);
  fl.l_type = F_UNLCK;
  ASSERT_EQ(0, fcntl(fd, F_OFD_SETLK, &fl));
  close(fd);
  // A journal that cannot be opened (neither to read its header nor to play it back):
  // busy too, and it stays.
  fault.FailNth(OsOp::OpenReadOnly, 1, OMBREX_CANTOPEN, true);
  EXPECT_EQ(OMBREX_BUSY, ombrexpager_get(p, 1, &img));
  EXPECT_TRUE(LiveJournal(journal_));
  EXPECT_EQ(fileAfterCrash, ReadFile(db_));
  fault.FailNth(OsOp::OpenReadOnly, 0, OMBREX_OK);
  // Now it is played back.
  ASSERT_EQ(OMBREX_OK, ombrexpager_get(p, 1, &img));
  EXPECT_FALSE(LiveJournal(journal_));
  EXPECT_EQ("abcd", Layout(ReadFile(db_)));
  ombrexpager_unref(img);
  ombrexpager_close(p);
}

TEST_F(PagerFault, RollbackThatCannotReadTheJournalIsCorruptAndKeepsIt) {
  Reset("abcdefgh");
  FaultOs fault;
  PagerFile *p = Open(10);
  void *one = nullptr;
  ASSERT_EQ(OMBREX_OK, ombrexpager_get(p, 1, &one));
  ASSERT_EQ(OMBREX_OK, FillPages(p, ".BCDEFGHIJKLM"));  // some pages already in the file
  fault.FailNth(OsOp::Read, 3, OMBREX_IOERR);
  EXPECT_EQ(OMBREX_CORRUPT, ombrexpager_rollback(p));
  EXPECT_TRUE(LiveJournal(journal_)) << "the only copy of the original pages is kept";
  void *img = nullptr;
  EXPECT_EQ(OMBREX_CORRUPT, ombrexpager_get(p, 2, &img)) << "sticky";
  EXPECT_EQ(nullptr, ombrexpager_lookup(p, 1));
  EXPECT_EQ(OMBREX_CORRUPT, ombrexpager_write(one));
  EXPECT_EQ(OMBREX_CORRUPT, ombrexpager_commit(p));
  EXPECT_EQ(OMBREX_CORRUPT, ombrexpager_ckpt_begin(p));
  EXPECT_EQ(OMBREX_CORRUPT, ombrexpager_truncate(p, 1));
  ombrexpager_unref(one);
  ombrexpager_close(p);
  EXPECT_EQ("abcdefgh", Recover(db_)) << "the next opener finishes the rollback";
  EXPECT_FALSE(LiveJournal(journal_));
}

TEST_F(PagerFault, CorruptJournalRecordStopsStatementRollback) {
  // Enough pages that the first records leave memory for the journal file (64 at a time).
  std::string orig(70, 'a'), changed(70, '.');
  for (int i = 0; i < 70; i++) orig[i] = (char)('a' + i % 26);
  for (int i = 1; i < 67; i++) changed[i] = (char)('A' + i % 26);
  Reset(orig);
  FaultOs fault;
  PagerFile *p = Open(100);
  void *one = nullptr;
  ASSERT_EQ(OMBREX_OK, ombrexpager_get(p, 1, &one));
  ASSERT_EQ(OMBREX_OK, ombrexpager_ckpt_begin(p));
  ASSERT_EQ(OMBREX_OK, FillPages(p, changed.substr(0, 67)));
  ASSERT_EQ(20u + 64 * 1032, ReadFile(journal_).size());
  // Damage the check value of the second rollback-journal record behind the pager's back.
  int fd = open(journal_.c_str(), O_RDWR);
  ASSERT_EQ(4, pwrite(fd, "\0\0\0\0", 4, 20 + 2 * 1032 - 4));
  close(fd);
  EXPECT_EQ(OMBREX_CORRUPT, ombrexpager_ckpt_rollback(p));
  EXPECT_EQ(ERR_CORRUPT, ombrexpager_stats(p)[PAGER_STAT_ERRORS] & ERR_CORRUPT);
  ombrexpager_unref(one);
  ombrexpager_close(p);
  EXPECT_EQ(orig, Recover(db_)) << "the file is given back as it was (the records after the "
                                   "damaged one are lost, but their pages never reached the file)";
}

// Out of memory at every allocation: NOMEM, nothing leaked, the file intact.
TEST_F(PagerFault, AllocationFailureAtEveryPoint) {
  for (int n = 1;; n++) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    Reset("abcdefgh");
    ombrex_malloc_failed = 0;
    ombrexTestMallocCountdown = n;
    PagerFile *p = nullptr;
    int rc = ombrexpager_open(&p, db_.c_str(), 10, 16, 1);
    if (rc == OMBREX_OK) {
      rc = InTransaction(p, [p] { return FillPages(p, ".BCDEFGHIJKLMNOP"); });
    }
    bool done = ombrexTestMallocCountdown > 0;
    ombrexTestMallocCountdown = 0;
    if (p) {
      if (ombrexpager_stats(p)[PAGER_STAT_ERRORS] & ERR_NOMEM) {
        void *img = nullptr;
        EXPECT_EQ(OMBREX_NOMEM, ombrexpager_get(p, 1, &img)) << "sticky";
      }
      ombrexpager_close(p);
    }
    ombrex_malloc_failed = 0;
    EXPECT_EQ(OutstandingAtStart(), ombrexTestMallocOutstanding);
    std::string got = Recover(db_);
    if (done) {
      EXPECT_EQ(OMBREX_OK, rc);
      EXPECT_EQ("aBCDEFGHIJKLMNOP", got);
      break;
    }
    EXPECT_EQ(OMBREX_NOMEM, rc);
    EXPECT_EQ("abcdefgh", got);
    ASSERT_LT(n, 200);
  }
}

}  // namespace
