// The in-memory tree backend: one red-black tree per table, a hash of tables by number,
// and undo logs for the transaction and the statement checkpoint.
//
// Invariants kept by every write:
//   - each table's nodes form a binary search tree in key order with parent links;
//   - red-black: the root is black, a red node has no red child, and every path from a
//     node down to a missing child crosses the same number of black nodes;
//   - a cursor's node, when set, is a live node of the cursor's table; a write clears
//     the node of every other cursor on the table, and dropping a table detaches its
//     cursors (table = null), so no cursor ever holds a freed node or table.
//
// Out of memory: a write allocates everything it needs (copies, the new node, its undo
// record) before it touches the tree, so a failed write changes nothing and the
// transaction can still be rolled back. A deleted node is kept, with its key and data,
// in its undo record, so replaying a deletion's undo needs no allocation; only
// re-creating a dropped table during a rollback can fail for want of memory.
//
// Nodes never move their entry to another node: a key lives inside its node's block,
// and deleting a node with two children puts its successor node in its place. So a
// surviving node always holds the entry it was created with.
//
// Memory: a new entry is one heap block, the node followed by its key and its data, so
// an insert costs one allocation for the entry (and one for its undo record) and a scan
// reads key and data from the node's own block. The data bytes inside a node's block
// are never overwritten: replacing an entry's data puts the new bytes in a block of
// their own, and an undo record that restores the original data just points the node
// back at its inline bytes.
#include <string.h>

#include "storage/btree_rb.h"
#include "util/hash.h"
#include "ombrex.h"
#include "util/testhooks.h"
#include "util/util.h"

namespace {

enum : unsigned char { MEM_NO_TRANS = 0, MEM_IN_TRANS = 1, MEM_IN_CKPT = 2, MEM_ROLLING_BACK = 3 };
enum : unsigned char { UNDO_INSERT = 1, UNDO_DELETE = 2, UNDO_CREATE = 3, UNDO_DROP = 4 };

struct MemCursor;
struct UndoOp;

// One heap block holds the node, then its key (a node's key never changes), then the
// data it was created with. The fields a search reads (children, key length) sit last,
// right before the key bytes, so that one level of a search mostly touches one cache
// line.
struct MemNode {
  MemNode *parent;
  char *zData;  // the inline data after the key, or a block of its own, or null
  int nData;
  int blackHeight;  // scratch value of the integrity check
  unsigned char black;      // new nodes are red (0)
  unsigned char hasInline;  // the block holds data bytes after the key
  MemNode *left;   // smaller keys
  MemNode *right;  // larger keys
  int nKey;
};

struct MemTable {
  MemCursor *cursors;  // cursors open on this table
  MemNode *root;       // null when empty
};

struct MemTree : Tree {
  int memMeta[META_COUNT];
  int nextTableNumber;
  HashTable tables;  // table number -> MemTable
  unsigned char transState;
  UndoOp *transUndo;  // newest first
  UndoOp *ckptUndo;   // newest first
  UndoOp *ckptUndoTail;
};

struct MemCursor : TreeCursor {
  MemTree *tree;
  MemTable *table;  // null once the table was dropped under the cursor
  int iTable;
  MemNode *node;  // null: no position
  MemCursor *next;  // next cursor on the same table
  unsigned char skip;  // 0 none, 1 next moveNext stays, 2 next movePrevious stays
  unsigned char writable;
};

// The key of an undo record lies inside its block, or inside its spare node; its data,
// when zData is set, is a block of its own or the inline data of its spare node.
struct UndoOp {
  UndoOp *next;
  char *zKey;
  char *zData;
  MemNode *spare;  // UNDO_INSERT after a deletion: the emptied node, reused on replay
  int iTable;
  int nKey;
  int nData;
  unsigned char kind;
  unsigned char inlineData;  // UNDO_INSERT of replaced data: restore the node's inline bytes
};

// The operation tables, defined at the end of the file.
extern const TreeOps memTreeOps;
extern const CursorOps memCursorOps;

}  // namespace

// ---------------------------------------------------------------- helpers

static inline MemTree *asTree(Tree *p) { return static_cast<MemTree *>(p); }
static inline MemCursor *asCursor(TreeCursor *p) { return static_cast<MemCursor *>(p); }

static inline char *nodeKey(MemNode *p) { return (char *)(p + 1); }
static inline char *nodeInline(MemNode *p) { return (char *)(p + 1) + p->nKey; }

// True when z is the inline data of node p (p may be null).
static inline bool isInlineOf(MemNode *p, const char *z) {
  return p != nullptr && z != nullptr && p->hasInline && z == nodeInline(p);
}

// Key order: unsigned bytes of the common prefix, then the shorter key first.
static int keyCompare(const char *a, int na, const char *b, int nb) {
  int n = na < nb ? na : nb;
  int c = n > 0 ? memcmp(a, b, (size_t)n) : 0;
  if (c != 0) return c < 0 ? -1 : 1;
  return na < nb ? -1 : (na > nb ? 1 : 0);
}

// Copies n bytes; an empty string is a null pointer. Returns: false when out of memory.
static bool dupBytes(const void *p, int n, char **pOut) {
  *pOut = nullptr;
  if (n <= 0) return true;
  char *z = (char *)ombrexMallocRaw(n);
  if (z == nullptr) return false;
  memcpy(z, p, (size_t)n);
  *pOut = z;
  return true;
}

