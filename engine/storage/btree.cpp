// The file B-tree backend: every table and index of a database file is one B-tree of
// 1024-byte pages reached through the pager. Entries live in the cells of both leaf and
// interior pages; each cell's left child holds the smaller keys, a page's right child
// the keys larger than all of its cells.
//
// Byte layout (every integer in the byte order of the machine that created the file;
// a reader in the other order swaps each 16- and 32-bit field it touches):
//
//   Page 1 (not a tree page)
//     0   48  "** This file contains an Ombrex 2.1 database **" and a zero byte
//     48   4  magic 0xDAE37528 (reads 0x2875E3DA in the other byte order)
//     52   4  first free-list trunk page (0: free list empty)
//     56   4  pages on the free list (trunks and the leaves they list)
//     60  36  meta values 1..9, four bytes each
//     96 928  unused, zero
//   Page 2 is always the root of table 2 (the schema table).
//
//   Tree page                          Cell (on a multiple of 4, offset 8..1008)
//     0  4  right child (0: leaf)        0  4  left child (0: leaf)
//     4  2  first cell in key order      4  2  key length, low 16 bits
//     6  2  first free block             6  2  next cell in key order (0: last)
//     8     cells and free blocks        8  1  key length, high 8 bits
//           (1016 bytes, each byte       9  1  data length, high 8 bits
//           in exactly one of them)     10  2  data length, low 16 bits
//                                       12  n  key bytes then data bytes; payload P:
//                                              P <= 236: n = P rounded up to 4;
//                                              P  > 236: 236 bytes here, the first
//                                              overflow page number at 248, n = 240
//   Free block (multiple of 4)          Overflow page
//     0  2  size incl. these 4 bytes      0    4  next overflow page (0: last)
//     2  2  next free block (0: last)     4 1020  next payload bytes
//   Blocks are in offset order and never touch one another.
//
//   Free-list trunk page                Free leaf pages: contents undefined.
//     0    4  next trunk (0: last)
//     4    4  leaves listed N, 0..254
//     8  4*N  leaf page numbers; the rest is zero when the trunk is made
//
// In memory each cached page carries a TreePage extra area (parsed cell table, parent
// link, free-byte count). A page holds one pager reference on its parent while it is
// itself referenced, so a cursor's whole path from the root stays cached; the pager's
// page destructor drops that reference when a page's last reference goes.
//
// Robustness on malformed files: every offset read from a page is checked before use,
// parsing refuses a page whose cell or free chain leaves the page or loops, that names
// a child twice, or whose payload needs more pages than the file has; a descent refuses
// a child already on the cursor's path, and a walk that enters more tree pages and reads
// more overflow pages than the file can explain; page numbers beyond the end of the file
// are refused before anything is read or written there, overflow chains are followed no
// further than the payload needs and must end where it ends, and clearing a tree meets
// each of its pages once. A malformed file gives OMBREX_CORRUPT, never a read or write
// outside a page, a page freed twice, or a file grown toward a page number it does not
// hold.
#include <stdarg.h>
#include <stdint.h>
#include <string.h>

#include "storage/btree.h"
#include "ombrex.h"
#include "os/os.h"
#include "storage/pager.h"
#include "util/printf.h"
#include "util/util.h"

