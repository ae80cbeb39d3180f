// The tree backend contract, checked through the operation tables only. The central
// case drives a seeded random sequence of inserts (one by one and in runs of increasing
// keys), deletes, seeks and steps, inside transactions and statement checkpoints that
// are committed or rolled back at random, against a std::map model, and runs the
// integrity check after every batch.
#include "tree_contract.h"

#include <iterator>
#include <map>
#include <random>
#include <vector>

#include "ombrex.h"

namespace {

using Entries = std::map<std::string, std::string>;
using Model = std::map<int, Entries>;

// What a fetch lends is a prefix of what the copying read gave, and all of it when the
// entry is small (key and data together within 236 bytes, what a file cell holds).
void expectLent(const std::string &whole, TreeCursor *c,
                const char *(*fetch)(TreeCursor *, int *, int *)) {
  int nKey = 0, nData = 0;
  ombrexBtreeKeySize(c, &nKey);
  ombrexBtreeDataSize(c, &nData);
  int size = -1, avail = -1;
  const char *z = fetch(c, &size, &avail);
  EXPECT_EQ((int)whole.size(), size);
  ASSERT_GE(avail, 0);
  ASSERT_LE(avail, size);
  if (avail > 0) {
    ASSERT_NE(nullptr, z);
    EXPECT_EQ(whole.substr(0, avail), std::string(z, avail));
  }
  if (nKey + nData <= 236) {
    EXPECT_EQ(size, avail);
  }
}

std::string keyOf(TreeCursor *c) {
  int n = -1;
  EXPECT_EQ(OMBREX_OK, ombrexBtreeKeySize(c, &n));
  std::string s(n > 0 ? n : 0, '\0');
  if (n > 0) {
    EXPECT_EQ(n, ombrexBtreeKey(c, 0, n, s.data()));
  }
  expectLent(s, c, ombrexBtreeKeyFetch);
  return s;
}

std::string dataOf(TreeCursor *c) {
  int n = -1;
  EXPECT_EQ(OMBREX_OK, ombrexBtreeDataSize(c, &n));
  std::string s(n > 0 ? n : 0, '\0');
  if (n > 0) {
    EXPECT_EQ(n, ombrexBtreeData(c, 0, n, s.data()));
  }
  expectLent(s, c, ombrexBtreeDataFetch);
  return s;
}

// Sizes are passed explicitly, so keys and data may contain zero bytes.
int insert(TreeCursor *c, const std::string &k, const std::string &d) {
  return ombrexBtreeInsert(c, k.data(), (int)k.size(), d.data(), (int)d.size());
}

// Returns where the cursor landed: 0 on the key itself, negative on a smaller entry, positive on a
// larger one. On an empty table the answer is negative.
int seek(TreeCursor *c, const std::string &k) {
  int res = 99;
  EXPECT_EQ(OMBREX_OK, ombrexBtreeMoveto(c, k.data(), (int)k.size(), &res));
  return res;
}

// Reads the whole table forward and checks that reading it backward gives the same.
Entries scan(Tree *tree, int iTable) {
  Entries out;
  TreeCursor *c = nullptr;
  EXPECT_EQ(OMBREX_OK, ombrexBtreeCursor(tree, iTable, 0, &c));
  if (c == nullptr) return out;
  int end = 0;
  std::vector<std::string> order;
  EXPECT_EQ(OMBREX_OK, ombrexBtreeFirst(c, &end));
  while (!end) {
    std::string k = keyOf(c);
    order.push_back(k);
    out[k] = dataOf(c);
    EXPECT_EQ(OMBREX_OK, ombrexBtreeNext(c, &end));
  }
  // The map keeps one entry per key, so a key visited twice shows up as a difference in size:
  // visiting a, b, a gives 3 against 2.
  EXPECT_EQ(order.size(), out.size()) << "keys out of order or repeated";
  std::vector<std::string> back;
  EXPECT_EQ(OMBREX_OK, ombrexBtreeLast(c, &end));
  while (!end) {
    back.push_back(keyOf(c));
    EXPECT_EQ(OMBREX_OK, ombrexBtreePrevious(c, &end));
  }
  // The backward walk is compared in reverse, so an entry skipped or repeated in just one
  // direction is caught.
  EXPECT_EQ(order, std::vector<std::string>(back.rbegin(), back.rend()));
  ombrexBtreeCloseCursor(c);
  return out;
}

// The check is given every table of the model: a file backend walks the trees from
// these roots and reports any page that none of them reaches.
void expectIntegrity(Tree *tree, const Model &m) {
  std::vector<int> roots;
  for (const auto &entry : m) roots.push_back(entry.first);
  char *z = ombrexBtreeIntegrityCheck(tree, roots.data(), (int)roots.size());
  // A null result means no complaint; otherwise the text becomes the failure message before it is
  // freed.
  EXPECT_EQ(nullptr, z) << z;
  ombrex_freemem(z);
}

void expectModel(Tree *tree, const Model &m) {
  // Visits the tables in the model only; a dropped table is not opened.
  for (const auto &[iTable, entries] : m) {
    SCOPED_TRACE("table " + std::to_string(iTable));
    EXPECT_EQ(entries, scan(tree, iTable));
  }
}

// Keys from a small alphabet that includes the extreme byte values, so that unsigned
// comparison, embedded zeros and prefixes are all exercised; collisions are frequent.
std::string randomKey(std::mt19937 &rng) {
  // A brace list adds no terminating zero, so sizeof gives exactly the seven listed bytes.
  static const char kAlphabet[] = {'\x00', '\x01', 'a', 'b', '\x7f', '\x80', '\xff'};
  // Lengths run from 0 to 6, so the empty key occurs too.
  int n = (int)(rng() % 7);
  std::string k;
  for (int i = 0; i < n; i++) k += kAlphabet[rng() % sizeof(kAlphabet)];
  return k;
}

// Data is never empty (the file backend refuses an entry with both key and data
// empty); now and then it is long enough to need overflow pages in a file.
std::string randomData(std::mt19937 &rng) {
  // About one value in 16 has 1500 to 4499 bytes; the others have 1 to 40.
  int n = rng() % 16 == 0 ? 1500 + (int)(rng() % 3000) : 1 + (int)(rng() % 40);
  std::string d(n, '\0');
  for (char &ch : d) ch = (char)(rng() & 0xff);
  return d;
}

// Checks the cursor against the model after a seek of key k that answered res.
void checkSeek(TreeCursor *c, const Entries &m, const std::string &k, int res) {
  // With no entry to stand on, the seek must answer negative and the key size must read as 0.
  if (m.empty()) {
    EXPECT_LT(res, 0);
    int n = -1;
    ombrexBtreeKeySize(c, &n);
    EXPECT_EQ(0, n);
    return;
  }
  std::string at = keyOf(c);
  // Finds the first entry not below k. With entries a and c and k = b this is c, so a negative
  // answer must leave the cursor on a, and a positive one on c.
  auto lb = m.lower_bound(k);
  if (res == 0) {
    EXPECT_EQ(k, at);
    ASSERT_TRUE(m.count(k));
    EXPECT_EQ(m.at(k), dataOf(c));
  } else if (res < 0) {
    EXPECT_FALSE(m.count(k));
    // A negative answer needs a smaller entry to exist; without this stop, std::prev would step
    // before the start of the map.
    ASSERT_NE(lb, m.begin());
    EXPECT_EQ(std::prev(lb)->first, at) << "not next to the key's place";
  } else {
    EXPECT_FALSE(m.count(k));
    ASSERT_NE(lb, m.end());
    EXPECT_EQ(lb->first, at) << "not next to the key's place";
  }
}

// Steps up to a few times in one direction from the cursor's entry at, checking each.
void checkSteps(TreeCursor *c, const Entries &m, std::string at, bool forward, int count) {
  // The walk needs a starting entry that the model knows; from there the iterator and the cursor
  // move in step.
  auto it = m.find(at);
  ASSERT_NE(it, m.end());
  for (int i = 0; i < count; i++) {
    int end = 0;
    ASSERT_EQ(OMBREX_OK, forward ? ombrexBtreeNext(c, &end) : ombrexBtreePrevious(c, &end));
    if (forward) {
      ++it;
      // Stepping past the last entry must set end, and the walk stops because there is no entry
      // left to compare.
      if (it == m.end()) {
        EXPECT_EQ(1, end);
        return;
      }
    } else {
      // Tested before the decrement, because an iterator at begin() cannot be moved back.
      if (it == m.begin()) {
        EXPECT_EQ(1, end);
        return;
      }
      --it;
    }
    ASSERT_EQ(0, end);
    EXPECT_EQ(it->first, keyOf(c));
    EXPECT_EQ(it->second, dataOf(c));
  }
}

// One statement's worth of random cursor work on one table.
void randomStatement(Tree *tree, int iTable, Entries &m, std::mt19937 &rng) {
  TreeCursor *c = nullptr;
  ASSERT_EQ(OMBREX_OK, ombrexBtreeCursor(tree, iTable, 1, &c));
  for (int op = 0; op < 50; op++) {
    int kind = (int)(rng() % 100);
    std::string k = randomKey(rng);
    if (kind < 8) {
      // A run of increasing keys, the way appended rows and sorted index builds come:
      // after the table's last key, or on from a random key.
      std::string base = m.empty() || rng() % 2 ? k : std::prev(m.end())->first;
      int n = 5 + (int)(rng() % 60);
      for (int i = 0; i < n; i++) {
        std::string key = base + (char)(0x20 + i);
        std::string d = randomData(rng);
        ASSERT_EQ(OMBREX_OK, insert(c, key, d));
        m[key] = d;
      }
    } else if (kind < 40) {
      std::string d = randomData(rng);
      ASSERT_EQ(OMBREX_OK, insert(c, k, d));
      m[k] = d;
    } else if (kind < 55) {
      int res = seek(c, k);
      if (res == 0) {
        ASSERT_EQ(OMBREX_OK, ombrexBtreeDelete(c));
        m.erase(k);
      } else {
        EXPECT_FALSE(m.count(k));
      }
    } else if (kind < 70) {
      // Delete an existing entry and step away from where it was.
      if (m.empty()) continue;
      auto it = m.begin();
      std::advance(it, rng() % m.size());
      std::string victim = it->first;
      bool forward = rng() % 2;
      auto neighbour = forward ? std::next(it) : it;
      bool hasNeighbour = forward ? neighbour != m.end() : it != m.begin();
      std::string expect = hasNeighbour ? (forward ? neighbour->first : std::prev(it)->first) : "";
      ASSERT_EQ(0, seek(c, victim));
      ASSERT_EQ(OMBREX_OK, ombrexBtreeDelete(c));
      m.erase(victim);
      int end = 0;
      ASSERT_EQ(OMBREX_OK, forward ? ombrexBtreeNext(c, &end) : ombrexBtreePrevious(c, &end));
      EXPECT_EQ(hasNeighbour ? 0 : 1, end) << "after deleting, stepping "
                                           << (forward ? "forward" : "backward");
      if (hasNeighbour && !end) {
        EXPECT_EQ(expect, keyOf(c));
      }
    } else if (kind < 98) {
      int res = seek(c, k);
      checkSeek(c, m, k, res);
      if (!m.empty() && !::testing::Test::HasFailure()) {
        checkSteps(c, m, keyOf(c), rng() % 2, 1 + (int)(rng() % 4));
      }
    } else {
      ASSERT_EQ(OMBREX_OK, ombrexBtreeClearTable(tree, iTable));
      m.clear();
    }
    if (::testing::Test::HasFatalFailure()) break;
  }
  ombrexBtreeCloseCursor(c);
}

}  // namespace

