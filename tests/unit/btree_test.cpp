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
#include <random>
#include <string>
#include <vector>

#include "engine_test.h"
#include "crafted_files.h"
#include "storage/btree.h"
#include "ombrex.h"
#include "small_stack.h"
#include "storage/pager.h"
#include "temp_dir.h"
#include "tree_contract.h"
#include "util/util.h"

using ombrex_test::TempDir;

namespace {

// The function-local static is built on the first call, not during static initialisation, and the
// one directory then serves all later calls in the process.
TempDir &contractDir() {
  static TempDir dir;
  return dir;
}

// The counter gives successive calls the names contract1.db, contract2.db and so on, so two trees
// opened by the contract tests do not share a file unless a test reopens one itself.
int openFile(Tree **ppTree) {
  static int serial = 0;
  std::string path = contractDir().File("contract" + std::to_string(++serial) + ".db");
  return ombrexBtreeOpen(path.c_str(), 0, 10, ppTree);
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(FileBackend, TreeContract, ::testing::Values(TreeFactory{"File", openFile}),
                         treeFactoryName);

namespace {

// Offsets and sizes below are computed from this, so it must equal the page size the backend
// writes; the first test pins that by comparing the file length with 2 * kPage.
constexpr int kPage = 1024;

// Reads the bytes on disk directly, without the tree or its pager, so a test sees what was really
// written. A file that cannot be opened gives an empty string, which the callers' size checks then
// catch.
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

// O_TRUNC matters when a shorter image replaces a longer one: no old pages remain behind it. A
// failed ASSERT returns from this helper alone, and the calling test carries on with the failure
// recorded.
void writeFile(const std::string &path, const std::string &bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ((ssize_t)bytes.size(), write(fd, bytes.data(), bytes.size()));
  close(fd);
}

// The value is read in the host's byte order, which is the order a database created on this
// machine uses. memcpy avoids an unaligned load, and the offset is not checked against the
// string's length.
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
// Overwrites in place and does not grow the string, so both bytes must already exist. Values above
// 65535 lose their high bits in the cast.
void put16(std::string &f, size_t off, unsigned v) {
  uint16_t x = (uint16_t)v;
  memcpy(&f[off], &x, 2);
}
void put32(std::string &f, size_t off, unsigned v) {
  uint32_t x = v;
  memcpy(&f[off], &x, 4);
}
// The same fields in the other byte order.
void putSwapped16(std::string &f, size_t off, unsigned v) {
  // The high byte goes first whatever the host is, so 40 becomes the bytes 00 28. That is the
  // opposite of the native order on a little-endian host, which the expectations below presume.
  f[off] = (char)((v >> 8) & 0xFF);
  f[off + 1] = (char)(v & 0xFF);
}
void putSwapped32(std::string &f, size_t off, unsigned v) {
  // The shift runs 24, 16, 8, 0, so the most significant byte lands at the lowest offset.
  for (int i = 0; i < 4; i++) f[off + (size_t)i] = (char)((v >> (24 - 8 * i)) & 0xFF);
}
unsigned getSwapped32(const std::string &f, size_t off) {
  unsigned v = 0;
  // Without the cast to unsigned char, a byte of 0x80 or more could be sign-extended and set the
  // bits already collected in v.
  for (int i = 0; i < 4; i++) v = (v << 8) | (unsigned char)f[off + (size_t)i];
  return v;
}
// Pages are numbered from 1, so page 1 starts at 0 and page 3 at 2048. There is no valid offset
// for page 0.
size_t pageOff(int pgno) { return (size_t)(pgno - 1) * kPage; }

class FileTreeTest : public ombrex_test::EngineTest {
 protected:
  void SetUp() override { path = dir.File("t.db"); }
  // A null tree means the test has closed it already. Closing is expected to succeed here, whereas
  // reopen() ignores the result.
  void TearDown() override {
    closeCursors();
    if (tree) {
      EXPECT_EQ(OMBREX_OK, ombrexBtreeClose(tree));
    }
  }
  // Serves for the first open as well as later ones. The pointer is cleared before the new open,
  // so if that fails TearDown does not close the old handle a second time.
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
  // For cursors that must open: a refusal is recorded as a failure and gives null. Tests that
  // expect a refusal call ombrexBtreeCursor directly.
  TreeCursor *cursor(int iTable, int wr) {
    TreeCursor *c = nullptr;
    EXPECT_EQ(OMBREX_OK, ombrexBtreeCursor(tree, iTable, wr, &c));
    if (c) cursors.push_back(c);
    return c;
  }
  // The cursor leaves the list before it is closed, otherwise closeCursors() would close it again.
  // It is listed once, so the element the loop skips after an erase does not matter.
  void closeCursor(TreeCursor *c) {
    for (size_t i = 0; i < cursors.size(); i++) {
      if (cursors[i] == c) cursors.erase(cursors.begin() + (long)i);
    }
    ombrexBtreeCloseCursor(c);
  }
  // Returns the raw result code so that callers can expect failures as well as success. Lengths
  // are passed explicitly, so zero bytes in a key or its data are kept.
  int insert(TreeCursor *c, const std::string &k, const std::string &d) {
    return ombrexBtreeInsert(c, k.data(), (int)k.size(), d.data(), (int)d.size());
  }
  // Returns 0 for an exact match. The starting value 99 keeps a call that set nothing from looking
  // like a match.
  int seek(TreeCursor *c, const std::string &k) {
    int res = 99;
    EXPECT_EQ(OMBREX_OK, ombrexBtreeMoveto(c, k.data(), (int)k.size(), &res));
    return res;
  }
  // Asks for the size first and then copies that many bytes from offset 0. Result codes are
  // ignored, so a cursor without an entry, whose size is 0, gives an empty string.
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
  // Collects the keys in cursor order. Its read cursor is closed before returning, since an open
  // one would hold a lock on the file and make later drops, copies or writers fail.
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
  // An empty string means no fault was found. The returned text belongs to the caller and is
  // released with ombrexFree. Pages that no listed root or free list reaches are reported as never
  // used, so a test with a second table has to pass that table's root too.
  std::string check(std::vector<int> roots = {SCHEMA_TABLE_NUMBER}) {
    char *z = ombrexBtreeIntegrityCheck(tree, roots.data(), (int)roots.size());
    std::string s = z ? z : "";
    ombrexFree(z);
    return s;
  }
  // Fills table iTable with n entries keyed "k0000".. whose data has `size` bytes.
  void fill(int iTable, int n, int size = 40) {
    // The data letter cycles with the entry number, so entry 123 is filled with 't' (123 % 26 =
    // 19). If an insert fails, the ASSERT leaves fill() early and the cursor stays registered for
    // later closing.
    TreeCursor *c = cursor(iTable, 1);
    for (int i = 0; i < n; i++) {
      ASSERT_EQ(OMBREX_OK, insert(c, keyOf(i), std::string((size_t)size, (char)('a' + i % 26))));
    }
    closeCursor(c);
  }
  // Zero padding makes byte order equal numeric order up to 9999: "k0009" sorts before "k0010".
  // Below that limit a key is five bytes long, which the tests that cut keys out of pages rely on.
  static std::string keyOf(int i) {
    char buf[16];
    snprintf(buf, sizeof(buf), "k%04d", i);
    return buf;
  }
  // Slot 0 is the number of free pages, the same value that page 1 stores at offset 56.
  int meta0() {
    int m[META_COUNT] = {};
    EXPECT_EQ(OMBREX_OK, ombrexBtreeGetMeta(tree, m));
    return m[0];
  }
  // Counts pages added by the open transaction too, so it can be used before a commit has written
  // them to the file.
  int pageCount() { return ombrexpager_pagecount(ombrexBtreePager(tree)); }

  TempDir dir;
  std::string path;
  // Null while no tree is open; TearDown and reopen use this to decide whether there is something
  // to close.
  Tree *tree = nullptr;
  std::vector<TreeCursor *> cursors;
};

// A transaction that changes nothing is enough to create page 1 and the empty root on page 2, so
// the committed file has exactly two pages.
TEST_F(FileTreeTest, NewFileHasHeaderPageAndEmptySchemaRoot) {
  reopen();
  ASSERT_EQ(OMBREX_OK, ombrexBtreeBeginTrans(tree));
  int m[META_COUNT];
  // GetMeta must write each slot: one it left alone would still hold -1 and fail the comparison
  // with 0.
  for (int &v : m) v = -1;
  ASSERT_EQ(OMBREX_OK, ombrexBtreeGetMeta(tree, m));
  for (int i = 0; i < META_COUNT; i++) EXPECT_EQ(0, m[i]) << "slot " << i;
  EXPECT_EQ(std::vector<std::string>{}, keys(SCHEMA_TABLE_NUMBER));
  ASSERT_EQ(OMBREX_OK, ombrexBtreeCommit(tree));
  std::string f = readFile(path);
  ASSERT_EQ((size_t)2 * kPage, f.size());
  // The text is 47 characters and the zero byte is the 48th. The explicit length is needed because
  // a string built from the pointer alone would stop at that zero.
  EXPECT_EQ(std::string("** This file contains an Ombrex 2.1 database **\0", 48), f.substr(0, 48));
  EXPECT_EQ(0xDAE37528u, get32(f, 48));
  // An empty leaf: right child 0, first cell 0, first free block at 8. The block's own header
  // gives its size, 1024 - 8 = 1016, and a next link of 0.
  std::string expect2(kPage, '\0');
  put16(expect2, 6, 8);
  put16(expect2, 8, 1016);
  EXPECT_EQ(expect2, f.substr(kPage, kPage));
  // The other 972 bytes of page 1 are zero: the free-list head at 52, the free count at 56, and
  // the meta values after them.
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
    EXPECT_EQ(0, ombrexpager_stats(ombrexBtreePager(tree))[PAGER_STAT_REFERENCED]);
  }
  writeFile(path, good);
  reopen();
  EXPECT_EQ(std::vector<std::string>{}, keys(SCHEMA_TABLE_NUMBER));
}

// Both sides of the limit. A cell has 12 bytes before its payload, so 3 + 233 = 236 bytes of
// payload make a cell of 248. One byte more and the cell keeps 236 bytes, gains a 4-byte link at
// offset 248, and the rest moves to overflow pages.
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
  // The free block now starts at 256 and runs to the end of the page: 1016 - 248 = 768 bytes.
  EXPECT_EQ(1016u - 248u, get16(f, p2 + 256));
  EXPECT_EQ(3u, get16(f, p2 + 8 + 4));        // key length
  EXPECT_EQ(233u, get16(f, p2 + 8 + 10));     // data length
  EXPECT_EQ("key", f.substr(p2 + 8 + 12, 3));

  ASSERT_EQ(OMBREX_OK, ombrexBtreeBeginTrans(tree));
  c = cursor(SCHEMA_TABLE_NUMBER, 1);
  // The key exists, so the insert replaces its entry. Of the 237 data bytes the cell holds the
  // first 233, all 'e', which leaves one 'e' and "XYZ" for the overflow page, after that page's
  // own 4-byte link.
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
  // Data byte 232 is the last one in the cell and 233 the first on page 3, so a four-byte read
  // from 232 has to join one byte from the cell with three from the chain.
  EXPECT_EQ(4, ombrexBtreeData(c, 232, 4, part));
  EXPECT_EQ("eeXY", std::string(part, 4));  // across the end of the cell
  EXPECT_EQ("", check());
}

// A database written on a machine of the other byte order: page 1 and a leaf of two
// cells built by hand with every field swapped.
TEST_F(FileTreeTest, ReadsAndGrowsADatabaseOfTheOtherByteOrder) {
  std::string f(2 * kPage, '\0');
  // Copying 48 bytes takes the literal's terminating zero along, which is part of the header.
  memcpy(&f[0], "** This file contains an Ombrex 2.1 database **", 48);
  putSwapped32(f, 48, 0xDAE37528u);
  putSwapped32(f, 60, 77);  // meta value 1
  size_t p2 = pageOff(2);
  // The two cells take 16 bytes each (12 + 2, rounded up to a multiple of 4), so they lie at 8 and
  // 24 and the free block begins at 40.
  putSwapped16(f, p2 + 4, 8);
  putSwapped16(f, p2 + 6, 40);
  const char *entries[2][2] = {{"a", "1"}, {"b", "2"}};
  for (int i = 0; i < 2; i++) {
    size_t c = p2 + 8 + 16 * (size_t)i;
    putSwapped16(f, c + 4, 1);
    // The first cell links to the second at 24, and 0 ends the chain.
    putSwapped16(f, c + 6, i == 0 ? 24 : 0);
    putSwapped16(f, c + 10, 1);
    f[c + 12] = entries[i][0][0];
    f[c + 13] = entries[i][1][0];
  }
  // The free block must reach exactly to the page's end, 40 + 984 = 1024, because a page whose
  // bytes do not add up is refused.
  putSwapped16(f, p2 + 40, kPage - 40);
  writeFile(path, f);

  reopen();
  int m[META_COUNT] = {};
  ASSERT_EQ(OMBREX_OK, ombrexBtreeGetMeta(tree, m));  // before anything else is read
  EXPECT_EQ(77, m[1]);
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), keys(SCHEMA_TABLE_NUMBER));
  ASSERT_EQ(OMBREX_OK, ombrexBtreeBeginTrans(tree));
  // A payload of 5 + 300 bytes leaves 69 for an overflow page, and a cell of 252 bytes fits four
  // times into a page, so 300 entries force the root to split.
  fill(SCHEMA_TABLE_NUMBER, 300, 300);  // interior pages and overflow chains
  ASSERT_EQ(OMBREX_OK, ombrexBtreeCommit(tree));
  EXPECT_EQ("", check());
  reopen();
  std::vector<std::string> got = keys(SCHEMA_TABLE_NUMBER);
  // The two hand-made keys sort before "k", so the new entries hold indexes 2 to 301.
  ASSERT_EQ(302u, got.size());
  EXPECT_EQ("b", got[1]);
  EXPECT_EQ("k0299", got[301]);
  TreeCursor *c = cursor(SCHEMA_TABLE_NUMBER, 0);
  ASSERT_EQ(0, seek(c, "k0123"));
  EXPECT_EQ(std::string(300, (char)('a' + 123 % 26)), data(c));
  closeCursor(c);
  EXPECT_EQ("", check());
  f = readFile(path);
  // The bytes on disk are DA E3 75 28, which a little-endian host reads as this value.
  EXPECT_EQ(0x2875E3DAu, get32(f, 48)) << "the magic keeps the file's byte order";
  // The first four bytes of a tree page are its right child. Written in the wrong order, page 3
  // would read here as 0x03000000, far above the file's page count.
  unsigned right = getSwapped32(f, p2);
  EXPECT_GE(right, 3u) << "the grown root's right child is written swapped";
  EXPECT_LE(right, f.size() / kPage);
}