namespace {

constexpr int PAGE_SIZE = OMBREX_PAGE_SIZE;
constexpr int USABLE_SPACE = PAGE_SIZE - 8;        // cell area of a tree page
constexpr int MX_LOCAL_PAYLOAD = 236;              // payload bytes kept in the cell
constexpr int OVERFLOW_SIZE = PAGE_SIZE - 4;       // payload bytes per overflow page
constexpr int CELL_HEADER = 12;
constexpr int MX_CELL_SIZE = CELL_HEADER + MX_LOCAL_PAYLOAD + 4;  // 252
constexpr int MIN_CELL_SIZE = CELL_HEADER + 4;
constexpr int MX_CELL = USABLE_SPACE / MIN_CELL_SIZE;  // 63 cells fit in a page
constexpr int CELL_TABLE_SIZE = MX_CELL + 2;       // room for two cells awaiting balance
constexpr int MX_FREE_LEAVES = (PAGE_SIZE - 8) / 4;  // 254 leaves per trunk
constexpr int MX_PAYLOAD_PART = 16777215;          // 24-bit key and data lengths
constexpr int HALF_FULL = USABLE_SPACE / 2;      // 508: the least a balanced page gets
constexpr int MX_FREE_BALANCED = 512;           // a page with this many free bytes is rebalanced
constexpr int MX_OLD_PAGES = 3;
constexpr int MX_NEW_PAGES = 4;
constexpr int MX_SEQUENCE = MX_OLD_PAGES * CELL_TABLE_SIZE + MX_OLD_PAGES;
constexpr int MX_PATH_DEPTH = 200;  // bound on walks up a page's parent chain
constexpr int ORDER_PREFIX = 32;    // key bytes kept to check a walk's key order
constexpr unsigned int MAGIC = 0xDAE37528u;
constexpr unsigned int MAGIC_SWAPPED = 0x2875E3DAu;
constexpr int TREE_NUMBER_MIN = 2;  // page 1 is never a tree
constexpr const char kHeaderText[] = "** This file contains an Ombrex 2.1 database **";
static_assert(sizeof(kHeaderText) == 48, "header text is 47 characters and a zero byte");
static_assert(MX_CELL_SIZE == 252 && MX_CELL == 63, "cell limits");
static_assert(MX_FREE_LEAVES == 254, "trunk capacity");

enum : unsigned char { SKIP_NONE = 0, SKIP_NEXT = 1, SKIP_PREV = 2 };

struct FileCursor;

// A node page: the pager's image followed by the extra area the pager zeroes whenever
// it (re)loads the image. The tree asks the pager for sizeof(TreePage) - PAGE_SIZE
// extra bytes: the cell table holds full pointers (into the image, or to a cell
// waiting in a caller's buffer).
struct TreePage {
  unsigned char image[PAGE_SIZE];
  unsigned char loaded;           // the fields below describe the image
  unsigned char childIndexStale;  // cells moved: children's indexInParent may be wrong
  unsigned char overfull;         // some cells live outside the image until balanced
  TreePage *parent;               // holds one reference; null for a root
  int indexInParent;              // parent cell whose left child this is, or its count
  int freeBytes;                  // total size of the free blocks
  int cellCount;
  unsigned char *cells[CELL_TABLE_SIZE];  // in key order
};

struct FileTree {
  const TreeOps *treeOps;
  PagerFile *pageCache;
  FileCursor *cursorList;
  unsigned char *page1;  // referenced while a cursor is open or a transaction runs
  unsigned char transActive;
  unsigned char ckptOpenFlag;
  unsigned char treeReadOnly;
  unsigned char swapBytes;
};

struct FileCursor {
  const CursorOps *treeOps;
  FileTree *cursorTree;
  FileCursor *nextCursor, *prevCursor;
  FileCursor *sameTable;  // ring of the cursors on the same table
  unsigned int rootPage;
  TreePage *page;  // referenced; null once a rollback invalidated the cursor
  int cellIndex;
  // The cursor's own path: pathIndex[k] is the index in its parent of the page entered
  // by the k-th descent from the root. Pages are shared by the cursors of a table, so
  // their indexInParent is only a hint (and a rebalance may leave this record behind:
  // ascend checks it against the parent and searches when it does not match).
  int pathDepth;
  int pathIndex[MX_PATH_DEPTH];
  // Pages entered since the last start from the root, and the overflow pages owed by
  // the entries whose payload was read since then. One walk in key order enters each
  // page of a sound tree once and reads entries whose overflow chains are disjoint;
  // pages that several parents name would make it enter them again and again
  // (exponentially often in a file of a few pages), and entries sharing one long
  // overflow chain would read that chain once per entry.
  long long walkPages;
  const unsigned char *chargedCell;  // the entry whose overflow was last counted
  // The key of the entry the last step reached (its first ORDER_PREFIX bytes), and
  // that step's direction (1 forward, -1 backward, 0: none since the walk started or
  // the table was written). Steps that only read meet keys in strict order in a sound
  // tree; a page that two parents name is met out of order.
  int stepDir;
  int stepKeyLen;
  unsigned char stepKey[ORDER_PREFIX];
  unsigned char writable;
  unsigned char skipState;
};

extern const TreeOps fileTreeOps;
extern const CursorOps fileCursorOps;

// ---- Byte order -----------------------------------------------------------------------

inline unsigned int swab16(unsigned int x) { return ((x & 0xFF) << 8) | ((x >> 8) & 0xFF); }
inline unsigned int swab32(unsigned int x) {
  return ((x & 0xFF) << 24) | ((x & 0xFF00) << 8) | ((x >> 8) & 0xFF00) | (x >> 24);
}
inline int get16(const FileTree *t, const unsigned char *p) {
  uint16_t v;
  memcpy(&v, p, 2);
  return (int)(t->swapBytes ? swab16(v) : v);
}
inline unsigned int get32(const FileTree *t, const unsigned char *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return t->swapBytes ? swab32(v) : v;
}
inline void put16(const FileTree *t, unsigned char *p, int v) {
  uint16_t x = (uint16_t)(t->swapBytes ? swab16((unsigned int)v & 0xFFFF) : ((unsigned int)v & 0xFFFF));
  memcpy(p, &x, 2);
}
inline void put32(const FileTree *t, unsigned char *p, unsigned int v) {
  uint32_t x = t->swapBytes ? swab32(v) : v;
  memcpy(p, &x, 4);
}

// ---- Cells ----------------------------------------------------------------------------

inline unsigned int cellLeft(const FileTree *t, const unsigned char *c) { return get32(t, c); }
inline int cellKeyLen(const FileTree *t, const unsigned char *c) {
  return get16(t, c + 4) + (c[8] << 16);
}
inline int cellDataLen(const FileTree *t, const unsigned char *c) {
  return get16(t, c + 10) + (c[9] << 16);
}
inline long long cellPayload(const FileTree *t, const unsigned char *c) {
  return (long long)cellKeyLen(t, c) + cellDataLen(t, c);
}
// Bytes the cell occupies in a page.
inline int cellBytes(const FileTree *t, const unsigned char *c) {
  long long p = cellPayload(t, c);
  if (p > MX_LOCAL_PAYLOAD) return MX_CELL_SIZE;
  return CELL_HEADER + (int)((p + 3) & ~3LL);
}

inline TreePage *asPage(void *pImage) { return (TreePage *)pImage; }
inline unsigned int pageNumber(const TreePage *p) {
  return ombrexpager_pagenumber((void *)p->image);
}
inline bool inImage(const TreePage *p, const unsigned char *c) {
  return c >= p->image && c < p->image + PAGE_SIZE;
}
inline unsigned int rightChild(const FileTree *t, const TreePage *p) { return get32(t, p->image); }

// Drops the page's hold on its parent.
void dropParent(TreePage *p) {
  TreePage *parent = p->parent;
  if (parent) {
    p->parent = nullptr;
    ombrexpager_unref(parent->image);
  }
}

// Run by the pager when a page's last reference goes.
void pageDestructor(void *pImage) { dropParent(asPage(pImage)); }

void releaseRef(TreePage *p) {
  if (p) ombrexpager_unref(p->image);
}

// True when page number pgno is p or one of p's ancestors.
bool onPath(const TreePage *p, unsigned int pgno) {
  for (int n = 0; p && n < MX_PATH_DEPTH; n++, p = p->parent) {
    if (pageNumber(p) == pgno) return true;
  }
  return p != nullptr;  // a chain that long is itself a fault
}

// ---- Parsing and space inside a page ----------------------------------------------------

// Resets the extra area and the image to an empty node: no cell, one free block over
// the whole cell area. The parent link is kept.
void makeEmptyNode(const FileTree *t, TreePage *p) {
  memset(p->image, 0, PAGE_SIZE);
  put16(t, p->image + 6, 8);
  put16(t, p->image + 8, USABLE_SPACE);
  p->loaded = 1;
  p->childIndexStale = 0;
  p->overfull = 0;
  p->freeBytes = USABLE_SPACE;
  p->cellCount = 0;
}

// A page names each child once and never itself: a page reached through two slots of
// one parent would be visited twice by every scan and freed twice by every clearing.
bool childrenDistinct(const FileTree *t, const TreePage *p, unsigned int pgno) {
  unsigned int kids[CELL_TABLE_SIZE + 1];
  int n = 0;
  for (int i = 0; i <= p->cellCount; i++) {
    unsigned int k = i < p->cellCount ? cellLeft(t, p->cells[i]) : rightChild(t, p);
    if (k == 0) continue;
    if (k == pgno) return false;
    // Insertion into the sorted list, refusing a repeat (at most 64 children).
    int j = n++;
    while (j > 0 && kids[j - 1] > k) {
      kids[j] = kids[j - 1];
      j--;
    }
    if (j > 0 && kids[j - 1] == k) return false;
    kids[j] = k;
  }
  return true;
}

// Parses the image into the cell table (unless already done) and records the parent.
// Returns: OMBREX_OK or OMBREX_CORRUPT (the table is then empty and loaded clear).
int initPage(FileTree *t, TreePage *p, unsigned int pgno, TreePage *parent) {
  if (pgno < (unsigned int)TREE_NUMBER_MIN) return OMBREX_CORRUPT;
  if (p->parent == nullptr && parent != nullptr) {
    p->parent = parent;
    ombrexpager_ref(parent->image);
  }
  if (p->loaded) return OMBREX_OK;
  p->cellCount = 0;
  p->freeBytes = 0;
  p->overfull = 0;
  p->childIndexStale = 0;
  int budget = USABLE_SPACE;
  // A payload needs its overflow pages in the file: a length beyond what the file can
  // hold would make its readers allocate and read that much.
  const long long maxPayload =
      MX_LOCAL_PAYLOAD + (long long)ombrexpager_pagecount(t->pageCache) * OVERFLOW_SIZE;
  // Children named in rising order, none of them the page itself, are distinct: the
  // usual page (a leaf names none) needs no further check of its children.
  bool kidsRising = true;
  unsigned int lastKid = 0;
  int nCell = 0;
  int idx = get16(t, p->image + 4);
  while (idx != 0) {
    if (idx < 8 || idx > PAGE_SIZE - MIN_CELL_SIZE || (idx & 3) || nCell >= MX_CELL) {
      goto corrupt;
    }
    unsigned char *c = p->image + idx;
    long long payload = cellPayload(t, c);
    int sz = payload > MX_LOCAL_PAYLOAD ? MX_CELL_SIZE : CELL_HEADER + (int)((payload + 3) & ~3LL);
    if (idx + sz > PAGE_SIZE || payload > maxPayload) goto corrupt;
    unsigned int kid = cellLeft(t, c);
    if (kid != 0) {
      if (kid <= lastKid || kid == pgno) kidsRising = false;
      lastKid = kid;
    }
    p->cells[nCell++] = c;
    budget -= sz;
    idx = get16(t, c + 6);
  }
  p->cellCount = nCell;
  {
    int freeBytes = 0;
    int addr = get16(t, p->image + 6);
    int nBlock = 0;
    while (addr != 0) {
      if (addr < 8 || addr > PAGE_SIZE - 4 || (addr & 3) || ++nBlock > USABLE_SPACE / 4) goto corrupt;
      int size = get16(t, p->image + addr);
      int next = get16(t, p->image + addr + 2);
      if (size < 4 || (size & 3) || addr + size > PAGE_SIZE) goto corrupt;
      if (next != 0 && next <= addr) goto corrupt;
      freeBytes += size;
      addr = next;
    }
    bool allZero = p->cellCount == 0 && get16(t, p->image + 6) == 0;
    if (!allZero && freeBytes != budget) goto corrupt;
    p->freeBytes = freeBytes;
  }
  {
    unsigned int right = rightChild(t, p);
    if (right != 0 && (right <= lastKid || right == pgno)) kidsRising = false;
  }
  if (!kidsRising && !childrenDistinct(t, p, pgno)) goto corrupt;
  p->loaded = 1;
  return OMBREX_OK;
corrupt:
  p->cellCount = 0;
  p->freeBytes = 0;
  p->loaded = 0;
  return OMBREX_CORRUPT;
}

// Packs every cell from offset 8 in table order, leaving one free block at the end.
// REQUIRES: every cell of the table lies in the image.
void compactPage(const FileTree *t, TreePage *p) {
  unsigned char buf[PAGE_SIZE];
  memset(buf, 0, sizeof(buf));
  memcpy(buf, p->image, 4);  // right child
  int pos = 8;
  int offsets[CELL_TABLE_SIZE];
  for (int i = 0; i < p->cellCount; i++) {
    int sz = cellBytes(t, p->cells[i]);
    if (pos + sz > PAGE_SIZE) sz = PAGE_SIZE - pos;  // only a malformed page gets here
    memcpy(buf + pos, p->cells[i], (size_t)sz);
    offsets[i] = pos;
    pos += sz;
  }
  for (int i = 0; i < p->cellCount; i++) {
    put16(t, buf + offsets[i] + 6, i + 1 < p->cellCount ? offsets[i + 1] : 0);
  }
  put16(t, buf + 4, p->cellCount > 0 ? 8 : 0);
  if (pos <= PAGE_SIZE - 4) {
    put16(t, buf + 6, pos);
    put16(t, buf + pos, PAGE_SIZE - pos);
    put16(t, buf + pos + 2, 0);
  } else {
    put16(t, buf + 6, 0);
  }
  memcpy(p->image, buf, PAGE_SIZE);
  for (int i = 0; i < p->cellCount; i++) p->cells[i] = p->image + offsets[i];
}

// Carves size bytes (a multiple of 4) out of the free blocks.
// Returns: the offset, or 0 when the page has no room (or is overfull).
int takeSpace(const FileTree *t, TreePage *p, int size) {
  if (p->freeBytes < size || p->overfull) return 0;
  for (int pass = 0; pass < 2; pass++) {
    unsigned char *link = p->image + 6;
    int addr = get16(t, link);
    for (int n = 0; addr != 0 && n < USABLE_SPACE / 4; n++) {
      if (addr < 8 || addr > PAGE_SIZE - 4) break;
      int blockSize = get16(t, p->image + addr);
      int next = get16(t, p->image + addr + 2);
      if (blockSize >= size && addr + blockSize <= PAGE_SIZE) {
        if (blockSize == size) {
          put16(t, link, next);
        } else {
          int rest = addr + size;
          put16(t, p->image + rest, blockSize - size);
          put16(t, p->image + rest + 2, next);
          put16(t, link, rest);
        }
        p->freeBytes -= size;
        return addr;
      }
      link = p->image + addr + 2;
      addr = next;
    }
    if (pass == 0) compactPage(t, p);
  }
  return 0;
}

// Gives size bytes at offset start back to the free blocks, merging neighbours.
void returnSpace(const FileTree *t, TreePage *p, int start, int size) {
  unsigned char *link = p->image + 6;
  int prev = 0;
  int addr = get16(t, link);
  for (int n = 0; addr != 0 && addr < start && n < USABLE_SPACE / 4; n++) {
    prev = addr;
    link = p->image + addr + 2;
    addr = get16(t, link);
    if (addr > PAGE_SIZE - 4) addr = 0;
  }
  put16(t, p->image + start, size);
  put16(t, p->image + start + 2, addr);
  put16(t, link, start);
  if (addr != 0 && start + size == addr) {
    put16(t, p->image + start, size + get16(t, p->image + addr));
    put16(t, p->image + start + 2, get16(t, p->image + addr + 2));
  }
  if (prev != 0 && prev + get16(t, p->image + prev) == start) {
    put16(t, p->image + prev, get16(t, p->image + prev) + get16(t, p->image + start));
    put16(t, p->image + prev + 2, get16(t, p->image + start + 2));
  }
  p->freeBytes += size;
}

// Writes the first-cell offset and every cell's next offset from the cell table.
// REQUIRES: every cell lies in the image.
void rewriteCellChain(const FileTree *t, TreePage *p) {
  put16(t, p->image + 4, p->cellCount > 0 ? (int)(p->cells[0] - p->image) : 0);
  for (int i = 0; i < p->cellCount; i++) {
    int next = i + 1 < p->cellCount ? (int)(p->cells[i + 1] - p->image) : 0;
    put16(t, p->cells[i] + 6, next);
  }
}

// Inserts a cell into the table at idx; if the page has no room the table points at
// the caller's cell, which must stay valid until the page is rebalanced.
int putCell(const FileTree *t, TreePage *p, int idx, unsigned char *cell, int size) {
  if (p->cellCount >= CELL_TABLE_SIZE || idx < 0 || idx > p->cellCount) return OMBREX_CORRUPT;
  int off = takeSpace(t, p, size);
  for (int j = p->cellCount; j > idx; j--) p->cells[j] = p->cells[j - 1];
  p->cellCount++;
  if (off) {
    memcpy(p->image + off, cell, (size_t)size);
    p->cells[idx] = p->image + off;
  } else {
    p->overfull = 1;
    p->cells[idx] = cell;
  }
  p->childIndexStale = 1;
  return OMBREX_OK;
}

void removeCell(const FileTree *t, TreePage *p, int idx, int size) {
  if (inImage(p, p->cells[idx])) returnSpace(t, p, (int)(p->cells[idx] - p->image), size);
  for (int j = idx; j + 1 < p->cellCount; j++) p->cells[j] = p->cells[j + 1];
  p->cellCount--;
  p->childIndexStale = 1;
}

// ---- Page allocation --------------------------------------------------------------------

// Gets a page at any number, the ones just past the end of the file included: only for
// pages the caller is about to write as new (a page appended by takePage, the schema
// root of a new file, the pages of a copy).
int getNewPage(FileTree *t, unsigned int pgno, TreePage **pp) {
  void *img = nullptr;
  int rc = ombrexpager_get(t->pageCache, pgno, &img);
  *pp = asPage(img);
  return rc;
}

// Gets a page that a link names (a child, a sibling, an overflow or free-list page, a
// root). A number beyond the end of the file is a damaged link: the pager would hand
// out a zero page there, which parses as an empty node, and a write to it would grow
// the file up to that number. The schema root of a file not written yet is the one
// exception: it reads as an empty table.
int getPage(FileTree *t, unsigned int pgno, TreePage **pp) {
  unsigned int nPage = (unsigned int)ombrexpager_pagecount(t->pageCache);
  if (pgno > nPage && !(pgno == SCHEMA_TABLE_NUMBER && nPage < SCHEMA_TABLE_NUMBER)) {
    *pp = nullptr;
    return OMBREX_CORRUPT;
  }
  return getNewPage(t, pgno, pp);
}

// Hands out a referenced, writable page: from the free list (nearest to `nearby` among
// a trunk's leaves) or at the end of the file. Its contents are whatever was there.
int takePage(FileTree *t, TreePage **ppPage, unsigned int *pPgno, unsigned int nearby) {
  *ppPage = nullptr;
  *pPgno = 0;
  unsigned char *p1 = t->page1;
  unsigned int head = get32(t, p1 + 52);
  int rc;
  if (head == 0) {
    unsigned int pgno = (unsigned int)ombrexpager_pagecount(t->pageCache) + 1;
    TreePage *p = nullptr;
    rc = getNewPage(t, pgno, &p);
    if (rc != OMBREX_OK) return rc;
    rc = ombrexpager_write(p->image);
    if (rc != OMBREX_OK) {
      releaseRef(p);
      return rc;
    }
    *ppPage = p;
    *pPgno = pgno;
    return OMBREX_OK;
  }
  // Every page the free list names lies in the file, and its count of free pages cannot
  // pass the file's size: each page taken lowers the count, so a damaged list (a cycle in
  // the trunk chain, entries beyond the end) fails here rather than growing the file.
  unsigned int nPage = (unsigned int)ombrexpager_pagecount(t->pageCache);
  unsigned int nFree = get32(t, p1 + 56);
  if (head < (unsigned int)TREE_NUMBER_MIN || head > nPage || nFree == 0 || nFree > nPage) {
    return OMBREX_CORRUPT;
  }
  rc = ombrexpager_write(p1);
  if (rc != OMBREX_OK) return rc;
  put32(t, p1 + 56, nFree - 1);
  TreePage *trunk = nullptr;
  rc = getPage(t, head, &trunk);
  if (rc != OMBREX_OK) return rc;
  rc = ombrexpager_write(trunk->image);
  if (rc != OMBREX_OK) {
    releaseRef(trunk);
    return rc;
  }
  unsigned int n = get32(t, trunk->image + 4);
  if (n > (unsigned int)MX_FREE_LEAVES) {
    releaseRef(trunk);
    return OMBREX_CORRUPT;
  }
  if (n == 0) {
    unsigned int next = get32(t, trunk->image);
    if (next == head || next > nPage) {
      releaseRef(trunk);
      return OMBREX_CORRUPT;
    }
    put32(t, p1 + 52, next);
    *ppPage = trunk;
    *pPgno = head;
    return OMBREX_OK;
  }
  unsigned char *entries = trunk->image + 8;
  // Each leaf nearer to `nearby` than the first one listed replaces the choice, so the
  // last such leaf wins (the choice fixes which page a file uses; keep it exact).
  unsigned int choice = 0;
  if (n > 1 && nearby > 0) {
    long long first = (long long)get32(t, entries) - nearby;
    if (first < 0) first = -first;
    for (unsigned int i = 1; i < n; i++) {
      long long d = (long long)get32(t, entries + 4 * i) - nearby;
      if (d < 0) d = -d;
      if (d < first) choice = i;
    }
  }
  unsigned int pgno = get32(t, entries + 4 * choice);
  if (pgno < (unsigned int)TREE_NUMBER_MIN || pgno > nPage || pgno == head) {
    releaseRef(trunk);
    return OMBREX_CORRUPT;
  }
  put32(t, entries + 4 * choice, get32(t, entries + 4 * (n - 1)));
  put32(t, trunk->image + 4, n - 1);
  releaseRef(trunk);
  TreePage *p = nullptr;
  rc = getPage(t, pgno, &p);
  if (rc != OMBREX_OK) return rc;
  ombrexpager_dont_rollback(p->image);
  rc = ombrexpager_write(p->image);
  if (rc != OMBREX_OK) {
    releaseRef(p);
    return rc;
  }
  *ppPage = p;
  *pPgno = pgno;
  return OMBREX_OK;
}

// Puts page pgno (whose image p is, when the caller holds it) on the free list.
int releasePage(FileTree *t, TreePage *p, unsigned int pgno) {
  if (p) {
    p->loaded = 0;
    p->overfull = 0;
    p->cellCount = 0;
    dropParent(p);
  }
  unsigned char *p1 = t->page1;
  unsigned int nPage = (unsigned int)ombrexpager_pagecount(t->pageCache);
  unsigned int head = get32(t, p1 + 52);
  if (pgno < (unsigned int)TREE_NUMBER_MIN || pgno > nPage || head > nPage ||
      get32(t, p1 + 56) >= nPage) {
    return OMBREX_CORRUPT;
  }
  int rc = ombrexpager_write(p1);
  if (rc != OMBREX_OK) return rc;
  put32(t, p1 + 56, get32(t, p1 + 56) + 1);
  if (head >= (unsigned int)TREE_NUMBER_MIN && head != pgno) {
    TreePage *trunk = nullptr;
    rc = getPage(t, head, &trunk);
    if (rc != OMBREX_OK) return rc;
    unsigned int n = get32(t, trunk->image + 4);
    if (n < (unsigned int)MX_FREE_LEAVES) {
      rc = ombrexpager_write(trunk->image);
      if (rc == OMBREX_OK) {
        put32(t, trunk->image + 8 + 4 * n, pgno);
        put32(t, trunk->image + 4, n + 1);
      }
      releaseRef(trunk);
      if (rc == OMBREX_OK) {
        // The freed page need not be written, and it may no longer be handed out
        // unjournaled (a rollback brings its present image back). Inside a statement
        // checkpoint a page changed earlier in the transaction must still be written:
        // rolling the statement back makes it live again with the image it has now
        // (an unchanged one is live again with the image the file holds).
        bool changed = p && ombrexpager_iswriteable(p->image);
        ombrexpager_dont_write(t->pageCache, pgno);
        if (t->ckptOpenFlag && changed) rc = ombrexpager_write(p->image);
      }
      return rc;
    }
    releaseRef(trunk);
  }
  TreePage *page = p;
  if (page == nullptr) {
    rc = getPage(t, pgno, &page);
    if (rc != OMBREX_OK) return rc;
  }
  rc = ombrexpager_write(page->image);
  if (rc == OMBREX_OK) {
    put32(t, page->image, head);
    memset(page->image + 4, 0, PAGE_SIZE - 4);
    put32(t, p1 + 52, pgno);
  }
  if (p == nullptr) releaseRef(page);
  return rc;
}

// ---- Payload: building, reading, freeing --------------------------------------------------

// Copies n bytes of the payload of `cell`, from payload offset `offset`, into buf.
// Returns: OMBREX_OK, OMBREX_CORRUPT (the overflow chain ends early, or goes on past
// the page that holds the payload's last byte) or a pager code.
int copyPayload(FileTree *t, const unsigned char *cell, long long offset, int amount,
                unsigned char *buf) {
  if (amount <= 0) return OMBREX_OK;
  long long payload = cellPayload(t, cell);
  if (offset < 0 || offset + amount > payload) return OMBREX_CORRUPT;
  bool toEnd = offset + amount == payload && payload > MX_LOCAL_PAYLOAD;
  if (offset < MX_LOCAL_PAYLOAD) {
    int n = (int)(MX_LOCAL_PAYLOAD - offset);
    if (n > amount) n = amount;
    memcpy(buf, cell + CELL_HEADER + offset, (size_t)n);
    buf += n;
    amount -= n;
    offset = 0;
  } else {
    offset -= MX_LOCAL_PAYLOAD;
  }
  unsigned int next = amount > 0 ? get32(t, cell + CELL_HEADER + MX_LOCAL_PAYLOAD) : 0;
  unsigned int nPage = (unsigned int)ombrexpager_pagecount(t->pageCache);
  while (amount > 0) {
    if (next < (unsigned int)TREE_NUMBER_MIN || next > nPage) return OMBREX_CORRUPT;
    TreePage *ov = nullptr;
    int rc = getPage(t, next, &ov);
    if (rc != OMBREX_OK) return rc;
    next = get32(t, ov->image);
    if (offset >= OVERFLOW_SIZE) {
      offset -= OVERFLOW_SIZE;
    } else {
      int n = (int)(OVERFLOW_SIZE - offset);
      if (n > amount) n = amount;
      memcpy(buf, ov->image + 4 + offset, (size_t)n);
      buf += n;
      amount -= n;
      offset = 0;
    }
    releaseRef(ov);
  }
  return toEnd && next != 0 ? OMBREX_CORRUPT : OMBREX_OK;
}

// Frees the overflow chain of a cell (in a writable page or a buffer). With seen (a bit
// per page of the file, set for the pages already freed), a page met a second time
// gives OMBREX_CORRUPT instead of going onto the free list twice.
int dropOverflow(FileTree *t, unsigned char *cell, unsigned char *seen = nullptr) {
  long long payload = cellPayload(t, cell);
  if (payload <= MX_LOCAL_PAYLOAD) return OMBREX_OK;
  unsigned char *link = cell + CELL_HEADER + MX_LOCAL_PAYLOAD;
  unsigned int pgno = get32(t, link);
  put32(t, link, 0);
  long long pages = (payload - MX_LOCAL_PAYLOAD + OVERFLOW_SIZE - 1) / OVERFLOW_SIZE;
  unsigned int nPage = (unsigned int)ombrexpager_pagecount(t->pageCache);
  for (long long i = 0; i < pages && pgno != 0; i++) {
    if (pgno < (unsigned int)TREE_NUMBER_MIN || pgno > nPage) return OMBREX_CORRUPT;
    if (seen) {
      if (seen[pgno / 8] & (1 << (pgno % 8))) return OMBREX_CORRUPT;
      seen[pgno / 8] |= (unsigned char)(1 << (pgno % 8));
    }
    TreePage *ov = nullptr;
    int rc = getPage(t, pgno, &ov);
    if (rc != OMBREX_OK) return rc;
    unsigned int next = get32(t, ov->image);
    rc = releasePage(t, ov, pgno);
    releaseRef(ov);
    if (rc != OMBREX_OK) return rc;
    pgno = next;
  }
  return OMBREX_OK;
}

// Builds a cell for the entry into cell (MX_CELL_SIZE bytes), writing the overflow
// chain. On failure: the pages taken so far are freed again.
int buildCell(FileTree *t, unsigned char *cell, const unsigned char *key, int nKey,
              const unsigned char *data, int nData, int *pSize) {
  memset(cell, 0, CELL_HEADER);
  put16(t, cell + 4, nKey & 0xFFFF);
  cell[8] = (unsigned char)((nKey >> 16) & 0xFF);
  cell[9] = (unsigned char)((nData >> 16) & 0xFF);
  put16(t, cell + 10, nData & 0xFFFF);
  *pSize = cellBytes(t, cell);
  long long payload = (long long)nKey + nData;
  unsigned char *dest = cell + CELL_HEADER;
  int room = MX_LOCAL_PAYLOAD;
  long long done = 0;
  unsigned char *link = cell + CELL_HEADER + MX_LOCAL_PAYLOAD;
  TreePage *ov = nullptr;
  unsigned int prevPgno = 0;
  if (payload <= MX_LOCAL_PAYLOAD) {
    memset(dest, 0, (size_t)(*pSize - CELL_HEADER));
  } else {
    put32(t, link, 0);
  }
  while (done < payload) {
    if (room == 0) {
      TreePage *nextOv = nullptr;
      unsigned int pgno = 0;
      int rc = takePage(t, &nextOv, &pgno, prevPgno);
      if (rc != OMBREX_OK) {
        releaseRef(ov);
        dropOverflow(t, cell);
        return rc;
      }
      put32(t, link, pgno);
      releaseRef(ov);
      ov = nextOv;
      prevPgno = pgno;
      link = ov->image;
      put32(t, link, 0);
      dest = ov->image + 4;
      room = OVERFLOW_SIZE;
    }
    int n;
    const unsigned char *src;
    if (done < nKey) {
      src = key + done;
      n = (int)(nKey - done);
    } else {
      src = data + (done - nKey);
      n = (int)(payload - done);
    }
    if (n > room) n = room;
    memcpy(dest, src, (size_t)n);
    dest += n;
    room -= n;
    done += n;
  }
  releaseRef(ov);
  return OMBREX_OK;
}

// Gives each cached child of p the right parent and index.
void fixChildParents(FileTree *t, TreePage *p) {
  for (int i = 0; i <= p->cellCount; i++) {
    unsigned int pgno = i < p->cellCount ? cellLeft(t, p->cells[i]) : rightChild(t, p);
    if (pgno == 0) continue;
    void *img = ombrexpager_lookup(t->pageCache, pgno);
    if (img == nullptr) continue;
    TreePage *child = asPage(img);
    if (child->loaded && !onPath(p, pgno)) {
      if (child->parent != p) {
        ombrexpager_ref(p->image);
        dropParent(child);
        child->parent = p;
      }
      child->indexInParent = i;
    }
    releaseRef(child);
  }
  p->childIndexStale = 0;
}

// ---- Starting and stopping use of the file --------------------------------------------------

int acquirePage1(FileTree *t) {
  void *img = nullptr;
  int rc = ombrexpager_get(t->pageCache, 1, &img);
  if (rc != OMBREX_OK) return rc;
  unsigned char *p1 = (unsigned char *)img;
  if (ombrexpager_pagecount(t->pageCache) > 0) {
    uint32_t magic;
    memcpy(&magic, p1 + 48, 4);
    if (memcmp(p1, kHeaderText, sizeof(kHeaderText)) != 0 ||
        (magic != MAGIC && magic != MAGIC_SWAPPED)) {
      ombrexpager_unref(img);
      return OMBREX_NOTADB;
    }
    t->swapBytes = magic == MAGIC_SWAPPED;
  } else {
    t->swapBytes = 0;
  }
  t->page1 = p1;
  return OMBREX_OK;
}

void releasePage1IfIdle(FileTree *t) {
  if (!t->transActive && t->cursorList == nullptr && t->page1 != nullptr) {
    unsigned char *p1 = t->page1;
    t->page1 = nullptr;
    ombrexpager_unref(p1);
  }
}

// Writes page 1 and an empty schema root into a file that has no database yet. A file
// of page 1 alone already carries a header (acquirePage1 checked it) with meta values in
// its own byte order: page 1 is kept as it is and the schema root is written in that
// order, so that the meta values read the same before and after.
int initNewFile(FileTree *t) {
  int nPage = ombrexpager_pagecount(t->pageCache);
  if (nPage > 1) return OMBREX_OK;
  int rc = ombrexpager_write(t->page1);
  if (rc != OMBREX_OK) return rc;
  TreePage *p2 = nullptr;
  rc = getNewPage(t, 2, &p2);
  if (rc != OMBREX_OK) return rc;
  rc = ombrexpager_write(p2->image);
  if (rc == OMBREX_OK) {
    if (nPage == 0) {
      t->swapBytes = 0;
      memcpy(t->page1, kHeaderText, sizeof(kHeaderText));
      put32(t, t->page1 + 48, MAGIC);
    }
    makeEmptyNode(t, p2);
  }
  releaseRef(p2);
  return rc;
}

// ---- Cursor movement ----------------------------------------------------------------------

inline FileCursor *asCursor(TreeCursor *c) { return (FileCursor *)c; }
inline bool hasCell(const FileCursor *c) {
  return c->page && c->cellIndex >= 0 && c->cellIndex < c->page->cellCount;
}
inline unsigned char *currentCell(const FileCursor *c) { return c->page->cells[c->cellIndex]; }
inline bool atRoot(const FileCursor *c) {
  return pageNumber(c->page) == c->rootPage || c->page->parent == nullptr;
}

// A seek, an insert or a start from the root begins a new walk: nothing it has counted
// or stepped over carries on.
void startWalk(FileCursor *c) {
  c->walkPages = 0;
  c->chargedCell = nullptr;
  c->stepDir = 0;
}

int gotoRoot(FileCursor *c) {
  FileTree *t = c->cursorTree;
  TreePage *root = nullptr;
  int rc = getPage(t, c->rootPage, &root);
  if (rc != OMBREX_OK) return rc;
  rc = initPage(t, root, c->rootPage, nullptr);
  if (rc != OMBREX_OK) {
    releaseRef(root);
    return rc;
  }
  releaseRef(c->page);
  c->page = root;
  c->cellIndex = 0;
  c->pathDepth = 0;
  startWalk(c);
  return OMBREX_OK;
}

// Counts n more pages for the cursor's walk. A walk may enter pages again after its
// own writes rebalanced the tree under it, hence twice the page count and some slack.
// Returns: OMBREX_OK, or OMBREX_CORRUPT when the walk has used more than the file can
// explain.
int chargeWalk(FileCursor *c, long long n) {
  long long limit = 2 * ombrexpager_pagecount(c->cursorTree->pageCache) + MX_PATH_DEPTH;
  if (n > limit - c->walkPages) return OMBREX_CORRUPT;
  c->walkPages += n;
  return OMBREX_OK;
}

// Counts, once per entry of the walk, the overflow pages that the current entry's
// payload needs, before any of them is read.
int chargeOverflow(FileCursor *c) {
  FileTree *t = c->cursorTree;
  const unsigned char *cell = currentCell(c);
  long long payload = cellPayload(t, cell);
  if (payload <= MX_LOCAL_PAYLOAD || cell == c->chargedCell) return OMBREX_OK;
  c->chargedCell = cell;
  return chargeWalk(c, (payload - MX_LOCAL_PAYLOAD + OVERFLOW_SIZE - 1) / OVERFLOW_SIZE);
}

int descend(FileCursor *c, unsigned int pgno) {
  FileTree *t = c->cursorTree;
  if (pgno < (unsigned int)TREE_NUMBER_MIN || onPath(c->page, pgno) ||
      c->pathDepth >= MX_PATH_DEPTH || chargeWalk(c, 1) != OMBREX_OK) {
    return OMBREX_CORRUPT;
  }
  TreePage *child = nullptr;
  int rc = getPage(t, pgno, &child);
  if (rc != OMBREX_OK) return rc;
  rc = initPage(t, child, pgno, c->page);
  if (rc == OMBREX_OK && (child->parent != c->page || child->cellCount == 0)) rc = OMBREX_CORRUPT;
  if (rc != OMBREX_OK) {
    releaseRef(child);
    return rc;
  }
  child->indexInParent = c->cellIndex;
  c->pathIndex[c->pathDepth++] = c->cellIndex;
  releaseRef(c->page);
  c->page = child;
  c->cellIndex = 0;
  return OMBREX_OK;
}

// Whether slot idx of parent (a cell's left child, or the right child for the cell
// count) names page pgno.
bool slotNames(const FileTree *t, const TreePage *parent, int idx, unsigned int pgno) {
  if (idx < 0 || idx > parent->cellCount) return false;
  unsigned int at = idx < parent->cellCount ? cellLeft(t, parent->cells[idx]) : rightChild(t, parent);
  return at == pgno;
}

// Index in parent of its child page pgno: the cell whose left child it is, or the
// parent's cell count for the right child; -1 when the parent does not name it.
// The recorded index is only trusted after checking that the parent's cell there
// still names the child.
int childIndex(const FileTree *t, const TreePage *parent, const TreePage *child) {
  unsigned int pgno = pageNumber(child);
  int idx = child->indexInParent;
  if (!parent->childIndexStale && slotNames(t, parent, idx, pgno)) return idx;
  for (int i = 0; i <= parent->cellCount; i++) {
    if (slotNames(t, parent, i, pgno)) return i;
  }
  return -1;
}

// Steps up to the parent, standing on the slot the cursor came down through.
// Returns: OMBREX_OK, or OMBREX_CORRUPT when the parent does not name the page.
int ascend(FileCursor *c) {
  FileTree *t = c->cursorTree;
  TreePage *child = c->page;
  TreePage *parent = child->parent;
  int idx = c->pathDepth > 0 ? c->pathIndex[--c->pathDepth] : -1;
  if (!slotNames(t, parent, idx, pageNumber(child))) idx = childIndex(t, parent, child);
  if (idx < 0) return OMBREX_CORRUPT;
  ombrexpager_ref(parent->image);
  c->cellIndex = idx;
  releaseRef(child);
  c->page = parent;
  return OMBREX_OK;
}

int gotoLeftmost(FileCursor *c) {
  while (hasCell(c)) {
    unsigned int left = cellLeft(c->cursorTree, currentCell(c));
    if (left == 0) break;
    int rc = descend(c, left);
    if (rc != OMBREX_OK) return rc;
  }
  return OMBREX_OK;
}

int gotoRightmost(FileCursor *c) {
  for (;;) {
    unsigned int right = rightChild(c->cursorTree, c->page);
    if (right == 0) break;
    c->cellIndex = c->page->cellCount;
    int rc = descend(c, right);
    if (rc != OMBREX_OK) return rc;
  }
  c->cellIndex = c->page->cellCount - 1;
  return OMBREX_OK;
}

// Compares the current cell's key, without its last nIgnore bytes, with pKey.
int compareCell(FileCursor *c, const unsigned char *pKey, int nKey, int nIgnore, int *pRes) {
  FileTree *t = c->cursorTree;
  const unsigned char *cell = currentCell(c);
  int len = cellKeyLen(t, cell) - nIgnore;
  if (len < 0) len = 0;
  int n = nKey < len ? nKey : len;
  int local = n < MX_LOCAL_PAYLOAD ? n : MX_LOCAL_PAYLOAD;
  int r = memcmp(cell + CELL_HEADER, pKey, (size_t)local);
  if (r != 0) {
    *pRes = r;
    return OMBREX_OK;
  }
  int done = local;
  if (done < n) {
    int rc = chargeOverflow(c);
    if (rc != OMBREX_OK) return rc;
  }
  // Only a key longer than the local area reaches the overflow link.
  unsigned int next = done < n ? get32(t, cell + CELL_HEADER + MX_LOCAL_PAYLOAD) : 0;
  unsigned int nPage = done < n ? (unsigned int)ombrexpager_pagecount(t->pageCache) : 0;
  while (done < n) {
    if (next < (unsigned int)TREE_NUMBER_MIN || next > nPage) return OMBREX_CORRUPT;
    TreePage *ov = nullptr;
    int rc = getPage(t, next, &ov);
    if (rc != OMBREX_OK) return rc;
    int chunk = n - done < OVERFLOW_SIZE ? n - done : OVERFLOW_SIZE;
    r = memcmp(ov->image + 4, pKey + done, (size_t)chunk);
    next = get32(t, ov->image);
    releaseRef(ov);
    if (r != 0) {
      *pRes = r;
      return OMBREX_OK;
    }
    done += chunk;
  }
  *pRes = len - nKey;
  return OMBREX_OK;
}

// Whether the key is an entry of the leaf the cursor stands on, so that a search for
// it needs no walk from the root: a DELETE looks rows and index entries up in the
// order it found them, mostly on the leaf of the one before. The leaf must still hang
// from the table's root, each parent (parsed) naming its child; then an entry found on
// it is where the walk from the root would have found it (keys are unique), and the
// cursor is left as that walk leaves it, standing on the entry. False (nothing
// decided, the cursor as it was) on any doubt: the caller walks from the root.
bool foundInLeaf(FileCursor *c, const unsigned char *key, int nKey) {
  FileTree *t = c->cursorTree;
  TreePage *p = c->page;
  if (p == nullptr || !p->loaded || p->overfull || p->cellCount == 0 || rightChild(t, p) != 0) {
    return false;
  }
  int n = p->cellCount, r = 0, save = c->cellIndex;
  c->cellIndex = 0;
  if (compareCell(c, key, nKey, 0, &r) != OMBREX_OK || r > 0) {
    c->cellIndex = save;
    return false;
  }
  int lo = 0, hi = n - 1;
  if (r < 0) {
    c->cellIndex = n - 1;
    if (compareCell(c, key, nKey, 0, &r) != OMBREX_OK || r < 0) {
      c->cellIndex = save;
      return false;
    }
    lo = 1;
    hi = n - 2;
    while (r != 0 && lo <= hi) {
      c->cellIndex = (lo + hi) / 2;
      if (compareCell(c, key, nKey, 0, &r) != OMBREX_OK) break;
      if (r < 0) lo = c->cellIndex + 1;
      else if (r > 0) hi = c->cellIndex - 1;
    }
  }
  if (r != 0) {
    c->cellIndex = save;
    return false;
  }
  // The path up to the root, checked against the parents' cells.
  int path[MX_PATH_DEPTH];
  int depth = 0;
  const TreePage *x = p;
  for (;;) {
    TreePage *up = x->parent;
    if (up == nullptr) {
      if (pageNumber(x) != c->rootPage) break;
      // Found, and reachable from the root.
      c->pathDepth = depth;
      for (int k = 0; k < depth; k++) c->pathIndex[k] = path[depth - 1 - k];
      c->walkPages = depth;
      c->chargedCell = nullptr;
      c->stepDir = 0;
      c->skipState = SKIP_NONE;
      return true;
    }
    if (depth >= MX_PATH_DEPTH || !up->loaded || up->overfull) break;
    int idx = childIndex(t, up, x);
    if (idx < 0) break;
    path[depth++] = idx;
    x = up;
  }
  c->cellIndex = save;
  return false;
}

int cursorMoveTo(TreeCursor *pCur, const void *pKey, int nKey, int *pRes) {
  FileCursor *c = asCursor(pCur);
  *pRes = -1;
  if (c->page == nullptr) return OMBREX_ABORT;
  c->skipState = SKIP_NONE;
  startWalk(c);  // also when the key is found in the cursor's leaf
  if (foundInLeaf(c, (const unsigned char *)pKey, nKey)) {
    *pRes = 0;
    return OMBREX_OK;
  }
  int rc = gotoRoot(c);
  if (rc != OMBREX_OK) return rc;
  const unsigned char *key = (const unsigned char *)pKey;
  for (;;) {
    TreePage *p = c->page;
    int lo = 0, hi = p->cellCount - 1, r = -1;
    while (lo <= hi) {
      c->cellIndex = (lo + hi) / 2;
      rc = compareCell(c, key, nKey, 0, &r);
      if (rc != OMBREX_OK) return rc;
      if (r == 0) {
        *pRes = 0;
        return OMBREX_OK;
      }
      if (r < 0) {
        lo = c->cellIndex + 1;
      } else {
        hi = c->cellIndex - 1;
      }
    }
    unsigned int child = lo < p->cellCount ? cellLeft(c->cursorTree, p->cells[lo]) : rightChild(c->cursorTree, p);
    if (child == 0) {
      *pRes = r;
      return OMBREX_OK;
    }
    c->cellIndex = lo;
    rc = descend(c, child);
    if (rc != OMBREX_OK) return rc;
  }
}

int cursorFirstOrLast(FileCursor *c, int *pEmpty, bool last) {
  *pEmpty = 1;
  if (c->page == nullptr) return OMBREX_ABORT;
  int rc = gotoRoot(c);
  if (rc != OMBREX_OK) return rc;
  c->skipState = SKIP_NONE;
  if (c->page->cellCount == 0) return OMBREX_OK;
  rc = last ? gotoRightmost(c) : gotoLeftmost(c);
  if (rc == OMBREX_OK) *pEmpty = 0;
  return rc;
}

int cursorFirst(TreeCursor *pCur, int *pEmpty) { return cursorFirstOrLast(asCursor(pCur), pEmpty, false); }
int cursorLast(TreeCursor *pCur, int *pEmpty) { return cursorFirstOrLast(asCursor(pCur), pEmpty, true); }

int stepNext(FileCursor *c, int *pEnd) {
  *pEnd = 1;
  if (c->page == nullptr) return OMBREX_ABORT;
  if (c->page->cellCount == 0) return OMBREX_OK;
  if (c->skipState == SKIP_NEXT && hasCell(c)) {
    c->skipState = SKIP_NONE;
    *pEnd = 0;
    return OMBREX_OK;
  }
  c->skipState = SKIP_NONE;
  // Standing past the last cell means past the whole subtree of the page (as after the
  // end of the table was reached): only the levels above can follow.
  bool pastEnd = c->cellIndex >= c->page->cellCount;
  if (!pastEnd) {
    c->cellIndex = c->cellIndex < 0 ? 0 : c->cellIndex + 1;
    int rc;
    if (c->cellIndex < c->page->cellCount) {
      rc = gotoLeftmost(c);
      if (rc == OMBREX_OK) *pEnd = 0;
      return rc;
    }
    unsigned int right = rightChild(c->cursorTree, c->page);
    if (right != 0) {
      rc = descend(c, right);
      if (rc == OMBREX_OK) rc = gotoLeftmost(c);
      if (rc == OMBREX_OK) *pEnd = 0;
      return rc;
    }
  }
  c->cellIndex = c->page->cellCount;
  for (;;) {
    if (atRoot(c)) return OMBREX_OK;
    int rc = ascend(c);
    if (rc != OMBREX_OK) return rc;
    if (c->cellIndex < c->page->cellCount) {
      *pEnd = 0;
      return OMBREX_OK;
    }
  }
}

// Keeps the key of the entry the cursor stands on (its first ORDER_PREFIX bytes) as the
// one the next step in direction dir must go beyond.
void keepStepKey(FileCursor *c, int dir) {
  if (c->stepDir != dir || !hasCell(c)) return;
  const unsigned char *cell = currentCell(c);
  int len = cellKeyLen(c->cursorTree, cell);
  c->stepKeyLen = len;
  memcpy(c->stepKey, cell + CELL_HEADER, (size_t)(len < ORDER_PREFIX ? len : ORDER_PREFIX));
}

// After a step in direction dir (1 forward, -1 backward) that left a page: checks that
// the entry reached lies beyond the one the step started from (as far as the kept
// prefixes tell), when that one was itself reached by a step in the same direction.
// Returns: OMBREX_OK, or OMBREX_CORRUPT for a key out of order.
int checkStepOrder(FileCursor *c, int dir) {
  if (!hasCell(c)) return OMBREX_OK;
  FileTree *t = c->cursorTree;
  const unsigned char *cell = currentCell(c);
  int len = cellKeyLen(t, cell);
  int kept = len < ORDER_PREFIX ? len : ORDER_PREFIX;
  if (c->stepDir == dir) {
    int prevKept = c->stepKeyLen < ORDER_PREFIX ? c->stepKeyLen : ORDER_PREFIX;
    int n = kept < prevKept ? kept : prevKept;
    int r = memcmp(cell + CELL_HEADER, c->stepKey, (size_t)n);
    // Equal prefixes decide only when one of the keys is whole in its prefix.
    if (r == 0 && (len <= ORDER_PREFIX || c->stepKeyLen <= ORDER_PREFIX)) r = len - c->stepKeyLen;
    else if (r == 0) r = dir;
    if (r == 0 || (r > 0 ? 1 : -1) != dir) return OMBREX_CORRUPT;
  }
  c->stepDir = dir;
  return OMBREX_OK;
}

// A step from one entry of a leaf to its neighbour on the same leaf: the page's own
// cell order, so there is nothing to check. Only steps that leave a page can come to a
// page that two parents name, and each such step is checked against the entry it
// started from; this keeps the copy of a key off the common step.
bool stepStaysOnLeaf(const FileCursor *c, int dir) {
  const TreePage *p = c->page;
  if (p == nullptr || c->skipState != SKIP_NONE || c->cellIndex < 0 || c->cellIndex >= p->cellCount) return false;
  if (dir > 0) return c->cellIndex + 1 < p->cellCount && cellLeft(c->cursorTree, p->cells[c->cellIndex + 1]) == 0;
  return c->cellIndex > 0 && cellLeft(c->cursorTree, p->cells[c->cellIndex]) == 0;
}

int cursorNext(TreeCursor *pCur, int *pEnd) {
  FileCursor *c = asCursor(pCur);
  if (stepStaysOnLeaf(c, 1)) {
    int rc = stepNext(c, pEnd);
    if (rc == OMBREX_OK && !*pEnd) c->stepDir = 1;
    return rc;
  }
  keepStepKey(c, 1);
  int rc = stepNext(c, pEnd);
  if (rc == OMBREX_OK && !*pEnd) rc = checkStepOrder(c, 1);
  return rc;
}

int stepPrev(FileCursor *c, int *pEnd);

int cursorPrevious(TreeCursor *pCur, int *pEnd) {
  FileCursor *c = asCursor(pCur);
  if (stepStaysOnLeaf(c, -1)) {
    int rc = stepPrev(c, pEnd);
    if (rc == OMBREX_OK && !*pEnd) c->stepDir = -1;
    return rc;
  }
  keepStepKey(c, -1);
  int rc = stepPrev(c, pEnd);
  if (rc == OMBREX_OK && !*pEnd) rc = checkStepOrder(c, -1);
  return rc;
}

int stepPrev(FileCursor *c, int *pEnd) {
  *pEnd = 1;
  if (c->page == nullptr) return OMBREX_ABORT;
  if (c->page->cellCount == 0) return OMBREX_OK;
  if (c->skipState == SKIP_PREV && hasCell(c)) {
    c->skipState = SKIP_NONE;
    *pEnd = 0;
    return OMBREX_OK;
  }
  c->skipState = SKIP_NONE;
  FileTree *t = c->cursorTree;
  int rc;
  if (c->cellIndex >= c->page->cellCount) {
    // Past the end of the page: the right subtree comes before that position.
    c->cellIndex = c->page->cellCount;
    unsigned int right = rightChild(t, c->page);
    if (right != 0) {
      rc = descend(c, right);
      if (rc == OMBREX_OK) rc = gotoRightmost(c);
    } else {
      c->cellIndex = c->page->cellCount - 1;
      rc = OMBREX_OK;
    }
    if (rc == OMBREX_OK) *pEnd = 0;
    return rc;
  }
  if (c->cellIndex < 0) return OMBREX_OK;  // before the first entry already
  unsigned int left = cellLeft(t, currentCell(c));
  if (left != 0) {
    rc = descend(c, left);
    if (rc == OMBREX_OK) rc = gotoRightmost(c);
    if (rc == OMBREX_OK) *pEnd = 0;
    return rc;
  }
  while (c->cellIndex == 0) {
    if (atRoot(c)) {
      c->cellIndex = -1;  // before the first entry: a step forward comes back to it
      return OMBREX_OK;
    }
    rc = ascend(c);
    if (rc != OMBREX_OK) return rc;
  }
  c->cellIndex--;
  *pEnd = 0;
  return OMBREX_OK;
}

int cursorKeySize(TreeCursor *pCur, int *pSize) {
  FileCursor *c = asCursor(pCur);
  *pSize = hasCell(c) ? cellKeyLen(c->cursorTree, currentCell(c)) : 0;
  return OMBREX_OK;
}

int cursorDataSize(TreeCursor *pCur, int *pSize) {
  FileCursor *c = asCursor(pCur);
  *pSize = hasCell(c) ? cellDataLen(c->cursorTree, currentCell(c)) : 0;
  return OMBREX_OK;
}

// Copies up to amount bytes of the key (isData 0) or data from offset.
int readPart(FileCursor *c, int offset, int amount, char *zBuf, bool isData) {
  if (!hasCell(c) || offset < 0 || amount <= 0) return 0;
  FileTree *t = c->cursorTree;
  const unsigned char *cell = currentCell(c);
  int nKey = cellKeyLen(t, cell);
  int len = isData ? cellDataLen(t, cell) : nKey;
  if (offset >= len) return 0;
  if (amount > len - offset) amount = len - offset;
  long long at = (long long)offset + (isData ? nKey : 0);
  if ((at + amount > MX_LOCAL_PAYLOAD && chargeOverflow(c) != OMBREX_OK) ||
      copyPayload(t, cell, at, amount, (unsigned char *)zBuf) != OMBREX_OK) {
    // An overflow page that cannot be read (or a broken chain): the short count tells
    // the caller, who would otherwise take zeros for the stored value.
    memset(zBuf, 0, (size_t)amount);
    return 0;
  }
  return amount;
}

int cursorReadKey(TreeCursor *pCur, int offset, int amount, char *zBuf) {
  return readPart(asCursor(pCur), offset, amount, zBuf, false);
}
int cursorReadData(TreeCursor *pCur, int offset, int amount, char *zBuf) {
  return readPart(asCursor(pCur), offset, amount, zBuf, true);
}

// The local part of the key or data lies inside the cell in the page image (initPage
// checked that the whole cell fits the page); a cell waiting outside the image during
// a balance lends nothing.
const char *fetchPart(FileCursor *c, int *pSize, int *pAvail, bool isData) {
  *pSize = 0;
  *pAvail = 0;
  if (!hasCell(c)) return nullptr;
  FileTree *t = c->cursorTree;
  const unsigned char *cell = currentCell(c);
  int nKey = cellKeyLen(t, cell);
  int len = isData ? cellDataLen(t, cell) : nKey;
  *pSize = len;
  if (!inImage(c->page, cell)) return nullptr;
  int start = isData ? nKey : 0;
  if (start >= MX_LOCAL_PAYLOAD) return nullptr;
  int avail = MX_LOCAL_PAYLOAD - start;
  *pAvail = len < avail ? len : avail;
  return (const char *)cell + CELL_HEADER + start;
}

const char *cursorFetchKey(TreeCursor *pCur, int *pSize, int *pAvail) {
  return fetchPart(asCursor(pCur), pSize, pAvail, false);
}
const char *cursorFetchData(TreeCursor *pCur, int *pSize, int *pAvail) {
  return fetchPart(asCursor(pCur), pSize, pAvail, true);
}

int cursorCompareKey(TreeCursor *pCur, const void *pKey, int nKey, int nIgnore, int *pRes) {
  FileCursor *c = asCursor(pCur);
  if (!hasCell(c)) {
    *pRes = -1;
    return c->page ? OMBREX_OK : OMBREX_ABORT;
  }
  return compareCell(c, (const unsigned char *)pKey, nKey, nIgnore, pRes);
}

// ---- Balancing ----------------------------------------------------------------------------

// Work area of one rebalance step (on the stack: the parent's rebalance runs while this
// one's divider copies may still be referenced from the parent's cell table).
struct BalanceWork {
  unsigned char oldCopy[MX_OLD_PAGES][PAGE_SIZE];
  unsigned char divCopy[MX_OLD_PAGES][MX_CELL_SIZE];
  unsigned char *cells[MX_SEQUENCE];
  int sizes[MX_SEQUENCE];
};

// After a page whose cursor was lost for good (a failed balance), keep no pointer to
// memory that goes away: the page is parsed again from its image on next use.
void forgetPage(TreePage *p) {
  if (p->overfull) {
    p->overfull = 0;
    p->loaded = 0;
    p->cellCount = 0;
  }
}

// Splits a sequence of cells (sizes in bytes, total their sum) over nPage pages with
// a divider between each two, every page taking cells until it holds its share of what
// is left. Writes cnt (the index of the divider after each page; the last is nCell) and
// sz (each page's bytes) only when every page gets a cell and fits.
bool spreadEvenly(const int *sizes, int nCell, int total, int nPage, int *cnt, int *sz) {
  int evenCnt[MX_NEW_PAGES + 1], evenSz[MX_NEW_PAGES + 1];
  int remaining = total;
  int i = 0;
  for (int k = 0; k < nPage; k++) {
    int sub = 0;
    if (k == nPage - 1) {
      while (i < nCell) sub += sizes[i++];
    } else {
      int share = remaining / (nPage - k);
      while (i < nCell && sub < share && sub + sizes[i] <= USABLE_SPACE) sub += sizes[i++];
    }
    if (sub == 0 || sub > USABLE_SPACE || (k < nPage - 1 && i >= nCell)) return false;
    evenCnt[k] = i;
    evenSz[k] = sub;
    remaining -= sub;
    if (k < nPage - 1) remaining -= sizes[i++];  // the divider
  }
  for (int k = 0; k < nPage; k++) {
    cnt[k] = evenCnt[k];
    sz[k] = evenSz[k];
  }
  return true;
}

int rebalance(FileTree *t, TreePage *pPage, FileCursor *pCur);

int rebalanceStep(FileTree *t, TreePage *pPage, FileCursor *pCur, BalanceWork *w) {
  int rc = OMBREX_OK;
  if (!pPage->overfull && pPage->freeBytes < MX_FREE_BALANCED && pPage->cellCount >= 2) {
    rewriteCellChain(t, pPage);
    return OMBREX_OK;
  }
  TreePage *extraRef = nullptr;  // a child made for a growing root
  TreePage *parent = pPage->parent;
  if (parent == nullptr) {
    if (pPage->cellCount == 0) {
      unsigned int right = rightChild(t, pPage);
      if (right == 0) {
        put16(t, pPage->image + 4, 0);
        return OMBREX_OK;
      }
      // The tree loses a level: the only child's contents move into the root.
      TreePage *child = nullptr;
      rc = getPage(t, right, &child);
      if (rc != OMBREX_OK) return rc;
      if (child == pPage || onPath(pPage, right)) {
        releaseRef(child);
        return OMBREX_CORRUPT;
      }
      memcpy(pPage->image, child->image, PAGE_SIZE);
      pPage->loaded = 0;
      rc = initPage(t, pPage, pageNumber(pPage), nullptr);
      if (rc == OMBREX_OK) {
        fixChildParents(t, pPage);
        if (pCur && pCur->page == child) {
          ombrexpager_ref(pPage->image);
          releaseRef(child);
          pCur->page = pPage;
        }
        rc = releasePage(t, child, right);
      }
      releaseRef(child);
      return rc;
    }
    if (!pPage->overfull) {
      rewriteCellChain(t, pPage);
      return OMBREX_OK;
    }
    // An overfull root: the tree grows by one level under it.
    TreePage *child = nullptr;
    unsigned int childPgno = 0;
    rc = takePage(t, &child, &childPgno, pageNumber(pPage));
    if (rc != OMBREX_OK) return rc;
    memcpy(child->image, pPage->image, PAGE_SIZE);
    for (int i = 0; i < pPage->cellCount; i++) {
      unsigned char *cell = pPage->cells[i];
      child->cells[i] = inImage(pPage, cell) ? child->image + (cell - pPage->image) : cell;
    }
    child->cellCount = pPage->cellCount;
    child->freeBytes = pPage->freeBytes;
    child->overfull = 1;
    child->loaded = 1;
    child->childIndexStale = 1;
    dropParent(child);
    child->parent = pPage;
    ombrexpager_ref(pPage->image);
    child->indexInParent = 0;
    if (pCur && pCur->page == pPage) {
      ombrexpager_ref(child->image);
      releaseRef(pPage);
      pCur->page = child;
    }
    makeEmptyNode(t, pPage);
    put32(t, pPage->image, childPgno);
    parent = pPage;
    pPage = child;
    extraRef = child;
  }

  // From here: pPage has a parent; balance it with up to two neighbours.
  TreePage *apOld[MX_OLD_PAGES] = {};
  unsigned int pgnoOld[MX_OLD_PAGES] = {};
  TreePage *apNew[MX_NEW_PAGES + 1] = {};
  unsigned int pgnoNew[MX_NEW_PAGES + 1] = {};
  TreePage *taken[MX_NEW_PAGES] = {};
  int nTaken = 0;
  int nOld = 0, nNew = 0, nCell = 0;
  int szNew[MX_NEW_PAGES + 1], cntNew[MX_NEW_PAGES + 1];
  int cursorPos = -1;
  TreePage *curNewPage = nullptr;
  int curNewIndex = 0;
  unsigned int lastRight = 0;
  int divPos = 0, firstDiv = 0;
  int parentFreeBefore = parent->freeBytes;
  ombrexpager_ref(parent->image);
  rc = ombrexpager_write(parent->image);
  if (rc == OMBREX_OK && parent->overfull) rc = OMBREX_CORRUPT;
  if (rc != OMBREX_OK) goto done;
  {
    int idx = childIndex(t, parent, pPage);
    if (idx < 0) {
      rc = OMBREX_CORRUPT;
      goto done;
    }
    int d = idx - 1;
    if (idx + 2 > parent->cellCount) d = parent->cellCount - 2;
    if (d < 0) d = 0;
    divPos = firstDiv = d;
  }
  for (int k = 0; k < MX_OLD_PAGES; k++) {
    int idx = divPos + k;
    unsigned int pgno;
    if (idx < parent->cellCount) {
      pgno = cellLeft(t, parent->cells[idx]);
    } else if (idx == parent->cellCount) {
      pgno = rightChild(t, parent);
    } else {
      break;
    }
    bool repeated = pgno < (unsigned int)TREE_NUMBER_MIN || onPath(parent, pgno);
    for (int j = 0; j < k; j++) repeated = repeated || pgnoOld[j] == pgno;
    if (repeated) {
      rc = OMBREX_CORRUPT;
      goto done;
    }
    rc = getPage(t, pgno, &apOld[k]);
    if (rc != OMBREX_OK) goto done;
    pgnoOld[k] = pgno;
    nOld = k + 1;
    rc = initPage(t, apOld[k], pgno, parent);
    if (rc == OMBREX_OK && (apOld[k]->parent != parent || (apOld[k] != pPage && apOld[k]->overfull))) {
      rc = OMBREX_CORRUPT;
    }
    if (rc != OMBREX_OK) goto done;
    apOld[k]->indexInParent = idx;
  }

  // Where the cursor stands in the combined sequence.
  if (pCur && pCur->page) {
    int before = 0;
    for (int k = 0; k < nOld; k++) {
      if (pCur->page == apOld[k]) {
        cursorPos = before + (pCur->cellIndex < 0 ? 0 : pCur->cellIndex);
        break;
      }
      before += apOld[k]->cellCount;
      if (k + 1 < nOld) {
        if (pCur->page == parent && pCur->cellIndex == divPos + k) {
          cursorPos = before;
          break;
        }
        before++;
      }
    }
  }

  // Copy the old pages and gather the sequence: page 0, divider 0, page 1, ...
  for (int k = 0; k < nOld; k++) {
    TreePage *old = apOld[k];
    memcpy(w->oldCopy[k], old->image, PAGE_SIZE);
    for (int j = 0; j < old->cellCount; j++) {
      unsigned char *cell = old->cells[j];
      w->cells[nCell] = inImage(old, cell) ? w->oldCopy[k] + (cell - old->image) : cell;
      w->sizes[nCell] = cellBytes(t, cell);
      nCell++;
    }
    if (k + 1 < nOld) {
      unsigned char *div = parent->cells[divPos];
      int sz = cellBytes(t, div);
      memcpy(w->divCopy[k], div, (size_t)sz);
      put32(t, w->divCopy[k], get32(t, w->oldCopy[k]));
      w->cells[nCell] = w->divCopy[k];
      w->sizes[nCell] = sz;
      nCell++;
      removeCell(t, parent, divPos, sz);
    }
  }
  lastRight = get32(t, w->oldCopy[nOld - 1]);
  if (cursorPos >= nCell) {
    // The cursor stood after the last cell (its page was emptied): stand on the cell
    // before instead, so that the next step backward stays and forward moves on.
    if (nCell > 0) {
      cursorPos = nCell - 1;
      pCur->skipState = SKIP_PREV;
    } else {
      cursorPos = -1;
    }
  }

  // Split the sequence into pages of at most USABLE_SPACE bytes.
  {
    int subtotal = 0;
    for (int i = 0; i < nCell; i++) {
      subtotal += w->sizes[i];
      if (subtotal > USABLE_SPACE) {
        if (nNew >= MX_NEW_PAGES - 1) {
          rc = OMBREX_CORRUPT;
          goto done;
        }
        szNew[nNew] = subtotal - w->sizes[i];
        cntNew[nNew] = i;
        nNew++;
        subtotal = 0;
      }
    }
    szNew[nNew] = subtotal;
    cntNew[nNew] = nCell;
    nNew++;
  }
  // Spread the cells evenly: filled from the left, every page but the last would be
  // full to the brim, and the next insert into any of them would overflow it again.
  // A page that overflowed into neighbours that are nearly full gets one page more, as
  // spreading its cells over the same pages would leave them all nearly full. When the
  // shares do not come out (cells of very different sizes), the split from the left
  // stands, evened out from the right below.
  {
    int total = 0;
    for (int i = 0; i < nCell; i++) total += w->sizes[i];
    bool spread = false;
    if (pPage->overfull && nNew < MX_NEW_PAGES && total > nNew * (USABLE_SPACE - USABLE_SPACE / 8)) {
      spread = spreadEvenly(w->sizes, nCell, total, nNew + 1, cntNew, szNew);
      if (spread) nNew++;
    }
    if (!spread && nNew > 1) spreadEvenly(w->sizes, nCell, total, nNew, cntNew, szNew);
  }
  // Even out from the right so that each page but the first is at least half full.
  for (int k = nNew - 1; k > 0; k--) {
    int start = k - 1 > 0 ? cntNew[k - 2] + 1 : 0;
    while (szNew[k] < HALF_FULL && cntNew[k - 1] - 2 >= start) {
      cntNew[k - 1]--;
      szNew[k] += w->sizes[cntNew[k - 1]];
      szNew[k - 1] -= w->sizes[cntNew[k - 1] - 1];
    }
  }

  // Pages: reuse the old ones, take more when needed, free the rest.
  for (int k = 0; k < nNew; k++) {
    if (k < nOld) {
      apNew[k] = apOld[k];
      pgnoNew[k] = pgnoOld[k];
      rc = ombrexpager_write(apNew[k]->image);
    } else {
      rc = takePage(t, &apNew[k], &pgnoNew[k], pgnoNew[k - 1]);
      if (rc == OMBREX_OK) {
        taken[nTaken++] = apNew[k];
        dropParent(apNew[k]);
      }
    }
    if (rc != OMBREX_OK) goto done;
    makeEmptyNode(t, apNew[k]);
  }
  for (int k = nNew; k < nOld; k++) {
    rc = releasePage(t, apOld[k], pgnoOld[k]);
    if (rc != OMBREX_OK) goto done;
  }
  // Ascending page numbers, so that key order follows file order.
  for (int i = 0; i < nNew - 1; i++) {
    int min = i;
    for (int j = i + 1; j < nNew; j++) {
      if (pgnoNew[j] < pgnoNew[min]) min = j;
    }
    if (min != i) {
      TreePage *tp = apNew[i];
      apNew[i] = apNew[min];
      apNew[min] = tp;
      unsigned int tn = pgnoNew[i];
      pgnoNew[i] = pgnoNew[min];
      pgnoNew[min] = tn;
    }
  }

  // Fill the new pages and put the dividers between them into the parent.
  {
    int j = 0;
    for (int k = 0; k < nNew; k++) {
      TreePage *pNew = apNew[k];
      while (j < cntNew[k]) {
        rc = putCell(t, pNew, pNew->cellCount, w->cells[j], w->sizes[j]);
        if (rc != OMBREX_OK) goto done;
        if (j == cursorPos) {
          curNewPage = pNew;
          curNewIndex = pNew->cellCount - 1;
        }
        j++;
      }
      if (pNew->overfull) {
        rc = OMBREX_CORRUPT;
        goto done;
      }
      rewriteCellChain(t, pNew);
      if (k + 1 < nNew && j < nCell) {
        unsigned char *div = w->cells[j];
        put32(t, pNew->image, cellLeft(t, div));
        put32(t, div, pgnoNew[k]);
        rc = putCell(t, parent, divPos, div, w->sizes[j]);
        if (rc != OMBREX_OK) goto done;
        if (j == cursorPos) {
          curNewPage = parent;
          curNewIndex = divPos;
        }
        divPos++;
        j++;
      }
    }
  }
  put32(t, apNew[nNew - 1]->image, lastRight);
  if (divPos == parent->cellCount) {
    put32(t, parent->image, pgnoNew[nNew - 1]);
  } else {
    put32(t, parent->cells[divPos], pgnoNew[nNew - 1]);
  }

  if (pCur && pCur->page) {
    if (curNewPage) {
      ombrexpager_ref(curNewPage->image);
      releaseRef(pCur->page);
      pCur->page = curNewPage;
      pCur->cellIndex = curNewIndex;
    } else if (pCur->page == parent && pCur->cellIndex >= firstDiv + nOld - 1) {
      // A parent cell after the balanced pages: the parent lost nOld - 1 dividers
      // before it and gained nNew - 1.
      pCur->cellIndex += nNew - nOld;
    }
  }
  for (int k = 0; k < nNew; k++) fixChildParents(t, apNew[k]);
  fixChildParents(t, parent);
  // The parent needs balancing only when it overflowed or came out emptier than it
  // went in (pages merged, or smaller dividers); one that only gained dividers is left
  // as it is, as an insert leaves a page that took a cell (see cursorInsert).
  if (!parent->overfull && parent->freeBytes <= parentFreeBefore) {
    rewriteCellChain(t, parent);
  } else {
    rc = rebalance(t, parent, pCur);
  }

done:
  if (rc != OMBREX_OK) {
    forgetPage(pPage);
    forgetPage(parent);
  }
  for (int k = 0; k < nOld; k++) releaseRef(apOld[k]);
  for (int k = 0; k < nTaken; k++) releaseRef(taken[k]);
  releaseRef(extraRef);
  releaseRef(parent);
  return rc;
}

int rebalance(FileTree *t, TreePage *pPage, FileCursor *pCur) {
  BalanceWork w;
  return rebalanceStep(t, pPage, pCur, &w);
}

// ---- Writes through a cursor ----------------------------------------------------------------

int checkWritable(FileCursor *c) {
  FileTree *t = c->cursorTree;
  if (c->page == nullptr) return OMBREX_ABORT;
  if (!t->transActive) return t->treeReadOnly ? OMBREX_READONLY : OMBREX_ERROR;
  return OMBREX_OK;
}

// Other cursors on the table: a reader forbids the write; writers go back to the root.
int resetOtherCursors(FileCursor *c) {
  for (FileCursor *p = c->sameTable; p != c; p = p->sameTable) {
    if (!p->writable) return OMBREX_LOCKED;
  }
  for (FileCursor *p = c->sameTable; p != c; p = p->sameTable) {
    if (p->page && pageNumber(p->page) != p->rootPage) gotoRoot(p);
    p->skipState = SKIP_NONE;
    startWalk(p);  // the table's entries and chains change, also under a cursor on the root
  }
  return OMBREX_OK;
}

// Whether the cursor's page still hangs from its table's root, each parent naming its
// child; *pLast tells whether each is its parent's right child (the page is the last
// of its level).
bool hangsFromRoot(const FileCursor *c, bool *pLast) {
  const FileTree *t = c->cursorTree;
  const TreePage *x = c->page;
  *pLast = true;
  for (int depth = 0;; depth++) {
    const TreePage *up = x->parent;
    if (up == nullptr) return pageNumber(x) == c->rootPage;
    if (depth >= MX_PATH_DEPTH || !up->loaded || up->overfull) return false;
    int idx = childIndex(t, up, x);
    if (idx < 0) return false;
    if (idx != up->cellCount) *pLast = false;
    x = up;
  }
}

// Whether the leaf the cursor stands on is where key belongs, so that an insert needs
// no search from the root: keys that come in order (increasing record numbers appended
// to a table, a sorted run of index keys) land on the leaf the previous insert left the
// cursor on. A leaf holds consecutive entries of its table, so a key between its first
// and last cell goes between two of its cells; a key after its last cell goes after it
// when the leaf is the table's last (each page on its path is its parent's right
// child). On true the cursor stands as cursorMoveTo leaves it (*pRes 0 on the equal
// key, else negative on the cell the key goes after) and *pAtEnd says the key goes
// after the table's last entry. False (nothing decided) on any doubt, read failures
// included: the caller searches from the root.
bool seekInLeaf(FileCursor *c, const unsigned char *key, int nKey, int *pRes, bool *pAtEnd) {
  FileTree *t = c->cursorTree;
  TreePage *p = c->page;
  *pAtEnd = false;
  if (p == nullptr || !p->loaded || p->overfull || p->cellCount == 0 || rightChild(t, p) != 0) {
    return false;
  }
  bool last = false;
  if (!hangsFromRoot(c, &last)) return false;
  int n = p->cellCount, r = 0;
  c->cellIndex = n - 1;
  if (compareCell(c, key, nKey, 0, &r) != OMBREX_OK) return false;
  if (r < 0 && !last) return false;
  if (r <= 0) {
    *pRes = r < 0 ? -1 : 0;
    *pAtEnd = r < 0;
    c->skipState = SKIP_NONE;
    return true;
  }
  c->cellIndex = 0;
  if (compareCell(c, key, nKey, 0, &r) != OMBREX_OK || r > 0) return false;
  // First cell <= key < last cell: a binary search over the cells between.
  int lo = 1, hi = n - 2;
  while (r != 0 && lo <= hi) {
    c->cellIndex = (lo + hi) / 2;
    if (compareCell(c, key, nKey, 0, &r) != OMBREX_OK) return false;
    if (r < 0) {
      lo = c->cellIndex + 1;
    } else if (r > 0) {
      hi = c->cellIndex - 1;
    }
  }
  if (r != 0) c->cellIndex = lo - 1;
  *pRes = r == 0 ? 0 : -1;
  c->skipState = SKIP_NONE;
  return true;
}

// Appends the cell (in the caller's buffer) after the table's last entry when the last
// leaf, where the cursor stands, has no room for it: the leaf's last cell moves up into
// the parent as the divider before a new last leaf that holds the new cell. Entries that
// arrive in order so leave full leaves behind them, where balancing would leave each
// about half full and move cells at every split. The parent is balanced only when it
// overflows. The cursor ends on the new cell.
// REQUIRES: the leaf is writable, has a parent that is not overfull and two cells or more.
int splitOffLastLeaf(FileTree *t, FileCursor *c, unsigned char *cell, int size) {
  TreePage *leaf = c->page;
  TreePage *parent = leaf->parent;
  int rc = ombrexpager_write(parent->image);
  if (rc != OMBREX_OK) return rc;
  TreePage *last = nullptr;
  unsigned int lastPgno = 0;
  rc = takePage(t, &last, &lastPgno, pageNumber(leaf));
  if (rc != OMBREX_OK) return rc;
  dropParent(last);
  makeEmptyNode(t, last);
  int n = leaf->cellCount;
  unsigned char div[MX_CELL_SIZE];
  int divSize = cellBytes(t, leaf->cells[n - 1]);
  memcpy(div, leaf->cells[n - 1], (size_t)divSize);
  put32(t, div, pageNumber(leaf));
  bool stale = parent->childIndexStale;
  rc = putCell(t, parent, parent->cellCount, div, divSize);
  if (rc != OMBREX_OK) {
    releaseRef(last);
    return rc;
  }
  removeCell(t, leaf, n - 1, divSize);
  rewriteCellChain(t, leaf);
  putCell(t, last, 0, cell, size);  // an empty page has room for any cell
  rewriteCellChain(t, last);
  put32(t, parent->image, lastPgno);
  // Only the two slots at the end of the parent changed.
  parent->childIndexStale = stale;
  leaf->indexInParent = parent->cellCount - 1;
  last->parent = parent;
  ombrexpager_ref(parent->image);
  last->indexInParent = parent->cellCount;
  releaseRef(leaf);
  c->page = last;  // takes over the reference takePage gave
  c->cellIndex = 0;
  if (c->pathDepth > 0) c->pathIndex[c->pathDepth - 1] = parent->cellCount;
  if (!parent->overfull) {
    rewriteCellChain(t, parent);
    return OMBREX_OK;
  }
  return rebalance(t, parent, c);
}

int cursorInsert(TreeCursor *pCur, const void *pKey, int nKey, const void *pData, int nData) {
  FileCursor *c = asCursor(pCur);
  FileTree *t = c->cursorTree;
  int rc = checkWritable(c);
  if (rc != OMBREX_OK) return rc;
  if ((nKey == 0 && nData == 0) || nKey < 0 || nData < 0 || nKey > MX_PAYLOAD_PART ||
      nData > MX_PAYLOAD_PART) {
    return OMBREX_ERROR;
  }
  if (!c->writable) return OMBREX_PERM;
  rc = resetOtherCursors(c);
  if (rc != OMBREX_OK) return rc;
  startWalk(c);  // also when the entry is placed in the cursor's leaf
  int r = 0;
  bool atEnd = false;
  if (!seekInLeaf(c, (const unsigned char *)pKey, nKey, &r, &atEnd)) {
    rc = cursorMoveTo(pCur, pKey, nKey, &r);
    if (rc != OMBREX_OK) return rc;
    // After the last entry of the table?
    bool last = false;
    atEnd = r < 0 && hasCell(c) && c->cellIndex == c->page->cellCount - 1 &&
            rightChild(t, c->page) == 0 && hangsFromRoot(c, &last) && last;
  }
  TreePage *p = c->page;
  rc = ombrexpager_write(p->image);
  if (rc != OMBREX_OK) return rc;
  unsigned char cell[MX_CELL_SIZE];
  int size = 0;
  rc = buildCell(t, cell, (const unsigned char *)pKey, nKey, (const unsigned char *)pData, nData, &size);
  if (rc != OMBREX_OK) return rc;
  if (atEnd && p->freeBytes < size && p->parent != nullptr && !p->parent->overfull &&
      p->cellCount >= 2) {
    // An append to a full last leaf.
    rc = splitOffLastLeaf(t, c, cell, size);
    if (rc != OMBREX_OK) forgetPage(p);
    c->skipState = SKIP_NONE;
    return rc;
  }
  int freeBefore = p->freeBytes;
  if (r == 0) {
    unsigned char *old = currentCell(c);
    put32(t, cell, cellLeft(t, old));
    rc = dropOverflow(t, old);
    if (rc != OMBREX_OK) {
      dropOverflow(t, cell);
      return rc;
    }
    removeCell(t, p, c->cellIndex, cellBytes(t, old));
  } else if (r < 0 && p->cellCount > 0) {
    c->cellIndex++;
  }
  rc = putCell(t, p, c->cellIndex, cell, size);
  if (rc == OMBREX_OK) {
    // A page that took the cell in its image and ended no emptier than it was needs no
    // balancing: a page that was under half full only came nearer to half full (the
    // balancing of a page grown that way would spread its neighbours' cells over it
    // again at every insert). Only a page that overflowed, or lost bytes to a smaller
    // replacement, is balanced.
    if (!p->overfull && p->freeBytes <= freeBefore) {
      rewriteCellChain(t, p);
    } else {
      rc = rebalance(t, p, c);
    }
  }
  if (rc != OMBREX_OK) forgetPage(p);
  c->skipState = SKIP_NONE;
  return rc;
}

int cursorDelete(TreeCursor *pCur) {
  FileCursor *c = asCursor(pCur);
  FileTree *t = c->cursorTree;
  int rc = checkWritable(c);
  if (rc != OMBREX_OK) return rc;
  if (!hasCell(c)) return OMBREX_ERROR;
  if (!c->writable) return OMBREX_PERM;
  rc = resetOtherCursors(c);
  if (rc != OMBREX_OK) return rc;
  c->stepDir = 0;  // the step after a delete may come back to a neighbour
  TreePage *p = c->page;
  rc = ombrexpager_write(p->image);
  if (rc != OMBREX_OK) return rc;
  unsigned char *cell = currentCell(c);
  rc = dropOverflow(t, cell);
  if (rc != OMBREX_OK) return rc;
  unsigned int left = cellLeft(t, cell);
  if (left == 0) {
    removeCell(t, p, c->cellIndex, cellBytes(t, cell));
    if (c->cellIndex >= p->cellCount) {
      if (p->cellCount == 0) {
        c->cellIndex = 0;
        c->skipState = SKIP_NEXT;
      } else {
        c->cellIndex = p->cellCount - 1;
        c->skipState = SKIP_PREV;
      }
    } else {
      c->skipState = SKIP_NEXT;
    }
    rc = rebalance(t, p, c);
    if (rc != OMBREX_OK) forgetPage(p);
    return rc;
  }
  // An interior cell: its successor (the first cell of the leftmost leaf of the next
  // subtree) takes its place.
  FileCursor leaf = *c;
  leaf.skipState = SKIP_NONE;
  ombrexpager_ref(leaf.page->image);
  int end = 0;
  int failedBefore = ombrex_malloc_failed;
  rc = stepNext(&leaf, &end);
  if (rc == OMBREX_OK && (end || !hasCell(&leaf) || cellLeft(t, currentCell(&leaf)) != 0)) {
    rc = OMBREX_CORRUPT;
  }
  if (rc != OMBREX_OK) {
    releaseRef(leaf.page);
    return ombrex_malloc_failed != failedBefore ? OMBREX_NOMEM : OMBREX_CORRUPT;
  }
  TreePage *leafPage = leaf.page;
  rc = ombrexpager_write(leafPage->image);
  if (rc != OMBREX_OK) {
    releaseRef(leafPage);
    return rc;
  }
  unsigned char succ[MX_CELL_SIZE];
  unsigned char *succCell = currentCell(&leaf);
  int succSize = cellBytes(t, succCell);
  memcpy(succ, succCell, (size_t)succSize);
  put32(t, succ, left);
  removeCell(t, p, c->cellIndex, cellBytes(t, cell));
  rc = putCell(t, p, c->cellIndex, succ, succSize);
  if (rc == OMBREX_OK) rc = rebalance(t, p, c);
  c->skipState = SKIP_NEXT;
  if (rc == OMBREX_OK) {
    removeCell(t, leafPage, leaf.cellIndex, succSize);
    rc = rebalance(t, leafPage, c);
  }
  if (rc != OMBREX_OK) {
    forgetPage(p);
    forgetPage(leafPage);
  }
  releaseRef(leafPage);
  return rc;
}

int cursorClose(TreeCursor *pCur) {
  FileCursor *c = asCursor(pCur);
  FileTree *t = c->cursorTree;
  if (c->prevCursor) {
    c->prevCursor->nextCursor = c->nextCursor;
  } else {
    t->cursorList = c->nextCursor;
  }
  if (c->nextCursor) c->nextCursor->prevCursor = c->prevCursor;
  FileCursor *p = c;
  while (p->sameTable != c) p = p->sameTable;
  p->sameTable = c->sameTable;
  releaseRef(c->page);
  c->page = nullptr;
  releasePage1IfIdle(t);
  ombrexFree(c);
  return OMBREX_OK;
}

// ---- Tree handle --------------------------------------------------------------------------

inline FileTree *asTree(Tree *p) { return (FileTree *)p; }

int treeClose(Tree *pTree) {
  FileTree *t = asTree(pTree);
  while (t->cursorList) cursorClose((TreeCursor *)t->cursorList);
  ombrexpager_close(t->pageCache);
  ombrexFree(t);
  return OMBREX_OK;
}

int treeSetCacheSize(Tree *pTree, int n) {
  ombrexpager_set_cachesize(asTree(pTree)->pageCache, n);
  return OMBREX_OK;
}

int treeSetSafetyLevel(Tree *pTree, int level) {
  ombrexpager_set_safety_level(asTree(pTree)->pageCache, level);
  return OMBREX_OK;
}

int treeBegin(Tree *pTree) {
  FileTree *t = asTree(pTree);
  if (t->transActive) return OMBREX_ERROR;
  if (t->treeReadOnly) return OMBREX_READONLY;
  int rc = OMBREX_OK;
  if (t->page1 == nullptr) rc = acquirePage1(t);
  if (rc == OMBREX_OK) rc = ombrexpager_begin(t->page1);
  if (rc == OMBREX_OK) rc = initNewFile(t);
  if (rc == OMBREX_OK) {
    t->transActive = 1;
    t->ckptOpenFlag = 0;
  } else if (t->cursorList == nullptr && t->page1 != nullptr) {
    unsigned char *p1 = t->page1;
    t->page1 = nullptr;
    ombrexpager_unref(p1);
  }
  return rc;
}

// Whether the pages of this image could lose their parsed state in the rollback to come.
bool mayBeReloaded(FileTree *t, TreePage *p, bool checkpointOnly) {
  CachedPage *hdr = ((CachedPage *)(void *)p->image) - 1;
  if (checkpointOnly) {
    return hdr->ckptJournaled || hdr->pageNo > (unsigned int)t->pageCache->ckptPageCount;
  }
  return hdr->modified || hdr->pageNo > (unsigned int)t->pageCache->origPageCount;
}

// Before a rollback: a cursor whose path holds a page the rollback may re-read lets go
// of its path now and is left without a page. Waiting until after the rollback would
// be too late: a re-read page has lost its parent link, and with it the reference
// that link held on the parent.
void invalidateCursorsBefore(FileTree *t, bool checkpointOnly) {
  const PagerFile *pager = t->pageCache;
  // Nothing is re-read when there is nothing to play back.
  if (checkpointOnly ? !pager->ckptActive : (!pager->journalIsOpen || !pager->fileChanged)) return;
  for (FileCursor *c = t->cursorList; c; c = c->nextCursor) {
    bool hit = false;
    int n = 0;
    for (TreePage *p = c->page; p && !hit && n < MX_PATH_DEPTH; p = p->parent, n++) {
      hit = mayBeReloaded(t, p, checkpointOnly);
    }
    if (hit) {
      releaseRef(c->page);
      c->page = nullptr;
    }
  }
}

// After a rollback or failed commit: cursors whose page was re-read lose it.
void invalidateCursorsAfter(FileTree *t) {
  for (FileCursor *c = t->cursorList; c; c = c->nextCursor) {
    if (c->page && !c->page->loaded) {
      releaseRef(c->page);
      c->page = nullptr;
    }
  }
}

// After a failed commit, whose rollback may have re-read pages on some cursor's path
// (the pager gives back the reference that a re-read page's parent link held, through
// the page destructor): cursors whose path was re-read lose their page.
// REQUIRES: page 1 is still held (so no page of the cache is freed meanwhile).
void dropCursorsOnReloadedPaths(FileTree *t) {
  for (FileCursor *c = t->cursorList; c; c = c->nextCursor) {
    bool lost = false;
    TreePage *p = c->page;
    for (int n = 0; p && !lost && n < MX_PATH_DEPTH; n++) {
      lost = !p->loaded || (p->parent == nullptr && pageNumber(p) != c->rootPage);
      p = p->parent;
    }
    if (lost) {
      releaseRef(c->page);
      c->page = nullptr;
    }
  }
}

int treeCommit(Tree *pTree) {
  FileTree *t = asTree(pTree);
  int rc = OMBREX_OK;
  if (!t->treeReadOnly && t->transActive && t->cursorList == nullptr && t->page1 != nullptr) {
    // Nothing but page 1 is held: commit and let go of it in one step, so that the
    // pager goes from the write lock straight to none.
    unsigned char *p1 = t->page1;
    t->page1 = nullptr;
    t->transActive = 0;
    t->ckptOpenFlag = 0;
    return ombrexpager_commit_and_unref(t->pageCache, p1);
  }
  if (!t->treeReadOnly && t->transActive) {
    rc = ombrexpager_commit(t->pageCache);
    if (rc != OMBREX_OK) {
      dropCursorsOnReloadedPaths(t);
      invalidateCursorsAfter(t);
    }
  }
  t->transActive = 0;
  t->ckptOpenFlag = 0;
  releasePage1IfIdle(t);
  return rc;
}

int treeRollback(Tree *pTree) {
  FileTree *t = asTree(pTree);
  if (!t->transActive) return OMBREX_OK;
  t->transActive = 0;
  t->ckptOpenFlag = 0;
  int rc = OMBREX_OK;
  if (!t->treeReadOnly) {
    invalidateCursorsBefore(t, false);
    rc = ombrexpager_rollback(t->pageCache);
    invalidateCursorsAfter(t);
  }
  releasePage1IfIdle(t);
  return rc;
}

int treeBeginCkpt(Tree *pTree) {
  FileTree *t = asTree(pTree);
  if (!t->transActive || t->ckptOpenFlag) return t->treeReadOnly ? OMBREX_READONLY : OMBREX_ERROR;
  if (t->treeReadOnly) {
    t->ckptOpenFlag = 1;
    return OMBREX_OK;
  }
  int rc = ombrexpager_ckpt_begin(t->pageCache);
  t->ckptOpenFlag = 1;
  return rc;
}

int treeCommitCkpt(Tree *pTree) {
  FileTree *t = asTree(pTree);
  int rc = OMBREX_OK;
  if (t->ckptOpenFlag && !t->treeReadOnly) rc = ombrexpager_ckpt_commit(t->pageCache);
  t->ckptOpenFlag = 0;
  return rc;
}

int treeRollbackCkpt(Tree *pTree) {
  FileTree *t = asTree(pTree);
  if (!t->ckptOpenFlag || t->treeReadOnly) {
    t->ckptOpenFlag = 0;
    return OMBREX_OK;
  }
  invalidateCursorsBefore(t, true);
  int rc = ombrexpager_ckpt_rollback(t->pageCache);
  invalidateCursorsAfter(t);
  t->ckptOpenFlag = 0;
  return rc;
}

int needTransaction(FileTree *t) {
  if (t->treeReadOnly) return OMBREX_READONLY;
  if (!t->transActive) return OMBREX_ERROR;
  return OMBREX_OK;
}

int treeCreateTable(Tree *pTree, int *piTable) {
  FileTree *t = asTree(pTree);
  *piTable = 0;
  int rc = needTransaction(t);
  if (rc != OMBREX_OK) return rc;
  TreePage *p = nullptr;
  unsigned int pgno = 0;
  rc = takePage(t, &p, &pgno, 0);
  if (rc != OMBREX_OK) return rc;
  dropParent(p);
  makeEmptyNode(t, p);
  releaseRef(p);
  *piTable = (int)pgno;
  return OMBREX_OK;
}

// Page 1 is never a tree, and a table number beyond the file is a damaged schema
// (table 2 is allowed in a file that has no page yet).
bool validTableNumber(FileTree *t, int iTable) {
  if (iTable < TREE_NUMBER_MIN) return false;
  int nPage = ombrexpager_pagecount(t->pageCache);
  return iTable == SCHEMA_TABLE_NUMBER || iTable <= nPage;
}

// What a clearing walk carries: a bit per page of the file (a malformed file whose
// tree reaches a page twice gives OMBREX_CORRUPT instead of putting that page on the
// free list twice), and one scratch copy of a page per level of the tree.
struct ClearWork {
  unsigned char *seen;
  TreePage *scratch[MX_PATH_DEPTH + 2];
  unsigned int *deferred;  // pages freed from a scratch copy, put on the free list last
  int nDeferred;
};

// Sorts n page numbers in increasing order (heap sort: no memory, no deep recursion).
void sortPageNumbers(unsigned int *a, int n) {
  auto sift = [a](int i, int end) {
    for (;;) {
      int child = 2 * i + 1;
      if (child >= end) return;
      if (child + 1 < end && a[child + 1] > a[child]) child++;
      if (a[i] >= a[child]) return;
      unsigned int x = a[i];
      a[i] = a[child];
      a[child] = x;
      i = child;
    }
  };
  for (int i = n / 2 - 1; i >= 0; i--) sift(i, n);
  for (int end = n - 1; end > 0; end--) {
    unsigned int x = a[0];
    a[0] = a[end];
    a[end] = x;
    sift(0, end);
  }
}

// Puts the deferred pages on the free list so that the ones that become trunks (the
// first trunk's free places filled, then a trunk and its 254 leaves after another)
// are the lowest-numbered of them, next to each other in the file: a drop then writes
// its few new trunk pages into few blocks of the disk.
int releaseDeferred(FileTree *t, ClearWork *w) {
  unsigned int *a = w->deferred;
  int n = w->nDeferred;
  if (n == 0) return OMBREX_OK;
  sortPageNumbers(a, n);
  unsigned int head = get32(t, t->page1 + 52);
  long long room = 0;  // leaves the first trunk still takes
  if (head >= (unsigned int)TREE_NUMBER_MIN &&
      head <= (unsigned int)ombrexpager_pagecount(t->pageCache)) {
    TreePage *trunk = nullptr;
    int rc = getPage(t, head, &trunk);
    if (rc != OMBREX_OK) return rc;
    unsigned int used = get32(t, trunk->image + 4);
    releaseRef(trunk);
    if (used <= (unsigned int)MX_FREE_LEAVES) room = MX_FREE_LEAVES - used;
  }
  long long rest = n > room ? n - room : 0;
  int nTrunk = (int)((rest + MX_FREE_LEAVES) / (MX_FREE_LEAVES + 1));
  // a[0 .. nTrunk-1] become trunks, each after the leaves that fill the one before.
  int nextLeaf = nTrunk, rc = OMBREX_OK;
  for (long long i = 0; rc == OMBREX_OK && i < room && nextLeaf < n; i++) {
    rc = releasePage(t, nullptr, a[nextLeaf++]);
  }
  for (int k = 0; rc == OMBREX_OK && k < nTrunk; k++) {
    rc = releasePage(t, nullptr, a[k]);
    for (int i = 0; rc == OMBREX_OK && i < MX_FREE_LEAVES && nextLeaf < n; i++) {
      rc = releasePage(t, nullptr, a[nextLeaf++]);
    }
  }
  w->nDeferred = 0;
  return rc;
}

int clearDatabasePage(FileTree *t, unsigned int pgno, bool freePage, int depth, ClearWork *w);

// Frees a page that is not in the cache, and everything below it, from a copy of its
// image: read once and freed, it takes no place in the cache from pages still of use.
// *pDone is false (nothing done) when one of its cells has an overflow chain, whose
// link the cached way clears in place.
int clearUncachedPage(FileTree *t, unsigned int pgno, int depth, ClearWork *w, bool *pDone) {
  *pDone = false;
  TreePage *s = w->scratch[depth];
  if (s == nullptr) {
    s = w->scratch[depth] = (TreePage *)ombrexMalloc((long long)sizeof(TreePage));
    if (s == nullptr) return OMBREX_NOMEM;
  }
  int rc = ombrexpager_read(t->pageCache, pgno, s->image);
  if (rc != OMBREX_OK) return rc;
  s->loaded = 0;
  s->parent = nullptr;
  rc = initPage(t, s, pgno, nullptr);
  if (rc != OMBREX_OK) return rc;
  for (int i = 0; i < s->cellCount; i++) {
    if (cellPayload(t, s->cells[i]) > MX_LOCAL_PAYLOAD) return OMBREX_OK;
  }
  *pDone = true;
  for (int i = 0; rc == OMBREX_OK && i < s->cellCount; i++) {
    unsigned int left = cellLeft(t, s->cells[i]);
    if (left != 0) rc = clearDatabasePage(t, left, true, depth + 1, w);
  }
  unsigned int right = rc == OMBREX_OK ? rightChild(t, s) : 0;
  if (right != 0) rc = clearDatabasePage(t, right, true, depth + 1, w);
  if (rc == OMBREX_OK) {
    if (w->deferred) {
      w->deferred[w->nDeferred++] = pgno;  // seen once: never more than the file's pages
    } else {
      rc = releasePage(t, nullptr, pgno);
    }
  }
  return rc;
}

// Frees every page below page pgno and the overflow of its cells; the page itself is
// freed too (freePage) or made an empty node.
int clearDatabasePage(FileTree *t, unsigned int pgno, bool freePage, int depth, ClearWork *w) {
  unsigned char *seen = w->seen;
  if (depth > MX_PATH_DEPTH || pgno < (unsigned int)TREE_NUMBER_MIN ||
      pgno > (unsigned int)ombrexpager_pagecount(t->pageCache) || (seen[pgno / 8] & (1 << (pgno % 8)))) {
    return OMBREX_CORRUPT;
  }
  seen[pgno / 8] |= (unsigned char)(1 << (pgno % 8));
  int rc;
  if (freePage) {
    void *cached = ombrexpager_lookup(t->pageCache, pgno);
    if (cached) {
      ombrexpager_unref(cached);
    } else {
      bool done = false;
      rc = clearUncachedPage(t, pgno, depth, w, &done);
      if (rc != OMBREX_OK || done) return rc;
    }
  }
  TreePage *p = nullptr;
  rc = getPage(t, pgno, &p);
  if (rc != OMBREX_OK) return rc;
  rc = initPage(t, p, pgno, nullptr);
  // A page that goes onto the free list unchanged needs no journal record now: the
  // pager journals it if it is reused in this transaction. It changes here when it stays
  // (the emptied root) or when its cells' overflow links are cleared.
  bool changes = !freePage;
  for (int i = 0; rc == OMBREX_OK && !changes && i < p->cellCount; i++) {
    changes = cellPayload(t, p->cells[i]) > MX_LOCAL_PAYLOAD;
  }
  if (rc == OMBREX_OK && changes) rc = ombrexpager_write(p->image);
  for (int i = 0; rc == OMBREX_OK && i < p->cellCount; i++) {
    unsigned char *cell = p->cells[i];
    unsigned int left = cellLeft(t, cell);
    if (left != 0) rc = clearDatabasePage(t, left, true, depth + 1, w);
    if (rc == OMBREX_OK) rc = dropOverflow(t, cell, seen);
  }
  unsigned int right = rc == OMBREX_OK ? rightChild(t, p) : 0;
  if (right != 0) rc = clearDatabasePage(t, right, true, depth + 1, w);
  if (rc == OMBREX_OK) {
    if (freePage) {
      rc = releasePage(t, p, pgno);
    } else {
      makeEmptyNode(t, p);
    }
  }
  releaseRef(p);
  return rc;
}

int treeClearTable(Tree *pTree, int iTable) {
  FileTree *t = asTree(pTree);
  int rc = needTransaction(t);
  if (rc != OMBREX_OK) return rc;
  if (!validTableNumber(t, iTable)) return OMBREX_CORRUPT;
  for (FileCursor *c = t->cursorList; c; c = c->nextCursor) {
    if (c->rootPage == (unsigned int)iTable && !c->writable) return OMBREX_LOCKED;
  }
  for (FileCursor *c = t->cursorList; c; c = c->nextCursor) {
    if (c->rootPage == (unsigned int)iTable && c->page) {
      gotoRoot(c);
      c->skipState = SKIP_NONE;
    }
  }
  unsigned char *seen =
      (unsigned char *)ombrexMalloc(ombrexpager_pagecount(t->pageCache) / 8 + 1);
  ClearWork w;
  memset(&w, 0, sizeof(w));
  w.seen = seen;
  w.deferred = (unsigned int *)ombrexMallocRaw(
      ((long long)ombrexpager_pagecount(t->pageCache) + 1) * (long long)sizeof(unsigned int));
  rc = seen && w.deferred ? clearDatabasePage(t, (unsigned int)iTable, false, 0, &w) : OMBREX_NOMEM;
  if (rc == OMBREX_OK) rc = releaseDeferred(t, &w);
  for (TreePage *scratch : w.scratch) ombrexFree(scratch);
  ombrexFree(w.deferred);
  ombrexFree(seen);
  if (rc != OMBREX_OK) treeRollback(pTree);
  return rc;
}

int treeDropTable(Tree *pTree, int iTable) {
  FileTree *t = asTree(pTree);
  int rc = needTransaction(t);
  if (rc != OMBREX_OK) return rc;
  if (!validTableNumber(t, iTable)) return OMBREX_CORRUPT;
  for (FileCursor *c = t->cursorList; c; c = c->nextCursor) {
    if (c->rootPage == (unsigned int)iTable) return OMBREX_LOCKED;
  }
  TreePage *root = nullptr;
  rc = getPage(t, (unsigned int)iTable, &root);
  if (rc != OMBREX_OK) return rc;
  rc = treeClearTable(pTree, iTable);
  if (rc == OMBREX_OK) {
    if (iTable <= SCHEMA_TABLE_NUMBER) {
      rc = ombrexpager_write(root->image);
      if (rc == OMBREX_OK) makeEmptyNode(t, root);
    } else {
      rc = releasePage(t, root, (unsigned int)iTable);
    }
  }
  releaseRef(root);
  return rc;
}

int treeOpenCursor(Tree *pTree, int iTable, int wrFlag, TreeCursor **ppCur) {
  FileTree *t = asTree(pTree);
  *ppCur = nullptr;
  if (wrFlag && t->treeReadOnly) return OMBREX_READONLY;
  int rc = OMBREX_OK;
  if (t->page1 == nullptr) {
    rc = acquirePage1(t);
    if (rc != OMBREX_OK) return rc;
  }
  FileCursor *c = nullptr;
  if (!validTableNumber(t, iTable)) {
    rc = OMBREX_CORRUPT;
  } else {
    c = (FileCursor *)ombrexMalloc(sizeof(FileCursor));
    if (c == nullptr) rc = OMBREX_NOMEM;
  }
  if (rc == OMBREX_OK) {
    c->treeOps = &fileCursorOps;
    c->cursorTree = t;
    c->rootPage = (unsigned int)iTable;
    rc = gotoRoot(c);
  }
  if (rc != OMBREX_OK) {
    ombrexFree(c);
    releasePage1IfIdle(t);
    return rc;
  }
  c->cellIndex = 0;
  c->writable = wrFlag ? 1 : 0;
  c->skipState = SKIP_NONE;
  c->nextCursor = t->cursorList;
  if (t->cursorList) t->cursorList->prevCursor = c;
  t->cursorList = c;
  c->sameTable = c;
  for (FileCursor *p = c->nextCursor; p; p = p->nextCursor) {
    if (p->rootPage == c->rootPage) {
      c->sameTable = p->sameTable;
      p->sameTable = c;
      break;
    }
  }
  *ppCur = (TreeCursor *)c;
  return OMBREX_OK;
}

int treeGetMeta(Tree *pTree, int *aMeta) {
  FileTree *t = asTree(pTree);
  // Taking page 1 as a reader does checks the header and learns the byte order.
  bool taken = t->page1 == nullptr;
  if (taken) {
    int rc = acquirePage1(t);
    if (rc != OMBREX_OK) return rc;
  }
  const unsigned char *p1 = t->page1;
  aMeta[0] = (int)get32(t, p1 + 56);
  for (int i = 1; i < META_COUNT; i++) aMeta[i] = (int)get32(t, p1 + 56 + 4 * i);
  if (taken) releasePage1IfIdle(t);
  return OMBREX_OK;
}

int treeUpdateMeta(Tree *pTree, int *aMeta) {
  FileTree *t = asTree(pTree);
  int rc = needTransaction(t);
  if (rc != OMBREX_OK) return rc;
  rc = ombrexpager_write(t->page1);
  if (rc != OMBREX_OK) return rc;
  for (int i = 1; i < META_COUNT; i++) put32(t, t->page1 + 56 + 4 * i, (unsigned int)aMeta[i]);
  return OMBREX_OK;
}

const char *treeGetFilename(Tree *pTree) { return ombrexpager_filename(asTree(pTree)->pageCache); }

PagerFile *treeGetPager(Tree *pTree) { return asTree(pTree)->pageCache; }

int treeCopyFile(Tree *pDest, Tree *pSrc) {
  FileTree *d = asTree(pDest);
  if (pSrc->treeOps != &fileTreeOps) return OMBREX_ERROR;
  FileTree *s = asTree(pSrc);
  if (!d->transActive || !s->transActive || d->swapBytes != s->swapBytes) return OMBREX_ERROR;
  if (d->cursorList) return OMBREX_BUSY;
  int rc = ombrexpager_overwrite(d->pageCache, 1, s->page1);
  int nSrc = ombrexpager_pagecount(s->pageCache);
  for (int i = 2; rc == OMBREX_OK && i <= nSrc; i++) {
    void *img = nullptr;
    rc = ombrexpager_get(s->pageCache, (unsigned int)i, &img);
    if (rc != OMBREX_OK) break;
    TreePage *dp = nullptr;
    rc = getNewPage(d, (unsigned int)i, &dp);
    if (rc == OMBREX_OK) rc = ombrexpager_write(dp->image);
    if (rc == OMBREX_OK) {
      memcpy(dp->image, img, PAGE_SIZE);
      dp->loaded = 0;  // the parsed state described the old image
    }
    releaseRef(dp);
    ombrexpager_unref(img);
  }
  int nDest = ombrexpager_pagecount(d->pageCache);
  for (int i = nSrc + 1; rc == OMBREX_OK && i <= nDest; i++) {
    void *img = nullptr;
    rc = ombrexpager_get(d->pageCache, (unsigned int)i, &img);
    if (rc != OMBREX_OK) break;
    rc = ombrexpager_write(img);
    ombrexpager_unref(img);
    if (rc == OMBREX_OK) ombrexpager_dont_write(d->pageCache, (unsigned int)i);
  }
  if (rc == OMBREX_OK && nSrc < nDest) rc = ombrexpager_truncate(d->pageCache, (unsigned int)nSrc);
  if (rc != OMBREX_OK) treeRollback(pDest);
  return rc;
}

// ---- Integrity check ----------------------------------------------------------------------

// The report is collected in one growing buffer (linear in its length) and stops after
// MX_CHECK_MESSAGES lines: a badly damaged file would otherwise give a line per page,
// more text than one result row may hold. The walk itself goes on to the end.
constexpr int MX_CHECK_MESSAGES = 100;

struct IntegrityState {
  FileTree *checkTree;
  PagerFile *checkPager;
  int pageTotal;
  int *pageRefs;
  char *errors;      // the lines so far, "\n" between them, zero-terminated
  long long nUsed;   // bytes of errors before the terminator
  long long nAlloc;
  int nMessage;      // lines appended, or asked for past the bound
};

void checkAppend(IntegrityState *s, const char *zContext, const char *zFormat, ...) {
  if (++s->nMessage > MX_CHECK_MESSAGES) return;
  va_list ap;
  va_start(ap, zFormat);
  char *zMsg = ombrexVMPrintf(zFormat, ap);
  va_end(ap);
  if (zMsg == nullptr) return;
  if (zContext == nullptr) zContext = "";
  long long nContext = (long long)strlen(zContext), nMsg = (long long)strlen(zMsg);
  long long need = s->nUsed + 1 + nContext + nMsg + 1;
  if (need > s->nAlloc) {
    long long nNew = need * 2 + 200;
    char *zNew = (char *)ombrexRealloc(s->errors, nNew);
    if (zNew == nullptr) {
      ombrexFree(zMsg);
      return;
    }
    s->errors = zNew;
    s->nAlloc = nNew;
  }
  if (s->nUsed > 0) s->errors[s->nUsed++] = '\n';
  memcpy(s->errors + s->nUsed, zContext, (size_t)nContext);
  memcpy(s->errors + s->nUsed + nContext, zMsg, (size_t)nMsg);
  s->nUsed += nContext + nMsg;
  s->errors[s->nUsed] = 0;
  ombrexFree(zMsg);
}

// Marks page pgno used. Returns: true to go on into the page.
bool checkRef(IntegrityState *s, long long pgno, const char *zContext) {
  if (pgno == 0) return false;
  if (pgno < 0 || pgno > s->pageTotal) {
    checkAppend(s, zContext, "invalid page number %d", (int)pgno);
    return false;
  }
  if (s->pageRefs[pgno]) {
    checkAppend(s, zContext, "2nd reference to page %d", (int)pgno);
    return false;
  }
  s->pageRefs[pgno] = 1;
  return true;
}

void checkList(IntegrityState *s, bool isFreeList, long long pgno, long long n, const char *zContext) {
  while (n > 0) {
    if (pgno < 1) {
      checkAppend(s, zContext, "%d pages missing from overflow list", (int)n);
      break;
    }
    if (!checkRef(s, pgno, zContext)) break;
    void *img = nullptr;
    if (ombrexpager_get(s->checkPager, (unsigned int)pgno, &img) != OMBREX_OK) {
      checkAppend(s, zContext, "failed to get page %d", (int)pgno);
      break;
    }
    const unsigned char *p = (const unsigned char *)img;
    n--;
    if (isFreeList) {
      unsigned int nLeaf = get32(s->checkTree, p + 4);
      if (nLeaf > (unsigned int)MX_FREE_LEAVES) {
        checkAppend(s, zContext, "free-list trunk page %d lists %u leaves", (int)pgno, nLeaf);
        nLeaf = MX_FREE_LEAVES;
      }
      for (unsigned int i = 0; i < nLeaf; i++) {
        checkRef(s, get32(s->checkTree, p + 8 + 4 * i), zContext);
      }
      n -= nLeaf;
    }
    long long next = get32(s->checkTree, p);
    ombrexpager_unref(img);
    // The count is used up: a sound list ends here. A trunk that names a trunk already
    // walked is a cycle (one that lists no leaves is found only this way).
    if (isFreeList && n <= 0 && next != 0) {
      if (next > 0 && next <= s->pageTotal && s->pageRefs[next]) {
        checkAppend(s, zContext, "free-list trunk page %d leads back to page %d", (int)pgno, (int)next);
      } else {
        checkAppend(s, zContext, "free list goes on past its count at trunk page %d", (int)pgno);
      }
    }
    pgno = next;
  }
}

// True when key a is strictly smaller than key b.
bool keyLess(const unsigned char *a, int na, const unsigned char *b, int nb) {
  int n = na < nb ? na : nb;
  int r = memcmp(a, b, (size_t)n);
  return r < 0 || (r == 0 && na < nb);
}

int checkTreePage(IntegrityState *s, long long pgno, TreePage *parent, const char *zParentContext,
                  const unsigned char *lower, int nLower, const unsigned char *upper, int nUpper,
                  int level) {
  FileTree *t = s->checkTree;
  if (pgno != 0 && level > MX_PATH_DEPTH) {
    // No sound tree comes near this depth; going on would only exhaust the stack.
    checkAppend(s, zParentContext, "tree deeper than %d pages at page %d", MX_PATH_DEPTH, (int)pgno);
    return 0;
  }
  if (!checkRef(s, pgno, zParentContext)) return 0;
  char zContext[100];
  ombrex_snprintf(sizeof(zContext), zContext, "On tree page %d: ", (int)pgno);
  TreePage *p = nullptr;
  int rc = getPage(t, (unsigned int)pgno, &p);
  if (rc != OMBREX_OK) {
    checkAppend(s, zContext, "unable to get the page. error code=%d", rc);
    return 0;
  }
  rc = initPage(t, p, (unsigned int)pgno, parent);
  if (rc != OMBREX_OK) {
    checkAppend(s, zContext, "initPage() returns error code %d", rc);
    releaseRef(p);
    return 0;
  }
  unsigned char *prevKey = nullptr;
  int nPrev = 0;
  if (lower) {
    prevKey = (unsigned char *)ombrexMallocRaw(nLower > 0 ? nLower : 1);
    if (prevKey) {
      memcpy(prevKey, lower, (size_t)nLower);
      nPrev = nLower;
    }
  }
  int depth = 0;
  for (int i = 0; i < p->cellCount; i++) {
    unsigned char *cell = p->cells[i];
    ombrex_snprintf(sizeof(zContext), zContext, "On page %d cell %d: ", (int)pgno, i);
    long long payload = cellPayload(t, cell);
    if (payload > MX_LOCAL_PAYLOAD) {
      checkList(s, false, get32(t, cell + CELL_HEADER + MX_LOCAL_PAYLOAD),
                (payload + 783) / OVERFLOW_SIZE, zContext);
    }
    int nKey = cellKeyLen(t, cell);
    unsigned char *key = (unsigned char *)ombrexMallocRaw(nKey > 0 ? nKey : 1);
    if (key == nullptr) {
      checkAppend(s, zContext, "out of memory");
      break;
    }
    if (copyPayload(t, cell, 0, nKey, key) != OMBREX_OK) memset(key, 0, (size_t)nKey);
    if (prevKey && !keyLess(prevKey, nPrev, key, nKey)) checkAppend(s, zContext, "Key is out of order");
    int d = checkTreePage(s, cellLeft(t, cell), p, zContext, prevKey, nPrev, key, nKey, level + 1);
    if (i > 0 && d != depth) checkAppend(s, zContext, "Child page depth differs");
    depth = d;
    ombrexFree(prevKey);
    prevKey = key;
    nPrev = nKey;
  }
  ombrex_snprintf(sizeof(zContext), zContext, "On page %d at right child: ", (int)pgno);
  checkTreePage(s, rightChild(t, p), p, zContext, prevKey, nPrev, upper, nUpper, level + 1);
  ombrexFree(prevKey);

  // Every byte of the page belongs to the header, one cell or one free block.
  unsigned char uses[PAGE_SIZE];
  memset(uses, 0, sizeof(uses));
  memset(uses, 1, 8);
  int idx = get16(t, p->image + 4);
  for (int n = 0; idx > 0 && idx < PAGE_SIZE && n < PAGE_SIZE / 4; n++) {
    int sz = idx <= PAGE_SIZE - CELL_HEADER ? cellBytes(t, p->image + idx) : PAGE_SIZE - idx;
    for (int j = idx; j < idx + sz && j < PAGE_SIZE; j++) uses[j]++;
    idx = idx <= PAGE_SIZE - 8 ? get16(t, p->image + idx + 6) : 0;
  }
  idx = get16(t, p->image + 6);
  for (int n = 0; idx > 0 && idx < PAGE_SIZE && n < PAGE_SIZE / 4; n++) {
    int sz = idx <= PAGE_SIZE - 4 ? get16(t, p->image + idx) : PAGE_SIZE - idx;
    for (int j = idx; j < idx + sz && j < PAGE_SIZE; j++) uses[j]++;
    idx = idx <= PAGE_SIZE - 4 ? get16(t, p->image + idx + 2) : 0;
  }
  for (int j = 0; j < PAGE_SIZE; j++) {
    if (uses[j] == 0) {
      checkAppend(s, nullptr, "Unused space at byte %d of page %d", j, (int)pgno);
      break;
    }
    if (uses[j] > 1) {
      checkAppend(s, nullptr, "Multiple uses for byte %d of page %d", j, (int)pgno);
      break;
    }
  }
  releaseRef(p);
  return depth + 1;
}

char *treeIntegrityCheck(Tree *pTree, int *aRoot, int nRoot) {
  FileTree *t = asTree(pTree);
  IntegrityState s;
  memset(&s, 0, sizeof(s));
  s.checkTree = t;
  s.checkPager = t->pageCache;
  int before = ombrexpager_stats(t->pageCache)[PAGER_STAT_REFERENCED];
  if (t->page1 == nullptr && acquirePage1(t) != OMBREX_OK) {
    return ombrexStrDup("Unable to acquire a read lock on the database");
  }
  s.pageTotal = ombrexpager_pagecount(t->pageCache);
  if (s.pageTotal == 0) {
    releasePage1IfIdle(t);
    return nullptr;
  }
  s.pageRefs = (int *)ombrexMalloc((long long)(s.pageTotal + 1) * (long long)sizeof(int));
  if (s.pageRefs == nullptr) {
    releasePage1IfIdle(t);
    return ombrexStrDup("out of memory");
  }
  s.pageRefs[1] = 1;
  checkList(&s, true, get32(t, t->page1 + 52), get32(t, t->page1 + 56), "Main freelist: ");
  for (int i = 0; i < nRoot; i++) {
    if (aRoot[i] == 0) continue;
    checkTreePage(&s, aRoot[i], nullptr, "List of tree roots: ", nullptr, 0, nullptr, 0, 0);
  }
  for (int i = 1; i <= s.pageTotal; i++) {
    if (s.pageRefs[i] == 0) checkAppend(&s, nullptr, "Page %d is never used", i);
  }
  releasePage1IfIdle(t);
  int after = ombrexpager_stats(t->pageCache)[PAGER_STAT_REFERENCED];
  if (after != before) {
    checkAppend(&s, nullptr, "Outstanding page count goes from %d to %d during this analysis", before,
                after);
  }
  ombrexFree(s.pageRefs);
  if (s.nMessage > MX_CHECK_MESSAGES) {
    // The last line says that the report was cut short.
    char *zAll = ombrexMPrintf("%s\nToo many problems: the report stops after %d of %d",
                               s.errors ? s.errors : "", MX_CHECK_MESSAGES, s.nMessage);
    if (zAll) {
      ombrexFree(s.errors);
      s.errors = zAll;
    }
  }
  return s.errors;
}

const TreeOps fileTreeOps = {
    treeClose,       treeSetCacheSize, treeSetSafetyLevel, treeBegin,       treeCommit,
    treeRollback,    treeBeginCkpt,    treeCommitCkpt,     treeRollbackCkpt, treeCreateTable,
    treeCreateTable, treeDropTable,    treeClearTable,     treeOpenCursor,  treeGetMeta,
    treeUpdateMeta,  treeIntegrityCheck, treeGetFilename,  treeCopyFile,    treeGetPager,
};

const CursorOps fileCursorOps = {
    cursorMoveTo,  cursorDelete,   cursorInsert,    cursorFirst,     cursorLast,
    cursorNext,    cursorPrevious, cursorKeySize,   cursorReadKey,   cursorCompareKey,
    cursorDataSize, cursorReadData, cursorClose,    cursorFetchKey,  cursorFetchData,
};

}  // namespace