std::string treeFactoryName(const ::testing::TestParamInfo<TreeFactory> &info) {
  return info.param.name;
}

// The factory in the test parameter opens the tree, so the same tests run unchanged on each
// backend they are instantiated with.
void TreeContract::SetUp() { ASSERT_EQ(OMBREX_OK, GetParam().open(&tree)); }

void TreeContract::TearDown() {
  if (tree) {
    EXPECT_EQ(OMBREX_OK, ombrexBtreeClose(tree));
  }
}

// Forty transactions of random statements from seed, checked against the model after
// every statement and with the integrity check after every transaction.
static void randomSequence(Tree *tree, unsigned seed) {
  std::mt19937 rng(seed);
  Model committed;
  committed[SCHEMA_TABLE_NUMBER] = {};
  for (int batch = 0; batch < 40 && !::testing::Test::HasFatalFailure(); batch++) {
    ASSERT_EQ(OMBREX_OK, ombrexBtreeBeginTrans(tree));
    Model txn = committed;
    if (rng() % 5 == 0) {
      int iTable = 0;
      ASSERT_EQ(OMBREX_OK, ombrexBtreeCreateTable(tree, &iTable));
      ASSERT_FALSE(txn.count(iTable)) << "table number reused while the table exists";
      txn[iTable] = {};
    }
    if (txn.size() > 2 && rng() % 8 == 0) {
      auto it = std::next(txn.begin(), 1 + rng() % (txn.size() - 1));
      ASSERT_EQ(OMBREX_OK, ombrexBtreeDropTable(tree, it->first));
      txn.erase(it);
    }
    for (int stmt = 0; stmt < 4 && !::testing::Test::HasFatalFailure(); stmt++) {
      ASSERT_EQ(OMBREX_OK, ombrexBtreeBeginCkpt(tree));
      Model work = txn;
      auto it = std::next(work.begin(), rng() % work.size());
      randomStatement(tree, it->first, it->second, rng);
      if (rng() % 4 == 0) {
        ASSERT_EQ(OMBREX_OK, ombrexBtreeRollbackCkpt(tree));
      } else {
        ASSERT_EQ(OMBREX_OK, ombrexBtreeCommitCkpt(tree));
        txn = work;
      }
      expectModel(tree, txn);
    }
    if (rng() % 3 == 0) {
      ASSERT_EQ(OMBREX_OK, ombrexBtreeRollback(tree));
    } else {
      ASSERT_EQ(OMBREX_OK, ombrexBtreeCommit(tree));
      committed = txn;
    }
    expectModel(tree, committed);
    expectIntegrity(tree, committed);
  }
}