// Freeing 256 overflow pages: the first freed page becomes the trunk, 254 go onto it as
// leaves, the 256th starts a new trunk; taking a page then uses up the empty trunk.
TEST_F(FileTreeTest, FreeListTrunksHold254Leaves) {
  reopen();
  ASSERT_EQ(OMBREX_OK, ombrexBtreeBeginTrans(tree));
  TreeCursor *c = cursor(SCHEMA_TABLE_NUMBER, 1);
  // The key and 233 data bytes fill the cell; an overflow page carries 1024 - 4 = 1020 bytes, so
  // the rest takes exactly 256 pages.
  ASSERT_EQ(OMBREX_OK, insert(c, "big", std::string(233 + 256 * 1020, 'x')));  // pages 3..258
  ASSERT_EQ(258, pageCount());
  ASSERT_EQ(0, seek(c, "big"));
  ASSERT_EQ(OMBREX_OK, ombrexBtreeDelete(c));
  closeCursor(c);
  ASSERT_EQ(OMBREX_OK, ombrexBtreeCommit(tree));
  EXPECT_EQ(256, meta0());
  EXPECT_EQ("", check());
  std::string f = readFile(path);
  // Page 1 names the newest trunk. A trunk holds the next trunk at 0, its leaf count at 4 and leaf
  // numbers from 8, so (1024 - 8) / 4 = 254 fit. Page 3 lists 4 to 257, with 257 in its last four
  // bytes, and page 258 found no room there and became the head.
  EXPECT_EQ(258u, get32(f, 52));
  EXPECT_EQ(256u, get32(f, 56));
  EXPECT_EQ(3u, get32(f, pageOff(258)));      // next trunk
  EXPECT_EQ(0u, get32(f, pageOff(258) + 4));  // no leaves
  EXPECT_EQ(0u, get32(f, pageOff(3)));
  EXPECT_EQ(254u, get32(f, pageOff(3) + 4));
  EXPECT_EQ(4u, get32(f, pageOff(3) + 8));
  EXPECT_EQ(257u, get32(f, pageOff(3) + 4 + 4 * 254));

  ASSERT_EQ(OMBREX_OK, ombrexBtreeBeginTrans(tree));
  c = cursor(SCHEMA_TABLE_NUMBER, 1);
  // The payload of 303 bytes exceeds the cell by 67, so one page is taken. The head trunk 258 has
  // no leaves, so it is itself handed out and page 3 becomes the head again.
  ASSERT_EQ(OMBREX_OK, insert(c, "one", std::string(300, 'y')));  // one overflow page
  closeCursor(c);
  ASSERT_EQ(OMBREX_OK, ombrexBtreeCommit(tree));
  EXPECT_EQ(255, meta0());
  f = readFile(path);
  EXPECT_EQ(3u, get32(f, 52)) << "the empty trunk was handed out";
  EXPECT_EQ(258u, get32(f, pageOff(2) + 8 + 248));
  EXPECT_EQ("", check());
}