int ombrexBtreeCreateLike(Tree *pModel, const char *zPath) {
  bool swapped = false;
  if (pModel != nullptr && pModel->treeOps == &fileTreeOps) {
    FileTree *t = asTree(pModel);
    if (t->page1 == nullptr) {
      // The byte order is learnt when page 1 is first read.
      int rc = acquirePage1(t);
      if (rc != OMBREX_OK) return rc;
      releasePage1IfIdle(t);
    }
    swapped = t->swapBytes != 0;
  }
  unsigned char page[PAGE_SIZE];
  memset(page, 0, sizeof(page));
  memcpy(page, kHeaderText, sizeof(kHeaderText));
  uint32_t magic = swapped ? swab32(MAGIC) : MAGIC;
  memcpy(page + 48, &magic, 4);
  OsHandle fd;
  memset(&fd, 0, sizeof(fd));
  if (ombrexOsOpenExclusive(zPath, &fd, 0) != OMBREX_OK) return OMBREX_CANTOPEN;
  int rc = ombrexOsWrite(&fd, page, PAGE_SIZE);
  ombrexOsClose(&fd);
  if (rc != OMBREX_OK) ombrexOsDelete(zPath);
  return rc;
}

int ombrexBtreeOpen(const char *zFilename, int omitJournal, int nCache, Tree **ppTree) {
  *ppTree = nullptr;
  FileTree *t = (FileTree *)ombrexMalloc(sizeof(FileTree));
  if (t == nullptr) return OMBREX_NOMEM;
  int rc = ombrexpager_open(&t->pageCache, zFilename, nCache < 10 ? 10 : nCache,
                            (int)(sizeof(TreePage) - PAGE_SIZE), omitJournal ? 0 : 1);
  if (rc != OMBREX_OK) {
    ombrexFree(t);
    return rc;
  }
  ombrexpager_set_destructor(t->pageCache, pageDestructor);
  t->treeOps = &fileTreeOps;
  t->treeReadOnly = ombrexpager_isreadonly(t->pageCache) ? 1 : 0;
  *ppTree = (Tree *)t;
  return OMBREX_OK;
}
