// Result tables: ombrex_get_table, ombrex_free_table and the formatted variants.
#include "api/table.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "util/util.h"

// Collects query results by having the exec runner call back once per row, each callback appending
// string copies to one growing block held in a stack-allocated collector. The runner's caller then
// stamps the used-slot count into slot 0, sorts out which error code and message win, trims the
// block and hands out a pointer one slot in. Freeing reverses that: it steps back to slot 0 and
// reads the count to know how many strings to release.
static constexpr int kInitialSlots = 20;

// A plain-malloc copy of z (null stays null). Returns false when out of memory.
static bool copyText(const char *z, char **pzOut) {
  if (z == nullptr) {
    *pzOut = nullptr;
    return true;
  }
  size_t n = strlen(z) + 1;
  char *zCopy = (char *)malloc(n);
  if (zCopy == nullptr) return false;
  memcpy(zCopy, z, n);
  *pzOut = zCopy;
  return true;
}

int ombrexTableCollect(void *pArg, int nCol, char **azValue, char **azColumn) {
  TableCollector *p = (TableCollector *)pArg;
  // The first row brings its names too.
  int need = (p->nRow == 0 && azValue != nullptr) ? nCol * 2 : nCol;
  // Room for names and values is secured here in one step, so the loops below store without
  // checking. With 3 columns, five rows leave nData at 19; the sixth gives 19 + 3 >= 20 and the
  // block grows to 20 * 2 + 3 + 1 = 44 slots.
  if (p->nData + need >= p->nAlloc) {
    int nNew = p->nAlloc * 2 + need + 1;
    char **azNew = (char **)realloc(p->azResult, sizeof(char *) * (size_t)nNew);
    if (azNew == nullptr) {
      p->rc = OMBREX_NOMEM;
      return 1;
    }
    // Stored only after success: a failed realloc leaves the old block valid, and the caller still
    // frees it.
    p->azResult = azNew;
    p->nAlloc = nNew;
  }
  if (p->nRow == 0) {
    p->nColumn = nCol;
    for (int i = 0; i < nCol; i++) {
      if (!copyText(azColumn ? azColumn[i] : nullptr, &p->azResult[p->nData])) {
        p->rc = OMBREX_NOMEM;
        return 1;
      }
      // Counted one copy at a time, so after a failure nData covers exactly the slots that hold a
      // valid pointer or null.
      p->nData++;
    }
  } else if (p->nColumn != nCol) {
    // A later statement with the same column count passes this test: its rows are appended under
    // the first statement's names.
    ombrexSetString(&p->zErrMsg,
                    "ombrex_get_table() called with two or more incompatible queries",
                    (char *)nullptr);
    p->rc = OMBREX_ERROR;
    return 1;
  }
  if (azValue != nullptr) {
    for (int i = 0; i < nCol; i++) {
      if (!copyText(azValue[i], &p->azResult[p->nData])) {
        p->rc = OMBREX_NOMEM;
        return 1;
      }
      p->nData++;
    }
    p->nRow++;
  }
  return 0;
}

// Frees the strings of slots 1 .. nData-1 and the block itself.
static void freeBlock(char **azBlock, int nData) {
  for (int i = 1; i < nData; i++) free(azBlock[i]);
  free(azBlock);
}

int ombrexGetTableWith(ombrexExecFunc xExec, ombrex *db, const char *zSql, char ***pazResult,
                       int *pnRow, int *pnColumn, char **pzErrMsg) {
  if (pazResult == nullptr) return OMBREX_ERROR;
  *pazResult = nullptr;
  // Counts are filled in only on success, so a failure after this point leaves them at zero.
  if (pnRow) *pnRow = 0;
  if (pnColumn) *pnColumn = 0;

  TableCollector res = {};
  res.nData = 1;
  res.nAlloc = kInitialSlots;
  res.rc = OMBREX_OK;
  res.azResult = (char **)malloc(sizeof(char *) * kInitialSlots);
  if (res.azResult == nullptr) return OMBREX_NOMEM;
  res.azResult[0] = nullptr;

  int rc = xExec(db, zSql, ombrexTableCollect, &res, pzErrMsg);
  // Invariant: the hidden slot always tells ombrex_free_table how many slots are used.
  res.azResult[0] = (char *)(intptr_t)res.nData;

  // An abort means the callback returned 1; the real cause is in res.rc.
  if (rc == OMBREX_ABORT) {
    freeBlock(res.azResult, res.nData);
    if (res.zErrMsg != nullptr) {
      if (pzErrMsg != nullptr) {
        // The collector's message replaces the runner's, and its ownership passes to the caller.
        ombrexFree(*pzErrMsg);
        *pzErrMsg = res.zErrMsg;
      } else {
        ombrexFree(res.zErrMsg);
      }
    }
    return res.rc;
  }
  ombrexFree(res.zErrMsg);
  if (rc != OMBREX_OK) {
    freeBlock(res.azResult, res.nData);
    return rc;
  }
  // One slot beyond the used ones is kept, so slot 1 exists even when no row came (nData 1, two
  // slots). The block may move, so the caller's pointer is taken afterwards.
  if (res.nAlloc > res.nData) {
    char **azNew = (char **)realloc(res.azResult, sizeof(char *) * (size_t)(res.nData + 1));
    if (azNew == nullptr) {
      freeBlock(res.azResult, res.nData);
      return OMBREX_NOMEM;
    }
    res.azResult = azNew;
    res.nAlloc = res.nData + 1;
  }
  *pazResult = &res.azResult[1];
  if (pnRow) *pnRow = res.nRow;
  if (pnColumn) *pnColumn = res.nColumn;
  return OMBREX_OK;
}

extern "C" int ombrex_get_table(ombrex *db, const char *zSql, char ***pazResult, int *pnRow,
                                int *pnColumn, char **pzErrMsg) {
  return ombrexGetTableWith(ombrex_exec, db, zSql, pazResult, pnRow, pnColumn, pzErrMsg);
}

extern "C" void ombrex_free_table(char **azResult) {
  if (azResult == nullptr) return;
  char **azBlock = azResult - 1;
  int nData = (int)(intptr_t)azBlock[0];
  freeBlock(azBlock, nData);
}

extern "C" int ombrex_get_table_vprintf(ombrex *db, const char *zFormat, char ***pazResult,
                                        int *pnRow, int *pnColumn, char **pzErrMsg,
                                        va_list ap) {
  char *zSql = ombrex_vmprintf(zFormat, ap);
  if (zSql == nullptr) {
    // ombrex_get_table, which otherwise clears the outputs, isn't reached on this path.
    if (pazResult) *pazResult = nullptr;
    if (pnRow) *pnRow = 0;
    if (pnColumn) *pnColumn = 0;
    return OMBREX_NOMEM;
  }
  int rc = ombrex_get_table(db, zSql, pazResult, pnRow, pnColumn, pzErrMsg);
  ombrex_freemem(zSql);
  return rc;
}

extern "C" int ombrex_get_table_printf(ombrex *db, const char *zFormat, char ***pazResult,
                                       int *pnRow, int *pnColumn, char **pzErrMsg, ...) {
  va_list ap;
  va_start(ap, pzErrMsg);
  int rc = ombrex_get_table_vprintf(db, zFormat, pazResult, pnRow, pnColumn, pzErrMsg, ap);
  va_end(ap);
  return rc;
}