// Page 2 holds the cells "a" at 8 and "b" at 24 and one free block at 40.
class MalformedPageTest : public FileTreeTest {
 protected:
  void SetUp() override {
    FileTreeTest::SetUp();
    reopen();
    ASSERT_EQ(OMBREX_OK, ombrexBtreeBeginTrans(tree));
    TreeCursor *c = cursor(SCHEMA_TABLE_NUMBER, 1);
    ASSERT_EQ(OMBREX_OK, insert(c, "a", "1"));
    ASSERT_EQ(OMBREX_OK, insert(c, "b", "2"));
    closeCursor(c);
    ASSERT_EQ(OMBREX_OK, ombrexBtreeCommit(tree));
    ombrexBtreeClose(tree);
    tree = nullptr;
    good = readFile(path);
    // These pin the layout that the patches of the derived tests are computed from. If it changed,
    // the offsets would hit other fields, so a mismatch stops the test before its body runs.
    ASSERT_EQ(8u, get16(good, kPage + 4));
    ASSERT_EQ(24u, get16(good, kPage + 8 + 6));
    ASSERT_EQ(40u, get16(good, kPage + 6));
  }
  // The sound file image; cases patch a copy of it, so damage does not add up from one case to the
  // next.
  std::string good;
};

TEST_F(MalformedPageTest, BrokenChainsAreRefusedWhenThePageIsParsed) {
  const size_t p2 = kPage;
  struct {
    const char *name;
    size_t offset;
    unsigned value;
  } cases[] = {
      {"cell chain loops", p2 + 24 + 6, 8},
      {"first cell off the 4-byte grid", p2 + 4, 10},
      {"first cell in the header", p2 + 4, 4},
      {"cell runs past the page", p2 + 4, 1012},
      {"free block before its predecessor", p2 + 40 + 2, 40},
      {"free block runs past the page", p2 + 40, 1000},
      {"free bytes do not add up", p2 + 40, 980},
      {"long payload's cell runs past the page", p2 + 24 + 10, 300},
  };
  for (auto &tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string bad = good;
    put16(bad, tc.offset, tc.value);
    writeFile(path, bad);
    reopen();
    TreeCursor *c = nullptr;
    EXPECT_EQ(OMBREX_CORRUPT, ombrexBtreeCursor(tree, SCHEMA_TABLE_NUMBER, 0, &c));
    EXPECT_EQ(nullptr, c);
    EXPECT_EQ(OMBREX_OK, ombrexBtreeBeginTrans(tree));
    TreeCursor *w = nullptr;
    EXPECT_EQ(OMBREX_CORRUPT, ombrexBtreeCursor(tree, SCHEMA_TABLE_NUMBER, 1, &w));
    EXPECT_EQ(OMBREX_OK, ombrexBtreeRollback(tree));
    EXPECT_EQ("On tree page 2: initPage() returns error code 11", check());
    EXPECT_EQ(0, ombrexpager_stats(ombrexBtreePager(tree))[PAGER_STAT_REFERENCED])
        << "a page stayed referenced";
  }
}

TEST_F(MalformedPageTest, IntegrityCheckNamesEachFault) {
  struct {
    const char *name;
    void (*patch)(std::string &f);
    std::vector<int> roots;
    const char *report;
  } cases[] = {
      {"sound", [](std::string &) {}, {2}, ""},
      {"page outside every tree", [](std::string &f) { f.append(kPage, '\0'); }, {2}, "Page 3 is never used"},
      {"page on the free list and in a tree",
       [](std::string &f) {
         std::string trunk(kPage, '\0');  // page 3 lists page 2 as a free leaf
         put32(trunk, 4, 1);
         put32(trunk, 8, 2);
         f += trunk;
         put32(f, 52, 3);
         put32(f, 56, 2);
       },
       {2}, "List of tree roots: 2nd reference to page 2"},
      {"root beyond the file", [](std::string &) {}, {2, 9}, "List of tree roots: invalid page number 9"},
      {"free-list trunk naming itself, no leaves",
       [](std::string &f) {
         std::string trunk(kPage, '\0');
         put32(trunk, 0, 3);
         f += trunk;
         put32(f, 52, 3);
         put32(f, 56, 1);
       },
       {2}, "Main freelist: free-list trunk page 3 leads back to page 3"},
      {"two free-list trunks in a cycle, no leaves",
       [](std::string &f) {
         std::string trunks(2 * kPage, '\0');
         put32(trunks, 0, 4);
         put32(trunks, kPage, 3);
         f += trunks;
         put32(f, 52, 3);
         put32(f, 56, 2);
       },
       {2}, "Main freelist: free-list trunk page 4 leads back to page 3"},
      {"free list longer than its count",
       [](std::string &f) {
         std::string trunks(2 * kPage, '\0');
         put32(trunks, 0, 4);
         f += trunks;
         put32(f, 52, 3);
         put32(f, 56, 1);
       },
       {2}, "Main freelist: free list goes on past its count at trunk page 3\nPage 4 is never used"},
      {"a report bounded at 100 lines",
       [](std::string &f) { f.append(150 * kPage, '\0'); },
       {2},
       nullptr},
      {"equal keys", [](std::string &f) { f[kPage + 24 + 12] = 'a'; }, {2}, "On page 2 cell 1: Key is out of order"},
      {"free block over a cell",
       [](std::string &f) {
         put16(f, kPage + 6, 36);
         put16(f, kPage + 36, 984);
         put16(f, kPage + 38, 0);
       },
       {2}, "Multiple uses for byte 36 of page 2"},
  };
  for (auto &tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string bad = good;
    tc.patch(bad);
    writeFile(path, bad);
    reopen();
    std::string report = check(tc.roots);
    if (tc.report) {
      EXPECT_EQ(tc.report, report);
    } else {
      // Pages 3 to 152 are never used: the first 100 are named, the last line says so.
      EXPECT_EQ(0u, report.find("Page 3 is never used\nPage 4 is never used\n"));
      EXPECT_NE(std::string::npos, report.find("\nPage 102 is never used\n"));
      EXPECT_EQ(std::string::npos, report.find("Page 103 is never used"));
      size_t last = report.rfind('\n');
      EXPECT_EQ("Too many problems: the report stops after 100 of 150", report.substr(last + 1));
    }
    EXPECT_EQ(0, ombrexpager_stats(ombrexBtreePager(tree))[PAGER_STAT_REFERENCED]);
  }
}