static MemTable *findTable(MemTree *t, int iTable) {
  return (MemTable *)ombrexHashFind(&t->tables, nullptr, iTable);
}

static bool isLogging(const MemTree *t) {
  return t->transState == MEM_IN_TRANS || t->transState == MEM_IN_CKPT;
}

// Returns: a new undo record holding a copy of the key (none when nKey is 0), or null.
static UndoOp *newOp(unsigned char kind, int iTable, const char *key, int nKey) {
  UndoOp *op = (UndoOp *)ombrexMallocRaw((long long)sizeof(UndoOp) + (nKey > 0 ? nKey : 0));
  if (op == nullptr) return nullptr;
  memset(op, 0, sizeof(*op));
  op->kind = kind;
  op->iTable = iTable;
  if (nKey > 0) {
    op->zKey = (char *)(op + 1);
    op->nKey = nKey;
    memcpy(op->zKey, key, (size_t)nKey);
  }
  return op;
}

// Returns: a new unlinked red node holding copies of the key and of the data (inline,
// in the node's block), or null.
static MemNode *newNode(const char *key, int nKey, const void *pData, int nData) {
  if (nKey < 0) nKey = 0;
  if (nData < 0) nData = 0;
  MemNode *p = (MemNode *)ombrexMallocRaw((long long)sizeof(MemNode) + nKey + nData);
  if (p == nullptr) return nullptr;
  memset(p, 0, sizeof(*p));
  p->nKey = nKey;
  if (nKey > 0) memcpy(nodeKey(p), key, (size_t)nKey);
  if (nData > 0) {
    p->hasInline = 1;
    p->zData = nodeInline(p);
    p->nData = nData;
    memcpy(p->zData, pData, (size_t)nData);
  }
  return p;
}

// Frees a node that is out of the tree, with its data.
static void freeNode(MemNode *p) {
  if (p == nullptr) return;
  if (!isInlineOf(p, p->zData)) ombrexFree(p->zData);
  ombrexFree(p);
}

static void freeOp(UndoOp *op) {
  if (!isInlineOf(op->spare, op->zData)) ombrexFree(op->zData);
  ombrexFree(op->spare);
  ombrexFree(op);
}

static void freeLog(UndoOp *op) {
  while (op) {
    UndoOp *next = op->next;
    freeOp(op);
    op = next;
  }
}

// REQUIRES: isLogging(t). Consumes op.
static void pushOp(MemTree *t, UndoOp *op) {
  if (t->transState == MEM_IN_CKPT) {
    if (t->ckptUndo == nullptr) t->ckptUndoTail = op;
    op->next = t->ckptUndo;
    t->ckptUndo = op;
  } else {
    op->next = t->transUndo;
    t->transUndo = op;
  }
}

static MemNode *leftmost(MemNode *p) {
  while (p && p->left) p = p->left;
  return p;
}
static MemNode *rightmost(MemNode *p) {
  while (p && p->right) p = p->right;
  return p;
}
static MemNode *successor(MemNode *p) {
  if (p->right) return leftmost(p->right);
  while (p->parent && p->parent->right == p) p = p->parent;
  return p->parent;
}
static MemNode *predecessor(MemNode *p) {
  if (p->left) return rightmost(p->left);
  while (p->parent && p->parent->left == p) p = p->parent;
  return p->parent;
}

// Post-order walk without recursion: the first node, then each node's follower.
static MemNode *firstPostOrder(MemNode *p) {
  while (p) {
    if (p->left) p = p->left;
    else if (p->right) p = p->right;
    else break;
  }
  return p;
}
static MemNode *nextPostOrder(MemNode *p) {
  MemNode *up = p->parent;
  if (up && up->left == p && up->right) return firstPostOrder(up->right);
  return up;
}

static inline bool isBlack(const MemNode *p) { return p == nullptr || p->black; }

// ---------------------------------------------------------------- red-black structure

static void replaceChild(MemTable *tab, MemNode *parent, MemNode *old, MemNode *repl) {
  if (parent == nullptr) tab->root = repl;
  else if (parent->left == old) parent->left = repl;
  else parent->right = repl;
}

static void rotateLeft(MemTable *tab, MemNode *x) {
  MemNode *y = x->right;
  x->right = y->left;
  if (y->left) y->left->parent = x;
  y->parent = x->parent;
  replaceChild(tab, x->parent, x, y);
  y->left = x;
  x->parent = y;
}

static void rotateRight(MemTable *tab, MemNode *x) {
  MemNode *y = x->left;
  x->left = y->right;
  if (y->right) y->right->parent = x;
  y->parent = x->parent;
  replaceChild(tab, x->parent, x, y);
  y->right = x;
  x->parent = y;
}

// Restores the red-black properties after the red node x was hung into the tree.
static void insertFixup(MemTable *tab, MemNode *x) {
  while (x->parent && !x->parent->black) {
    MemNode *p = x->parent;
    MemNode *g = p->parent;  // exists: a red node is never the root
    if (p == g->left) {
      MemNode *u = g->right;
      if (!isBlack(u)) {
        p->black = 1;
        u->black = 1;
        g->black = 0;
        x = g;
      } else {
        if (x == p->right) {
          x = p;
          rotateLeft(tab, x);
          p = x->parent;
        }
        p->black = 1;
        g->black = 0;
        rotateRight(tab, g);
      }
    } else {
      MemNode *u = g->left;
      if (!isBlack(u)) {
        p->black = 1;
        u->black = 1;
        g->black = 0;
        x = g;
      } else {
        if (x == p->left) {
          x = p;
          rotateRight(tab, x);
          p = x->parent;
        }
        p->black = 1;
        g->black = 0;
        rotateLeft(tab, g);
      }
    }
  }
  tab->root->black = 1;
}

