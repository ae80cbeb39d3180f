// The file B-tree: the shared backend contract on database files, then what only a
// file shows: the exact bytes of page 1, cells, overflow and free-list pages, the other
// byte order, malformed pages, balancing edge cases, handle states and the integrity
// check's findings.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "btree.h"
#include "ombrex.h"
#include "pager.h"
#include "temp_dir.h"
#include "tree_contract.h"
#include "util.h"

using ombrex_test::TempDir;

namespace {

TempDir &contractDir() {
  static TempDir dir;
  return dir;
}

int openFile(Tree **ppTree) {
  static int serial = 0;
  std::string path = contractDir().File("contract" + std::to_string(++serial) + ".db");
  return ombrexBtreeOpen(path.c_str(), 0, 10, ppTree);
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(FileBackend, TreeContract, ::testing::Values(TreeFactory{"File", openFile}),
                         treeFactoryName);

namespace {

constexpr int kPage = 1024;

std::string readFile(const std::string &path) {
  std::string out;
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof(buf))) > 0) out.append(buf, (size_t)n);
  close(fd);
  return out;
}

void writeFile(const std::string &path, const std::string &bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ((ssize_t)bytes.size(), write(fd, bytes.data(), bytes.size()));
  close(fd);
}

unsigned get16(const std::string &f, size_t off) {
  uint16_t v;
  memcpy(&v, f.data() + off, 2);
  return v;
}
unsigned get32(const std::string &f, size_t off) {
  uint32_t v;
  memcpy(&v, f.data() + off, 4);
  return v;
}
void put16(std::string &f, size_t off, unsigned v) {
  uint16_t x = (uint16_t)v;
  memcpy(&f[off], &x, 2);
}
size_t pageOff(int pgno) { return (size_t)(pgno - 1) * kPage; }

class FileTreeTest : public ::testing::Test {
 protected:
  void SetUp() override { path = dir.File("t.db"); }
  void TearDown() override {
    closeCursors();
    if (tree) {
      EXPECT_EQ(OMBREX_OK, ombrexBtreeClose(tree));
    }
  }
  void reopen() {
    closeCursors();
    if (tree) ombrexBtreeClose(tree);
    tree = nullptr;
    ASSERT_EQ(OMBREX_OK, ombrexBtreeOpen(path.c_str(), 0, 10, &tree));
  }
  void closeCursors() {
    for (TreeCursor *c : cursors) ombrexBtreeCloseCursor(c);
    cursors.clear();
  }
  TreeCursor *cursor(int iTable, int wr) {
    TreeCursor *c = nullptr;
    EXPECT_EQ(OMBREX_OK, ombrexBtreeCursor(tree, iTable, wr, &c));
    if (c) cursors.push_back(c);
    return c;
  }
  void closeCursor(TreeCursor *c) {
    for (size_t i = 0; i < cursors.size(); i++) {
      if (cursors[i] == c) cursors.erase(cursors.begin() + (long)i);
    }
    ombrexBtreeCloseCursor(c);
  }
  int insert(TreeCursor *c, const std::string &k, const std::string &d) {
    return ombrexBtreeInsert(c, k.data(), (int)k.size(), d.data(), (int)d.size());
  }
  int seek(TreeCursor *c, const std::string &k) {
    int res = 99;
    EXPECT_EQ(OMBREX_OK, ombrexBtreeMoveto(c, k.data(), (int)k.size(), &res));
    return res;
  }
  std::string key(TreeCursor *c) {
    int n = 0;
    ombrexBtreeKeySize(c, &n);
    std::string s((size_t)n, '\0');
    if (n) ombrexBtreeKey(c, 0, n, s.data());
    return s;
  }
  std::string data(TreeCursor *c) {
    int n = 0;
    ombrexBtreeDataSize(c, &n);
    std::string s((size_t)n, '\0');
    if (n) ombrexBtreeData(c, 0, n, s.data());
    return s;
  }
  std::vector<std::string> keys(int iTable) {
    std::vector<std::string> out;
    TreeCursor *c = cursor(iTable, 0);
    if (!c) return out;
    int end = 0;
    EXPECT_EQ(OMBREX_OK, ombrexBtreeFirst(c, &end));
    while (!end) {
      out.push_back(key(c));
      EXPECT_EQ(OMBREX_OK, ombrexBtreeNext(c, &end));
    }
    closeCursor(c);
    return out;
  }
  std::string check(std::vector<int> roots = {SCHEMA_TABLE_NUMBER}) {
    char *z = ombrexBtreeIntegrityCheck(tree, roots.data(), (int)roots.size());
    std::string s = z ? z : "";
    ombrexFree(z);
    return s;
  }
  // Fills table iTable with n entries keyed "k0000".. whose data has `size` bytes.
  void fill(int iTable, int n, int size = 40) {
    TreeCursor *c = cursor(iTable, 1);
    for (int i = 0; i < n; i++) {
      ASSERT_EQ(OMBREX_OK, insert(c, keyOf(i), std::string((size_t)size, (char)('a' + i % 26))));
    }
    closeCursor(c);
  }
  static std::string keyOf(int i) {
    char buf[16];
    snprintf(buf, sizeof(buf), "k%04d", i);
    return buf;
  }
  int meta0() {
    int m[META_COUNT] = {};
    EXPECT_EQ(OMBREX_OK, ombrexBtreeGetMeta(tree, m));
    return m[0];
  }
  int pageCount() { return ombrexpager_pagecount(ombrexBtreePager(tree)); }