TEST_P(TreeContract, RandomOperationsMatchAnOrderedMap) {
  unsigned seed = (unsigned)::testing::UnitTest::GetInstance()->random_seed();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (rerun with --gtest_random_seed)");
  randomSequence(tree, seed);
}

// The same from a fixed seed: what it catches, it catches in every run.
TEST_P(TreeContract, FixedSeedOperationsMatchAnOrderedMap) { randomSequence(tree, 20270101u); }

TEST_P(TreeContract, EmptyTableHasNoPosition) {
  TreeCursor *c = nullptr;
  ASSERT_EQ(OMBREX_OK, ombrexBtreeCursor(tree, SCHEMA_TABLE_NUMBER, 0, &c));
  // res and flag start at 0, a value that the checks below reject, so a call that leaves them
  // unset fails the test.
  int res = 0, n = -1, flag = 0;
  EXPECT_EQ(OMBREX_OK, ombrexBtreeMoveto(c, "k", 1, &res));
  EXPECT_LT(res, 0);
  EXPECT_EQ(OMBREX_OK, ombrexBtreeKeySize(c, &n));
  EXPECT_EQ(0, n);
  EXPECT_EQ(OMBREX_OK, ombrexBtreeFirst(c, &flag));
  EXPECT_EQ(1, flag);
  EXPECT_EQ(OMBREX_OK, ombrexBtreeLast(c, &flag));
  EXPECT_EQ(1, flag);
  ombrexBtreeCloseCursor(c);
}

