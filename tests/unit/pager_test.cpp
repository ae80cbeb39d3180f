// The pager: cache and references, write transactions with the rollback journal,
// statement checkpoints, recovery of a journal left behind (including hand-made
// journals of every format and damaged ones), locks between two handles, the
// journaling exemptions, truncation, temporary files and the omit-journal mode.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine_test.h"
#include "fault_os.h"
#include "os/os.h"
#include "page_files.h"
#include "storage/pager.h"
#include "temp_dir.h"
#include "util/testhooks.h"
#include "util/util.h"

namespace {

using ombrex_test::DbImage;
using ombrex_test::Exists;
using ombrex_test::LiveJournal;
using ombrex_test::Layout;
using ombrex_test::ReadFile;
using ombrex_test::TempDir;
using ombrex_test::WriteFile;

constexpr int kPage = OMBREX_PAGE_SIZE;

// A page image whose every byte is c.
std::string Image(char c) { return std::string(kPage, c); }

std::string Be32(unsigned v) {
  std::string s(4, 0);
  s[0] = (char)(v >> 24);
  s[1] = (char)(v >> 16);
  s[2] = (char)(v >> 8);
  s[3] = (char)v;
  return s;
}

std::string Host32(unsigned v) { return std::string((const char *)&v, 4); }

class PagerTest : public ombrex_test::EngineTest {
 protected:
  void SetUp() override {
    db_ = dir_.File("t.db");
    journal_ = db_ + "-journal";
  }
  void TearDown() override {
    for (PagerFile *p : open_) ombrexpager_close(p);
  }

  PagerFile *Open(int cache = 10, int extra = 0, int journal = 1, const char *name = nullptr) {
    PagerFile *p = nullptr;
    int rc = ombrexpager_open(&p, name ? name : db_.c_str(), cache, extra, journal);
    EXPECT_EQ(OMBREX_OK, rc);
    if (p) open_.push_back(p);
    return p;
  }
  void Close(PagerFile *p) {
    for (size_t i = 0; i < open_.size(); i++) {
      if (open_[i] == p) open_.erase(open_.begin() + (long)i);
    }
    EXPECT_EQ(OMBREX_OK, ombrexpager_close(p));
  }

  static unsigned char *Get(PagerFile *p, unsigned pgno) {
    void *img = nullptr;
    EXPECT_EQ(OMBREX_OK, ombrexpager_get(p, pgno, &img)) << "page " << pgno;
    return (unsigned char *)img;
  }
  // Makes the page writable and fills it with c (the reference is kept by the caller).
  static int Fill(unsigned char *img, char c) {
    int rc = ombrexpager_write(img);
    if (rc == OMBREX_OK) memset(img, c, kPage);
    return rc;
  }
  // Fills each page named in layout (page i gets layout[i-1]; '.' leaves it alone).
  static void FillPages(PagerFile *p, const std::string &layout) {
    for (size_t i = 0; i < layout.size(); i++) {
      if (layout[i] == '.') continue;
      unsigned char *img = Get(p, (unsigned)i + 1);
      ASSERT_NE(nullptr, img);
      ASSERT_EQ(OMBREX_OK, Fill(img, layout[i])) << "page " << i + 1;
      ombrexpager_unref(img);
    }
  }
  // The pages 1..n as the pager shows them, one character each.
  static std::string Show(PagerFile *p, int n) {
    std::string s;
    for (int i = 1; i <= n; i++) {
      unsigned char *img = Get(p, (unsigned)i);
      if (!img) return s + "<error>";
      s += Layout(std::string((const char *)img, kPage));
      ombrexpager_unref(img);
    }
    return s;
  }
  // Commits layout as the whole database through a fresh pager.
  void MakeDb(const std::string &layout) { WriteFile(db_, DbImage(layout)); }

  int *Stats(PagerFile *p) { return ombrexpager_stats(p); }