// A damaged free list must fail the write that takes a page from it: handing out a page
// beyond the end of the file (or following a looping trunk chain) grows the file without
// bound. The fixture frees pages 3..6 (one trunk listing three leaves).
TEST_F(FileTreeTest, DamagedFreeListFailsTheWriteAndLeavesTheFileSmall) {
  reopen();
  ASSERT_EQ(OMBREX_OK, ombrexBtreeBeginTrans(tree));
  TreeCursor *c = cursor(SCHEMA_TABLE_NUMBER, 1);
  ASSERT_EQ(OMBREX_OK, insert(c, "big", std::string(233 + 4 * 1020, 'x')));  // pages 3..6
  ASSERT_EQ(0, seek(c, "big"));
  ASSERT_EQ(OMBREX_OK, ombrexBtreeDelete(c));
  closeCursor(c);
  ASSERT_EQ(OMBREX_OK, ombrexBtreeCommit(tree));
  ombrexBtreeClose(tree);
  tree = nullptr;
  const std::string good = readFile(path);
  ASSERT_EQ(6 * kPage, good.size());
  const unsigned head = get32(good, 52);
  ASSERT_EQ(4u, get32(good, 56));
  ASSERT_EQ(0u, get32(good, pageOff((int)head)));      // the only trunk
  ASSERT_EQ(3u, get32(good, pageOff((int)head) + 4));  // lists the other three
  const size_t trunk = pageOff((int)head);

  struct {
    const char *name;
    void (*patch)(std::string &f, size_t trunk, unsigned head);
  } cases[] = {
      {"head beyond the file", [](std::string &f, size_t, unsigned) { put32(f, 52, 1000000); }},
      {"leaf beyond the file", [](std::string &f, size_t tr, unsigned) { put32(f, tr + 8, 1000000); }},
      {"leaf of page 0", [](std::string &f, size_t tr, unsigned) { put32(f, tr + 8, 0); }},
      {"leaf count beyond a trunk's capacity", [](std::string &f, size_t tr, unsigned) { put32(f, tr + 4, 255); }},
      {"free count beyond the file", [](std::string &f, size_t, unsigned) { put32(f, 56, 1000000); }},
      {"free count 0 with a trunk", [](std::string &f, size_t, unsigned) { put32(f, 56, 0); }},
      {"empty trunk linked to itself",
       [](std::string &f, size_t tr, unsigned h) {
         put32(f, tr, h);
         put32(f, tr + 4, 0);
       }},
      {"next trunk beyond the file",
       [](std::string &f, size_t tr, unsigned) {
         put32(f, tr, 1000000);
         put32(f, tr + 4, 0);
       }},
  };
  for (auto &tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string bad = good;
    tc.patch(bad, trunk, head);
    writeFile(path, bad);
    reopen();
    ASSERT_EQ(OMBREX_OK, ombrexBtreeBeginTrans(tree));
    c = cursor(SCHEMA_TABLE_NUMBER, 1);
    EXPECT_EQ(OMBREX_CORRUPT, insert(c, "again", std::string(233 + 4 * 1020, 'y')));
    closeCursor(c);
    EXPECT_EQ(OMBREX_OK, ombrexBtreeRollback(tree));
    EXPECT_EQ(0, ombrexpager_stats(ombrexBtreePager(tree))[PAGER_STAT_REFERENCED])
        << "a page stayed referenced";
    ombrexBtreeClose(tree);
    tree = nullptr;
    EXPECT_EQ(bad.size(), readFile(path).size());
  }
}

TEST_F(FileTreeTest, DeletingInteriorEntriesAndEmptyingTheTree) {
  reopen();
  ASSERT_EQ(OMBREX_OK, ombrexBtreeBeginTrans(tree));
  // A payload of 45 bytes makes a 60-byte cell, 16 to a page, so 400 entries need many leaves
  // under an interior root.
  fill(SCHEMA_TABLE_NUMBER, 400);
  ASSERT_EQ(OMBREX_OK, ombrexBtreeCommit(tree));
  std::string f = readFile(path);
  ASSERT_NE(0u, get32(f, kPage)) << "the root must be an interior page";
  // Cuts the key out of the root's first cell, so the test deletes an entry known to sit on an
  // interior page whatever way balancing has split the tree.
  size_t first = get16(f, kPage + 4);
  std::string rootKey = f.substr(kPage + first + 12, 5);

  ASSERT_EQ(OMBREX_OK, ombrexBtreeBeginTrans(tree));
  TreeCursor *c = cursor(SCHEMA_TABLE_NUMBER, 1);
  ASSERT_EQ(0, seek(c, rootKey)) << "a seek stops on the interior cell";
  ASSERT_EQ(OMBREX_OK, ombrexBtreeDelete(c));
  int end = 0;
  // Deleting an interior entry moves a neighbour into its place, yet the cursor must still step to
  // the next key in order. The second delete checks the same for a step backwards: with n and n +
  // 1 gone, the previous key is n - 1.
  ASSERT_EQ(OMBREX_OK, ombrexBtreeNext(c, &end));
  int n = atoi(rootKey.c_str() + 1);
  EXPECT_EQ(keyOf(n + 1), key(c)) << "the successor took the deleted entry's place";
  ASSERT_EQ(0, seek(c, keyOf(n + 1)));
  ASSERT_EQ(OMBREX_OK, ombrexBtreeDelete(c));
  ASSERT_EQ(OMBREX_OK, ombrexBtreePrevious(c, &end));
  EXPECT_EQ(keyOf(n - 1), key(c));
  closeCursor(c);
  EXPECT_EQ(398u, keys(SCHEMA_TABLE_NUMBER).size());
  EXPECT_EQ("", check());

  // Delete from the front until nothing is left: the tree shrinks into page 2.
  c = cursor(SCHEMA_TABLE_NUMBER, 1);
  int empty = 0, deleted = 0;
  for (;;) {
    // The cursor is positioned afresh in each round, so the loop does not depend on where a delete
    // leaves it, and an empty tree ends it.
    ASSERT_EQ(OMBREX_OK, ombrexBtreeFirst(c, &empty));
    if (empty) break;
    ASSERT_EQ(OMBREX_OK, ombrexBtreeDelete(c));
    deleted++;
  }
  closeCursor(c);
  EXPECT_EQ(398, deleted);
  ASSERT_EQ(OMBREX_OK, ombrexBtreeCommit(tree));
  EXPECT_EQ("", check());
  f = readFile(path);
  // A right child of 0 and a first cell of 0 show that page 2 is an empty leaf again. Just pages 1
  // and 2 stay in use, so the free count is the file's page count less two.
  EXPECT_EQ(0u, get32(f, kPage));
  EXPECT_EQ(0u, get16(f, kPage + 4));
  EXPECT_EQ((unsigned)(f.size() / kPage - 2), get32(f, 56)) << "every other page is free";
}

