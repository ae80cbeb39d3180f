// The file B-tree backend. Until the page-based tree is in place, opening a file database
// answers OMBREX_CANTOPEN so that callers see a clean error.
#include "btree.h"

#include <string.h>

#include "btree_rb.h"
#include "main.h"
#include "ombrex.h"

int ombrexBtreeOpen(const char *zFilename, int omitJournal, int nCache, Tree **ppTree) {
  (void)zFilename;
  (void)omitJournal;
  (void)nCache;
  *ppTree = nullptr;
  return OMBREX_CANTOPEN;
}

// Stand-in for the connection's tree factory until the library interface defines it;
// the library's own (strong) definition replaces this one at link time.
__attribute__((weak)) int ombrexBtreeFactory(Connection *db, const char *zFilename,
                                             int omitJournal, int nCache, Tree **ppTree) {
  if (zFilename == nullptr) {
    int store = db->tempStore == 0 ? 1 : db->tempStore;
    if (store != 1) return ombrexRbtreeOpen(nullptr, omitJournal, nCache, ppTree);
  } else if (strcmp(zFilename, ":memory:") == 0) {
    return ombrexRbtreeOpen(zFilename, omitJournal, nCache, ppTree);
  }
  return ombrexBtreeOpen(zFilename, omitJournal, nCache, ppTree);
}