  TempDir dir_;
  std::string db_, journal_;
  std::vector<PagerFile *> open_;
};

TEST_F(PagerTest, CommitReachesTheFileAndSurvivesReopen) {
  PagerFile *p = Open();
  unsigned char *one = Get(p, 1);
  EXPECT_EQ(READLOCK, Stats(p)[PAGER_STAT_LOCK]);
  EXPECT_EQ(0, ombrexpager_pagecount(p));
  ASSERT_EQ(OMBREX_OK, Fill(one, 'a'));
  EXPECT_EQ(WRITELOCK, Stats(p)[PAGER_STAT_LOCK]);
  EXPECT_TRUE(Exists(journal_));
  EXPECT_EQ(1, ombrexpager_iswriteable(one));
  FillPages(p, ".bcde");
  EXPECT_EQ(5, ombrexpager_pagecount(p));
  EXPECT_EQ("", Layout(ReadFile(db_))) << "nothing reaches the file before commit";
  ASSERT_EQ(OMBREX_OK, ombrexpager_commit(p));
  EXPECT_EQ(READLOCK, Stats(p)[PAGER_STAT_LOCK]);
  EXPECT_FALSE(LiveJournal(journal_));
  EXPECT_EQ(0, ombrexpager_iswriteable(one));
  EXPECT_EQ("abcde", Layout(ReadFile(db_)));
  EXPECT_EQ(OMBREX_ERROR, ombrexpager_commit(p)) << "no write transaction";
  ombrexpager_unref(one);
  EXPECT_EQ(UNLOCKED, Stats(p)[PAGER_STAT_LOCK]);
  EXPECT_EQ(0, Stats(p)[PAGER_STAT_CACHED]) << "the cache empties with the last reference";
  Close(p);

  p = Open();
  unsigned char *img = Get(p, 1);
  EXPECT_EQ("abcde", Show(p, 5));
  EXPECT_EQ(5, ombrexpager_pagecount(p));
  ombrexpager_unref(img);
}

// Page loads copy from a map of the file, made for the length seen when the lock is
// taken: a file that another handle cut down or grew between two transactions reads as
// it is then (a read through a map beyond the file's end would fault), and a cut made
// by the pager itself inside a transaction is never read through the map.
TEST_F(PagerTest, LoadsFollowTheFileAsItIsWhenTheLockIsTaken) {
  MakeDb("abcdefgh");
  PagerFile *a = Open();
  PagerFile *b = Open();
  unsigned char *one = Get(a, 1);
  EXPECT_EQ("abcdefgh", Show(a, 8));
  ombrexpager_unref(one);

  one = Get(b, 1);
  ASSERT_EQ(OMBREX_OK, Fill(one, 'A'));
  ASSERT_EQ(OMBREX_OK, ombrexpager_truncate(b, 3));
  ASSERT_EQ(OMBREX_OK, ombrexpager_commit(b));
  ombrexpager_unref(one);
  EXPECT_EQ("Abc", Layout(ReadFile(db_)));

  one = Get(a, 1);
  EXPECT_EQ(3, ombrexpager_pagecount(a));
  EXPECT_EQ(std::string("Abc\0\0\0\0\0", 8), Show(a, 8)) << "pages beyond the end read as zeros";
  ombrexpager_unref(one);

  one = Get(b, 1);
  FillPages(b, ".BCDEFGHIJK");
  ASSERT_EQ(OMBREX_OK, ombrexpager_commit(b));
  ombrexpager_unref(one);

  one = Get(a, 1);
  EXPECT_EQ("ABCDEFGHIJK", Show(a, 11));
  // Cut inside a transaction, the cut pages read as zeros, and a rollback brings them
  // back from the journal.
  ASSERT_EQ(OMBREX_OK, Fill(one, 'a'));
  ASSERT_EQ(OMBREX_OK, ombrexpager_truncate(a, 2));
  EXPECT_EQ(std::string("aB\0\0", 4), Show(a, 4));
  ASSERT_EQ(OMBREX_OK, ombrexpager_rollback(a));
  EXPECT_EQ("ABCDEFGHIJK", Show(a, 11));
  ombrexpager_unref(one);
}

TEST_F(PagerTest, RollbackRestoresFileCacheAndSize) {
  MakeDb("abc");
  PagerFile *p = Open(10, 8);
  unsigned char *one = Get(p, 1);
  unsigned char *three = Get(p, 3);
  memset(three + kPage, 0x5A, 8);  // caller data on a page the transaction changes
  FillPages(p, "A.C.E");
  EXPECT_EQ(5, ombrexpager_pagecount(p));
  ASSERT_EQ(OMBREX_OK, ombrexpager_rollback(p));
  EXPECT_FALSE(LiveJournal(journal_));
  EXPECT_EQ(READLOCK, Stats(p)[PAGER_STAT_LOCK]);
  EXPECT_EQ(3, ombrexpager_pagecount(p));
  EXPECT_EQ('c', three[0]) << "a referenced page gets its old image back";
  EXPECT_EQ(0, three[kPage]) << "and its caller data is cleared";
  EXPECT_EQ(std::string("abc\0\0", 5), Show(p, 5)) << "added pages read as zeros again";
  ombrexpager_unref(three);
  ombrexpager_unref(one);
  EXPECT_EQ("abc", Layout(ReadFile(db_)));
  EXPECT_EQ(OMBREX_OK, ombrexpager_rollback(p)) << "nothing to undo";
}

TEST_F(PagerTest, RollbackKeepsCallerDataOfAPageWhoseImageDidNotChange) {
  MakeDb("ab");
  PagerFile *p = Open(10, 8);
  unsigned char *one = Get(p, 1);
  unsigned char *four = Get(p, 4);
  unsigned char *five = Get(p, 5);
  memset(four + kPage, 0x5A, 8);
  memset(five + kPage, 0x5A, 8);
  ASSERT_EQ(OMBREX_OK, Fill(four, 'D'));
  ASSERT_EQ(OMBREX_OK, ombrexpager_write(five));  // writable, still all zeros
  ASSERT_EQ(OMBREX_OK, ombrexpager_rollback(p));
  EXPECT_EQ(0, four[0]);
  EXPECT_EQ(0, four[kPage]);
  EXPECT_EQ(0x5A, five[kPage]);
  ombrexpager_unref(five);
  ombrexpager_unref(four);
  ombrexpager_unref(one);
}

// A page freed after its change (dont_write) is clean but holds that change: a
// rollback must give it back its old image whether its journal record is still
// gathered in memory or already in the journal file (64 records are written at once).
TEST_F(PagerTest, RollbackRestoresAChangedPageDroppedFromTheCommit) {
  struct Case {
    int before, after;  // pages changed before and after the freed one
  } cases[] = {{0, 0}, {70, 0}, {0, 64}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.before << " before, " << c.after << " after");
    const std::string file = std::string(80, 'a') + "f";
    MakeDb(file);
    PagerFile *p = Open(100);
    unsigned char *one = Get(p, 1);  // keeps the cache across the rollback
    FillPages(p, "." + std::string((size_t)c.before, 'B'));
    unsigned char *freed = Get(p, 81);
    ASSERT_EQ(OMBREX_OK, Fill(freed, 'F'));
    ombrexpager_unref(freed);
    ombrexpager_dont_write(p, 81);
    FillPages(p, std::string(80 - (size_t)c.after, '.') + std::string((size_t)c.after, 'C'));
    ASSERT_EQ(OMBREX_OK, ombrexpager_rollback(p));
    EXPECT_EQ(file, Show(p, 81));
    ombrexpager_unref(one);
    Close(p);
  }
}

TEST_F(PagerTest, ReferencesAndLocksFollowTheCache) {
  MakeDb("ab");
  PagerFile *p = Open();
  EXPECT_EQ(nullptr, ombrexpager_lookup(p, 1)) << "nothing cached yet";
  unsigned char *a = Get(p, 1);
  unsigned char *a2 = Get(p, 1);
  EXPECT_EQ(a, a2);
  EXPECT_EQ(1, Stats(p)[PAGER_STAT_REFERENCED]);
  EXPECT_EQ(1, Stats(p)[PAGER_STAT_HITS]) << "second get is a hit";
  EXPECT_EQ(1u, ombrexpager_pagenumber(a));
  EXPECT_EQ(nullptr, ombrexpager_lookup(p, 2));
  unsigned char *b = Get(p, 2);
  ombrexpager_unref(b);
  EXPECT_EQ(1, Stats(p)[PAGER_STAT_REFERENCED]);
  EXPECT_EQ(2, Stats(p)[PAGER_STAT_CACHED]) << "an unreferenced page stays cached";
  EXPECT_EQ(b, ombrexpager_lookup(p, 2));
  ombrexpager_ref(b);
  EXPECT_EQ(2, Stats(p)[PAGER_STAT_REFERENCED]);
  ombrexpager_unref(b);
  ombrexpager_unref(b);
  ombrexpager_unref(a2);
  EXPECT_EQ(READLOCK, Stats(p)[PAGER_STAT_LOCK]);
  ombrexpager_unref(a);
  EXPECT_EQ(0, Stats(p)[PAGER_STAT_REFERENCED]);
  EXPECT_EQ(UNLOCKED, Stats(p)[PAGER_STAT_LOCK]);
  EXPECT_EQ(-1, Stats(p)[PAGER_STAT_PAGE_COUNT]);
}

TEST_F(PagerTest, BadPageNumbersAndPagesBeyondTheEnd) {
  MakeDb("ab");
  PagerFile *p = Open();
  void *img = (void *)1;
  EXPECT_EQ(OMBREX_CORRUPT, ombrexpager_get(p, 0, &img));
  EXPECT_EQ(nullptr, img);
  EXPECT_EQ(OMBREX_CORRUPT, ombrexpager_get(p, 0x7FFFFFFF, &img));
  EXPECT_EQ(0, Stats(p)[PAGER_STAT_ERRORS]) << "not sticky";
  unsigned char *far = Get(p, 1000);
  EXPECT_EQ(std::string(kPage, '\0'), std::string((const char *)far, kPage));
  EXPECT_EQ(2, ombrexpager_pagecount(p));
  ombrexpager_unref(far);
}