// Seeks in key order, as a DELETE makes them, are answered from the leaf the cursor
// stands on when the key is there; the deletes between them merge and free leaves
// under the cursor, and a second cursor on the table sees the first one's changes.
// Every seek finds exactly the live entries, positioned on them.
TEST_F(FileTreeTest, SeeksInKeyOrderAmongDeletesFindExactlyTheLiveEntries) {
  reopen();
  ASSERT_EQ(OMBREX_OK, ombrexBtreeBeginTrans(tree));
  fill(SCHEMA_TABLE_NUMBER, 600, 60);
  std::vector<bool> live(600, true);
  TreeCursor *c = cursor(SCHEMA_TABLE_NUMBER, 1);
  TreeCursor *other = cursor(SCHEMA_TABLE_NUMBER, 1);
  for (int round = 0; round < 4; round++) {
    for (int i = 0; i < 600; i++) {
      SCOPED_TRACE("round " + std::to_string(round) + ", key " + std::to_string(i));
      int r = seek(c, keyOf(i));
      ASSERT_EQ(live[i], r == 0);
      if (r == 0) {
        ASSERT_EQ(keyOf(i), key(c));
      }
      if (live[i] && (i * 7 + round) % (5 - round) == 0) {
        ASSERT_EQ(OMBREX_OK, ombrexBtreeDelete(c));
        live[i] = false;
      }
      int j = (i + 300) % 600;
      ASSERT_EQ(live[j], seek(other, keyOf(j)) == 0);
    }
  }
  closeCursor(c);
  closeCursor(other);
  std::vector<std::string> want;
  for (int i = 0; i < 600; i++) {
    if (live[i]) want.push_back(keyOf(i));
  }
  EXPECT_EQ(want, keys(SCHEMA_TABLE_NUMBER));
  EXPECT_EQ("", check());
  ASSERT_EQ(OMBREX_OK, ombrexBtreeCommit(tree));
}

TEST_F(FileTreeTest, RollbackLeavesEarlierCursorsWithoutAPosition) {
  reopen();
  ASSERT_EQ(OMBREX_OK, ombrexBtreeBeginTrans(tree));
  fill(SCHEMA_TABLE_NUMBER, 3);  // all on the root, which the insert below changes
  ASSERT_EQ(OMBREX_OK, ombrexBtreeCommit(tree));
  TreeCursor *before = cursor(SCHEMA_TABLE_NUMBER, 1);
  int flag = 0;
  ASSERT_EQ(OMBREX_OK, ombrexBtreeFirst(before, &flag));
  ASSERT_EQ(OMBREX_OK, ombrexBtreeBeginTrans(tree));
  TreeCursor *w = cursor(SCHEMA_TABLE_NUMBER, 1);
  ASSERT_EQ(OMBREX_OK, insert(w, "new", "row"));
  closeCursor(w);
  ASSERT_EQ(OMBREX_OK, ombrexBtreeRollback(tree));
  EXPECT_EQ(OMBREX_ABORT, ombrexBtreeNext(before, &flag));
  EXPECT_EQ(1, flag);
  int res = 0;
  EXPECT_EQ(OMBREX_ABORT, ombrexBtreeMoveto(before, "k", 1, &res));
  EXPECT_EQ(OMBREX_ABORT, ombrexBtreeFirst(before, &flag));
  closeCursor(before);
  EXPECT_EQ(0, ombrexpager_stats(ombrexBtreePager(tree))[PAGER_STAT_REFERENCED])
      << "the rollback leaked a page";
  EXPECT_EQ(3u, keys(SCHEMA_TABLE_NUMBER).size());
}

TEST_F(FileTreeTest, TablesDropClearAndCopy) {
  reopen();
  ASSERT_EQ(OMBREX_OK, ombrexBtreeBeginTrans(tree));
  int t = 0;
  ASSERT_EQ(OMBREX_OK, ombrexBtreeCreateTable(tree, &t));
  EXPECT_EQ(3, t);
  // A payload of 2005 bytes leaves 1769 beyond the cell, two overflow pages for each entry, so
  // dropping the table has to free chains as well as tree pages.
  fill(t, 50, 2000);  // leaves, an interior root and overflow chains
  fill(SCHEMA_TABLE_NUMBER, 5);
  ASSERT_EQ(OMBREX_OK, ombrexBtreeCommit(tree));
  int pages = pageCount();
  EXPECT_EQ("", check({2, t}));

  ASSERT_EQ(OMBREX_OK, ombrexBtreeBeginTrans(tree));
  TreeCursor *c = cursor(t, 1);
  // An open cursor blocks both operations, whether it writes, as here, or only reads, as in the
  // next check, even on the handle that asks.
  EXPECT_EQ(OMBREX_LOCKED, ombrexBtreeDropTable(tree, t));
  closeCursor(c);
  c = cursor(t, 0);
  EXPECT_EQ(OMBREX_LOCKED, ombrexBtreeClearTable(tree, t));
  closeCursor(c);
  ASSERT_EQ(OMBREX_OK, ombrexBtreeDropTable(tree, t));
  // Dropping the schema table empties it but keeps its root: page 2 is not among the freed pages,
  // and the table can still be read afterwards.
  ASSERT_EQ(OMBREX_OK, ombrexBtreeDropTable(tree, SCHEMA_TABLE_NUMBER));
  ASSERT_EQ(OMBREX_OK, ombrexBtreeCommit(tree));
  EXPECT_EQ(pages - 2, meta0()) << "every page of the dropped table is free";
  EXPECT_EQ(std::vector<std::string>{}, keys(SCHEMA_TABLE_NUMBER));
  EXPECT_EQ("", check());

  // Copy a two-page database over this one: the result has the source's size.
  Tree *src = nullptr;
  std::string srcPath = dir.File("src.db");
  ASSERT_EQ(OMBREX_OK, ombrexBtreeOpen(srcPath.c_str(), 0, 10, &src));
  ASSERT_EQ(OMBREX_OK, ombrexBtreeBeginTrans(src));
  TreeCursor *s = nullptr;
  ASSERT_EQ(OMBREX_OK, ombrexBtreeCursor(src, SCHEMA_TABLE_NUMBER, 1, &s));
  ASSERT_EQ(OMBREX_OK, insert(s, "from", "source"));
  ombrexBtreeCloseCursor(s);
  // Both trees are in a transaction for the copy, and both are committed afterwards. A cursor open
  // on the destination makes the copy answer OMBREX_BUSY.
  ASSERT_EQ(OMBREX_OK, ombrexBtreeBeginTrans(tree));
  c = cursor(SCHEMA_TABLE_NUMBER, 0);
  EXPECT_EQ(OMBREX_BUSY, ombrexBtreeCopyFile(tree, src));
  closeCursor(c);
  ASSERT_EQ(OMBREX_OK, ombrexBtreeCopyFile(tree, src));
  ASSERT_EQ(OMBREX_OK, ombrexBtreeCommit(tree));
  ASSERT_EQ(OMBREX_OK, ombrexBtreeCommit(src));
  ombrexBtreeClose(src);
  EXPECT_EQ((size_t)2 * kPage, readFile(path).size());
  EXPECT_EQ(std::vector<std::string>{"from"}, keys(SCHEMA_TABLE_NUMBER));
  EXPECT_EQ("", check());
}

