// COPY: the program that loads a table from a delimited text file. The virtual
// machine's file operations read and split the lines (FileOpen, FileRead,
// FileColumn); every row then goes through INSERT's constraint checks and insertion
// code. The file name is used as given: it only ever reaches FileOpen's operand.
#include "sql/copy.h"

#include "sql/auth.h"
#include "sql/delete.h"
#include "sql/insert.h"
#include "util/util.h"
#include "vm/vdbe.h"

void ombrexCopy(ParseContext *pParse, SrcList *pTableName, Token *pFilename,
                Token *pDelimiter, int onError) {
  Connection *db = pParse->conn;
  char *zFile = nullptr;
  if (ombrexMallocFailed() || pParse->errorCount != 0) goto copy_cleanup;
  {
    Table *pTab = ombrexSrcListLookup(pParse, pTableName);
    if (pTab == nullptr || ombrexIsReadOnly(pParse, pTab, 0)) goto copy_cleanup;
    zFile = ombrexTableNameFromToken(pFilename);
    if (zFile == nullptr) goto copy_cleanup;
    const char *zDb = db->dbs[pTab->dbIndex].name;
    if (ombrexAuthCheck(pParse, OMBREX_ACTION_INSERT, pTab->name, nullptr, zDb) ||
        ombrexAuthCheck(pParse, OMBREX_ACTION_COPY, pTab->name, zFile, zDb)) {
      goto copy_cleanup;
    }

    VdbeProgram *v = ombrexGetVdbe(pParse);
    if (v == nullptr) goto copy_cleanup;
    ombrexBeginWriteOperation(pParse, 1, pTab->dbIndex);
    int addr = ombrexVdbeOp3(v, OP_FileOpen, 0, 0, pFilename->text, (int)pFilename->length);
    ombrexVdbeDequoteP3(v, addr);
    pParse->cursorCount += ombrexOpenTableAndIndices(pParse, pTab, 0);
    int counting = (db->flags & FLAG_COUNT_CHANGES) != 0;
    // The row counter stays at the bottom of the stack for the whole loop.
    if (counting) ombrexVdbeAddOp(v, OP_Integer, 0, 0);
    int end = ombrexVdbeMakeLabel(v);
    int loop;
    if (pDelimiter != nullptr) {
      loop = ombrexVdbeOp3(v, OP_FileRead, pTab->columnCount, end, pDelimiter->text,
                           (int)pDelimiter->length);
      ombrexVdbeDequoteP3(v, loop);
    } else {
      loop = ombrexVdbeOp3(v, OP_FileRead, pTab->columnCount, end, "\t", P3K_STATIC);
    }
    if (pTab->rowidColumn >= 0) {
      // The INTEGER PRIMARY KEY field is the rowid; anything but an integer stops the
      // statement with a datatype mismatch.
      ombrexVdbeAddOp(v, OP_FileColumn, pTab->rowidColumn, 0);
      ombrexVdbeAddOp(v, OP_MustBeInt, 0, 0);
    } else {
      ombrexVdbeAddOp(v, OP_NewRecno, 0, 0);
    }
    for (int i = 0; i < pTab->columnCount; i++) {
      if (i == pTab->rowidColumn) {
        ombrexVdbeAddOp(v, OP_String, 0, 0);
      } else {
        ombrexVdbeAddOp(v, OP_FileColumn, i, 0);
      }
    }
    ombrexGenerateConstraintChecks(pParse, pTab, 0, nullptr, pTab->rowidColumn >= 0, 0,
                                   onError, loop);
    ombrexCompleteInsertion(pParse, pTab, 0, nullptr, 0, 0, -1);
    if (counting) ombrexVdbeAddOp(v, OP_AddImm, 1, 0);
    ombrexVdbeAddOp(v, OP_Goto, 0, loop);
    ombrexVdbeResolveLabel(v, end);
    ombrexVdbeAddOp(v, OP_Noop, 0, 0);
    // The statement's change count, as for INSERT.
    ombrexVdbeAddOp(v, OP_SetCounts, 0, 0);
    ombrexEndWriteOperation(pParse);
    if (counting) {
      ombrexVdbeOp3(v, OP_ColumnName, 0, 1, "rows inserted", P3K_STATIC);
      ombrexVdbeAddOp(v, OP_Callback, 1, 0);
    }
  }

copy_cleanup:
  ombrexSrcListDelete(pTableName);
  ombrexFree(zFile);
}