TEST_F(PagerTest, PartialLastPageDoesNotCount) {
  WriteFile(db_, DbImage("ab") + "xyz");
  PagerFile *p = Open();
  EXPECT_EQ(2, ombrexpager_pagecount(p));
  unsigned char *img = Get(p, 3);
  EXPECT_EQ(0, img[0]);
  ombrexpager_unref(img);
}

TEST_F(PagerTest, JournalHoldsTheOriginalImagesInItsFormat) {
  MakeDb("abc");
  PagerFile *p = Open();
  ombrexpager_set_safety_level(p, 2);
  unsigned char *one = Get(p, 1);
  FillPages(p, ".B.D");
  FillPages(p, ".X");  // a second change of page 2 journals nothing
  std::string j = ReadFile(journal_);
  ASSERT_EQ(0u, j.size()) << "records wait in memory until the journal is synced";
  // The truncation journals page 3, which the caller never changed, and syncs the
  // journal: the records, then the header with its count, are written.
  ASSERT_EQ(OMBREX_OK, ombrexpager_truncate(p, 2));
  j = ReadFile(journal_);
  ASSERT_EQ(20u + 2 * 1032, j.size());
  EXPECT_EQ(std::string("\xD9\xD5\x05\xF9\x20\xA1\x63\xD6", 8), j.substr(0, 8));
  EXPECT_EQ(Be32(2), j.substr(8, 4));
  unsigned seed = (unsigned char)j[12] << 24 | (unsigned char)j[13] << 16 |
                  (unsigned char)j[14] << 8 | (unsigned char)j[15];
  EXPECT_EQ(Be32(3), j.substr(16, 4)) << "original page count";
  EXPECT_EQ(Be32(2), j.substr(20, 4));
  EXPECT_EQ(Image('b'), j.substr(24, kPage));
  EXPECT_EQ(Be32(seed + 2), j.substr(24 + kPage, 4));
  EXPECT_EQ(Be32(3), j.substr(20 + 1032, 4));
  EXPECT_EQ(Image('c'), j.substr(24 + 1032, kPage));
  EXPECT_EQ(Be32(seed + 3), j.substr(24 + 1032 + kPage, 4));
  EXPECT_EQ("ab", Layout(ReadFile(db_)));
  ASSERT_EQ(OMBREX_OK, ombrexpager_rollback(p));
  EXPECT_EQ("abc", Layout(ReadFile(db_))) << "rollback undoes the truncation";
  ombrexpager_unref(one);

  // With syncing off the count says "count by size".
  one = Get(p, 1);
  ombrexpager_set_safety_level(p, 1);
  FillPages(p, "Z");
  EXPECT_EQ(Be32(0xFFFFFFFF), ReadFile(journal_).substr(8, 4));
  ombrexpager_unref(one);  // the last reference rolls the transaction back
  EXPECT_FALSE(LiveJournal(journal_));
  EXPECT_EQ("abc", Layout(ReadFile(db_)));
}

TEST_F(PagerTest, RecyclingKeepsTheTransactionWhole) {
  // 40 changed pages through a cache of 10: victims are written out during the
  // transaction (after a journal sync); rollback must undo those writes too.
  MakeDb(std::string(30, 'o'));
  PagerFile *p = Open(10);
  unsigned char *one = Get(p, 1);
  std::string want(40, 'n');
  FillPages(p, want);
  EXPECT_GT(Stats(p)[PAGER_STAT_RECYCLED], 0) << "pages were recycled";
  EXPECT_LE(Stats(p)[PAGER_STAT_CACHED], 10);
  EXPECT_EQ("nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn", Show(p, 40));
  ASSERT_EQ(OMBREX_OK, ombrexpager_rollback(p));
  EXPECT_EQ(std::string(30, 'o'), Layout(ReadFile(db_)));
  EXPECT_EQ(std::string(30, 'o'), Show(p, 30));
  // Again, committed this time.
  FillPages(p, want);
  ASSERT_EQ(OMBREX_OK, ombrexpager_commit(p));
  ombrexpager_unref(one);
  EXPECT_EQ(want, Layout(ReadFile(db_)));
}

TEST_F(PagerTest, TwoHandlesOneWriterNoReadersDuringTheWrite) {
  MakeDb("ab");
  PagerFile *a = Open();
  PagerFile *b = Open();
  unsigned char *a1 = Get(a, 1);
  unsigned char *b1 = Get(b, 1);  // readers share
  EXPECT_EQ(OMBREX_BUSY, ombrexpager_write(a1)) << "a reader holds the shared lock";
  EXPECT_EQ(READLOCK, Stats(a)[PAGER_STAT_LOCK]);
  EXPECT_EQ(0, ombrexpager_iswriteable(a1));
  EXPECT_EQ(OMBREX_BUSY, ombrexpager_begin(a1));
  ombrexpager_unref(b1);
  ASSERT_EQ(OMBREX_OK, Fill(a1, 'A'));
  void *img = nullptr;
  EXPECT_EQ(OMBREX_BUSY, ombrexpager_get(b, 1, &img)) << "no reader during a write";
  EXPECT_EQ(nullptr, img);
  EXPECT_EQ(UNLOCKED, Stats(b)[PAGER_STAT_LOCK]);
  EXPECT_EQ(OMBREX_OK, ombrexpager_commit(a));
  img = nullptr;
  EXPECT_EQ(OMBREX_OK, ombrexpager_get(b, 1, &img)) << "readers share again after commit";
  EXPECT_EQ('A', ((unsigned char *)img)[0]);
  ombrexpager_unref(img);
  ombrexpager_unref(a1);
}

TEST_F(PagerTest, CheckpointRollbackUndoesOnlyTheStatement) {
  MakeDb("abcd");
  PagerFile *p = Open();
  unsigned char *one = Get(p, 1);
  FillPages(p, "A.....F");  // before the statement: page 1 changed, file grown to 7
  ASSERT_EQ(OMBREX_OK, ombrexpager_ckpt_begin(p));
  // The statement: page 1 again (in the journal already: checkpoint journal),
  // page 2 for the first time (rollback journal only), page 6 (added before the
  // statement), and pages 8..9 (grow the file).
  FillPages(p, "1X...Y.QR");
  EXPECT_EQ(2, p->ckptRecordCount) << "pages 1 and 6: page 2 is in the rollback journal";
  EXPECT_EQ(2, p->journalRecordCount);
  FillPages(p, "2X");  // changed again in the same statement: journaled once
  EXPECT_EQ(2, p->ckptRecordCount);
  EXPECT_EQ(2, p->journalRecordCount);
  EXPECT_EQ(9, ombrexpager_pagecount(p));
  ASSERT_EQ(OMBREX_OK, ombrexpager_ckpt_rollback(p));
  EXPECT_EQ(7, ombrexpager_pagecount(p));
  EXPECT_EQ(std::string("Abcd\0\0F\0\0", 9), Show(p, 9))
      << "statement undone; pages it added read as zeros";
  // A second statement that keeps its changes.
  ASSERT_EQ(OMBREX_OK, ombrexpager_ckpt_begin(p));
  FillPages(p, ".Z");
  ASSERT_EQ(OMBREX_OK, ombrexpager_ckpt_commit(p));
  ASSERT_EQ(OMBREX_OK, ombrexpager_commit(p));
  ombrexpager_unref(one);
  std::string file = ReadFile(db_);
  EXPECT_EQ(7u * kPage, file.size()) << "pages the rolled-back statement added are not written";
  EXPECT_EQ(std::string("AZcd\0\0F", 7), Layout(file));
}

