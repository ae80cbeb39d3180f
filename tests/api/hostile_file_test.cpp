// Damaged and unusual database files from elsewhere: each fixture is a small image
// built field by field (tests/support/crafted_files.h) or a sound file with one field
// changed. Whatever the damage, a statement answers with a code and a message, never
// loops, never grows the file past what it asks for, and a write never spreads the
// damage further.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine_test.h"
#include "crafted_files.h"
#include "ombrex.h"
#include "page_files.h"
#include "sql_runner.h"
#include "temp_dir.h"

using ombrex_test::CraftedFile;
using ombrex_test::Get32In;
using ombrex_test::TempDir;

namespace {

class HostileFile : public ombrex_test::EngineTest {
 protected:
  void TearDown() override { Close(); }
  void Write(const std::string &image) { ombrex_test::WriteFile(path_, image); }
  // Opens the file; a refusal is a test failure.
  void Open() {
    Close();
    char *zErr = nullptr;
    db_ = ombrex_open(path_.c_str(), 0, &zErr);
    ASSERT_NE(nullptr, db_) << (zErr ? zErr : "");
    ombrex_freemem(zErr);
  }
  void Close() {
    if (db_) ombrex_close(db_);
    db_ = nullptr;
  }
  std::string Run(const std::string &sql) { return ombrex_test::Run(db_, sql); }
  std::string Image() { return ombrex_test::ReadFile(path_); }
  long long FileSize() {
    struct stat st;
    return stat(path_.c_str(), &st) == 0 ? (long long)st.st_size : -1;
  }

  // A sound file: table t(x) of `rows` rows (150: a root over leaves; 1500: a root over
  // interior pages over leaves), one more row on an overflow chain. Returns t's root.
  int WriteSoundTable(int rows = 150) {
    Close();
    unlink(path_.c_str());
    Open();
    EXPECT_EQ("", Run("BEGIN; CREATE TABLE t(x);"));
    for (int i = 0; i < rows; i++) {
      Run("INSERT INTO t VALUES('" + std::to_string(i) + std::string(40, 'r') + "')");
    }
    EXPECT_EQ("", Run("INSERT INTO t VALUES('" + std::string(1500, 'o') + "'); COMMIT"));
    int root = std::stoi(Run("SELECT rootpage FROM ombrex_master WHERE name = 't'"));
    Close();
    return root;
  }