TEST_P(TreeContract, KeysOrderUnsignedBytewiseThenShorterFirst) {
  ASSERT_EQ(OMBREX_OK, ombrexBtreeBeginTrans(tree));
  TreeCursor *c = nullptr;
  ASSERT_EQ(OMBREX_OK, ombrexBtreeCursor(tree, SCHEMA_TABLE_NUMBER, 1, &c));
  // Keys with a zero byte are built with an explicit length, because a plain literal would end at
  // that byte.
  const std::vector<std::string> sorted = {
      "", std::string("\0", 1), std::string("\0\xff", 2), "\x01", "a", "ab", "b", "\x7f", "\x80",
      "\xff", "\xff\xff"};
  // Inserted from last to first, so each new key belongs in front of all those already stored.
  for (auto it = sorted.rbegin(); it != sorted.rend(); ++it) ASSERT_EQ(OMBREX_OK, insert(c, *it, "v"));
  // Inserting an existing key replaces its data. The partial reads below depend on this 8-byte
  // value.
  ASSERT_EQ(OMBREX_OK, insert(c, "ab", "replaced"));
  Entries got = scan(tree, SCHEMA_TABLE_NUMBER);
  std::vector<std::string> keys;
  for (auto &e : got) keys.push_back(e.first);
  EXPECT_EQ(sorted, keys);
  EXPECT_EQ("replaced", got["ab"]);

  // compareKey drops the trailing bytes it is told to ignore.
  ASSERT_EQ(0, seek(c, "ab"));
  // sign tells how the cursor's key "ab" compares with the given key once nIgnore bytes are cut
  // from its end. Against "a" it is greater, but ignoring one byte makes them equal; ignoring both
  // makes it equal to the empty key.
  struct {
    const char *key;
    int nKey, nIgnore, sign;
  } cases[] = {{"ab", 2, 0, 0}, {"a", 1, 1, 0}, {"a", 1, 0, 1}, {"abc", 3, 0, -1},
               {"b", 1, 0, -1}, {"", 0, 2, 0}};
  for (auto &tc : cases) {
    int res = 99;
    ASSERT_EQ(OMBREX_OK, ombrexBtreeKeyCompare(c, tc.key, tc.nKey, tc.nIgnore, &res));
    // Reduces res to -1, 0 or 1, since only its sign matters.
    EXPECT_EQ(tc.sign, (res > 0) - (res < 0)) << tc.key << " ignoring " << tc.nIgnore;
  }
  // Partial reads stop at the end of the data.
  char buf[16] = {};
  // Ten bytes are asked for at offset 5 of "replaced", but only the last three, "ced", exist. An
  // offset of 8, right at the end, gives 0.
  EXPECT_EQ(3, ombrexBtreeData(c, 5, 10, buf));
  EXPECT_EQ("ced", std::string(buf, 3));
  EXPECT_EQ(0, ombrexBtreeData(c, 8, 10, buf));
  EXPECT_EQ(1, ombrexBtreeKey(c, 1, 4, buf));
  EXPECT_EQ('b', buf[0]);
  ombrexBtreeCloseCursor(c);
  EXPECT_EQ(OMBREX_OK, ombrexBtreeCommit(tree));
}