// A statement's first checkpoint records stay in memory and the rest go to the file:
// statements with more records than memory holds roll back as well, twice in a row
// (the second statement's records start again at the front).
TEST_F(PagerTest, CheckpointWithMoreRecordsThanMemoryHoldsRollsBack) {
  const int n = 300;
  MakeDb(std::string(n, 'o'));
  PagerFile *p = Open(50);
  unsigned char *one = Get(p, 1);
  FillPages(p, std::string(n, 't'));  // every page in the rollback journal
  for (char c : {'s', 'u'}) {
    ASSERT_EQ(OMBREX_OK, ombrexpager_ckpt_begin(p));
    FillPages(p, std::string(n, c));
    EXPECT_EQ(n, p->ckptRecordCount);
    ASSERT_EQ(OMBREX_OK, ombrexpager_ckpt_rollback(p));
    EXPECT_EQ(std::string(n, 't'), Show(p, n)) << c;
  }
  ASSERT_EQ(OMBREX_OK, ombrexpager_ckpt_begin(p));
  FillPages(p, "v");
  ASSERT_EQ(OMBREX_OK, ombrexpager_ckpt_commit(p));
  ASSERT_EQ(OMBREX_OK, ombrexpager_commit(p));
  ombrexpager_unref(one);
  EXPECT_EQ("v" + std::string(n - 1, 't'), Layout(ReadFile(db_)));
}

TEST_F(PagerTest, CheckpointAskedBeforeTheJournalStartsWithIt) {
  MakeDb("ab");
  PagerFile *p = Open();
  unsigned char *one = Get(p, 1);
  ASSERT_EQ(OMBREX_OK, ombrexpager_ckpt_begin(p));  // pending: no journal yet
  EXPECT_EQ(READLOCK, Stats(p)[PAGER_STAT_LOCK]);
  FillPages(p, "AB");
  ASSERT_EQ(OMBREX_OK, ombrexpager_ckpt_rollback(p));
  EXPECT_EQ("ab", Show(p, 2));
  ASSERT_EQ(OMBREX_OK, ombrexpager_commit(p));
  ombrexpager_unref(one);
  EXPECT_EQ("ab", Layout(ReadFile(db_)));
}

TEST_F(PagerTest, CheckpointSurvivesRecyclingOfItsPages) {
  MakeDb(std::string(20, 'o'));
  PagerFile *p = Open(10);
  unsigned char *one = Get(p, 1);
  FillPages(p, std::string(20, 't'));  // transaction state, much of it recycled
  ASSERT_EQ(OMBREX_OK, ombrexpager_ckpt_begin(p));
  FillPages(p, std::string(35, 's'));
  EXPECT_GT(ReadFile(db_).size(), 20u * kPage) << "recycling grew the file";
  ASSERT_EQ(OMBREX_OK, ombrexpager_ckpt_rollback(p));
  EXPECT_EQ(20u * kPage, ReadFile(db_).size()) << "cut back to the statement's start";
  EXPECT_EQ(std::string(20, 't'), Show(p, 20));
  ASSERT_EQ(OMBREX_OK, ombrexpager_rollback(p));
  EXPECT_EQ(std::string(20, 'o'), Show(p, 20));
  ombrexpager_unref(one);
  EXPECT_EQ(std::string(20, 'o'), Layout(ReadFile(db_)));
}

TEST_F(PagerTest, ExemptionsFromJournalingAndWriting) {
  MakeDb("abcd");
  PagerFile *p = Open();
  unsigned char *one = Get(p, 1);
  FillPages(p, "A");
  // Page 3: its contents are of no value (taken from the free list): no record.
  unsigned char *three = Get(p, 3);
  ombrexpager_dont_rollback(three);
  ASSERT_EQ(OMBREX_OK, Fill(three, 'C'));
  ombrexpager_unref(three);
  EXPECT_EQ(1, p->journalRecordCount) << "page 1 only";
  // Page 4 freed: its new image need not reach the file; page 5 added last must.
  FillPages(p, "...DE");
  ombrexpager_dont_write(p, 4);
  ombrexpager_dont_write(p, 5);
  // dont_rollback is refused for a page marked mustRollback.
  unsigned char *four = Get(p, 4);
  ombrexpager_dont_rollback(four);
  ombrexpager_unref(four);
  ASSERT_EQ(OMBREX_OK, ombrexpager_commit(p));
  ombrexpager_unref(one);
  EXPECT_EQ("AbCdE", Layout(ReadFile(db_)));
}

TEST_F(PagerTest, TruncateCutsTheFileAndRollbackRegrowsIt) {
  MakeDb("abcde");
  PagerFile *p = Open();
  unsigned char *one = Get(p, 1);
  EXPECT_EQ(OMBREX_ERROR, ombrexpager_truncate(p, 2)) << "outside a write transaction";
  FillPages(p, "..CDE");  // journal the pages that will be cut
  EXPECT_EQ(OMBREX_OK, ombrexpager_truncate(p, 9)) << "not below the size: nothing";
  ASSERT_EQ(OMBREX_OK, ombrexpager_truncate(p, 2));
  EXPECT_EQ(2, ombrexpager_pagecount(p));
  EXPECT_EQ("ab", Layout(ReadFile(db_)));
  ASSERT_EQ(OMBREX_OK, ombrexpager_rollback(p));
  EXPECT_EQ("abcde", Layout(ReadFile(db_)));
  // Cut pages changed in the transaction are not written back by the commit, and
  // original pages the caller never journaled come back with a rollback.
  FillPages(p, "..CD");
  ASSERT_EQ(OMBREX_OK, ombrexpager_truncate(p, 1));
  ASSERT_EQ(OMBREX_OK, ombrexpager_rollback(p));
  EXPECT_EQ("abcde", Layout(ReadFile(db_)));
  FillPages(p, "..CD");
  ASSERT_EQ(OMBREX_OK, ombrexpager_truncate(p, 2));
  ASSERT_EQ(OMBREX_OK, ombrexpager_commit(p));
  ombrexpager_unref(one);
  EXPECT_EQ("ab", Layout(ReadFile(db_)));
}