TEST_F(FileTreeTest, ChangesNeedATransactionAndRealEntries) {
  reopen();
  // A write cursor may be opened outside a transaction, but changing something through it may not.
  // The same cursor is used again once the transaction has begun, where the remaining refusals
  // come from an entry with neither key nor data and from a missing position.
  TreeCursor *c = cursor(SCHEMA_TABLE_NUMBER, 1);
  EXPECT_EQ(OMBREX_ERROR, insert(c, "a", "1"));
  int t = 0, m[META_COUNT] = {};
  EXPECT_EQ(OMBREX_ERROR, ombrexBtreeCreateTable(tree, &t));
  EXPECT_EQ(OMBREX_ERROR, ombrexBtreeUpdateMeta(tree, m));
  EXPECT_EQ(OMBREX_ERROR, ombrexBtreeClearTable(tree, SCHEMA_TABLE_NUMBER));
  ASSERT_EQ(OMBREX_OK, ombrexBtreeBeginTrans(tree));
  EXPECT_EQ(OMBREX_ERROR, insert(c, "", ""));
  EXPECT_EQ(OMBREX_ERROR, ombrexBtreeDelete(c)) << "no current entry";
  TreeCursor *none = nullptr;
  EXPECT_EQ(OMBREX_CORRUPT, ombrexBtreeCursor(tree, 1, 0, &none)) << "page 1 is not a tree";
  EXPECT_EQ(OMBREX_CORRUPT, ombrexBtreeCursor(tree, 40, 0, &none)) << "beyond the file";
  closeCursor(c);
  EXPECT_EQ(OMBREX_OK, ombrexBtreeCommit(tree));
}


// Damaged files, byte by random byte: every operation answers a result code, and
// nothing stays referenced once the cursors are closed. Run under the sanitizers this
// is what shows that no read or write leaves a page buffer.
TEST_F(FileTreeTest, RandomlyDamagedFilesGiveCodesNotCrashes) {
  reopen();
  ASSERT_EQ(OMBREX_OK, ombrexBtreeBeginTrans(tree));
  int t = 0;
  ASSERT_EQ(OMBREX_OK, ombrexBtreeCreateTable(tree, &t));
  fill(SCHEMA_TABLE_NUMBER, 300, 30);
  fill(t, 40, 700);
  TreeCursor *c = cursor(SCHEMA_TABLE_NUMBER, 1);
  for (int i = 0; i < 300; i += 3) {
    ASSERT_EQ(0, seek(c, keyOf(i)));
    ASSERT_EQ(OMBREX_OK, ombrexBtreeDelete(c));  // a free list too
  }
  closeCursor(c);
  ASSERT_EQ(OMBREX_OK, ombrexBtreeCommit(tree));
  ombrexBtreeClose(tree);
  tree = nullptr;
  const std::string good = readFile(path);
  const size_t nPage = good.size() / kPage;
  std::mt19937 rng(20261222);
  for (int round = 0; round < 150; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::string bad = good;
    int nHits = 1 + (int)(rng() % 6);
    for (int h = 0; h < nHits; h++) {
      size_t page = 1 + rng() % nPage;
      size_t at = rng() % 4 == 0 ? rng() % 16 : rng() % kPage;  // headers more often
      if (page == 1) at = 48 + rng() % 48;                      // never the header text
      bad[(page - 1) * kPage + at] = (char)(rng() & 0xFF);
    }
    writeFile(path, bad);
    unlink((path + "-journal").c_str());
    reopen();
    for (int table : {SCHEMA_TABLE_NUMBER, t}) {
      TreeCursor *r = nullptr;
      if (ombrexBtreeCursor(tree, table, 0, &r) != OMBREX_OK) continue;
      int end = 0;
      int rc = ombrexBtreeFirst(r, &end);
      for (int steps = 0; rc == OMBREX_OK && !end && steps < 2000; steps++) {
        key(r);
        data(r);
        rc = ombrexBtreeNext(r, &end);
      }
      rc = ombrexBtreeLast(r, &end);
      for (int steps = 0; rc == OMBREX_OK && !end && steps < 2000; steps++) {
        rc = ombrexBtreePrevious(r, &end);
      }
      ombrexBtreeCloseCursor(r);
    }
    if (ombrexBtreeBeginTrans(tree) == OMBREX_OK) {
      TreeCursor *w = nullptr;
      if (ombrexBtreeCursor(tree, SCHEMA_TABLE_NUMBER, 1, &w) == OMBREX_OK) {
        int rc = OMBREX_OK;
        for (int i = 0; rc == OMBREX_OK && i < 40; i++) {
          int k = (int)(rng() % 300);
          if (rng() % 2) {
            rc = insert(w, keyOf(k), std::string(rng() % 2 ? 20 : 900, 'z'));
          } else {
            int res = 0;
            rc = ombrexBtreeMoveto(w, keyOf(k).data(), 5, &res);
            if (rc == OMBREX_OK && res == 0) rc = ombrexBtreeDelete(w);
          }
        }
        ombrexBtreeCloseCursor(w);
      }
      if (rng() % 2) ombrexBtreeClearTable(tree, t);
      if (rng() % 2) {
        ombrexBtreeCommit(tree);
      } else {
        ombrexBtreeRollback(tree);
      }
    }
    check({SCHEMA_TABLE_NUMBER, t});
    EXPECT_EQ(0, ombrexpager_stats(ombrexBtreePager(tree))[PAGER_STAT_REFERENCED])
        << "a page stayed referenced";
  }
}


// Two handles on one file meet only through its lock: a reader keeps a writer from
// starting, a refused start leaves nothing locked and can be retried, a writer keeps
// new readers out, and after its commit the other handle reads what it wrote.
TEST_F(FileTreeTest, ReadersAndWritersOfOneFileMeetThroughItsLock) {
  reopen();
  ASSERT_EQ(OMBREX_OK, ombrexBtreeBeginTrans(tree));
  fill(SCHEMA_TABLE_NUMBER, 10);
  ASSERT_EQ(OMBREX_OK, ombrexBtreeCommit(tree));
  Tree *other = nullptr;
  ASSERT_EQ(OMBREX_OK, ombrexBtreeOpen(path.c_str(), 0, 10, &other));
  TreeCursor *r = cursor(SCHEMA_TABLE_NUMBER, 0);
  EXPECT_EQ(OMBREX_BUSY, ombrexBtreeBeginTrans(other));
  EXPECT_EQ(0, ombrexpager_stats(ombrexBtreePager(other))[PAGER_STAT_REFERENCED]);
  EXPECT_EQ(OMBREX_BUSY, ombrexBtreeBeginTrans(other)) << "the refusal can be retried";
  closeCursor(r);
  ASSERT_EQ(OMBREX_OK, ombrexBtreeBeginTrans(other));
  TreeCursor *w = nullptr;
  ASSERT_EQ(OMBREX_OK, ombrexBtreeCursor(other, SCHEMA_TABLE_NUMBER, 1, &w));
  ASSERT_EQ(OMBREX_OK, insert(w, "zz", "from the other handle"));
  ombrexBtreeCloseCursor(w);
  TreeCursor *blocked = nullptr;
  EXPECT_EQ(OMBREX_BUSY, ombrexBtreeCursor(tree, SCHEMA_TABLE_NUMBER, 0, &blocked));
  ASSERT_EQ(OMBREX_OK, ombrexBtreeCommit(other));
  ombrexBtreeClose(other);
  EXPECT_EQ(11u, keys(SCHEMA_TABLE_NUMBER).size());
}