TEST_P(TreeContract, TransactionAndCheckpointStates) {
  // A checkpoint needs an open transaction, whereas a rollback without one is accepted and does
  // nothing.
  EXPECT_EQ(OMBREX_ERROR, ombrexBtreeBeginCkpt(tree));
  EXPECT_EQ(OMBREX_OK, ombrexBtreeRollback(tree));
  ASSERT_EQ(OMBREX_OK, ombrexBtreeBeginTrans(tree));
  EXPECT_EQ(OMBREX_ERROR, ombrexBtreeBeginTrans(tree));
  // Ending a checkpoint that was never begun succeeds, so callers need not track whether one is
  // open.
  EXPECT_EQ(OMBREX_OK, ombrexBtreeCommitCkpt(tree));
  EXPECT_EQ(OMBREX_OK, ombrexBtreeRollbackCkpt(tree));
  ASSERT_EQ(OMBREX_OK, ombrexBtreeBeginCkpt(tree));
  // Checkpoints do not nest, and the refused call leaves the open one usable: the commit after it
  // succeeds.
  EXPECT_EQ(OMBREX_ERROR, ombrexBtreeBeginCkpt(tree));
  EXPECT_EQ(OMBREX_OK, ombrexBtreeCommitCkpt(tree));
  EXPECT_EQ(OMBREX_OK, ombrexBtreeCommit(tree));
  EXPECT_EQ(OMBREX_OK, ombrexBtreeBeginTrans(tree));
  EXPECT_EQ(OMBREX_OK, ombrexBtreeCommit(tree));
}