// Restores the red-black properties after a black node was unlinked; x (possibly null)
// took its place under parent xp, on the left when xLeft.
static void deleteFixup(MemTable *tab, MemNode *x, MemNode *xp, bool xLeft) {
  while (x != tab->root && isBlack(x)) {
    if (xLeft) {
      MemNode *w = xp->right;  // exists: the removed black node had a black-height >= 1
      if (!w->black) {
        w->black = 1;
        xp->black = 0;
        rotateLeft(tab, xp);
        w = xp->right;
      }
      if (isBlack(w->left) && isBlack(w->right)) {
        w->black = 0;
        x = xp;
      } else {
        if (isBlack(w->right)) {
          w->left->black = 1;
          w->black = 0;
          rotateRight(tab, w);
          w = xp->right;
        }
        w->black = xp->black;
        xp->black = 1;
        w->right->black = 1;
        rotateLeft(tab, xp);
        x = tab->root;
      }
    } else {
      MemNode *w = xp->left;
      if (!w->black) {
        w->black = 1;
        xp->black = 0;
        rotateRight(tab, xp);
        w = xp->left;
      }
      if (isBlack(w->right) && isBlack(w->left)) {
        w->black = 0;
        x = xp;
      } else {
        if (isBlack(w->left)) {
          w->right->black = 1;
          w->black = 0;
          rotateLeft(tab, w);
          w = xp->left;
        }
        w->black = xp->black;
        xp->black = 1;
        w->left->black = 1;
        rotateRight(tab, xp);
        x = tab->root;
      }
    }
    if (x == tab->root) break;
    xp = x->parent;
    xLeft = (xp->left == x);
  }
  if (x) x->black = 1;
}

// Puts v (possibly null) where u hangs under u's parent.
static void transplant(MemTable *tab, MemNode *u, MemNode *v) {
  replaceChild(tab, u->parent, u, v);
  if (v) v->parent = u->parent;
}

// Unlinks z from the tree and rebalances. A node with two children is replaced in the
// tree by its successor node itself, so every other node keeps its entry.
static void unlinkNode(MemTable *tab, MemNode *z) {
  MemNode *x, *xp;
  bool xLeft;
  bool removedBlack = z->black;
  if (z->left == nullptr || z->right == nullptr) {
    x = z->left ? z->left : z->right;
    xp = z->parent;
    xLeft = xp != nullptr && xp->left == z;
    transplant(tab, z, x);
  } else {
    MemNode *y = leftmost(z->right);
    removedBlack = y->black;
    x = y->right;
    if (y->parent == z) {
      xp = y;
      xLeft = false;
    } else {
      xp = y->parent;
      xLeft = true;
      transplant(tab, y, y->right);
      y->right = z->right;
      y->right->parent = y;
    }
    transplant(tab, z, y);
    y->left = z->left;
    y->left->parent = y;
    y->black = z->black;
  }
  if (removedBlack && tab->root) deleteFixup(tab, x, xp, xLeft);
  z->parent = z->left = z->right = nullptr;
}

// ---------------------------------------------------------------- cursors of a table

// Before a write through cursor `self` (null: an undo replay): a read-only cursor on the
// table forbids it, unless replaying. Returns: OMBREX_OK or OMBREX_LOCKED.
static int checkOtherCursors(MemTable *tab, MemCursor *self, bool replaying) {
  if (replaying) return OMBREX_OK;
  for (MemCursor *c = tab->cursors; c; c = c->next) {
    if (c != self && !c->writable) return OMBREX_LOCKED;
  }
  return OMBREX_OK;
}

// Every cursor on the table but `self` loses its position.
static void dropPositions(MemTable *tab, MemCursor *self) {
  for (MemCursor *c = tab->cursors; c; c = c->next) {
    if (c != self) {
      c->node = nullptr;
      c->skip = 0;
    }
  }
}

// The table is going away: its cursors stay open but hold neither table nor node.
static void detachCursors(MemTable *tab) {
  MemCursor *c = tab->cursors;
  while (c) {
    MemCursor *next = c->next;
    c->table = nullptr;
    c->node = nullptr;
    c->skip = 0;
    c->next = nullptr;
    c = next;
  }
  tab->cursors = nullptr;
}

// ---------------------------------------------------------------- entry changes

// Search from the root. Returns: the node holding the key, or null with *pLast the last
// node visited and *pCmp the sign of (that node's key - key); an empty table gives
// null, null and -1.
static MemNode *searchNode(MemTable *tab, const char *key, int nKey, MemNode **pLast, int *pCmp) {
  MemNode *p = tab->root;
  MemNode *last = nullptr;
  int cmp = -1;
  while (p) {
    // Both children are fetched while this node's key is compared: in a large table
    // each level is otherwise a wait on memory.
    // The address is the child's search fields and key, not the start of its block.
    if (p->left) __builtin_prefetch(&p->left->left);
    if (p->right) __builtin_prefetch(&p->right->left);
    cmp = keyCompare(nodeKey(p), p->nKey, key, nKey);
    if (cmp == 0) break;
    last = p;
    p = cmp < 0 ? p->right : p->left;
  }
  *pLast = p ? p : last;
  *pCmp = cmp;
  return p;
}

