// The file B-tree backend. Until the page-based tree is in place, opening a file database
// answers OMBREX_CANTOPEN so that callers see a clean error.
#include "btree.h"

#include "ombrex.h"

int ombrexBtreeOpen(const char *zFilename, int omitJournal, int nCache, Tree **ppTree) {
  (void)zFilename;
  (void)omitJournal;
  (void)nCache;
  *ppTree = nullptr;
  return OMBREX_CANTOPEN;
}

