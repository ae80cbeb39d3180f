// The tree backend interface: how everything above storage (the virtual machine, schema
// loading, ATTACH, VACUUM) reaches a database. A backend holds a set of keyed tables,
// each an ordered map from a key (byte string) to data (byte string), with one write
// transaction, one statement checkpoint inside it, and ten integer meta values.
//
// Two backends implement it: the file B-tree (btree.cpp) and the in-memory red-black
// tree (btree_rb.h). A Tree begins with a pointer to its backend's TreeOps table and a
// TreeCursor with a pointer to its CursorOps table; callers always go through the
// inline wrappers below, which call through those tables, and never know which backend
// they hold. Handles are created only by ombrexBtreeOpen and ombrexRbtreeOpen (reached
// through the tree factory, ombrexBtreeFactory).
//
// Key order (both backends): bytes compare as unsigned values from the first one; when
// one key is a prefix of the other, the shorter sorts first. Keys are unique within a
// table: inserting an existing key replaces its data.
//
// Shared rules on writes: insertEntry and deleteEntry need a cursor opened with the write
// flag, and fail with OMBREX_LOCKED while any other cursor on the same table is
// read-only. Every other cursor on the table loses its position when the table is
// written (the in-memory tree leaves it without an entry; the file tree moves it back to
// the root page, and one whose position a rollback undid answers OMBREX_ABORT).
//
// Threading: a tree and its cursors belong to one connection, used by one thread at a
// time; the backends take no locks beyond the file lock.
#ifndef OMBREX_BTREE_H
#define OMBREX_BTREE_H

struct Tree;
struct TreeCursor;
struct PagerFile;

// Meta value slots (getMeta/updateMeta transfer all META_COUNT at once).
enum : int {
  META_FREE_PAGES = 0,     // file: free-list length, computed, never written
  META_SCHEMA_COOKIE = 1,  // changes whenever the schema changes
  META_FILE_FORMAT = 2,    // file format level; a new in-memory tree starts at 4
  META_CACHE_SIZE = 3,     // default page-cache size (negative: syncing off)
  META_SAFETY_LEVEL = 4,   // default safety level
  META_TEMP_STORE = 6,     // default temporary storage
  META_COUNT = 10,
};

// Table number of the schema table; it exists in every tree from the start.
constexpr int SCHEMA_TABLE_NUMBER = 2;

// Tree operations, in their fixed slot order.
struct TreeOps {
  int (*closeTree)(Tree *);                                            // 0
  int (*setCacheSize)(Tree *, int nPage);                              // 1
  int (*setSafetyLevel)(Tree *, int level);                            // 2
  int (*beginTransaction)(Tree *);                                     // 3
  int (*commitTransaction)(Tree *);                                    // 4
  int (*rollbackTransaction)(Tree *);                                  // 5
  int (*beginCheckpoint)(Tree *);                                      // 6
  int (*commitCheckpoint)(Tree *);                                     // 7
  int (*rollbackCheckpoint)(Tree *);                                   // 8
  int (*createTable)(Tree *, int *piTable);                            // 9
  int (*createIndex)(Tree *, int *piTable);                            // 10
  int (*dropTable)(Tree *, int iTable);                                // 11
  int (*clearTable)(Tree *, int iTable);                               // 12
  int (*openCursor)(Tree *, int iTable, int wrFlag, TreeCursor **ppCur);  // 13
  int (*getMeta)(Tree *, int *aMeta);                                  // 14
  int (*updateMeta)(Tree *, int *aMeta);                               // 15
  char *(*integrityCheck)(Tree *, int *aTable, int nTable);            // 16
  const char *(*getFilename)(Tree *);                                  // 17
  int (*copyFile)(Tree *pDest, Tree *pSrc);                            // 18
  PagerFile *(*getPager)(Tree *);                                      // 19
};

// Cursor operations, in their fixed slot order.
struct CursorOps {
  int (*moveTo)(TreeCursor *, const void *pKey, int nKey, int *pRes);               // 0
  int (*deleteEntry)(TreeCursor *);                                                 // 1
  int (*insertEntry)(TreeCursor *, const void *pKey, int nKey, const void *pData,
                     int nData);                                                    // 2
  int (*moveFirst)(TreeCursor *, int *pEmpty);                                      // 3
  int (*moveLast)(TreeCursor *, int *pEmpty);                                       // 4
  int (*moveNext)(TreeCursor *, int *pEnd);                                         // 5
  int (*movePrevious)(TreeCursor *, int *pEnd);                                     // 6
  int (*keySize)(TreeCursor *, int *pSize);                                         // 7
  int (*readKey)(TreeCursor *, int offset, int amount, char *zBuf);                 // 8
  int (*compareKey)(TreeCursor *, const void *pKey, int nKey, int nIgnore,
                    int *pRes);                                                     // 9
  int (*dataSize)(TreeCursor *, int *pSize);                                        // 10
  int (*readData)(TreeCursor *, int offset, int amount, char *zBuf);                // 11
  int (*closeCursor)(TreeCursor *);                                                 // 12
  const char *(*fetchKey)(TreeCursor *, int *pSize, int *pAvail);                   // 13
  const char *(*fetchData)(TreeCursor *, int *pSize, int *pAvail);                  // 14
};