TEST_P(TreeContract, RollbackRestoresTablesAndEntries) {
  // Committed: table 2 {k1,k2}, table t {x}.
  int t = 0;
  ASSERT_EQ(OMBREX_OK, ombrexBtreeBeginTrans(tree));
  ASSERT_EQ(OMBREX_OK, ombrexBtreeCreateTable(tree, &t));
  TreeCursor *c = nullptr;
  ASSERT_EQ(OMBREX_OK, ombrexBtreeCursor(tree, SCHEMA_TABLE_NUMBER, 1, &c));
  ASSERT_EQ(OMBREX_OK, insert(c, "k1", "old1"));
  ASSERT_EQ(OMBREX_OK, insert(c, "k2", "old2"));
  ombrexBtreeCloseCursor(c);
  ASSERT_EQ(OMBREX_OK, ombrexBtreeCursor(tree, t, 1, &c));
  ASSERT_EQ(OMBREX_OK, insert(c, "x", "in t"));
  ombrexBtreeCloseCursor(c);
  ASSERT_EQ(OMBREX_OK, ombrexBtreeCommit(tree));
  // The state that the rollback must bring back, with t under the number the backend gave it.
  const Model before = {{SCHEMA_TABLE_NUMBER, {{"k1", "old1"}, {"k2", "old2"}}}, {t, {{"x", "in t"}}}};

  // One transaction: a new table with rows, a replaced and a deleted entry, t dropped.
  ASSERT_EQ(OMBREX_OK, ombrexBtreeBeginTrans(tree));
  int u = 0;
  ASSERT_EQ(OMBREX_OK, ombrexBtreeCreateIndex(tree, &u));
  ASSERT_EQ(OMBREX_OK, ombrexBtreeCursor(tree, u, 1, &c));
  ASSERT_EQ(OMBREX_OK, insert(c, "y", "in u"));
  ombrexBtreeCloseCursor(c);
  ASSERT_EQ(OMBREX_OK, ombrexBtreeCursor(tree, SCHEMA_TABLE_NUMBER, 1, &c));
  ASSERT_EQ(OMBREX_OK, insert(c, "k1", "new1"));
  ASSERT_EQ(0, seek(c, "k2"));
  ASSERT_EQ(OMBREX_OK, ombrexBtreeDelete(c));
  ombrexBtreeCloseCursor(c);
  ASSERT_EQ(OMBREX_OK, ombrexBtreeDropTable(tree, t));
  // Read before the rollback, to show that the changes really were in place and there was
  // something to undo.
  EXPECT_EQ((Entries{{"k1", "new1"}}), scan(tree, SCHEMA_TABLE_NUMBER));
  ASSERT_EQ(OMBREX_OK, ombrexBtreeRollback(tree));

  expectModel(tree, before);
  // u is not among the roots passed here, so a file backend would report pages that the
  // rolled-back index left behind.
  expectIntegrity(tree, before);
}

