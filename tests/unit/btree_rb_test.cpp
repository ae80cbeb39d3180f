// The in-memory tree: the shared backend contract, plus what is particular to memory
// (initial meta values, unsupported operations, lost positions, tables dropped under a
// cursor, balance under sequential inserts, and allocation failures mid-transaction).
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "engine_test.h"
#include "storage/btree_rb.h"
#include "util/testhooks.h"
#include "tree_contract.h"
#include "util/util.h"

static int openMemory(Tree **ppTree) { return ombrexRbtreeOpen(nullptr, 0, 0, ppTree); }

INSTANTIATE_TEST_SUITE_P(Backends, TreeContract,
                         ::testing::Values(TreeFactory{"Memory", openMemory}), treeFactoryName);

namespace {

class MemTreeTest : public ombrex_test::EngineTest {
 public:
  void SetUp() override { ASSERT_EQ(OMBREX_OK, openMemory(&tree)); }
  void TearDown() override {
    ombrex_test::ResetOutOfMemory();  // before the close, which allocates nothing armed
    ombrexBtreeClose(tree);
  }
  int put(TreeCursor *c, const std::string &k, const std::string &d) {
    return ombrexBtreeInsert(c, k.data(), (int)k.size(), d.data(), (int)d.size());
  }
  std::map<std::string, std::string> contents(int iTable) {
    std::map<std::string, std::string> out;
    TreeCursor *c = nullptr;
    if (ombrexBtreeCursor(tree, iTable, 0, &c) != OMBREX_OK) return out;
    int end = 0;
    for (ombrexBtreeFirst(c, &end); !end; ombrexBtreeNext(c, &end)) {
      int nk = 0, nd = 0;
      ombrexBtreeKeySize(c, &nk);
      ombrexBtreeDataSize(c, &nd);
      std::string k(nk, '\0'), d(nd, '\0');
      ombrexBtreeKey(c, 0, nk, k.data());
      ombrexBtreeData(c, 0, nd, d.data());
      out[k] = d;
    }
    ombrexBtreeCloseCursor(c);
    return out;
  }
  std::string integrity() {
    char *z = ombrexBtreeIntegrityCheck(tree, nullptr, 0);
    std::string s = z ? z : "";
    ombrexFree(z);
    return s;
  }
  Tree *tree = nullptr;
};

std::string bigEndian(int v) {
  std::string k(4, '\0');
  for (int i = 0; i < 4; i++) k[i] = (char)((unsigned)v >> (24 - 8 * i));
  return k;
}

TEST_F(MemTreeTest, NewTreeAndUnsupportedOperations) {
  int meta[META_COUNT];
  ASSERT_EQ(OMBREX_OK, ombrexBtreeGetMeta(tree, meta));
  for (int i = 0; i < META_COUNT; i++) EXPECT_EQ(i == META_FILE_FORMAT ? 4 : 0, meta[i]);
  EXPECT_EQ(nullptr, ombrexBtreeGetFilename(tree));
  EXPECT_EQ(nullptr, ombrexBtreePager(tree));
  Tree *other = nullptr;
  ASSERT_EQ(OMBREX_OK, openMemory(&other));
  EXPECT_EQ(OMBREX_INTERNAL, ombrexBtreeCopyFile(tree, other));
  ombrexBtreeClose(other);
  // Meta values are kept outside transactions too, in all ten slots.
  meta[0] = 77;
  ASSERT_EQ(OMBREX_OK, ombrexBtreeUpdateMeta(tree, meta));
  int got[META_COUNT];
  ombrexBtreeGetMeta(tree, got);
  EXPECT_EQ(77, got[0]);
  // Table numbers count up from 3 and are not rewound by a rollback.
  int t = 0;
  ASSERT_EQ(OMBREX_OK, ombrexBtreeBeginTrans(tree));
  ASSERT_EQ(OMBREX_OK, ombrexBtreeCreateTable(tree, &t));
  EXPECT_EQ(3, t);
  ASSERT_EQ(OMBREX_OK, ombrexBtreeRollback(tree));
  ASSERT_EQ(OMBREX_OK, ombrexBtreeCreateTable(tree, &t));
  EXPECT_EQ(4, t);
  // The rolled-back table is gone: no cursor, no drop.
  TreeCursor *c = nullptr;
  EXPECT_EQ(OMBREX_ERROR, ombrexBtreeCursor(tree, 3, 0, &c));
  EXPECT_EQ(nullptr, c);
  EXPECT_EQ(OMBREX_ERROR, ombrexBtreeDropTable(tree, 3));
}

TEST_F(MemTreeTest, OtherCursorsLosePositionOnWrite) {
  TreeCursor *a = nullptr, *b = nullptr;
  ASSERT_EQ(OMBREX_OK, ombrexBtreeCursor(tree, 2, 1, &a));
  ASSERT_EQ(OMBREX_OK, ombrexBtreeCursor(tree, 2, 1, &b));
  ASSERT_EQ(OMBREX_OK, put(a, "k1", "v"));
  ASSERT_EQ(OMBREX_OK, put(a, "k2", "v"));
  int res = 1, n = -1, end = 0;
  ASSERT_EQ(OMBREX_OK, ombrexBtreeMoveto(b, "k1", 2, &res));
  ASSERT_EQ(0, res);
  ASSERT_EQ(OMBREX_OK, ombrexBtreeMoveto(a, "k1", 2, &res));
  ASSERT_EQ(OMBREX_OK, ombrexBtreeDelete(a));  // b stood on the deleted node
  ombrexBtreeKeySize(b, &n);
  EXPECT_EQ(0, n);
  EXPECT_EQ(OMBREX_OK, ombrexBtreeNext(b, &end));
  EXPECT_EQ(1, end);
  // The writer itself continues with the follower of the deleted entry.
  ASSERT_EQ(OMBREX_OK, ombrexBtreeNext(a, &end));
  ASSERT_EQ(0, end);
  ombrexBtreeKeySize(a, &n);
  EXPECT_EQ(2, n);
  ombrexBtreeCloseCursor(a);
  ombrexBtreeCloseCursor(b);
}

TEST_F(MemTreeTest, TableDroppedOrClearedUnderACursor) {
  int t = 0;
  ASSERT_EQ(OMBREX_OK, ombrexBtreeBeginTrans(tree));
  ASSERT_EQ(OMBREX_OK, ombrexBtreeCreateTable(tree, &t));
  TreeCursor *c = nullptr, *r = nullptr;
  ASSERT_EQ(OMBREX_OK, ombrexBtreeCursor(tree, t, 1, &c));
  ASSERT_EQ(OMBREX_OK, ombrexBtreeCursor(tree, t, 0, &r));
  ombrexBtreeCloseCursor(r);
  for (int i = 0; i < 20; i++) ASSERT_EQ(OMBREX_OK, put(c, bigEndian(i), "row"));
  ASSERT_EQ(OMBREX_OK, ombrexBtreeCursor(tree, t, 0, &r));
  int end = 0, n = -1;
  ASSERT_EQ(OMBREX_OK, ombrexBtreeFirst(r, &end));
  ASSERT_EQ(OMBREX_OK, ombrexBtreeClearTable(tree, t));
  ombrexBtreeKeySize(r, &n);
  EXPECT_EQ(0, n);
  ASSERT_EQ(OMBREX_OK, ombrexBtreeCommit(tree));
  ombrexBtreeCloseCursor(r);

  ASSERT_EQ(OMBREX_OK, ombrexBtreeBeginTrans(tree));
  ASSERT_EQ(OMBREX_OK, put(c, "x", "y"));
  ASSERT_EQ(OMBREX_OK, ombrexBtreeDropTable(tree, t));
  // The cursor outlives its table: it answers, but touches nothing.
  int res = 0;
  EXPECT_EQ(OMBREX_ABORT, ombrexBtreeMoveto(c, "x", 1, &res));
  EXPECT_EQ(OMBREX_ABORT, put(c, "x", "y"));
  EXPECT_EQ(OMBREX_ABORT, ombrexBtreeFirst(c, &end));
  EXPECT_EQ(OMBREX_OK, ombrexBtreeNext(c, &end));
  EXPECT_EQ(1, end);
  // Rolling back brings the table back; the old cursor stays detached.
  ASSERT_EQ(OMBREX_OK, ombrexBtreeRollback(tree));
  EXPECT_EQ(OMBREX_ABORT, ombrexBtreeFirst(c, &end));
  EXPECT_TRUE(contents(t).empty());
  ombrexBtreeCloseCursor(c);
}

TEST_F(MemTreeTest, OrderedInsertsAndDeletesStayBalanced) {
  TreeCursor *c = nullptr;
  ASSERT_EQ(OMBREX_OK, ombrexBtreeCursor(tree, 2, 1, &c));
  for (int i = 0; i < 5000; i++) ASSERT_EQ(OMBREX_OK, put(c, bigEndian(i), "d"));
  EXPECT_EQ("", integrity());
  for (int i = 0; i < 5000; i += 3) {
    int res = 1;
    std::string k = bigEndian(i);
    ASSERT_EQ(OMBREX_OK, ombrexBtreeMoveto(c, k.data(), 4, &res));
    ASSERT_EQ(0, res);
    ASSERT_EQ(OMBREX_OK, ombrexBtreeDelete(c));
  }
  EXPECT_EQ("", integrity());
  EXPECT_EQ(5000u - 1667u, contents(2).size());
  // Deleting the largest entry leaves the cursor so that stepping back gives the new largest.
  int end = 0, res = 0;
  ASSERT_EQ(OMBREX_OK, ombrexBtreeLast(c, &end));
  ASSERT_EQ(OMBREX_OK, ombrexBtreeDelete(c));
  ASSERT_EQ(OMBREX_OK, ombrexBtreePrevious(c, &end));
  ASSERT_EQ(0, end);
  std::string k(4, '\0');
  ombrexBtreeKey(c, 0, 4, k.data());
  EXPECT_EQ(bigEndian(4997), k);
  ASSERT_EQ(OMBREX_OK, ombrexBtreeMoveto(c, k.data(), 4, &res));
  ombrexBtreeCloseCursor(c);
  // The check finds a broken colouring and describes the tree.
  ASSERT_EQ(1, ombrexTestRbtreeFlipColour(tree, 2));
  std::string report = integrity();
  size_t at = report.find("Different black-heights at ");
  ASSERT_NE(std::string::npos, at) << report;
  EXPECT_TRUE(ombrexIsDigit(report[at + 27])) << report;
  EXPECT_NE(std::string::npos, report.find(" B \n")) << report;
}

// Every write, with each of its allocations failing in turn, answers OMBREX_NOMEM and
// leaves the tree as it was; the transaction then still rolls back cleanly.
TEST_F(MemTreeTest, AllocationFailuresLeaveTheTreeIntact) {
  int t = 0;
  TreeCursor *c = nullptr;
  ASSERT_EQ(OMBREX_OK, ombrexBtreeCreateTable(tree, &t));
  ASSERT_EQ(OMBREX_OK, ombrexBtreeCursor(tree, t, 1, &c));
  for (int i = 0; i < 40; i++) ASSERT_EQ(OMBREX_OK, put(c, bigEndian(i * 2), "orig"));
  ombrexBtreeCloseCursor(c);
  const auto original = contents(t);

  struct Step {
    const char *name;
    int (*run)(MemTreeTest *, Tree *, int);
  } steps[] = {
      {"insert new", [](MemTreeTest *f, Tree *tr, int tb) {
         TreeCursor *cc = nullptr;
         int rc = ombrexBtreeCursor(tr, tb, 1, &cc);
         if (rc == OMBREX_OK) rc = f->put(cc, bigEndian(7), "new");
         ombrexBtreeCloseCursor(cc);
         return rc;
       }},
      {"replace", [](MemTreeTest *f, Tree *tr, int tb) {
         TreeCursor *cc = nullptr;
         int rc = ombrexBtreeCursor(tr, tb, 1, &cc);
         if (rc == OMBREX_OK) rc = f->put(cc, bigEndian(8), "replaced");
         ombrexBtreeCloseCursor(cc);
         return rc;
       }},
      {"delete", [](MemTreeTest *, Tree *tr, int tb) {
         TreeCursor *cc = nullptr;
         int res = 0;
         std::string k = bigEndian(10);
         int rc = ombrexBtreeCursor(tr, tb, 1, &cc);
         if (rc == OMBREX_OK) rc = ombrexBtreeMoveto(cc, k.data(), 4, &res);
         if (rc == OMBREX_OK) rc = ombrexBtreeDelete(cc);
         ombrexBtreeCloseCursor(cc);
         return rc;
       }},
      {"clear", [](MemTreeTest *, Tree *tr, int tb) { return ombrexBtreeClearTable(tr, tb); }},
      {"drop", [](MemTreeTest *, Tree *tr, int tb) { return ombrexBtreeDropTable(tr, tb); }},
      {"create", [](MemTreeTest *, Tree *tr, int) {
         int n = 0;
         return ombrexBtreeCreateTable(tr, &n);
       }},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(s.name);
    bool succeeded = false;
    for (int n = 1; n < 100 && !succeeded; n++) {
      ASSERT_EQ(OMBREX_OK, ombrexBtreeBeginTrans(tree));
      ASSERT_EQ(OMBREX_OK, ombrexBtreeBeginCkpt(tree));
      ombrexTestMallocCountdown = n;
      int rc = s.run(this, tree, t);
      bool injected = ombrexTestMallocCountdown == 0;
      ombrexTestMallocCountdown = 0;
      if (rc == OMBREX_OK) {
        succeeded = !injected;
      } else {
        EXPECT_TRUE(rc == OMBREX_NOMEM && injected) << "rc " << rc << " at allocation " << n;
        EXPECT_EQ(original, contents(t)) << "partial change at allocation " << n;
      }
      EXPECT_EQ("", integrity());
      ASSERT_EQ(OMBREX_OK, ombrexBtreeCommitCkpt(tree));
      ASSERT_EQ(OMBREX_OK, ombrexBtreeRollback(tree));
      EXPECT_EQ(original, contents(t));
    }
    EXPECT_TRUE(succeeded);
  }
}

}  // namespace