// A chain's next overflow page comes from the first trunk: entry 0, unless later leaves
// lie strictly nearer to the previous page than entry 0 does; the last of those wins.
TEST_F(FileTreeTest, FreePagesAreChosenNearThePreviousPage) {
  reopen();
  ASSERT_EQ(OMBREX_OK, ombrexBtreeBeginTrans(tree));
  TreeCursor *c = cursor(SCHEMA_TABLE_NUMBER, 1);
  ASSERT_EQ(OMBREX_OK, insert(c, "big", std::string(233 + 10 * 1020, 'x')));  // pages 3..12
  ASSERT_EQ(0, seek(c, "big"));
  ASSERT_EQ(OMBREX_OK, ombrexBtreeDelete(c));  // trunk 3 lists 4..12
  closeCursor(c);
  ASSERT_EQ(OMBREX_OK, ombrexBtreeCommit(tree));
  ombrexBtreeClose(tree);
  tree = nullptr;
  std::string f = readFile(path);
  ASSERT_EQ(3u, get32(f, 52));
  ASSERT_EQ(9u, get32(f, pageOff(3) + 4));
  // Arranged so that each part of the choice shows. After 9 is taken, the last entry 11 fills slot
  // 0, and 8 and 10 tie at distance 1 from page 9. Keeping the first of the tie would give 8, and
  // taking slot 0 again would give 11.
  const unsigned order[9] = {9, 4, 12, 8, 10, 5, 6, 7, 11};
  for (int i = 0; i < 9; i++) put32(f, pageOff(3) + 8 + 4 * (size_t)i, order[i]);
  writeFile(path, f);
  reopen();
  ASSERT_EQ(OMBREX_OK, ombrexBtreeBeginTrans(tree));
  c = cursor(SCHEMA_TABLE_NUMBER, 1);
  ASSERT_EQ(OMBREX_OK, insert(c, "two", std::string(233 + 1500, 'y')));  // two overflow pages
  closeCursor(c);
  ASSERT_EQ(OMBREX_OK, ombrexBtreeCommit(tree));
  // First page: entry 0 (9), with 11 moved into its slot. Then, near 9: 11 is 2 away,
  // 8 and 10 are 1 away, and 10 comes last.
  f = readFile(path);
  // The cell's overflow link names the first page of the chain, and that page's own first four
  // bytes name the second.
  EXPECT_EQ(9u, get32(f, pageOff(2) + 8 + 248));
  EXPECT_EQ(10u, get32(f, pageOff(9)));
  EXPECT_EQ("", check());
}


// Past either end a cursor stays there, and a step back the other way returns to the
// entry at that end (interior root: the steps must not wander back into a subtree).
TEST_F(FileTreeTest, SteppingPastEitherEndStaysThere) {
  reopen();
  ASSERT_EQ(OMBREX_OK, ombrexBtreeBeginTrans(tree));
  // At 16 cells to a leaf, 200 entries cannot fit on one page, which gives the interior root this
  // test needs.
  fill(SCHEMA_TABLE_NUMBER, 200);
  ASSERT_EQ(OMBREX_OK, ombrexBtreeCommit(tree));
  TreeCursor *c = cursor(SCHEMA_TABLE_NUMBER, 0);
  int flag = 0;
  ASSERT_EQ(OMBREX_OK, ombrexBtreeLast(c, &flag));
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(OMBREX_OK, ombrexBtreeNext(c, &flag));
    EXPECT_EQ(1, flag) << "step " << i << " past the end";
  }
  ASSERT_EQ(OMBREX_OK, ombrexBtreePrevious(c, &flag));
  EXPECT_EQ(0, flag);
  EXPECT_EQ(keyOf(199), key(c));
  ASSERT_EQ(OMBREX_OK, ombrexBtreeFirst(c, &flag));
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(OMBREX_OK, ombrexBtreePrevious(c, &flag));
    EXPECT_EQ(1, flag) << "step " << i << " before the start";
  }
  // Starting from -1 shows that the call really writes 0 for a cursor standing before the first
  // entry.
  int n = -1;
  ombrexBtreeKeySize(c, &n);
  EXPECT_EQ(0, n);
  ASSERT_EQ(OMBREX_OK, ombrexBtreeNext(c, &flag));
  EXPECT_EQ(0, flag);
  EXPECT_EQ(keyOf(0), key(c));
  closeCursor(c);
}


// Writes a file whose pages 2..301 form a chain, each the right child of the one
// before (the tree is to be reopened on it).
static void writeDeepChain(const std::string &path) {
  const int nPage = 301;
  std::string f((size_t)nPage * kPage, '\0');
  memcpy(&f[0], "** This file contains an Ombrex 2.1 database **", 48);
  put32(f, 48, 0xDAE37528u);
  for (int pg = 2; pg <= nPage; pg++) {
    size_t at = pageOff(pg);
    put32(f, at, pg < nPage ? (unsigned)pg + 1 : 0);
    put16(f, at + 6, 8);
    put16(f, at + 8, 1016);
  }
  writeFile(path, f);
}

// A chain of 300 pages, each the right child of the one before: the integrity check
// stops at a depth no sound tree reaches instead of running out of stack, and a seek
// refuses the first child page without a cell.
TEST_F(FileTreeTest, MalformedDeepChainIsReportedNotFollowed) {
  writeDeepChain(path);
  reopen();
  std::string report = check();
  EXPECT_NE(std::string::npos, report.find("tree deeper than 200 pages")) << report;
  EXPECT_EQ(0, ombrexpager_stats(ombrexBtreePager(tree))[PAGER_STAT_REFERENCED]);
  TreeCursor *c = cursor(SCHEMA_TABLE_NUMBER, 0);
  int res = 0;
  EXPECT_EQ(OMBREX_CORRUPT, ombrexBtreeMoveto(c, "k", 1, &res));
  closeCursor(c);
}

// The same chain checked on a thread with a 512 KB stack: the check's recursion, one
// level per page of the path, stops at its bound well within it.
TEST_F(FileTreeTest, DeepChainIsCheckedWithinASmallStack) {
  writeDeepChain(path);
  reopen();
  std::string report;
  ombrex_test::OnSmallStack([&] { report = check(); });
  EXPECT_NE(std::string::npos, report.find("tree deeper than 200 pages")) << report;
}

// Pages that several parents name: a ladder where every level's two pages both have the
// next level's two pages as children. A walk in key order would enter the 2^12 paths
// one by one; it is refused once it has entered more pages than the file can explain.
TEST_F(FileTreeTest, WalkThroughPagesNamedByManyParentsIsRefused) {
  const int levels = 12;
  ombrex_test::CraftedFile f(2 + 2 * levels, false);
  // Page 2 is the root; level i (1..levels) is pages 2i+1 and 2i+2.
  for (int i = 0; i <= levels; i++) {
    uint32_t a = i < levels ? (uint32_t)(2 * i + 3) : 0, b = i < levels ? a + 1 : 0;
    std::vector<int> pages = i == 0 ? std::vector<int>{2} : std::vector<int>{2 * i + 1, 2 * i + 2};
    for (int pg : pages) f.SetNode(pg, b, {{a, "k" + std::to_string(pg), "d"}});
  }
  writeFile(path, f.bytes());
  reopen();
  TreeCursor *c = cursor(SCHEMA_TABLE_NUMBER, 0);
  int end = 0, rc = ombrexBtreeFirst(c, &end);
  int steps = 0;
  while (rc == OMBREX_OK && !end && steps < 100000) {
    rc = ombrexBtreeNext(c, &end);
    steps++;
  }
  EXPECT_EQ(OMBREX_CORRUPT, rc) << steps << " steps";
  EXPECT_LT(steps, 1000);
  closeCursor(c);
}

