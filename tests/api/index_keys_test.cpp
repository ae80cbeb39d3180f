// Index keys agree with the rows they point at: a computed real is stored in its row
// as its "%.15g" text, and its index entry must encode that same text, so that
// UPDATE and DELETE find the entry again and an index lookup finds the row.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "storage/btree.h"
#include "sql/build.h"
#include "util/hash.h"
#include "api/main.h"
#include "sql_runner.h"

using ombrex_test::MemoryDb;

namespace {

struct IndexKeys : MemoryDb {
  // Number of entries in the tree of index zName of the main database, -1 when the
  // index or its tree cannot be reached.
  int IndexEntries(const char *zName) {
    Connection *db = db_;
    Index *pIdx = (Index *)ombrexHashFind(&db->dbs[0].indices, zName, (int)strlen(zName) + 1);
    if (pIdx == nullptr) return -1;
    TreeCursor *pCur = nullptr;
    if (ombrexBtreeCursor(db->dbs[0].tree, pIdx->rootPage, 0, &pCur) != OMBREX_OK) return -1;
    int n = 0, end = 0;
    ombrexBtreeFirst(pCur, &end);
    while (!end) {
      n++;
      ombrexBtreeNext(pCur, &end);
    }
    ombrexBtreeCloseCursor(pCur);
    return n;
  }
};

TEST_F(IndexKeys, ComputedRealsLeaveNoStaleEntries) {
  ASSERT_EQ("", Run("CREATE TABLE t(a); CREATE INDEX i ON t(a);"
                    "INSERT INTO t VALUES(1.0/3); INSERT INTO t VALUES(2.0/3);"));
  EXPECT_EQ(2, IndexEntries("i"));
  // The index finds what a full scan finds.
  EXPECT_EQ("0.333333333333333", Run("SELECT a FROM t WHERE a = 0.333333333333333"));
  EXPECT_EQ("0.333333333333333", Run("SELECT a FROM t WHERE +a = 0.333333333333333"));
  ASSERT_EQ("", Run("UPDATE t SET a = a * 3 WHERE a < 0.5"));
  EXPECT_EQ(2, IndexEntries("i"));
  EXPECT_EQ("0.999999999999999\n0.666666666666667", Run("SELECT a FROM t ORDER BY rowid"));
  EXPECT_EQ("0.666666666666667", Run("SELECT a FROM t WHERE a = 0.666666666666667"));
  ASSERT_EQ("", Run("DELETE FROM t WHERE a > 0.9"));
  EXPECT_EQ(1, IndexEntries("i"));
  ASSERT_EQ("", Run("DELETE FROM t"));
  EXPECT_EQ(0, IndexEntries("i"));
}

}  // namespace