// Hangs the unlinked node under `last` (cmp: the sign of last's key - node's key, as
// searchNode gives it) and rebalances.
static void linkNode(MemTable *tab, MemNode *node, MemNode *last, int cmp) {
  node->black = 0;
  node->left = node->right = nullptr;
  node->parent = last;
  if (last == nullptr) tab->root = node;
  else if (cmp < 0) last->right = node;
  else last->left = node;
  insertFixup(tab, node);
}

// Inserts or replaces an entry with a copy of nData bytes at pData. On success *ppNode is
// the entry's node. Logs the change when the tree logs.
// Returns: OMBREX_OK or OMBREX_NOMEM, in which case the tree is unchanged.
static int putEntry(MemTree *t, MemTable *tab, int iTable, const char *key, int nKey,
                    const void *pData, int nData, MemNode **ppNode) {
  bool logging = isLogging(t);
  MemNode *last;
  int cmp;
  MemNode *found = searchNode(tab, key, nKey, &last, &cmp);
  if (found) {
    char *zData;
    if (!dupBytes(pData, nData, &zData)) return OMBREX_NOMEM;
    if (logging) {
      UndoOp *op = newOp(UNDO_INSERT, iTable, key, nKey);
      if (op == nullptr) {
        ombrexFree(zData);
        return OMBREX_NOMEM;
      }
      // The log takes the old data over; the node's inline bytes stay where they are.
      op->nData = found->nData;
      if (isInlineOf(found, found->zData)) op->inlineData = 1;
      else op->zData = found->zData;
      pushOp(t, op);
    } else if (!isInlineOf(found, found->zData)) {
      ombrexFree(found->zData);
    }
    found->zData = zData;
    found->nData = nData;
    *ppNode = found;
    return OMBREX_OK;
  }

  MemNode *node = newNode(key, nKey, pData, nData);
  UndoOp *op = nullptr;
  if (node && logging) op = newOp(UNDO_DELETE, iTable, key, nKey);
  if (node == nullptr || (logging && op == nullptr)) {
    ombrexFree(node);
    return OMBREX_NOMEM;
  }
  linkNode(tab, node, last, cmp);
  if (op) pushOp(t, op);
  *ppNode = node;
  return OMBREX_OK;
}

// Replays an UNDO_INSERT record: puts its entry back, taking over its data and its spare
// node (the node removed by the change being undone). Called while rolling back, so
// nothing is logged; only a record without a spare whose key is gone allocates.
// Returns: OMBREX_OK, OMBREX_NOMEM or OMBREX_INTERNAL (a record that does not fit
// the tree; the record keeps what it owns).
static int restoreEntry(MemTable *tab, UndoOp *op) {
  MemNode *last;
  int cmp;
  MemNode *found = searchNode(tab, op->zKey, op->nKey, &last, &cmp);
  if (found) {
    if (op->spare) return OMBREX_INTERNAL;
    char *zData = op->zData;
    if (op->inlineData) {
      if (!found->hasInline) return OMBREX_INTERNAL;
      zData = nodeInline(found);
    }
    if (!isInlineOf(found, found->zData)) ombrexFree(found->zData);
    found->zData = zData;
    found->nData = op->nData;
    op->zData = nullptr;
    return OMBREX_OK;
  }
  if (op->inlineData) return OMBREX_INTERNAL;
  MemNode *node = op->spare;
  if (node == nullptr) {
    node = newNode(op->zKey, op->nKey, nullptr, 0);
    if (node == nullptr) return OMBREX_NOMEM;
  }
  node->zData = op->zData;
  node->nData = op->nData;
  op->zData = nullptr;
  op->spare = nullptr;
  linkNode(tab, node, last, cmp);
  return OMBREX_OK;
}

// Deletes node z. When pCur is set it is repositioned so that its next moveNext gives
// the entry after z and its next movePrevious the entry before z. Logs the change when
// the tree logs, keeping the emptied node in the undo record for a rollback.
// Returns: OMBREX_OK or OMBREX_NOMEM (tree unchanged).
static int removeEntry(MemTree *t, MemTable *tab, int iTable, MemNode *z, MemCursor *pCur) {
  UndoOp *op = nullptr;
  if (isLogging(t)) {
    op = newOp(UNDO_INSERT, iTable, nullptr, 0);
    if (op == nullptr) return OMBREX_NOMEM;
  }
  if (pCur) {
    MemNode *s = successor(z);
    if (s) {
      pCur->node = s;
      pCur->skip = 1;
    } else {
      pCur->node = predecessor(z);
      pCur->skip = pCur->node ? 2 : 0;
    }
  }
  unlinkNode(tab, z);
  if (op) {
    op->nKey = z->nKey;
    op->zKey = nodeKey(z);
    op->nData = z->nData;
    op->zData = z->zData;
    z->zData = nullptr;
    z->nData = 0;
    op->spare = z;
    pushOp(t, op);
  } else {
    freeNode(z);
  }
  return OMBREX_OK;
}