// A node names each child once and never itself, whatever the order of the children.
TEST_F(FileTreeTest, NodeNamingAChildTwiceOrItselfIsCorrupt) {
  struct Case {
    const char *what;
    uint32_t left1, left2, right;
    int rc;
  } cases[] = {
      {"leaf", 0, 0, 0, OMBREX_OK},
      {"children rising", 3, 4, 5, OMBREX_OK},
      {"children falling", 5, 4, 3, OMBREX_OK},
      {"two cells name one child", 3, 3, 5, OMBREX_CORRUPT},
      {"right child named by a cell", 3, 4, 4, OMBREX_CORRUPT},
      {"falling, right child named by a cell", 4, 3, 4, OMBREX_CORRUPT},
      {"rising from the node itself", 2, 3, 4, OMBREX_CORRUPT},
      {"falling to the node itself", 4, 3, 2, OMBREX_CORRUPT},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    closeCursors();
    if (tree) ombrexBtreeClose(tree);
    tree = nullptr;
    ombrex_test::CraftedFile f(5, false);
    f.SetNode(2, k.right, {{k.left1, "a", "1"}, {k.left2, "b", "2"}});
    writeFile(path, f.bytes());
    reopen();
    TreeCursor *c = nullptr;
    EXPECT_EQ(k.rc, ombrexBtreeCursor(tree, SCHEMA_TABLE_NUMBER, 0, &c));
    if (c) ombrexBtreeCloseCursor(c);
  }
}

// A cell whose payload claims more overflow pages than the file has is refused when its
// page is parsed, before any reader allocates for it.
TEST_F(FileTreeTest, PayloadLongerThanTheFileCanHoldIsCorrupt) {
  ombrex_test::CraftedFile f(3, false);
  f.SetNode(2, 0, {{0, "k", std::string(235, 'd')}});
  // Data length 0xFFFFFF (16 MB in a 3-page file): the cell takes 252 bytes, the overflow
  // link at cell offset 248 names page 3, and the free block starts after it.
  f.Put16(2, 8 + 10, 0xFFFF);
  f.Put16(2, 8 + 8, 0xFF00);
  f.Put32(2, 8 + 248, 3);
  f.Put16(2, 6, 260);
  f.Put16(2, 260, 1024 - 260);
  f.Put16(2, 262, 0);
  writeFile(path, f.bytes());
  reopen();
  TreeCursor *c = nullptr;
  EXPECT_EQ(OMBREX_CORRUPT, ombrexBtreeCursor(tree, SCHEMA_TABLE_NUMBER, 0, &c));
  if (c) ombrexBtreeCloseCursor(c);
}

// Space given back merges with the free block before it and with the one after it: a
// root of three 16-byte cells at 8, 24 and 40 that loses its last two cells, in either
// order, has exactly one free block, from 24 to the end of the page.
TEST_F(FileTreeTest, FreedSpaceMergesWithTheBlocksBeforeAndAfterIt) {
  for (bool middleFirst : {true, false}) {
    SCOPED_TRACE(middleFirst ? "middle cell first" : "last cell first");
    closeCursors();
    if (tree) ombrexBtreeClose(tree);
    tree = nullptr;
    unlink(path.c_str());
    reopen();
    ASSERT_EQ(OMBREX_OK, ombrexBtreeBeginTrans(tree));
    TreeCursor *c = cursor(SCHEMA_TABLE_NUMBER, 1);
    for (const char *k : {"a", "b", "c"}) ASSERT_EQ(OMBREX_OK, insert(c, k, "1"));
    for (const char *k : middleFirst ? std::vector<const char *>{"b", "c"} : std::vector<const char *>{"c", "b"}) {
      ASSERT_EQ(0, seek(c, k));
      ASSERT_EQ(OMBREX_OK, ombrexBtreeDelete(c));
    }
    closeCursor(c);
    ASSERT_EQ(OMBREX_OK, ombrexBtreeCommit(tree));
    std::string f = readFile(path);
    ASSERT_EQ(2u * kPage, f.size());
    EXPECT_EQ(8u, get16(f, kPage + 4)) << "cell a stays at 8";
    unsigned block = get16(f, kPage + 6);
    EXPECT_EQ(24u, block);
    EXPECT_EQ((unsigned)kPage - 24, get16(f, kPage + block)) << "one block to the end";
    EXPECT_EQ(0u, get16(f, kPage + block + 2)) << "and no other";
    EXPECT_EQ("", check());
  }
}

// Entries that arrive in key order (appended rows) fill each leaf before the next is
// started; runs of keys that fall between existing ones and appends through a fresh
// cursor keep the tree sound and in order.
TEST_F(FileTreeTest, EntriesInKeyOrderFillTheirPages) {
  reopen();
  ASSERT_EQ(OMBREX_OK, ombrexBtreeBeginTrans(tree));
  fill(SCHEMA_TABLE_NUMBER, 2000);  // cells of 60 bytes: 16 fit a page
  ASSERT_EQ(OMBREX_OK, ombrexBtreeCommit(tree));
  EXPECT_EQ("", check());
  // A leaf that cannot take the next cell keeps 15 and moves its 16th up: 125 leaves,
  // under a dozen interior pages above them.
  EXPECT_LE(pageCount(), 2 + 125 + 12) << "leaves left part empty";

  ASSERT_EQ(OMBREX_OK, ombrexBtreeBeginTrans(tree));
  TreeCursor *c = cursor(SCHEMA_TABLE_NUMBER, 1);
  std::vector<std::string> expect;
  for (int i = 0; i < 2000; i++) {
    ASSERT_EQ(OMBREX_OK, insert(c, keyOf(i) + "x", "between"));
    expect.push_back(keyOf(i));
    expect.push_back(keyOf(i) + "x");
  }
  closeCursor(c);
  c = cursor(SCHEMA_TABLE_NUMBER, 1);
  for (int i = 2000; i < 2300; i++) {
    ASSERT_EQ(OMBREX_OK, insert(c, keyOf(i), std::string(200, 'z')));
    expect.push_back(keyOf(i));
  }
  closeCursor(c);
  ASSERT_EQ(OMBREX_OK, ombrexBtreeCommit(tree));
  EXPECT_EQ(expect, keys(SCHEMA_TABLE_NUMBER));
  EXPECT_EQ("", check());
}

}  // namespace

// Steps that only read must meet keys in order, but a cursor that seeks or inserts
// steps on from the entry it found or placed, which may lie before the keys it had
// reached (in the same leaf too): the order is judged afresh after each seek, insert
// or delete.
TEST_F(FileTreeTest, StepsAfterASeekOrAWriteAreNotOutOfOrder) {
  reopen();
  ASSERT_EQ(OMBREX_OK, ombrexBtreeBeginTrans(tree));
  fill(SCHEMA_TABLE_NUMBER, 10);
  TreeCursor *c = cursor(SCHEMA_TABLE_NUMBER, 1);
  int flag = 0;
  ASSERT_EQ(OMBREX_OK, ombrexBtreeFirst(c, &flag));
  for (int i = 0; i < 5; i++) ASSERT_EQ(OMBREX_OK, ombrexBtreeNext(c, &flag));
  ASSERT_EQ(keyOf(5), key(c));
  EXPECT_EQ(0, seek(c, keyOf(1)));
  ASSERT_EQ(OMBREX_OK, ombrexBtreeNext(c, &flag));
  EXPECT_EQ(keyOf(2), key(c));
  for (int i = 0; i < 3; i++) ASSERT_EQ(OMBREX_OK, ombrexBtreeNext(c, &flag));
  ASSERT_EQ(OMBREX_OK, insert(c, keyOf(2) + "x", "new"));
  ASSERT_EQ(OMBREX_OK, ombrexBtreeNext(c, &flag));
  EXPECT_EQ(keyOf(3), key(c));
  ASSERT_EQ(OMBREX_OK, ombrexBtreeNext(c, &flag));
  ASSERT_EQ(OMBREX_OK, ombrexBtreeDelete(c));
  ASSERT_EQ(OMBREX_OK, ombrexBtreePrevious(c, &flag));
  ASSERT_EQ(OMBREX_OK, ombrexBtreePrevious(c, &flag));
  EXPECT_EQ(keyOf(2) + "x", key(c));
  closeCursor(c);
  EXPECT_EQ(OMBREX_OK, ombrexBtreeCommit(tree));
}