TEST_F(PagerTest, OverwriteJournalsAndReplaces) {
  MakeDb("ab");
  PagerFile *p = Open();
  unsigned char *one = Get(p, 1);
  std::string img = Image('Q');
  ASSERT_EQ(OMBREX_OK, ombrexpager_overwrite(p, 2, img.data()));
  EXPECT_EQ("aQ", Show(p, 2));
  ASSERT_EQ(OMBREX_OK, ombrexpager_rollback(p));
  EXPECT_EQ("ab", Show(p, 2));
  ombrexpager_unref(one);
}

TEST_F(PagerTest, CacheLimitSettingsAndSafetyLevels) {
  PagerFile *p = Open(5);
  EXPECT_EQ(10, Stats(p)[PAGER_STAT_CACHE_LIMIT]) << "a limit below 6 becomes 10";
  ombrexpager_set_cachesize(p, 10);
  EXPECT_EQ(10, Stats(p)[PAGER_STAT_CACHE_LIMIT]);
  ombrexpager_set_cachesize(p, 7);
  EXPECT_EQ(10, Stats(p)[PAGER_STAT_CACHE_LIMIT]) << "10 or less leaves the limit";
  ombrexpager_set_cachesize(p, 50);
  EXPECT_EQ(50, Stats(p)[PAGER_STAT_CACHE_LIMIT]);
  EXPECT_EQ(0, p->syncOff);
  ombrexpager_set_cachesize(p, -20);
  EXPECT_EQ(20, Stats(p)[PAGER_STAT_CACHE_LIMIT]);
  EXPECT_EQ(1, p->syncOff);
  ombrexpager_set_safety_level(p, 3);
  EXPECT_EQ(0, p->syncOff);
  EXPECT_EQ(1, p->syncTwice);
  ombrexpager_set_safety_level(p, 1);
  EXPECT_EQ(1, p->syncOff);
  EXPECT_EQ(0, p->syncTwice);
  PagerFile *q = Open(6);
  EXPECT_EQ(6, Stats(q)[PAGER_STAT_CACHE_LIMIT]);
}

// The order of writes and syncs as the OS seam sees them: "J" the journal, "D" the
// database, with the offset and length of each write.
namespace sync_order {
std::vector<std::string> events;
std::string journalPath;
std::map<int, std::pair<char, long long>> files;  // descriptor -> (kind, position)
const OsMethods *sys = nullptr;
void track(const char *zName, OsHandle *id) {
  files[id->descriptor] = {std::string(zName) == journalPath ? 'J' : 'D', 0};
}
int openRw(const char *z, OsHandle *id, int *pRo) {
  int rc = sys->xOpenReadWrite(z, id, pRo);
  if (rc == OMBREX_OK) track(z, id);
  return rc;
}
int openEx(const char *z, OsHandle *id, int del) {
  int rc = sys->xOpenExclusive(z, id, del);
  if (rc == OMBREX_OK) track(z, id);
  return rc;
}
int openRo(const char *z, OsHandle *id) {
  int rc = sys->xOpenReadOnly(z, id);
  if (rc == OMBREX_OK) track(z, id);
  return rc;
}
int seek(OsHandle *id, long long off) {
  files[id->descriptor].second = off;
  return sys->xSeek(id, off);
}
int write(OsHandle *id, const void *buf, int amt) {
  auto &f = files[id->descriptor];
  events.push_back(std::string(1, f.first) + " write " + std::to_string(f.second) + " " +
                   std::to_string(amt));
  f.second += amt;
  return sys->xWrite(id, buf, amt);
}
int sync(OsHandle *id) {
  events.push_back(std::string(1, files[id->descriptor].first) + " sync");
  return sys->xSync(id);
}
}  // namespace sync_order

// At the highest safety level the journal's records are synced, then the record count
// is written into its header, then the journal is synced again, all before the first
// write to the database; the database is synced before the commit ends.
TEST_F(PagerTest, HighestSafetyLevelSyncsTheJournalTwiceBeforeTheDatabase) {
  MakeDb("abc");
  namespace so = sync_order;
  so::events.clear();
  so::files.clear();
  so::journalPath = journal_;
  so::sys = ombrexTestOsSystemMethods();
  static OsMethods recording;
  recording = *so::sys;
  recording.xOpenReadWrite = so::openRw;
  recording.xOpenExclusive = so::openEx;
  recording.xOpenReadOnly = so::openRo;
  recording.xSeek = so::seek;
  recording.xWrite = so::write;
  recording.xSync = so::sync;
  const OsMethods *before = ombrexTestOsSetMethods(&recording);
  PagerFile *p = Open();
  ombrexpager_set_safety_level(p, 3);
  unsigned char *one = Get(p, 1);  // held: the last reference going would roll back
  FillPages(p, "xy");
  int rc = ombrexpager_commit(p);
  ombrexTestOsSetMethods(before);
  ombrexpager_unref(one);
  ASSERT_EQ(OMBREX_OK, rc);
  std::string header = std::to_string(4 * 5);  // the journal header's size
  std::string record = std::to_string(kPage + 8);
  // The two records leave in one write, and so do the two pages, which follow each
  // other in the file.
  std::vector<std::string> want = {
      "J write " + header + " " + std::to_string(2 * (kPage + 8)),
      "J sync",
      "J write 0 " + header,  // the header with the count, the seed and the original size
      "J sync",
      "D write 0 " + std::to_string(2 * kPage),
      "D sync",
  };
  // What follows the database's sync ends the journal (deleted, or emptied for reuse).
  std::vector<std::string> upToDatabaseSync = so::events;
  for (size_t i = 0; i < upToDatabaseSync.size(); i++) {
    if (upToDatabaseSync[i] == "D sync") upToDatabaseSync.resize(i + 1);
  }
  EXPECT_EQ(want, upToDatabaseSync);
  EXPECT_EQ("xyc", Layout(ReadFile(db_)));
}

TEST_F(PagerTest, OpenNamesTheFilesAndRefusesWhatItCannotOpen) {
  std::string rel = "pager_test_rel.db";
  PagerFile *p = nullptr;
  char *cwd = getcwd(nullptr, 0);
  ASSERT_EQ(0, chdir(dir_.path().c_str()));
  ASSERT_EQ(OMBREX_OK, ombrexpager_open(&p, rel.c_str(), 10, 0, 1));
  ASSERT_EQ(0, chdir(cwd));
  free(cwd);
  EXPECT_EQ(dir_.File(rel), ombrexpager_filename(p));
  EXPECT_EQ(dir_.File(rel) + "-journal", p->journalName);
  EXPECT_EQ(dir_.path(), p->dirName);
  EXPECT_EQ(0, ombrexpager_isreadonly(p));
  ombrexpager_close(p);

  p = (PagerFile *)1;
  EXPECT_EQ(OMBREX_CANTOPEN, ombrexpager_open(&p, dir_.File("no/such/dir.db").c_str(), 10, 0, 1));
  EXPECT_EQ(nullptr, p);
}

