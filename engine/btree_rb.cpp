// The in-memory tree backend (being built: opening answers OMBREX_INTERNAL for now).
#include "btree_rb.h"

#include "ombrex.h"

int ombrexRbtreeOpen(const char *zFilename, int omitJournal, int nCache, Tree **ppTree) {
  (void)zFilename;
  (void)omitJournal;
  (void)nCache;
  *ppTree = nullptr;
  return OMBREX_INTERNAL;
}
