// The tree factory: picks the backend for a database entry by its name and the
// connection's temporary-storage setting.
#include <string.h>

#include "storage/btree.h"
#include "storage/btree_rb.h"

int ombrexBtreeFactory(int tempStore, const char *zFilename, int omitJournal, int nCache,
                       Tree **ppTree) {
  *ppTree = nullptr;
  if (zFilename == nullptr) {
    int where = tempStore == 0 ? 1 : tempStore;
    if (where == 1) return ombrexBtreeOpen(nullptr, omitJournal, nCache, ppTree);
    return ombrexRbtreeOpen(nullptr, 0, 0, ppTree);
  }
  if (strcmp(zFilename, ":memory:") == 0) return ombrexRbtreeOpen(nullptr, 0, 0, ppTree);
  return ombrexBtreeOpen(zFilename, omitJournal, nCache, ppTree);
}