TEST_F(PagerTest, TemporaryDatabaseAndItsJournalDeleteThemselves) {
  PagerFile *p = Open(10, 0, 1, "");
  std::string name = ombrexpager_filename(p);
  std::string journal = name + "-journal";
  EXPECT_TRUE(Exists(name));
  EXPECT_EQ(1, p->isTemp);
  unsigned char *one = Get(p, 1);
  EXPECT_FALSE(Exists(journal)) << "a temporary database opens its journal at the first write";
  FillPages(p, "ab");
  EXPECT_TRUE(Exists(journal));
  ASSERT_EQ(OMBREX_OK, ombrexpager_commit(p));
  FillPages(p, "X");
  ASSERT_EQ(OMBREX_OK, ombrexpager_rollback(p));
  EXPECT_EQ("ab", Show(p, 2));
  FillPages(p, "Y");
  ombrexpager_unref(one);
  Close(p);
  EXPECT_FALSE(Exists(name));
  EXPECT_FALSE(Exists(journal));
}

// A temporary database's file is private to its pager: after the first transaction
// its transactions take no lock, look for no journal and ask for no size, and the
// size it keeps follows its own growth and cuts (a page beyond the end reads as zeros).
TEST_F(PagerTest, TemporaryDatabaseAsksTheSystemNothingBetweenTransactions) {
  using ombrex_test::FaultOs;
  using ombrex_test::OsOp;
  FaultOs os;
  PagerFile *p = Open(10, 0, 1, "");
  std::string name = ombrexpager_filename(p);
  unsigned char *one = Get(p, 1);
  FillPages(p, "abc");
  ASSERT_EQ(OMBREX_OK, ombrexpager_commit(p));
  ombrexpager_unref(one);
  const OsOp asked[] = {OsOp::ReadLock, OsOp::WriteLock, OsOp::Unlock, OsOp::FileExists,
                        OsOp::FileSize};
  int before[5];
  for (int i = 0; i < 5; i++) before[i] = os.Calls(asked[i]);
  one = Get(p, 1);
  EXPECT_EQ(3, ombrexpager_pagecount(p));
  ASSERT_EQ(OMBREX_OK, ombrexpager_begin(one));
  EXPECT_EQ(WRITELOCK, Stats(p)[PAGER_STAT_LOCK]);
  ASSERT_EQ(OMBREX_OK, ombrexpager_truncate(p, 1));
  ASSERT_EQ(OMBREX_OK, ombrexpager_commit(p));
  EXPECT_EQ(READLOCK, Stats(p)[PAGER_STAT_LOCK]);
  ombrexpager_unref(one);
  EXPECT_EQ(UNLOCKED, Stats(p)[PAGER_STAT_LOCK]);
  EXPECT_EQ("a", Layout(ReadFile(name)));
  one = Get(p, 1);
  EXPECT_EQ(1, ombrexpager_pagecount(p));
  EXPECT_EQ("a" + std::string(1, '\0') + std::string(1, '\0'), Show(p, 3));
  FillPages(p, "A...E");
  ASSERT_EQ(OMBREX_OK, ombrexpager_commit(p));
  ombrexpager_unref(one);
  one = Get(p, 1);
  EXPECT_EQ(5, ombrexpager_pagecount(p));
  EXPECT_EQ("A", Show(p, 1));
  EXPECT_EQ("E", Show(p, 5).substr(4));
  ombrexpager_unref(one);
  for (int i = 0; i < 5; i++) EXPECT_EQ(before[i], os.Calls(asked[i])) << "operation " << i;
  Close(p);
}

// A kept journal that still has its name tells its pager that nobody has written since
// its last transaction (a writer removes it first to create its own): the next
// transaction asks the system only for the journal's links, and takes the length its
// own writes left. Once another connection has written, the first one asks the file
// again and sees the new length and pages.
TEST_F(PagerTest, KeptJournalStillNamedStandsForTheFileUntilAnotherWriter) {
  using ombrex_test::FaultOs;
  using ombrex_test::OsOp;
  MakeDb("ab");
  FaultOs os;
  PagerFile *a = Open();
  PagerFile *b = Open();
  unsigned char *one = Get(a, 1);
  FillPages(a, ".B");
  ASSERT_EQ(OMBREX_OK, ombrexpager_commit(a));
  ombrexpager_unref(one);
  const int exists = os.Calls(OsOp::FileExists), sizes = os.Calls(OsOp::FileSize);
  one = Get(a, 1);
  EXPECT_EQ(2, ombrexpager_pagecount(a));
  FillPages(a, "..CD");
  ASSERT_EQ(OMBREX_OK, ombrexpager_commit(a));
  ombrexpager_unref(one);
  one = Get(a, 1);
  EXPECT_EQ(4, ombrexpager_pagecount(a));
  ombrexpager_unref(one);
  EXPECT_EQ(exists, os.Calls(OsOp::FileExists));
  EXPECT_EQ(sizes + 2, os.Calls(OsOp::FileSize)) << "one question per transaction";
  EXPECT_EQ("aBCD", Layout(ReadFile(db_)));

  one = Get(b, 1);
  FillPages(b, ".....F");
  ASSERT_EQ(OMBREX_OK, ombrexpager_commit(b));
  ombrexpager_unref(one);
  one = Get(a, 1);
  EXPECT_EQ(6, ombrexpager_pagecount(a));
  EXPECT_EQ("F", Show(a, 6).substr(5));
  FillPages(a, "A");
  ASSERT_EQ(OMBREX_OK, ombrexpager_commit(a));
  ombrexpager_unref(one);
  EXPECT_EQ("F", Layout(ReadFile(db_)).substr(5));
  EXPECT_EQ("ABCD", Layout(ReadFile(db_)).substr(0, 4));
}

// A commit that drops the last reference goes from the exclusive lock straight to none;
// with another page still held it goes back to the shared lock, as a commit does.
TEST_F(PagerTest, CommitAndUnrefOfTheLastPageUnlocksInOneCall) {
  using ombrex_test::FaultOs;
  using ombrex_test::OsOp;
  MakeDb("abc");
  FaultOs os;
  PagerFile *a = Open();
  PagerFile *b = Open();
  unsigned char *one = Get(a, 1);
  FillPages(a, ".B");
  const int reads = os.Calls(OsOp::ReadLock), unlocks = os.Calls(OsOp::Unlock);
  ASSERT_EQ(OMBREX_OK, ombrexpager_commit_and_unref(a, one));
  EXPECT_EQ(reads, os.Calls(OsOp::ReadLock)) << "no downgrade";
  EXPECT_EQ(unlocks + 1, os.Calls(OsOp::Unlock));
  EXPECT_EQ(UNLOCKED, Stats(a)[PAGER_STAT_LOCK]);
  EXPECT_EQ(0, Stats(a)[PAGER_STAT_REFERENCED]);
  unsigned char *other = Get(b, 1);
  FillPages(b, "..C");  // the other handle can write at once
  ASSERT_EQ(OMBREX_OK, ombrexpager_commit(b));
  ombrexpager_unref(other);
  EXPECT_EQ("aBC", Layout(ReadFile(db_)));

  one = Get(a, 1);
  unsigned char *two = Get(a, 2);
  FillPages(a, "A");
  ASSERT_EQ(OMBREX_OK, ombrexpager_commit_and_unref(a, one));
  EXPECT_EQ(READLOCK, Stats(a)[PAGER_STAT_LOCK]);
  void *img = nullptr;
  EXPECT_EQ(OMBREX_OK, ombrexpager_get(b, 1, &img)) << "readers share the lock";
  EXPECT_EQ(OMBREX_BUSY, ombrexpager_begin(img));
  ombrexpager_unref(img);
  ombrexpager_unref(two);
  EXPECT_EQ(UNLOCKED, Stats(a)[PAGER_STAT_LOCK]);
  EXPECT_EQ("ABC", Layout(ReadFile(db_)));
}