// Frees every node of the table bottom-up, logging each entry when the tree logs.
// The undo records are allocated first so that a failure leaves the table whole.
// Every cursor on the table loses its position. Returns: OMBREX_OK or OMBREX_NOMEM.
static int clearEntries(MemTree *t, MemTable *tab, int iTable) {
  UndoOp *spareOps = nullptr;
  if (isLogging(t)) {
    for (MemNode *p = leftmost(tab->root); p; p = successor(p)) {
      UndoOp *op = newOp(UNDO_INSERT, iTable, nullptr, 0);
      if (op == nullptr) {
        freeLog(spareOps);
        return OMBREX_NOMEM;
      }
      op->next = spareOps;
      spareOps = op;
    }
  }
  dropPositions(tab, nullptr);
  MemNode *p = tab->root;
  while (p) {
    if (p->left) {
      p = p->left;
    } else if (p->right) {
      p = p->right;
    } else {
      MemNode *parent = p->parent;
      if (parent) {
        if (parent->left == p) parent->left = nullptr;
        else parent->right = nullptr;
      }
      if (spareOps) {
        UndoOp *op = spareOps;
        spareOps = op->next;
        op->nKey = p->nKey;
        op->zKey = nodeKey(p);
        op->nData = p->nData;
        op->zData = p->zData;
        p->zData = nullptr;
        p->nData = 0;
        p->parent = p->left = p->right = nullptr;
        op->spare = p;
        pushOp(t, op);
      } else {
        freeNode(p);
      }
      p = parent;
    }
  }
  tab->root = nullptr;
  return OMBREX_OK;
}

// Adds an empty table under the number. Returns: OMBREX_OK or OMBREX_NOMEM.
static int addTable(MemTree *t, int iTable) {
  MemTable *tab = (MemTable *)ombrexMalloc(sizeof(MemTable));
  if (tab == nullptr) return OMBREX_NOMEM;
  if (ombrexHashInsert(&t->tables, nullptr, iTable, tab) != nullptr) {
    ombrexFree(tab);
    return OMBREX_NOMEM;
  }
  return OMBREX_OK;
}

// Clears (without logging), detaches and frees a table already taken out of the hash.
static void freeTable(MemTree *t, MemTable *tab, int iTable) {
  unsigned char saved = t->transState;
  t->transState = MEM_ROLLING_BACK;
  clearEntries(t, tab, iTable);
  t->transState = saved;
  detachCursors(tab);
  ombrexFree(tab);
}

// ---------------------------------------------------------------- undo replay

// Applies one undo record. Its owned bytes are moved out where they are reused.
static int applyUndo(MemTree *t, UndoOp *op) {
  switch (op->kind) {
    case UNDO_INSERT: {
      MemTable *tab = findTable(t, op->iTable);
      if (tab == nullptr) return OMBREX_INTERNAL;
      dropPositions(tab, nullptr);
      // The data and the spare node (which may hold the key) move into the tree.
      return restoreEntry(tab, op);
    }
    case UNDO_DELETE: {
      MemTable *tab = findTable(t, op->iTable);
      if (tab == nullptr) return OMBREX_INTERNAL;
      MemNode *last;
      int cmp;
      MemNode *z = searchNode(tab, op->zKey, op->nKey, &last, &cmp);
      if (z == nullptr) return OMBREX_INTERNAL;
      dropPositions(tab, nullptr);
      return removeEntry(t, tab, op->iTable, z, nullptr);
    }
    case UNDO_CREATE:
      return addTable(t, op->iTable);
    case UNDO_DROP: {
      MemTable *tab = (MemTable *)ombrexHashInsert(&t->tables, nullptr, op->iTable, nullptr);
      if (tab) freeTable(t, tab, op->iTable);
      return OMBREX_OK;
    }
  }
  return OMBREX_INTERNAL;
}

// Replays a log from its front (newest first) and frees it. Every record is applied
// even after a failure. Returns: the first failure, or OMBREX_OK.
static int replayLog(MemTree *t, UndoOp *op) {
  int rc = OMBREX_OK;
  while (op) {
    UndoOp *next = op->next;
    int rc2 = applyUndo(t, op);
    if (rc == OMBREX_OK) rc = rc2;
    freeOp(op);
    op = next;
  }
  return rc;
}

// ---------------------------------------------------------------- tree operations

int ombrexRbtreeOpen(const char *zFilename, int omitJournal, int nCache, Tree **ppTree) {
  (void)zFilename;
  (void)omitJournal;
  (void)nCache;
  *ppTree = nullptr;
  MemTree *t = (MemTree *)ombrexMalloc(sizeof(MemTree));
  if (t == nullptr) return OMBREX_NOMEM;
  t->treeOps = &memTreeOps;
  ombrexHashInit(&t->tables, KEY_INT, 0);
  if (addTable(t, SCHEMA_TABLE_NUMBER) != OMBREX_OK) {
    ombrexHashClear(&t->tables);
    ombrexFree(t);
    return OMBREX_NOMEM;
  }
  t->nextTableNumber = 3;
  t->memMeta[META_FILE_FORMAT] = 4;
  t->transState = MEM_NO_TRANS;
  *ppTree = t;
  return OMBREX_OK;
}

static int memCloseTree(Tree *pTree) {
  MemTree *t = asTree(pTree);
  freeLog(t->transUndo);
  freeLog(t->ckptUndo);
  t->transUndo = t->ckptUndo = t->ckptUndoTail = nullptr;
  t->transState = MEM_ROLLING_BACK;
  for (HashEntry *e = ombrexHashFirst(&t->tables); e; e = ombrexHashNext(e)) {
    MemTable *tab = (MemTable *)ombrexHashData(e);
    // Cursors still open are closed with the tree.
    MemCursor *c = tab->cursors;
    while (c) {
      MemCursor *next = c->next;
      ombrexFree(c);
      c = next;
    }
    tab->cursors = nullptr;
    freeTable(t, tab, ombrexHashKeyLength(e));
  }
  ombrexHashClear(&t->tables);
  ombrexFree(t);
  return OMBREX_OK;
}