// A tree handle; the rest of the record belongs to the backend.
struct Tree {
  const TreeOps *treeOps;
};

// A cursor on one table of one tree; the rest belongs to the backend.
struct TreeCursor {
  const CursorOps *cursorOps;
};

// Opens the file B-tree on zFilename (null: a temporary database file), with a journal
// unless omitJournal, and a page cache of nCache pages (below 10 means 10). The file is
// not read until the first transaction or cursor.
// Returns: OMBREX_OK, the pager's code, or OMBREX_NOMEM. On failure: *ppTree is null.
// Caller frees with: ombrexBtreeClose.
int ombrexBtreeOpen(const char *zFilename, int omitJournal, int nCache, Tree **ppTree);

// Creates the file zPath, which must not exist yet, holding page 1 alone: the header in
// the byte order of pModel's file (a file tree; any other gives the host's order) and
// no meta value set. A database opened on it is written in that order, as a copy of
// pModel's file must be (its pages are copied over pModel's as they are).
// Returns: OMBREX_OK, OMBREX_CANTOPEN (the name exists or cannot be created),
// OMBREX_IOERR, OMBREX_FULL, or the code of reading pModel's header. On failure: a file
// this call created is removed again.
int ombrexBtreeCreateLike(Tree *pModel, const char *zPath);

// The tree factory (factory.cpp): opens the backend for a database entry. ":memory:"
// gives an in-memory tree; a null name (a temporary database) gives a file tree unless
// tempStore (the connection's setting: 0 default, 1 file, 2 memory) is 2; any other
// name a file tree.
// Returns: OMBREX_OK or the backend's code. On failure: *ppTree is null.
int ombrexBtreeFactory(int tempStore, const char *zFilename, int omitJournal, int nCache,
                       Tree **ppTree);

// --- Tree operations. Each returns a result code unless said otherwise. ---

// Closes every cursor, rolls back an open transaction and frees the tree. Accepts null.
inline int ombrexBtreeClose(Tree *p) { return p ? p->treeOps->closeTree(p) : 0; }
inline int ombrexBtreeSetCacheSize(Tree *p, int n) { return p->treeOps->setCacheSize(p, n); }
inline int ombrexBtreeSetSafetyLevel(Tree *p, int level) {
  return p->treeOps->setSafetyLevel(p, level);
}
// Returns: OMBREX_ERROR when a transaction is already open; file: OMBREX_BUSY,
// OMBREX_READONLY, OMBREX_NOTADB.
inline int ombrexBtreeBeginTrans(Tree *p) { return p->treeOps->beginTransaction(p); }
inline int ombrexBtreeCommit(Tree *p) { return p->treeOps->commitTransaction(p); }
// No transaction open: OMBREX_OK.
inline int ombrexBtreeRollback(Tree *p) { return p->treeOps->rollbackTransaction(p); }
// Returns: OMBREX_ERROR outside a transaction or with a checkpoint already open.
inline int ombrexBtreeBeginCkpt(Tree *p) { return p->treeOps->beginCheckpoint(p); }
// No checkpoint open: OMBREX_OK.
inline int ombrexBtreeCommitCkpt(Tree *p) { return p->treeOps->commitCheckpoint(p); }
inline int ombrexBtreeRollbackCkpt(Tree *p) { return p->treeOps->rollbackCheckpoint(p); }
// On success *piTable holds the new table's number.
inline int ombrexBtreeCreateTable(Tree *p, int *piTable) {
  return p->treeOps->createTable(p, piTable);
}
inline int ombrexBtreeCreateIndex(Tree *p, int *piTable) {
  return p->treeOps->createIndex(p, piTable);
}
inline int ombrexBtreeDropTable(Tree *p, int iTable) { return p->treeOps->dropTable(p, iTable); }
inline int ombrexBtreeClearTable(Tree *p, int iTable) {
  return p->treeOps->clearTable(p, iTable);
}
// Opens a cursor (without a position) on an existing table.
// On failure: *ppCur is null. Caller frees with: ombrexBtreeCloseCursor.
inline int ombrexBtreeCursor(Tree *p, int iTable, int wrFlag, TreeCursor **ppCur) {
  return p->treeOps->openCursor(p, iTable, wrFlag, ppCur);
}
// aMeta has META_COUNT slots.
inline int ombrexBtreeGetMeta(Tree *p, int *aMeta) { return p->treeOps->getMeta(p, aMeta); }
inline int ombrexBtreeUpdateMeta(Tree *p, int *aMeta) {
  return p->treeOps->updateMeta(p, aMeta);
}
// Returns: null when no problem is found, else a report. Caller frees with: ombrexFree.
inline char *ombrexBtreeIntegrityCheck(Tree *p, int *aTable, int nTable) {
  return p->treeOps->integrityCheck(p, aTable, nTable);
}
// Returns: the database's absolute path, or null for an in-memory tree.
inline const char *ombrexBtreeGetFilename(Tree *p) { return p->treeOps->getFilename(p); }
// Copies pSrc's content into pDest inside pDest's open transaction.
// Returns: OMBREX_INTERNAL when the destination is an in-memory tree.
inline int ombrexBtreeCopyFile(Tree *pDest, Tree *pSrc) {
  return pDest->treeOps->copyFile(pDest, pSrc);
}
// Returns: the file tree's pager, or null.
inline PagerFile *ombrexBtreePager(Tree *p) { return p->treeOps->getPager(p); }