TEST_F(PagerTest, WithoutAJournalChangesCommitAndCannotBeUndone) {
  MakeDb("ab");
  PagerFile *p = Open(10, 0, /*journal=*/0);
  unsigned char *one = Get(p, 1);
  FillPages(p, "A");
  EXPECT_FALSE(LiveJournal(journal_));
  ASSERT_EQ(OMBREX_OK, ombrexpager_ckpt_begin(p));
  ASSERT_EQ(OMBREX_OK, ombrexpager_commit(p));
  ombrexpager_unref(one);
  EXPECT_EQ("Ab", Layout(ReadFile(db_)));
  // A rollback cannot undo; the cache shows the file as it is, and a later commit
  // writes nothing that the rollback dropped.
  one = Get(p, 1);
  FillPages(p, "XY.Z");
  ASSERT_EQ(OMBREX_OK, ombrexpager_rollback(p));
  EXPECT_EQ(READLOCK, Stats(p)[PAGER_STAT_LOCK]);
  EXPECT_EQ(0, ombrexpager_iswriteable(one));
  EXPECT_EQ("Ab", Show(p, 2));
  FillPages(p, ".Q");
  ASSERT_EQ(OMBREX_OK, ombrexpager_commit(p));
  ombrexpager_unref(one);
  EXPECT_EQ("AQ", Layout(ReadFile(db_)));
  // A journal left by someone else is not ours to play back.
  WriteFile(journal_, std::string("\xD9\xD5\x05\xF9\x20\xA1\x63\xD6", 8) + Be32(1) + Be32(0) +
                          Be32(1) + Be32(1) + Image('z') + Be32(1));
  EXPECT_EQ("AQ", Show(p, 2));
  EXPECT_TRUE(LiveJournal(journal_));
}

// ---- Recovery of hand-made journals --------------------------------------------------

struct HotJournalCase {
  const char *name;
  std::string db;       // layout of the database file before
  std::string journal;  // the journal left behind
  int rc;               // the first get's code
  std::string after;    // layout of the database file after
  bool journalStays;
};

std::string Magic(int format) {
  std::string m("\xD9\xD5\x05\xF9\x20\xA1\x63\xD6", 8);
  m[7] = (char)(0xD3 + format);
  return m;
}
std::string Header3(unsigned count, unsigned seed, unsigned orig) {
  return Magic(3) + Be32(count) + Be32(seed) + Be32(orig);
}
std::string Record3(unsigned pgno, char c, unsigned seed) {
  return Be32(pgno) + Image(c) + Be32(seed + pgno);
}

std::vector<HotJournalCase> HotJournalCases() {
  const unsigned s = 0x12345678;
  std::vector<HotJournalCase> v;
  v.push_back({"shorter_than_12_bytes_is_deleted", "XYZ", std::string(11, 'j'), OMBREX_OK, "XYZ", false});
  v.push_back({"empty_journal", "XYZ", "", OMBREX_OK, "XYZ", false});
  v.push_back({"header_never_written", "XYZ", std::string(20, '\0') + Record3(1, 'a', s), OMBREX_OK,
               "XYZ", false});
  v.push_back({"format3_header_only_12_bytes", "XYZ", Magic(3) + Be32(0), OMBREX_OK, "XYZ", false});
  v.push_back({"count_zero_still_truncates", "XYZW", Header3(0, s, 2) + Record3(1, 'a', s), OMBREX_OK,
               "XY", false});
  v.push_back({"counted_records_replayed", "XYZW",
               Header3(2, s, 3) + Record3(1, 'a', s) + Record3(3, 'c', s) + Record3(2, 'b', s),
               OMBREX_OK, "aYc", false});
  v.push_back({"count_by_size_stops_at_partial_record", "XYZ",
               Header3(0xFFFFFFFF, s, 3) + Record3(1, 'a', s) + Record3(2, 'b', s).substr(0, 600),
               OMBREX_OK, "aYZ", false});
  v.push_back({"wrong_check_value_ends_replay", "XYZ",
               Header3(0xFFFFFFFF, s, 3) + Record3(1, 'a', s) + Be32(2) + Image('b') + Be32(7) +
                   Record3(3, 'c', s),
               OMBREX_OK, "aYZ", false});
  v.push_back({"page_zero_ends_replay", "XYZ",
               Header3(3, s, 3) + Record3(1, 'a', s) + Record3(0, 'q', s) + Record3(3, 'c', s),
               OMBREX_OK, "aYZ", false});
  v.push_back({"count_beyond_the_records_is_cut", "XYZ", Header3(9, s, 3) + Record3(2, 'b', s),
               OMBREX_OK, "XbZ", false});
  v.push_back({"page_beyond_original_size_skipped", "XYZ",
               Header3(2, s, 2) + Record3(3, 'c', s) + Record3(1, 'a', s), OMBREX_OK, "aY", false});
  v.push_back({"format2_big_endian", "XYZ",
               Magic(2) + Be32(3) + Be32(2) + Image('b') + Be32(3) + Image('c'), OMBREX_OK, "Xbc",
               false});
  v.push_back({"format1_host_order", "XYZ",
               Magic(1) + Host32(3) + Host32(1) + Image('a') + Host32(3) + Image('c'), OMBREX_OK,
               "aYc", false});
  v.push_back({"wrong_magic_is_corrupt_and_deleted", "XYZ",
               std::string("\xD9\xD5\x05\xF9\x20\xA1\x63\xD7", 8) + Be32(0) + Be32(0) + Be32(0),
               OMBREX_CORRUPT, "XYZ", false});
  v.push_back({"absurd_original_size_is_corrupt", "XYZ", Header3(0, s, 0xFFFFFF00), OMBREX_CORRUPT,
               "XYZ", false});
  return v;
}

class HotJournal : public PagerTest, public ::testing::WithParamInterface<HotJournalCase> {};