static int memSetCacheSize(Tree *, int) { return OMBREX_OK; }
static int memSetSafetyLevel(Tree *, int) { return OMBREX_OK; }

static int memBeginTransaction(Tree *pTree) {
  MemTree *t = asTree(pTree);
  if (t->transState != MEM_NO_TRANS) return OMBREX_ERROR;
  t->transState = MEM_IN_TRANS;
  return OMBREX_OK;
}

static int memCommitTransaction(Tree *pTree) {
  MemTree *t = asTree(pTree);
  freeLog(t->transUndo);
  freeLog(t->ckptUndo);
  t->transUndo = t->ckptUndo = t->ckptUndoTail = nullptr;
  t->transState = MEM_NO_TRANS;
  return OMBREX_OK;
}

static int memRollbackTransaction(Tree *pTree) {
  MemTree *t = asTree(pTree);
  t->transState = MEM_ROLLING_BACK;
  UndoOp *ckpt = t->ckptUndo;
  UndoOp *trans = t->transUndo;
  t->transUndo = t->ckptUndo = t->ckptUndoTail = nullptr;
  int rc = replayLog(t, ckpt);
  int rc2 = replayLog(t, trans);
  t->transState = MEM_NO_TRANS;
  return rc != OMBREX_OK ? rc : rc2;
}

static int memBeginCheckpoint(Tree *pTree) {
  MemTree *t = asTree(pTree);
  if (t->transState != MEM_IN_TRANS) return OMBREX_ERROR;
  t->transState = MEM_IN_CKPT;
  return OMBREX_OK;
}

static int memCommitCheckpoint(Tree *pTree) {
  MemTree *t = asTree(pTree);
  if (t->transState != MEM_IN_CKPT) return OMBREX_OK;
  if (t->ckptUndo) {
    t->ckptUndoTail->next = t->transUndo;
    t->transUndo = t->ckptUndo;
  }
  t->ckptUndo = t->ckptUndoTail = nullptr;
  t->transState = MEM_IN_TRANS;
  return OMBREX_OK;
}

static int memRollbackCheckpoint(Tree *pTree) {
  MemTree *t = asTree(pTree);
  if (t->transState != MEM_IN_CKPT) return OMBREX_OK;
  t->transState = MEM_ROLLING_BACK;
  UndoOp *ckpt = t->ckptUndo;
  t->ckptUndo = t->ckptUndoTail = nullptr;
  int rc = replayLog(t, ckpt);
  t->transState = MEM_IN_TRANS;
  return rc;
}

static int memCreateTable(Tree *pTree, int *piTable) {
  MemTree *t = asTree(pTree);
  *piTable = 0;
  UndoOp *op = nullptr;
  int iTable = t->nextTableNumber;
  if (isLogging(t)) {
    op = newOp(UNDO_DROP, iTable, nullptr, 0);
    if (op == nullptr) return OMBREX_NOMEM;
  }
  if (addTable(t, iTable) != OMBREX_OK) {
    ombrexFree(op);
    return OMBREX_NOMEM;
  }
  t->nextTableNumber++;
  if (op) pushOp(t, op);
  *piTable = iTable;
  return OMBREX_OK;
}

static int memDropTable(Tree *pTree, int iTable) {
  MemTree *t = asTree(pTree);
  MemTable *tab = findTable(t, iTable);
  if (tab == nullptr) return OMBREX_ERROR;
  UndoOp *op = nullptr;
  if (isLogging(t)) {
    op = newOp(UNDO_CREATE, iTable, nullptr, 0);
    if (op == nullptr) return OMBREX_NOMEM;
  }
  int rc = clearEntries(t, tab, iTable);
  if (rc != OMBREX_OK) {
    ombrexFree(op);
    return rc;
  }
  ombrexHashInsert(&t->tables, nullptr, iTable, nullptr);
  detachCursors(tab);
  ombrexFree(tab);
  if (op) pushOp(t, op);
  return OMBREX_OK;
}

static int memClearTable(Tree *pTree, int iTable) {
  MemTree *t = asTree(pTree);
  MemTable *tab = findTable(t, iTable);
  if (tab == nullptr) return OMBREX_ERROR;
  return clearEntries(t, tab, iTable);
}

static int memOpenCursor(Tree *pTree, int iTable, int wrFlag, TreeCursor **ppCur) {
  MemTree *t = asTree(pTree);
  *ppCur = nullptr;
  MemTable *tab = findTable(t, iTable);
  if (tab == nullptr) return OMBREX_ERROR;
  MemCursor *c = (MemCursor *)ombrexMalloc(sizeof(MemCursor));
  if (c == nullptr) return OMBREX_NOMEM;
  c->cursorOps = &memCursorOps;
  c->tree = t;
  c->table = tab;
  c->iTable = iTable;
  c->writable = wrFlag != 0;
  c->next = tab->cursors;
  tab->cursors = c;
  *ppCur = c;
  return OMBREX_OK;
}

static int memGetMeta(Tree *pTree, int *aMeta) {
  memcpy(aMeta, asTree(pTree)->memMeta, sizeof(int) * META_COUNT);
  return OMBREX_OK;
}

static int memUpdateMeta(Tree *pTree, int *aMeta) {
  memcpy(asTree(pTree)->memMeta, aMeta, sizeof(int) * META_COUNT);
  return OMBREX_OK;
}

