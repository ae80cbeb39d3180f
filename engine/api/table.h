// Result tables: ombrex_get_table runs SQL text like ombrex_exec and collects the
// column names and every row into one array of strings. The array and its strings come
// from the runtime's plain malloc (not the counted allocator), so ombrex_free_table is
// the only way to release them.
//
// Block layout (the caller sees a pointer to slot 1, so the hidden slot is index -1):
//   slot 0                 number of used slots (this one included), as an integer
//   slots 1 .. K           the K column names of the first statement that gave a row
//   next K per row         the values of each row, in column order
// Names and values are separate heap copies; SQL NULL is a null pointer.
//
// Called by applications and the shell (.tables). Threading: that of the connection.
#ifndef OMBREX_TABLE_H
#define OMBREX_TABLE_H

#include "ombrex.h"

// The collector's state, one per ombrex_get_table call, on the caller's stack.
struct TableCollector {
  char **azResult;  // the block; slot 0 is the hidden count
  char *zErrMsg;    // message of the collector itself (counted allocator) or null
  int nResult;      // results seen; kept at 0
  int nAlloc;       // slots allocated
  int nRow;         // rows collected (R)
  int nColumn;      // columns of the table (K)
  int nData;        // slots used, the hidden slot included
  int rc;           // why the collector stopped the run
};

// The row callback (ombrex_callback) that fills a TableCollector: appends the column
// names while no row is collected yet, then the values of each row.
// Returns: 0 to go on; 1 to stop, with p->rc = OMBREX_NOMEM (a copy or the growth of the
// block failed) or OMBREX_ERROR (a row with a different column count, p->zErrMsg set).
int ombrexTableCollect(void *pArg, int nCol, char **azValue, char **azColumn);

// The runner that ombrex_get_table uses, with ombrex_exec as xExec; a test passes a
// fake. Arguments and results as ombrex_get_table.
typedef int (*ombrexExecFunc)(ombrex *db, const char *zSql, ombrex_callback xCallback,
                              void *pArg, char **pzErrMsg);
int ombrexGetTableWith(ombrexExecFunc xExec, ombrex *db, const char *zSql, char ***pazResult,
                       int *pnRow, int *pnColumn, char **pzErrMsg);

#endif  // OMBREX_TABLE_H