namespace {

// An entry's data is replaced, replaced again, deleted and cleared inside transactions
// and checkpoints: each rollback brings back exactly the data of its starting point
// (including the data the entry was created with), without leaking any block.
TEST_F(MemTreeTest, RollbackRestoresReplacedDataThroughEveryChain) {
  int t = 0;
  TreeCursor *c = nullptr;
  ASSERT_EQ(OMBREX_OK, ombrexBtreeCreateTable(tree, &t));
  ASSERT_EQ(OMBREX_OK, ombrexBtreeCursor(tree, t, 1, &c));
  ASSERT_EQ(OMBREX_OK, put(c, "a", "created with a"));
  ASSERT_EQ(OMBREX_OK, put(c, "b", "created with b"));
  ASSERT_EQ(OMBREX_OK, put(c, "e", ""));
  const auto committed = contents(t);
  auto del = [&](const std::string &k) {
    int res = 1;
    ASSERT_EQ(OMBREX_OK, ombrexBtreeMoveto(c, k.data(), (int)k.size(), &res));
    ASSERT_EQ(0, res);
    ASSERT_EQ(OMBREX_OK, ombrexBtreeDelete(c));
  };

  // Transaction: replace twice, then delete; an empty entry gets data; then roll back.
  ASSERT_EQ(OMBREX_OK, ombrexBtreeBeginTrans(tree));
  ASSERT_EQ(OMBREX_OK, put(c, "a", "first replacement, longer than the original"));
  ASSERT_EQ(OMBREX_OK, put(c, "a", "2nd"));
  del("a");
  ASSERT_EQ(OMBREX_OK, put(c, "e", "now with data"));
  ASSERT_EQ(OMBREX_OK, put(c, "b", ""));
  // Checkpoint inside it: the deleted key comes back new, b changes again, all cleared.
  ASSERT_EQ(OMBREX_OK, ombrexBtreeBeginCkpt(tree));
  ASSERT_EQ(OMBREX_OK, put(c, "a", "new node for a"));
  ASSERT_EQ(OMBREX_OK, put(c, "b", "ckpt b"));
  ASSERT_EQ(OMBREX_OK, ombrexBtreeClearTable(tree, t));
  EXPECT_TRUE(contents(t).empty());
  ASSERT_EQ(OMBREX_OK, ombrexBtreeRollbackCkpt(tree));
  EXPECT_EQ((std::map<std::string, std::string>{{"b", ""}, {"e", "now with data"}}), contents(t));
  ASSERT_EQ(OMBREX_OK, ombrexBtreeRollback(tree));
  EXPECT_EQ(committed, contents(t));
  EXPECT_EQ("", integrity());

  // Committed replacements outside and inside a transaction, then a rolled-back one.
  ASSERT_EQ(OMBREX_OK, put(c, "a", "outside"));
  ASSERT_EQ(OMBREX_OK, ombrexBtreeBeginTrans(tree));
  ASSERT_EQ(OMBREX_OK, put(c, "b", "kept"));
  ASSERT_EQ(OMBREX_OK, ombrexBtreeCommit(tree));
  const auto later = contents(t);
  ASSERT_EQ(OMBREX_OK, ombrexBtreeBeginTrans(tree));
  ASSERT_EQ(OMBREX_OK, put(c, "a", "dropped"));
  ASSERT_EQ(OMBREX_OK, put(c, "b", "dropped too"));
  del("b");
  ASSERT_EQ(OMBREX_OK, ombrexBtreeRollback(tree));
  EXPECT_EQ(later, contents(t));
  EXPECT_EQ("outside", later.at("a"));
  EXPECT_EQ("kept", later.at("b"));
  ombrexBtreeCloseCursor(c);
}

}  // namespace