// A growing text of the integrity report. On allocation failure the text is dropped
// and later appends do nothing.
namespace {
struct Report {
  char *z;
  int n;
  int alloc;
  bool failed;
};
}  // namespace

static void reportAppend(Report *r, const char *z, int n) {
  if (r->failed) return;
  if (r->n + n + 1 > r->alloc) {
    int want = (r->n + n + 1) * 2;
    char *zNew = (char *)ombrexRealloc(r->z, want);
    if (zNew == nullptr) {
      ombrexFree(r->z);
      r->z = nullptr;
      r->failed = true;
      return;
    }
    r->z = zNew;
    r->alloc = want;
  }
  memcpy(r->z + r->n, z, (size_t)n);
  r->n += n;
  r->z[r->n] = 0;
}

static void reportText(Report *r, const char *z) { reportAppend(r, z, (int)strlen(z)); }

// Node addresses are written as the engine's formatter writes %p.
static void reportAddress(Report *r, const void *p) {
  char buf[32];
  ombrex_snprintf((int)sizeof(buf), buf, "%p", p);
  reportText(r, buf);
}

// Appends the table's tree in outline: each node's address and colour on its own line,
// children below it, three more spaces in, left before right.
static void reportOutline(Report *r, MemNode *root) {
  if (root == nullptr) return;
  // Walk depth-first without recursion; the depth follows the parent links.
  MemNode *p = root;
  int depth = 0;
  for (;;) {
    for (int i = 0; i < depth; i++) reportText(r, "   ");
    reportAddress(r, p);
    reportText(r, p->black ? " B \n" : " R \n");
    if (p->left || p->right) {
      // Children: print missing ones as a null line; descend into the first present.
      if (p->left) {
        p = p->left;
        depth++;
        continue;
      }
      for (int i = 0; i <= depth; i++) reportText(r, "   ");
      reportAddress(r, nullptr);
      reportText(r, "\n");
      p = p->right;
      depth++;
      continue;
    }
    // A leaf: climb until a node whose right side is still to be shown.
    for (;;) {
      MemNode *up = p->parent;
      if (p == root || up == nullptr) return;
      depth--;
      if (up->left == p) {
        if (up->right) {
          p = up->right;
          depth++;
          break;
        }
        for (int i = 0; i <= depth; i++) reportText(r, "   ");
        reportAddress(r, nullptr);
        reportText(r, "\n");
      }
      p = up;
    }
  }
}

static char *memIntegrityCheck(Tree *pTree, int *aTable, int nTable) {
  (void)aTable;
  (void)nTable;
  MemTree *t = asTree(pTree);
  Report r = {nullptr, 0, 0, false};
  for (HashEntry *e = ombrexHashFirst(&t->tables); e; e = ombrexHashNext(e)) {
    MemTable *tab = (MemTable *)ombrexHashData(e);
    for (MemNode *p = firstPostOrder(tab->root); p; p = nextPostOrder(p)) {
      int lh = p->left ? (p->left->black ? 1 : 0) + p->left->blackHeight : 1;
      int rh = p->right ? (p->right->black ? 1 : 0) + p->right->blackHeight : 1;
      if (!p->black && (!isBlack(p->left) || !isBlack(p->right))) {
        reportText(&r, "Red node with red child at ");
        reportAddress(&r, p);
        reportText(&r, "\n");
        reportOutline(&r, tab->root);
        reportText(&r, "\n");
      }
      if (lh != rh) {
        reportText(&r, "Different black-heights at ");
        reportAddress(&r, p);
        reportText(&r, "\n");
        reportOutline(&r, tab->root);
        reportText(&r, "\n");
      }
      p->blackHeight = lh;
    }
  }
  return r.z;
}

static const char *memGetFilename(Tree *) { return nullptr; }
static int memCopyFile(Tree *, Tree *) { return OMBREX_INTERNAL; }
static PagerFile *memGetPager(Tree *) { return nullptr; }

// ---------------------------------------------------------------- cursor operations

static int memMoveTo(TreeCursor *pCur, const void *pKey, int nKey, int *pRes) {
  MemCursor *c = asCursor(pCur);
  c->skip = 0;
  if (c->table == nullptr) {
    c->node = nullptr;
    *pRes = -1;
    return OMBREX_ABORT;
  }
  MemNode *last;
  int cmp;
  searchNode(c->table, (const char *)pKey, nKey, &last, &cmp);
  c->node = last;
  *pRes = cmp;
  return OMBREX_OK;
}

static int memDeleteEntry(TreeCursor *pCur) {
  MemCursor *c = asCursor(pCur);
  if (c->table == nullptr) return OMBREX_ABORT;
  if (!c->writable) return OMBREX_PERM;
  MemTree *t = c->tree;
  int rc = checkOtherCursors(c->table, c, false);
  if (rc != OMBREX_OK) return rc;
  dropPositions(c->table, c);
  if (c->node == nullptr) return OMBREX_OK;
  return removeEntry(t, c->table, c->iTable, c->node, c);
}

