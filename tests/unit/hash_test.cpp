// The hash table: key classes, replace and remove through insert, the list order that
// iteration sees, bucket doubling, copied keys, and allocation failures.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine_test.h"
#include "util/hash.h"
#include "util/testhooks.h"
#include "util/util.h"

namespace {

void *D(long v) { return (void *)(intptr_t)v; }

// Checks the links, the counts and that every bucket's entries form one run of the
// list starting at its chain; returns the list's keys (KEY_INT) in order.
std::vector<int> CheckAndList(const HashTable &h, bool grown = true) {
  std::vector<int> keys;
  const HashEntry *prev = nullptr;
  for (const HashEntry *e = h.first; e; e = e->next) {
    EXPECT_EQ(prev, e->prev);
    keys.push_back(e->keyLength);
    prev = e;
  }
  EXPECT_EQ((size_t)h.count, keys.size());
  if (h.bucketCount > 0) {
    EXPECT_EQ(0, h.bucketCount & (h.bucketCount - 1)) << "a power of two";
    if (grown) {
      EXPECT_LE(h.count, h.bucketCount) << "the load stays at most 1";
    }
  }
  std::set<const HashEntry *> seen;
  int total = 0;
  for (int b = 0; b < h.bucketCount; b++) {
    const HashBucket &bk = h.buckets[b];
    EXPECT_EQ(bk.count == 0, bk.chain == nullptr) << "bucket " << b;
    const HashEntry *e = bk.chain;
    for (int k = 0; k < bk.count; k++, e = e->next) {
      if (e == nullptr) {
        ADD_FAILURE() << "bucket " << b << " runs off the list";
        break;
      }
      EXPECT_TRUE(seen.insert(e).second) << "entry in two buckets";
      EXPECT_EQ(e->data, ombrexHashFind(&h, nullptr, e->keyLength));
    }
    total += bk.count;
  }
  EXPECT_EQ(h.count, total);
  return keys;
}

class Hash : public ombrex_test::EngineTest {};

TEST_F(Hash, StringKeysIgnoreCaseButNotLength) {
  HashTable h;
  ombrexHashInit(&h, KEY_STRING, 0);
  EXPECT_EQ(nullptr, ombrexHashFind(&h, "x", 1)) << "no buckets yet";
  const char *users = "Users";
  EXPECT_EQ(nullptr, ombrexHashInsert(&h, users, 5, D(1)));
  EXPECT_EQ(D(1), ombrexHashFind(&h, "USERS", 5));
  EXPECT_EQ(nullptr, ombrexHashFind(&h, "USERS", 4));
  EXPECT_EQ(nullptr, ombrexHashFind(&h, "users2", 6));
  // Replacing keeps the first key's text.
  EXPECT_EQ(D(1), ombrexHashInsert(&h, "USERS", 5, D(2)));
  EXPECT_EQ(1, h.count);
  EXPECT_EQ(users, ombrexHashKey(ombrexHashFirst(&h)));
  EXPECT_EQ(D(2), ombrexHashFind(&h, "users", 5));
  // Removing a missing key changes nothing; removing returns the data.
  EXPECT_EQ(nullptr, ombrexHashInsert(&h, "other", 5, nullptr));
  EXPECT_EQ(1, h.count);
  EXPECT_EQ(D(2), ombrexHashInsert(&h, "uSeRs", 5, nullptr));
  EXPECT_EQ(0, h.count);
  EXPECT_EQ(nullptr, h.first);
  EXPECT_EQ(nullptr, ombrexHashFind(&h, "Users", 5));
  ombrexHashClear(&h);
  EXPECT_EQ(nullptr, ombrexHashFind(nullptr, "x", 1));
}

TEST_F(Hash, BinaryKeysCompareEveryByte) {
  HashTable h;
  ombrexHashInit(&h, KEY_BINARY, 0);
  const char k1[] = {'\x80', '\0', 'a'};
  const char k2[] = {'\x80', '\0', 'b'};
  const char k3[] = {'\x80', '\0', 'A'};
  ombrexHashInsert(&h, k1, 3, D(1));
  ombrexHashInsert(&h, k2, 3, D(2));
  EXPECT_EQ(D(1), ombrexHashFind(&h, k1, 3));
  EXPECT_EQ(D(2), ombrexHashFind(&h, k2, 3));
  EXPECT_EQ(nullptr, ombrexHashFind(&h, k3, 3)) << "case matters for binary keys";
  EXPECT_EQ(nullptr, ombrexHashFind(&h, k1, 2));
  ombrexHashClear(&h);
}

TEST_F(Hash, IntegerKeysIgnoreThePointerAndListInBucketOrder) {
  HashTable h;
  ombrexHashInit(&h, KEY_INT, 1);
  EXPECT_EQ(0, h.copyKey) << "integer keys are never copied";
  // Keys 1, 2, 3 land in empty buckets, so each goes to the front; 9 shares the
  // bucket of 1 and goes just before it.
  for (int k : {1, 2, 3, 9}) ombrexHashInsert(&h, "ignored", k, D(k * 10));
  EXPECT_EQ((std::vector<int>{3, 2, 9, 1}), CheckAndList(h));
  EXPECT_EQ(D(90), ombrexHashFind(&h, nullptr, 9));
  EXPECT_EQ(D(10), ombrexHashInsert(&h, nullptr, 1, nullptr));
  EXPECT_EQ((std::vector<int>{3, 2, 9}), CheckAndList(h));
  EXPECT_EQ(8, h.bucketCount);

  // The ninth entry doubles the buckets; every entry stays reachable and listed.
  for (int k = 100; k < 106; k++) ombrexHashInsert(&h, nullptr, k, D(k));
  EXPECT_EQ(16, h.bucketCount);
  EXPECT_EQ(9u, CheckAndList(h).size());
  ombrexHashClear(&h);
  EXPECT_EQ(0, h.bucketCount);
  EXPECT_EQ(0, h.count);
  EXPECT_EQ(nullptr, h.first);
  EXPECT_EQ(nullptr, ombrexHashFind(&h, nullptr, 9));
}

TEST_F(Hash, RandomOperationsMatchAModel) {
  unsigned seed = (unsigned)::testing::UnitTest::GetInstance()->random_seed();
  SCOPED_TRACE(seed);
  std::mt19937 rng(seed);
  HashTable h;
  ombrexHashInit(&h, KEY_INT, 0);
  std::map<int, long> model;
  for (int step = 0; step < 5000; step++) {
    int key = (int)(rng() % 700) - 350;  // negative keys exercise the arithmetic shift
    if (rng() % 3 == 0) {
      auto it = model.find(key);
      void *want = it == model.end() ? nullptr : D(it->second);
      EXPECT_EQ(want, ombrexHashInsert(&h, nullptr, key, nullptr));
      model.erase(key);
    } else {
      long v = step + 1;
      auto it = model.find(key);
      void *want = it == model.end() ? nullptr : D(it->second);
      EXPECT_EQ(want, ombrexHashInsert(&h, nullptr, key, D(v)));
      model[key] = v;
    }
    if (step % 500 == 0) CheckAndList(h);
  }
  std::vector<int> keys = CheckAndList(h);
  EXPECT_EQ(model.size(), keys.size());
  for (auto &[k, v] : model) EXPECT_EQ(D(v), ombrexHashFind(&h, nullptr, k));
  ombrexHashClear(&h);
}

TEST_F(Hash, CopiedKeysOutliveTheCallersBuffer) {
  HashTable h;
  ombrexHashInit(&h, KEY_STRING, 1);
  EXPECT_EQ(1, h.copyKey);
  for (int i = 0; i < 100; i++) {
    std::string key = "table" + std::to_string(i);
    ombrexHashInsert(&h, key.c_str(), (int)key.size(), D(i + 1));
    EXPECT_NE(key.c_str(), ombrexHashKey(h.first));
  }
  EXPECT_EQ(D(43), ombrexHashFind(&h, "TABLE42", 7));
  EXPECT_EQ(D(43), ombrexHashInsert(&h, "Table42", 7, nullptr));  // frees its copy
  ombrexHashClear(&h);
  EXPECT_EQ(OutstandingAtStart(), ombrexTestMallocOutstanding) << "keys and entries all freed";
}

TEST_F(Hash, AllocationFailuresLeaveTheTableConsistent) {
  int failed = ombrex_malloc_failed;
  HashTable h;
  ombrexHashInit(&h, KEY_STRING, 1);
  // 1: the entry, 2: the key copy, 3: the first bucket array.
  for (int n = 1; n <= 3; n++) {
    SCOPED_TRACE(n);
    ombrexTestMallocCountdown = n;
    EXPECT_EQ(D(7), ombrexHashInsert(&h, "k", 1, D(7)));
    EXPECT_EQ(0, h.count);
    EXPECT_EQ(nullptr, h.first);
    EXPECT_EQ(OutstandingAtStart(), ombrexTestMallocOutstanding);
  }
  ombrexTestMallocCountdown = 0;
  HashTable g;
  ombrexHashInit(&g, KEY_INT, 0);
  for (int k = 0; k < 8; k++) ombrexHashInsert(&g, nullptr, k, D(k + 1));
  ombrexTestMallocCountdown = 2;  // the doubling fails; the insert still succeeds
  EXPECT_EQ(nullptr, ombrexHashInsert(&g, nullptr, 8, D(9)));
  ombrexTestMallocCountdown = 0;
  EXPECT_EQ(8, g.bucketCount);
  EXPECT_EQ(9u, CheckAndList(g, /*grown=*/false).size());
  ombrexHashInsert(&g, nullptr, 9, D(10));  // the next insert grows it
  EXPECT_EQ(16, g.bucketCount);
  ombrexHashClear(&g);
  ombrexHashClear(&h);
  EXPECT_EQ(OutstandingAtStart(), ombrexTestMallocOutstanding);
  EXPECT_GT(ombrex_malloc_failed, failed);
  ombrex_malloc_failed = failed;  // the word is never cleared in the engine
}

}  // namespace