  TempDir dir;
  std::string path;
  Tree *tree = nullptr;
  std::vector<TreeCursor *> cursors;
};

TEST_F(FileTreeTest, NewFileHasHeaderPageAndEmptySchemaRoot) {
  reopen();
  ASSERT_EQ(OMBREX_OK, ombrexBtreeBeginTrans(tree));
  int m[META_COUNT];
  for (int &v : m) v = -1;
  ASSERT_EQ(OMBREX_OK, ombrexBtreeGetMeta(tree, m));
  for (int i = 0; i < META_COUNT; i++) EXPECT_EQ(0, m[i]) << "slot " << i;
  EXPECT_EQ(std::vector<std::string>{}, keys(SCHEMA_TABLE_NUMBER));
  ASSERT_EQ(OMBREX_OK, ombrexBtreeCommit(tree));
  std::string f = readFile(path);
  ASSERT_EQ((size_t)2 * kPage, f.size());
  EXPECT_EQ(std::string("** This file contains an Ombrex 2.1 database **\0", 48), f.substr(0, 48));
  EXPECT_EQ(0xDAE37528u, get32(f, 48));
  std::string expect2(kPage, '\0');
  put16(expect2, 6, 8);
  put16(expect2, 8, 1016);
  EXPECT_EQ(expect2, f.substr(kPage, kPage));
  EXPECT_EQ(std::string(kPage - 48 - 4, '\0'), f.substr(52, kPage - 52));
  EXPECT_EQ("", check());
}

TEST_F(FileTreeTest, RefusesFilesThatAreNotDatabases) {
  reopen();
  ASSERT_EQ(OMBREX_OK, ombrexBtreeBeginTrans(tree));
  ASSERT_EQ(OMBREX_OK, ombrexBtreeCommit(tree));
  ombrexBtreeClose(tree);
  tree = nullptr;
  const std::string good = readFile(path);
  struct {
    const char *name;
    size_t offset;
    char byte;
  } cases[] = {{"header text", 3, 'X'}, {"header zero byte", 47, '*'}, {"magic", 49, '\x11'}};
  for (auto &tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string bad = good;
    bad[tc.offset] = tc.byte;
    writeFile(path, bad);
    reopen();
    TreeCursor *c = nullptr;
    EXPECT_EQ(OMBREX_NOTADB, ombrexBtreeCursor(tree, SCHEMA_TABLE_NUMBER, 0, &c));
    EXPECT_EQ(nullptr, c);
    EXPECT_EQ(OMBREX_NOTADB, ombrexBtreeBeginTrans(tree));
    // Nothing stays locked: the file can be replaced and read afterwards.
    EXPECT_EQ(0, ombrexpager_stats(ombrexBtreePager(tree))[0]);
  }
  writeFile(path, good);
  reopen();
  EXPECT_EQ(std::vector<std::string>{}, keys(SCHEMA_TABLE_NUMBER));
}

TEST_F(FileTreeTest, PayloadUpTo236BytesStaysInTheCell) {
  reopen();
  ASSERT_EQ(OMBREX_OK, ombrexBtreeBeginTrans(tree));
  TreeCursor *c = cursor(SCHEMA_TABLE_NUMBER, 1);
  ASSERT_EQ(OMBREX_OK, insert(c, "key", std::string(233, 'd')));  // payload 236
  closeCursor(c);
  ASSERT_EQ(OMBREX_OK, ombrexBtreeCommit(tree));
  std::string f = readFile(path);
  ASSERT_EQ((size_t)2 * kPage, f.size());
  size_t p2 = pageOff(2);
  EXPECT_EQ(8u, get16(f, p2 + 4));            // the cell sits at the start
  EXPECT_EQ(8u + 248u, get16(f, p2 + 6));     // a 248-byte cell, then the free block
  EXPECT_EQ(1016u - 248u, get16(f, p2 + 256));
  EXPECT_EQ(3u, get16(f, p2 + 8 + 4));        // key length
  EXPECT_EQ(233u, get16(f, p2 + 8 + 10));     // data length
  EXPECT_EQ("key", f.substr(p2 + 8 + 12, 3));

  ASSERT_EQ(OMBREX_OK, ombrexBtreeBeginTrans(tree));
  c = cursor(SCHEMA_TABLE_NUMBER, 1);
  std::string big(234, 'e');
  big += "XYZ";
  ASSERT_EQ(OMBREX_OK, insert(c, "key", big));  // payload 240: one overflow page
  closeCursor(c);
  ASSERT_EQ(OMBREX_OK, ombrexBtreeCommit(tree));
  f = readFile(path);
  ASSERT_EQ((size_t)3 * kPage, f.size());
  EXPECT_EQ(3u, get32(f, p2 + 8 + 248));     // the overflow link
  EXPECT_EQ(0u, get32(f, pageOff(3)));       // last page of its chain
  EXPECT_EQ("eXYZ", f.substr(pageOff(3) + 4, 4));
  c = cursor(SCHEMA_TABLE_NUMBER, 0);
  ASSERT_EQ(0, seek(c, "key"));
  EXPECT_EQ(big, data(c));
  char part[4] = {};
  EXPECT_EQ(4, ombrexBtreeData(c, 232, 4, part));
  EXPECT_EQ("eeXY", std::string(part, 4));  // across the end of the cell
  EXPECT_EQ("", check());
}

}  // namespace