// --- Cursor operations. ---

// *pRes: 0 exact match; negative: the cursor's entry is smaller than the key (or the
// table is empty); positive: larger. After a non-zero result the cursor stands on an
// entry next to the key's place, not necessarily the nearest on either side.
inline int ombrexBtreeMoveto(TreeCursor *c, const void *pKey, int nKey, int *pRes) {
  return c->cursorOps->moveTo(c, pKey, nKey, pRes);
}
// Afterwards the next moveNext reaches the entry that followed the deleted one and the
// next movePrevious the entry before it.
inline int ombrexBtreeDelete(TreeCursor *c) { return c->cursorOps->deleteEntry(c); }
// Inserts or replaces; the cursor's position afterwards is unspecified.
inline int ombrexBtreeInsert(TreeCursor *c, const void *pKey, int nKey, const void *pData,
                             int nData) {
  return c->cursorOps->insertEntry(c, pKey, nKey, pData, nData);
}
// *pEmpty is 1 when the table has no entry.
inline int ombrexBtreeFirst(TreeCursor *c, int *pEmpty) { return c->cursorOps->moveFirst(c, pEmpty); }
inline int ombrexBtreeLast(TreeCursor *c, int *pEmpty) { return c->cursorOps->moveLast(c, pEmpty); }
// *pEnd is 1 when there is no further entry.
inline int ombrexBtreeNext(TreeCursor *c, int *pEnd) { return c->cursorOps->moveNext(c, pEnd); }
inline int ombrexBtreePrevious(TreeCursor *c, int *pEnd) {
  return c->cursorOps->movePrevious(c, pEnd);
}
// *pSize is 0 without a current entry.
inline int ombrexBtreeKeySize(TreeCursor *c, int *pSize) { return c->cursorOps->keySize(c, pSize); }
// Returns: the number of bytes copied (not a result code); 0 when the part could not
// be read (file: an overflow page that cannot be had), so that a count short of what
// the caller expected means failure.
inline int ombrexBtreeKey(TreeCursor *c, int offset, int amount, char *zBuf) {
  return c->cursorOps->readKey(c, offset, amount, zBuf);
}
// Compares the current key without its last nIgnore bytes with pKey; only the sign of
// *pRes is meaningful (negative: the current key is smaller).
inline int ombrexBtreeKeyCompare(TreeCursor *c, const void *pKey, int nKey, int nIgnore,
                                 int *pRes) {
  return c->cursorOps->compareKey(c, pKey, nKey, nIgnore, pRes);
}
inline int ombrexBtreeDataSize(TreeCursor *c, int *pSize) {
  return c->cursorOps->dataSize(c, pSize);
}
// Returns: as ombrexBtreeKey.
inline int ombrexBtreeData(TreeCursor *c, int offset, int amount, char *zBuf) {
  return c->cursorOps->readData(c, offset, amount, zBuf);
}
// The current key or data where the tree holds it, to be read without a copy: *pSize
// is its whole length (as keySize, dataSize), *pAvail how many of its first bytes lie
// at the returned address (the whole length, or fewer when the rest is on overflow
// pages; 0 with a null address when no byte can be lent).
// Borrows / must outlive: the bytes stay valid and unchanged only until the cursor
// moves or is closed, a tree operation writes the table, or the transaction ends.
inline const char *ombrexBtreeKeyFetch(TreeCursor *c, int *pSize, int *pAvail) {
  return c->cursorOps->fetchKey(c, pSize, pAvail);
}
inline const char *ombrexBtreeDataFetch(TreeCursor *c, int *pSize, int *pAvail) {
  return c->cursorOps->fetchData(c, pSize, pAvail);
}
// Closes and frees the cursor. Accepts null.
inline int ombrexBtreeCloseCursor(TreeCursor *c) {
  return c ? c->cursorOps->closeCursor(c) : 0;
}

#endif  // OMBREX_BTREE_H