TEST_P(TreeContract, CheckpointRollbackUndoesOnlyTheStatement) {
  ASSERT_EQ(OMBREX_OK, ombrexBtreeBeginTrans(tree));
  TreeCursor *c = nullptr;
  ASSERT_EQ(OMBREX_OK, ombrexBtreeCursor(tree, SCHEMA_TABLE_NUMBER, 1, &c));
  ASSERT_EQ(OMBREX_OK, insert(c, "a", "1"));
  ombrexBtreeCloseCursor(c);

  ASSERT_EQ(OMBREX_OK, ombrexBtreeBeginCkpt(tree));
  ASSERT_EQ(OMBREX_OK, ombrexBtreeCursor(tree, SCHEMA_TABLE_NUMBER, 1, &c));
  ASSERT_EQ(OMBREX_OK, insert(c, "b", "2"));
  ombrexBtreeCloseCursor(c);
  // Commits the first statement only into the transaction, so b must survive the next checkpoint's
  // rollback.
  ASSERT_EQ(OMBREX_OK, ombrexBtreeCommitCkpt(tree));

  ASSERT_EQ(OMBREX_OK, ombrexBtreeBeginCkpt(tree));
  int t = 0;
  ASSERT_EQ(OMBREX_OK, ombrexBtreeCreateTable(tree, &t));
  ASSERT_EQ(OMBREX_OK, ombrexBtreeCursor(tree, SCHEMA_TABLE_NUMBER, 1, &c));
  ASSERT_EQ(OMBREX_OK, insert(c, "a", "changed"));
  ASSERT_EQ(OMBREX_OK, insert(c, "c", "3"));
  ombrexBtreeCloseCursor(c);
  // Clearing after the inserts means the rollback has to restore whole entries, and a must come
  // back as "1", not "changed".
  ASSERT_EQ(OMBREX_OK, ombrexBtreeClearTable(tree, SCHEMA_TABLE_NUMBER));
  ASSERT_EQ(OMBREX_OK, ombrexBtreeRollbackCkpt(tree));

  EXPECT_EQ((Entries{{"a", "1"}, {"b", "2"}}), scan(tree, SCHEMA_TABLE_NUMBER));
  // The committed statement is undone with the transaction.
  ASSERT_EQ(OMBREX_OK, ombrexBtreeRollback(tree));
  EXPECT_EQ(Entries{}, scan(tree, SCHEMA_TABLE_NUMBER));
}

TEST_P(TreeContract, WritesNeedWriteCursorsAndNoReaders) {
  ASSERT_EQ(OMBREX_OK, ombrexBtreeBeginTrans(tree));
  TreeCursor *w = nullptr, *r = nullptr;
  ASSERT_EQ(OMBREX_OK, ombrexBtreeCursor(tree, SCHEMA_TABLE_NUMBER, 1, &w));
  ASSERT_EQ(OMBREX_OK, insert(w, "a", "1"));
  ASSERT_EQ(OMBREX_OK, ombrexBtreeCursor(tree, SCHEMA_TABLE_NUMBER, 0, &r));
  // A cursor opened with 0 as its write argument refuses to insert, even inside a transaction.
  EXPECT_EQ(OMBREX_PERM, insert(r, "b", "2"));
  // An open read cursor on the same table blocks writes through the write cursor, deletes
  // included. Seeking with w still works, and once r is closed the same insert succeeds.
  EXPECT_EQ(OMBREX_LOCKED, insert(w, "b", "2"));
  ASSERT_EQ(0, seek(w, "a"));
  EXPECT_EQ(OMBREX_LOCKED, ombrexBtreeDelete(w));
  ombrexBtreeCloseCursor(r);
  EXPECT_EQ(OMBREX_OK, insert(w, "b", "2"));
  ombrexBtreeCloseCursor(w);
  EXPECT_EQ((Entries{{"a", "1"}, {"b", "2"}}), scan(tree, SCHEMA_TABLE_NUMBER));
  EXPECT_EQ(OMBREX_OK, ombrexBtreeCommit(tree));
}

TEST_P(TreeContract, MetaValuesRoundTrip) {
  ASSERT_EQ(OMBREX_OK, ombrexBtreeBeginTrans(tree));
  int meta[META_COUNT];
  ASSERT_EQ(OMBREX_OK, ombrexBtreeGetMeta(tree, meta));
  // Gives each slot its own value, such as 997 for slot 1 and 1997 for slot 2, so swapped slots
  // would show. Slot 0 keeps what the tree returned and is not compared.
  for (int i = 1; i < META_COUNT; i++) meta[i] = i * 1000 - 3;
  // Set after the loop, which would overwrite it; a negative value shows that the sign survives
  // storage.
  meta[META_CACHE_SIZE] = -2000;
  ASSERT_EQ(OMBREX_OK, ombrexBtreeUpdateMeta(tree, meta));
  ASSERT_EQ(OMBREX_OK, ombrexBtreeCommit(tree));
  int got[META_COUNT];
  ASSERT_EQ(OMBREX_OK, ombrexBtreeGetMeta(tree, got));
  for (int i = 1; i < META_COUNT; i++) EXPECT_EQ(meta[i], got[i]) << "slot " << i;
}