TEST_P(HotJournal, NextOpenerPlaysItBack) {
  const HotJournalCase &c = GetParam();
  MakeDb(c.db);
  WriteFile(journal_, c.journal);
  PagerFile *p = Open(10, 4);
  void *img = nullptr;
  EXPECT_EQ(c.rc, ombrexpager_get(p, 1, &img));
  EXPECT_EQ(c.after, Layout(ReadFile(db_)));
  EXPECT_EQ(c.journalStays, LiveJournal(journal_));
  if (c.rc == OMBREX_OK) {
    EXPECT_EQ(READLOCK, Stats(p)[PAGER_STAT_LOCK]);
    EXPECT_EQ((int)c.after.size(), ombrexpager_pagecount(p));
    EXPECT_EQ(0, ((unsigned char *)img)[kPage]) << "extra area zeroed";
    ombrexpager_unref(img);
  } else {
    EXPECT_EQ(nullptr, img);
    EXPECT_EQ(UNLOCKED, Stats(p)[PAGER_STAT_LOCK]) << "a failed first get holds no lock";
    // Sticky: every later operation reports it, until the pager is closed.
    EXPECT_EQ(c.rc, ombrexpager_get(p, 1, &img));
    EXPECT_EQ(nullptr, ombrexpager_lookup(p, 1));
    Close(p);
    p = Open();
    EXPECT_EQ(OMBREX_OK, ombrexpager_get(p, 1, &img)) << "a new pager reads again";
    ombrexpager_unref(img);
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, HotJournal, ::testing::ValuesIn(HotJournalCases()),
                         [](const ::testing::TestParamInfo<HotJournalCase> &info) {
                           return std::string(info.param.name);
                         });

TEST_F(PagerTest, AJournalLeftBehindBlocksNewTransactionsUntilRecovered) {
  // Another process's journal appears while we already read: ours cannot be created.
  MakeDb("ab");
  PagerFile *p = Open();
  unsigned char *one = Get(p, 1);
  WriteFile(journal_, "someone else's");
  EXPECT_EQ(OMBREX_CANTOPEN, ombrexpager_write(one));
  EXPECT_EQ(READLOCK, Stats(p)[PAGER_STAT_LOCK]);
  EXPECT_EQ("someone else's", ReadFile(journal_)) << "never overwritten";
  ombrexpager_unref(one);
}

}  // namespace

// ---- A random sequence against a model ------------------------------------------------

// Writes, commits, rollbacks, statement checkpoints, truncations and reopenings in a
// seeded random order through a cache of 10 pages (so pages are recycled all the
// time), checked after every step against a model of what the database must hold.
class PagerModel : public PagerTest, public ::testing::WithParamInterface<int> {};

TEST_P(PagerModel, RandomOperationsMatchTheModel) {
  // --gtest_random_seed=N explores other sequences; the default ones are fixed.
  int base = ::testing::GTEST_FLAG(random_seed);
  unsigned seed = (unsigned)(base ? base : 1) * 131u + (unsigned)GetParam();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::string committed;  // one character per page
  std::string current;    // as the open transaction sees it
  std::string statement;  // current at the start of the checkpoint
  bool inCkpt = false;
  std::string history;
  // Seeds from 6 on run on a temporary database (its journal opens at the first
  // write; it cannot be reopened).
  const bool temp = GetParam() >= 6;
  PagerFile *p = Open(10, 0, 1, temp ? "" : nullptr);
  unsigned char *one = Get(p, 1);
  for (int step = 0; step < 400; step++) {
    int op = (int)(rng() % 100);
    std::string what;
    if (op < 55) {
      unsigned pgno = 1 + (unsigned)(rng() % (current.size() + 3));
      char c = (char)('a' + rng() % 26);
      what = "write " + std::to_string(pgno) + "=" + c;
      unsigned char *img = pgno == 1 ? one : Get(p, pgno);
      ASSERT_EQ(OMBREX_OK, Fill(img, c)) << what;
      if (pgno != 1) ombrexpager_unref(img);
      if (current.size() < pgno) current.resize(pgno, '\0');
      current[pgno - 1] = c;
    } else if (op < 62) {
      what = "commit";
      int rc = ombrexpager_commit(p);
      ASSERT_TRUE(rc == OMBREX_OK || rc == OMBREX_ERROR) << what;
      committed = current;
      inCkpt = false;
    } else if (op < 67) {
      what = "rollback";
      ASSERT_EQ(OMBREX_OK, ombrexpager_rollback(p));
      current = committed;
      inCkpt = false;
    } else if (op < 77) {
      what = "checkpoint begin";
      int rc = ombrexpager_ckpt_begin(p);
      if (inCkpt && Stats(p)[PAGER_STAT_LOCK] == WRITELOCK) {
        ASSERT_EQ(OMBREX_ERROR, rc);
      } else {
        ASSERT_EQ(OMBREX_OK, rc);
        statement = current;
        inCkpt = true;
      }
    } else if (op < 84) {
      what = "checkpoint commit";
      ASSERT_EQ(OMBREX_OK, ombrexpager_ckpt_commit(p));
      inCkpt = false;
    } else if (op < 91) {
      what = "checkpoint rollback";
      ASSERT_EQ(OMBREX_OK, ombrexpager_ckpt_rollback(p));
      if (inCkpt) current = statement;
      inCkpt = false;
    } else if (op < 96) {
      unsigned n = current.empty() ? 0 : (unsigned)(rng() % current.size());
      what = "truncate " + std::to_string(n);
      int rc = ombrexpager_truncate(p, n);
      if (Stats(p)[PAGER_STAT_LOCK] == WRITELOCK) {
        ASSERT_EQ(OMBREX_OK, rc) << what;
        if (n < current.size()) current.resize(n);
      }
    } else if (temp) {
      continue;
    } else {
      what = "reopen";
      ombrexpager_unref(one);  // the last reference rolls back an open transaction
      Close(p);
      current = committed;
      inCkpt = false;
      p = Open(10);
      one = Get(p, 1);
    }
    history += what + "; ";
    if (history.size() > 400) history.erase(0, history.size() - 400);
    SCOPED_TRACE("step " + std::to_string(step) + ": " + history);
    // A page never written reads as zeros; page 1 reads so too until written.
    std::string want = current;
    ASSERT_EQ((int)want.size(), ombrexpager_pagecount(p));
    std::string got = Show(p, (int)want.size());
    ASSERT_EQ(want, got);
    ASSERT_LE(Stats(p)[PAGER_STAT_CACHED], 12) << "the cache stays near its limit";
    ASSERT_EQ(1, Stats(p)[PAGER_STAT_REFERENCED]) << "only page 1 is referenced";
  }
  ombrexpager_unref(one);
  if (temp) return;
  Close(p);
  p = Open(10);
  EXPECT_EQ(committed, Show(p, (int)committed.size()));
}

INSTANTIATE_TEST_SUITE_P(Seeds, PagerModel, ::testing::Range(0, 9));