static int memInsertEntry(TreeCursor *pCur, const void *pKey, int nKey, const void *pData,
                          int nData) {
  MemCursor *c = asCursor(pCur);
  if (c->table == nullptr) return OMBREX_ABORT;
  if (!c->writable) return OMBREX_PERM;
  if (nKey < 0 || nData < 0) return OMBREX_ERROR;
  int rc = checkOtherCursors(c->table, c, false);
  if (rc != OMBREX_OK) return rc;
  dropPositions(c->table, c);
  MemNode *node = nullptr;
  c->skip = 0;
  rc = putEntry(c->tree, c->table, c->iTable, (const char *)pKey, nKey, pData, nData, &node);
  c->node = rc == OMBREX_OK ? node : nullptr;
  return rc;
}

static int memMoveFirst(TreeCursor *pCur, int *pEmpty) {
  MemCursor *c = asCursor(pCur);
  c->skip = 0;
  c->node = c->table ? leftmost(c->table->root) : nullptr;
  *pEmpty = c->node == nullptr;
  return c->table ? OMBREX_OK : OMBREX_ABORT;
}

static int memMoveLast(TreeCursor *pCur, int *pEmpty) {
  MemCursor *c = asCursor(pCur);
  c->skip = 0;
  c->node = c->table ? rightmost(c->table->root) : nullptr;
  *pEmpty = c->node == nullptr;
  return c->table ? OMBREX_OK : OMBREX_ABORT;
}

static int memMoveNext(TreeCursor *pCur, int *pEnd) {
  MemCursor *c = asCursor(pCur);
  if (c->skip != 1 && c->node) c->node = successor(c->node);
  c->skip = 0;
  *pEnd = c->node == nullptr;
  return OMBREX_OK;
}

static int memMovePrevious(TreeCursor *pCur, int *pEnd) {
  MemCursor *c = asCursor(pCur);
  if (c->skip != 2 && c->node) c->node = predecessor(c->node);
  c->skip = 0;
  *pEnd = c->node == nullptr;
  return OMBREX_OK;
}

static int memKeySize(TreeCursor *pCur, int *pSize) {
  MemCursor *c = asCursor(pCur);
  *pSize = c->node ? c->node->nKey : 0;
  return OMBREX_OK;
}

static int copyPart(const char *z, int n, int offset, int amount, char *zBuf) {
  if (offset < 0 || amount <= 0 || offset >= n) return 0;
  int k = n - offset < amount ? n - offset : amount;
  memcpy(zBuf, z + offset, (size_t)k);
  return k;
}

static int memReadKey(TreeCursor *pCur, int offset, int amount, char *zBuf) {
  MemCursor *c = asCursor(pCur);
  return c->node ? copyPart(nodeKey(c->node), c->node->nKey, offset, amount, zBuf) : 0;
}

static int memCompareKey(TreeCursor *pCur, const void *pKey, int nKey, int nIgnore, int *pRes) {
  MemCursor *c = asCursor(pCur);
  if (c->node == nullptr || c->node->nKey < nIgnore) {
    *pRes = -1;
    return OMBREX_OK;
  }
  *pRes = keyCompare(nodeKey(c->node), c->node->nKey - nIgnore, (const char *)pKey, nKey);
  return OMBREX_OK;
}

static int memDataSize(TreeCursor *pCur, int *pSize) {
  MemCursor *c = asCursor(pCur);
  *pSize = c->node ? c->node->nData : 0;
  return OMBREX_OK;
}

static int memReadData(TreeCursor *pCur, int offset, int amount, char *zBuf) {
  MemCursor *c = asCursor(pCur);
  return c->node ? copyPart(c->node->zData, c->node->nData, offset, amount, zBuf) : 0;
}

static const char *memFetchKey(TreeCursor *pCur, int *pSize, int *pAvail) {
  MemCursor *c = asCursor(pCur);
  *pSize = *pAvail = c->node ? c->node->nKey : 0;
  return c->node ? nodeKey(c->node) : nullptr;
}

static const char *memFetchData(TreeCursor *pCur, int *pSize, int *pAvail) {
  MemCursor *c = asCursor(pCur);
  *pSize = *pAvail = c->node ? c->node->nData : 0;
  return c->node ? c->node->zData : nullptr;
}

static int memCloseCursor(TreeCursor *pCur) {
  MemCursor *c = asCursor(pCur);
  if (c->table) {
    MemCursor **pp = &c->table->cursors;
    while (*pp && *pp != c) pp = &(*pp)->next;
    if (*pp) *pp = c->next;
  }
  ombrexFree(c);
  return OMBREX_OK;
}

namespace {

const TreeOps memTreeOps = {
    memCloseTree,         memSetCacheSize,       memSetSafetyLevel,  memBeginTransaction,
    memCommitTransaction, memRollbackTransaction, memBeginCheckpoint, memCommitCheckpoint,
    memRollbackCheckpoint, memCreateTable,       memCreateTable,     memDropTable,
    memClearTable,        memOpenCursor,         memGetMeta,         memUpdateMeta,
    memIntegrityCheck,    memGetFilename,        memCopyFile,        memGetPager,
};

const CursorOps memCursorOps = {
    memMoveTo,   memDeleteEntry, memInsertEntry, memMoveFirst,  memMoveLast,
    memMoveNext, memMovePrevious, memKeySize,    memReadKey,    memCompareKey,
    memDataSize, memReadData,    memCloseCursor, memFetchKey,   memFetchData,
};

}  // namespace

int ombrexTestRbtreeFlipColour(Tree *pTree, int iTable) {
  MemTable *tab = findTable(asTree(pTree), iTable);
  if (tab == nullptr || tab->root == nullptr) return 0;
  MemNode *p = tab->root->left ? tab->root->left : tab->root;
  p->black = !p->black;
  return 1;
}