  TempDir dir_;
  std::string path_ = dir_.File("hostile.db");
  ombrex *db_ = nullptr;
};

// A file of page 1 alone (no schema root yet) with meta values in either byte order, at
// every format level. The first write keeps the file's byte order, an old level is
// upgraded once (no upgrade started from inside the upgrade), and the file reads back.
TEST_F(HostileFile, OnePageFileInEitherByteOrderIsWrittenAtEveryLevel) {
  for (bool swapped : {false, true}) {
    for (uint32_t level : {0u, 1u, 2u, 3u, 4u}) {
      SCOPED_TRACE(std::string(swapped ? "other byte order" : "host order") + ", level " +
                   std::to_string(level));
      CraftedFile f(1, swapped);
      f.SetMeta(1, 7);  // schema cookie
      f.SetMeta(2, level);
      Write(f.bytes());
      ASSERT_NO_FATAL_FAILURE(Open());
      EXPECT_EQ("0", Run("SELECT count(*) FROM ombrex_master"));
      Close();
      uint32_t stored = Get32In(Image(), 64, swapped);
      EXPECT_EQ(level == 1 || level == 2 ? 4u : level, stored)
          << "an old level is stored as the current one after the upgrade";
      ASSERT_NO_FATAL_FAILURE(Open());
      EXPECT_EQ("a", Run("CREATE TABLE t(x); INSERT INTO t VALUES('a'); SELECT * FROM t"));
      ASSERT_NO_FATAL_FAILURE(Open());
      EXPECT_EQ("a", Run("SELECT * FROM t"));
      EXPECT_EQ("ok", Run("PRAGMA integrity_check"));
      Close();
      EXPECT_EQ(0xDAE37528u, Get32In(Image(), 48, swapped)) << "the magic keeps its order";
    }
  }
}

// A schema cookie at the edges of its range (the next one wraps around; a negative one
// is a value, never a jump label): a schema change is made, seen by a later
// connection, and the file stays sound.
TEST_F(HostileFile, SchemaCookieAtTheEdgeOfItsRangeStillChanges) {
  for (uint32_t cookie : {0x7FFFFFFFu, 0x7FFFFFFEu, 0x80000000u, 0xFFFFFFFFu, 0xFFFFFFFEu}) {
    SCOPED_TRACE("cookie " + std::to_string(cookie));
    WriteSoundTable();
    CraftedFile f(Image(), false);
    f.SetMeta(1, cookie);
    Write(f.bytes());
    ASSERT_NO_FATAL_FAILURE(Open());
    EXPECT_EQ("151", Run("SELECT count(*) FROM t"));
    EXPECT_EQ("", Run("CREATE TABLE u(y); INSERT INTO u VALUES(1)"));
    ASSERT_NO_FATAL_FAILURE(Open());
    EXPECT_EQ("1", Run("SELECT y FROM u"));
    EXPECT_EQ("ok", Run("PRAGMA integrity_check"));
    Close();
    EXPECT_NE(cookie, Get32In(Image(), 60, false));
    // VACUUM's copy takes the cookie after the database's own.
    Write(f.bytes());
    ASSERT_NO_FATAL_FAILURE(Open());
    EXPECT_EQ("", Run("VACUUM"));
    EXPECT_EQ("151", Run("SELECT count(*) FROM t"));
    Close();
    EXPECT_EQ(cookie + 1u, Get32In(Image(), 60, false));
  }
}

// A page that is both the left child of a root cell and the root's right child, as two
// cursors of one self-join see it: every read of the table is refused as corrupt, and
// so is every write, which leaves the file as it was (no page freed twice).
TEST_F(HostileFile, PageNamedTwiceByItsParentIsCorruptForReadsAndWrites) {
  int root = WriteSoundTable();
  CraftedFile f(Image(), false);
  std::vector<int> cells = f.CellOffsets(root);
  ASSERT_GE(cells.size(), 2u) << "the root is interior";
  f.Put32(root, 0, f.Get32(root, cells.back()));
  Write(f.bytes());
  ASSERT_NO_FATAL_FAILURE(Open());
  const char *kCorrupt = "error: CORRUPT database disk image is malformed";
  for (const char *sql : {"SELECT count(*) FROM t", "SELECT count(*) FROM t a, t b",
                          "SELECT max(x) FROM t", "SELECT x FROM t ORDER BY x DESC LIMIT 1",
                          "DELETE FROM t", "DELETE FROM t WHERE x > '5'", "DROP TABLE t",
                          "INSERT INTO t VALUES('zzz')", "VACUUM"}) {
    SCOPED_TRACE(sql);
    std::string out = Run(sql);
    if (std::string(sql) == "VACUUM") {
      EXPECT_EQ("error: ERROR unable to vacuum database - database disk image is malformed", out);
    } else {
      EXPECT_EQ(kCorrupt, out);
    }
  }
  Close();
  EXPECT_TRUE(f.bytes() == Image()) << "nothing was written into the damaged file";
}

// A leaf that two interior pages both name: clearing the table meets it twice and is
// refused instead of putting the page on the free list twice.
TEST_F(HostileFile, ClearingATableThatReachesAPageTwiceIsCorrupt) {
  int root = WriteSoundTable(1500);
  CraftedFile f(Image(), false);
  std::vector<int> cells = f.CellOffsets(root);
  ASSERT_GE(cells.size(), 2u);
  int a = (int)f.Get32(root, cells[0]), b = (int)f.Get32(root, cells[1]);
  ASSERT_FALSE(f.CellOffsets(a).empty());
  ASSERT_NE(0u, f.Get32(a, f.CellOffsets(a)[0])) << "the root's children are interior";
  // A's last child becomes B's second leaf, so that it is already free (and not the
  // free-list trunk) when B's turn comes.
  f.Put32(a, f.CellOffsets(a).back(), f.Get32(b, f.CellOffsets(b)[1]));
  Write(f.bytes());
  ASSERT_NO_FATAL_FAILURE(Open());
  // A scan in either direction meets the page's entries out of key order.
  for (const char *sql : {"SELECT count(*) FROM t", "SELECT x FROM t ORDER BY rowid DESC",
                          "SELECT max(x) FROM t"}) {
    EXPECT_EQ("error: CORRUPT database disk image is malformed", Run(sql).substr(0, 60)) << sql;
  }
  EXPECT_EQ("error: CORRUPT database disk image is malformed", Run("DELETE FROM t"));
  EXPECT_EQ("error: CORRUPT database disk image is malformed", Run("DROP TABLE t"));
  Close();
  EXPECT_TRUE(f.bytes() == Image()) << "the refused clearing was rolled back";
}

// Page numbers beyond the end of the file, in each place a page number is stored: the
// schema row's root page, a child link, the right child, a neighbour taken by a balance,
// an overflow link and the free-list head. No write follows them (the file does not grow), and the integrity
// check reports instead of failing.
TEST_F(HostileFile, PageNumbersBeyondTheFileAreCorruptBeforeAnyWriteFollowsThem) {
  constexpr uint32_t kFar = 65002;
  struct Case {
    const char *name;
    void (*damage)(CraftedFile &f, int root);
  };
  const Case kCases[] = {
      {"left child", [](CraftedFile &f, int root) { f.Put32(root, f.CellOffsets(root)[0], kFar); }},
      {"right child", [](CraftedFile &f, int root) { f.Put32(root, 0, kFar); }},
      // The neighbour of the last leaf, where new rows go: balancing that leaf takes its
      // neighbours as they are named, without descending into them.
      {"neighbour of the last leaf",
       [](CraftedFile &f, int root) { f.Put32(root, f.CellOffsets(root).back(), kFar); }},
      {"overflow link",
       [](CraftedFile &f, int root) {
         // The last leaf holds the long row last; its overflow link is at cell offset 248.
         int leaf = (int)f.Get32(root, 0);
         f.Put32(leaf, f.CellOffsets(leaf).back() + 248, kFar);
       }},
      {"free-list head", [](CraftedFile &f, int) { f.SetFreeList(kFar, 1); }},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    int root = WriteSoundTable();
    CraftedFile f(Image(), false);
    c.damage(f, root);
    Write(f.bytes());
    long long size = FileSize();
    ASSERT_NO_FATAL_FAILURE(Open());
    // Two rows of 200 bytes overfill the last leaf, which is then balanced.
    const std::string longRow = "INSERT INTO t VALUES('" + std::string(200, 'n') + "')";
    for (const std::string &sql : {std::string("INSERT INTO t VALUES('new row')"), longRow, longRow,
                                   std::string("UPDATE t SET x = x || 'grown past the local part of a cell'"),
                                   std::string("DELETE FROM t WHERE rowid % 2 = 0"),
                                   std::string("CREATE TABLE u(y)"), std::string("DROP TABLE t")}) {
      Run(sql);
    }
    std::string report = Run("PRAGMA integrity_check");
    EXPECT_NE("ok", report);
    EXPECT_EQ(std::string::npos, report.find("error:")) << report;
    Close();
    EXPECT_LE(FileSize(), size + 2 * CraftedFile::kPage) << "the file did not grow toward the far page";
  }
  // A schema row naming a root beyond the file, in a crafted file of two pages.
  CraftedFile f(2, false);
  f.SetNode(2, 0, {{0, CraftedFile::RowKey(1),
                    CraftedFile::SchemaRow("table", "t", std::to_string(kFar), "CREATE TABLE t(x)")}});
  Write(f.bytes());
  ASSERT_NO_FATAL_FAILURE(Open());
  EXPECT_EQ("error: CORRUPT database disk image is malformed", Run("INSERT INTO t VALUES(1)"));
  EXPECT_EQ("error: CORRUPT database disk image is malformed", Run("DROP TABLE t"));
  EXPECT_EQ(0u, Run("PRAGMA integrity_check").find("*** in database main ***"));
  Close();
  EXPECT_EQ(2 * CraftedFile::kPage, FileSize());
}

// Overflow chains that several rows share. Each cell's copy of the long row's local part
// and link makes it read the long row's whole chain: a scan over the table stops with
// OMBREX_CORRUPT once the chains it has read exceed what the file holds (instead of
// reading the long chain once per row), a chain that goes on past the end of its row's
// payload is corrupt, and clearing the table meets a shared page a second time and is
// refused instead of putting it on the free list twice.
TEST_F(HostileFile, OverflowChainsSharedByRowsAreCorrupt) {
  const std::string kCorrupt = "error: CORRUPT database disk image is malformed";
  // Table t: row 1 of 100,000 bytes (a chain of 98 pages), then 200 rows of 300 bytes
  // (one overflow page each).
  auto writeFile = [&]() {
    Close();
    unlink(path_.c_str());
    Open();
    EXPECT_EQ("", Run("BEGIN; CREATE TABLE t(x); INSERT INTO t VALUES('" +
                      std::string(100000, 'L') + "')"));
    for (int i = 0; i < 200; i++) Run("INSERT INTO t VALUES('" + std::string(300, 's') + "')");
    EXPECT_EQ("", Run("COMMIT"));
    int root = std::stoi(Run("SELECT rootpage FROM ombrex_master WHERE name = 't'"));
    Close();
    return root;
  };
  // Every cell of the tree under pgno, as (page, offset).
  std::vector<std::pair<int, int>> cells;
  auto collect = [&](auto &self, const CraftedFile &f, int pgno) -> void {
    for (int at : f.CellOffsets(pgno)) {
      if (f.Get32(pgno, at) != 0) self(self, f, (int)f.Get32(pgno, at));
      cells.push_back({pgno, at});
    }
    if (f.Get32(pgno, 0) != 0) self(self, f, (int)f.Get32(pgno, 0));
  };
  auto cellAt = [](std::pair<int, int> c) { return (size_t)(c.first - 1) * CraftedFile::kPage + c.second; };
  int root = writeFile();
  CraftedFile sound(Image(), false);
  collect(collect, sound, root);
  ASSERT_EQ(201u, cells.size());
  const std::string &img = sound.bytes();
  auto longCell = std::find_if(cells.begin(), cells.end(), [&](std::pair<int, int> c) {
    return img.compare(cellAt(c) + 12, 4, CraftedFile::RowKey(1)) == 0;
  });
  ASSERT_NE(cells.end(), longCell);
  long long pages = (long long)img.size() / CraftedFile::kPage;

  // Every short row made a copy of the long one (its own rowid kept).
  {
    std::string damaged = img;
    for (auto c : cells) {
      damaged.replace(cellAt(c) + 9, 3, img, cellAt(*longCell) + 9, 3);
      damaged.replace(cellAt(c) + 16, 236, img, cellAt(*longCell) + 16, 236);
    }
    Write(damaged);
    ASSERT_NO_FATAL_FAILURE(Open());
    long long rows = 0;
    char *zErr = nullptr;
    int rc = ombrex_exec(
        db_, "SELECT length(x) FROM t",
        [](void *arg, int, char **, char **) {
          ++*(long long *)arg;
          return 0;
        },
        &rows, &zErr);
    EXPECT_EQ(OMBREX_CORRUPT, rc) << (zErr ? zErr : "");
    ombrex_freemem(zErr);
    // Each row read 98 pages: no more rows than fit in a few passes over the file.
    EXPECT_LE(rows * 98, 3 * pages) << rows << " rows of " << pages << " pages";
    EXPECT_EQ("201", Run("SELECT count(*) FROM t")) << "a scan that reads no row is sound";
    Close();
  }
  // One short row's overflow page goes on into the long chain, past its 300 bytes.
  auto shortCell = longCell == cells.begin() ? cells.end() - 1 : cells.begin();
  {
    CraftedFile f(img, false);
    f.Put32((int)f.Get32(shortCell->first, shortCell->second + 248), 0,
            f.Get32(longCell->first, longCell->second + 248));
    Write(f.bytes());
    ASSERT_NO_FATAL_FAILURE(Open());
    EXPECT_EQ(kCorrupt, Run("SELECT length(x) FROM t"));
    Close();
  }
  // Two short rows share one overflow page: the file is large enough for the free-list
  // count to hold the page freed twice.
  {
    auto other = shortCell == cells.begin() ? shortCell + 1 : shortCell - 1;
    ASSERT_NE(longCell, other);
    CraftedFile f(img, false);
    f.Put32(shortCell->first, shortCell->second + 248, f.Get32(other->first, other->second + 248));
    Write(f.bytes());
    ASSERT_NO_FATAL_FAILURE(Open());
    EXPECT_EQ(kCorrupt, Run("DELETE FROM t"));
    EXPECT_EQ(kCorrupt, Run("DROP TABLE t"));
    Close();
    EXPECT_TRUE(f.bytes() == Image()) << "the refused clearing was rolled back";
  }
}

// A file of thousands of pages that no tree uses: the integrity check names the first
// hundred problems and says in its last line that it stopped, as one result row.
TEST_F(HostileFile, IntegrityCheckOfAFileFullOfUnusedPagesIsBounded) {
  WriteSoundTable();
  Write(Image() + std::string(5000 * CraftedFile::kPage, '\0'));
  ASSERT_NO_FATAL_FAILURE(Open());
  std::string report = Run("PRAGMA integrity_check");
  EXPECT_EQ(0u, report.find("*** in database main ***\n")) << report.substr(0, 200);
  size_t last = report.rfind('\n');
  EXPECT_EQ(last + 1, report.find("Too many problems: the report stops after 100 of ", last + 1));
  EXPECT_EQ(101, std::count(report.begin(), report.end(), '\n'));
}

}  // namespace
