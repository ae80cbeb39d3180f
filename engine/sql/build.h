// The parse context, the in-memory schema records and the schema-changing statements.
//
// A ParseContext lives for one call that compiles SQL text: the statement driver hands
// it to every grammar action, and every compiler entry point takes it first. The
// schema of each database entry is four hash tables (tables, indices, triggers,
// foreignKeys, see main.h) holding the records below; the schema owns a record from
// the end of the DDL statement that created it until a DROP or a schema reset.
// This header also declares the entry points of CREATE/DROP TABLE, VIEW and INDEX,
// foreign keys and transactions, which the grammar calls.
// Destructors accept null. Threading: one connection, one thread at a time.
#ifndef OMBREX_BUILD_H
#define OMBREX_BUILD_H

#include <stdint.h>

#include "sql/expr.h"
#include "vm/connection.h"

struct FormatRecords;
struct FunctionEntry;
struct Trigger;
struct TriggerFrame;
struct VdbeProgram;

// Conflict actions: constraints, INSERT/UPDATE OR ..., BEGIN ON CONFLICT, RAISE.
enum : uint8_t {
  CONFLICT_NONE = 0,      // no constraint
  CONFLICT_ROLLBACK = 1,  // stop and roll back the transaction
  CONFLICT_ABORT = 2,     // stop and undo the current statement
  CONFLICT_FAIL = 3,      // stop, keep what the statement did
  CONFLICT_IGNORE = 4,    // skip the row
  CONFLICT_REPLACE = 5,   // remove the conflicting row (or use the default)
  CONFLICT_DEFAULT = 99,  // not given: take the action from the next level out
};

// Sort-order bits of a Column and of an ORDER BY item; the type values are also
// expression types.
enum : uint8_t {
  SORT_ASC = 0x00,
  SORT_DESC = 0x01,
  SORT_TYPE_MASK = 0x06,
  SORT_TEXT = 0x02,
  SORT_NUMERIC = 0x04,
};

// Foreign-key actions (ON DELETE / UPDATE / INSERT), packed one per byte by the
// grammar: bits 0-7 delete, 8-15 update, 16-23 insert.
enum : uint8_t {
  ACTION_RESTRICT = 6,
  ACTION_SET_NULL = 7,
  ACTION_SET_DEFAULT = 8,
  ACTION_CASCADE = 9,
};

// One entry of the aggregate array of the query being coded; its index is the
// aggregate cell number at run time.
struct AggSlot {
  int isAggregate;          // 1 aggregate call, 0 a column stored once per group
  Expr *expr;               // not owned
  FunctionEntry *function;  // null for a column
};

struct ParseContext {
  Connection *conn;
  int resultCode;        // OMBREX_* code of the compilation; 0 while all is well
  char *errorMessage;    // owned; written by ombrexErrorMsg
  Token firstToken;      // CREATE TABLE/VIEW: the CREATE keyword
  Token lastToken;       // last token handed to the parser
  const char *tail;      // where the text after the compiled statement begins
  Table *newTable;       // owned: table or view under construction
  VdbeProgram *program;  // created on first need by ombrexGetVdbe
  uint8_t columnNamesSet;
  uint8_t explainMode;
  uint8_t useAggregates;
  uint8_t abandoned;     // the authorizer answered IGNORE to a SELECT: the statement
                         // is quietly dropped, which is no silent failure
  int errorCount;        // any non-zero value stops code generation
  int cursorCount;
  int memCount;
  int setCount;
  int aggCount;
  int variableCount;
  AggSlot *aggSlots;     // owned; grown 8 at a time
  const char *authContext;  // not owned: trigger or view being coded, or null
  Trigger *newTrigger;   // owned: trigger under construction
  TriggerFrame *triggerStack;
};

// Counts an error in the parse context and replaces its message with the formatted
// text (engine conversions %T, %S, %q, %Q available).
void ombrexErrorMsg(ParseContext *pParse, const char *zFormat, ...);

// The formatter's view of the parse tree (util/printf.h): %T prints a Token's text, %S
// a FROM item as "db.table" or "table". ombrexErrorMsg formats with it.
extern const FormatRecords ombrexParseTreeRecords;

struct Column {
  char *name;          // owned, dequoted
  char *defaultValue;  // owned; null when none
  char *declType;      // owned, white space removed; null when none
  uint8_t notNull;     // conflict action of NOT NULL; CONFLICT_NONE when nullable
  uint8_t isPrimaryKey;
  uint8_t sortOrder;   // SORT_TEXT or SORT_NUMERIC (new columns start numeric)
};

struct Index;
struct ForeignKey;

struct Table {
  char *name;            // owned; key in its database's tables hash
  int columnCount;       // views: 0 not computed, -1 being computed
  Column *columns;       // owned
  int rowidColumn;       // INTEGER PRIMARY KEY column, or -1
  Index *indices;        // not owned (the schema owns them); chained by next
  int rootPage;          // 0 for views and while being created
  Select *viewSelect;    // owned; non-null for a view
  uint8_t readOnly;
  uint8_t dbIndex;
  uint8_t transient;     // describes a FROM subquery's result; never in a hash
  uint8_t hasPrimaryKey;
  uint8_t rowidConflict;
  Trigger *triggers;     // not owned; chained by next
  ForeignKey *foreignKeys;  // owned; chained by nextFrom
};

// One heap block holds the record, its column array and its name.
struct Index {
  char *name;            // inside the block; key in the indices hash
  int columnCount;
  int *columns;          // inside the block: column numbers in the table
  Table *table;
  int rootPage;
  uint8_t conflictAction;  // CONFLICT_NONE: duplicates allowed
  uint8_t isAuto;        // made for UNIQUE / PRIMARY KEY; not droppable by name
  uint8_t dbIndex;
  Index *next;           // next index of the same table
};

struct ForeignKeyColumn {
  int fromColumn;        // column number in fromTable
  char *toColumn;        // referenced column name or null; inside the block
};

// One heap block holds the record, its column pairs and the strings.
struct ForeignKey {
  Table *fromTable;
  ForeignKey *nextFrom;  // next foreign key of the same table
  char *toTable;         // referenced table name as written; inside the block
  ForeignKey *nextTo;    // next foreign key referencing the same name
  int columnCount;
  ForeignKeyColumn *columns;  // inside the block
  uint8_t isDeferred;
  uint8_t updateAction;
  uint8_t deleteAction;
  uint8_t insertAction;
};

struct TriggerStep;

struct Trigger {
  char *name;            // owned; key in the triggers hash
  char *tableName;       // owned
  uint8_t dbIndex;       // database whose schema table stores the trigger
  uint8_t tableDbIndex;  // database of the table
  uint8_t event;         // TK_INSERT, TK_UPDATE or TK_DELETE
  uint8_t timing;        // TK_BEFORE or TK_AFTER (INSTEAD OF is stored as BEFORE)
  Expr *when;            // owned
  IdList *columns;       // owned: UPDATE OF columns
  int forEach;           // TK_ROW or TK_STATEMENT
  Token nameToken;       // text freed with the trigger when owned
  TriggerStep *steps;    // owned
  Trigger *next;         // next trigger on the same table
};

// One statement of a trigger body; every part is a private copy owned by the step.
struct TriggerStep {
  int op;                // TK_SELECT, TK_INSERT, TK_UPDATE or TK_DELETE
  int conflict;          // CONFLICT_DEFAULT when none given
  Trigger *trigger;      // owning trigger
  Select *select;
  Token target;          // target table name; text owned
  Expr *where;
  ExprList *exprList;
  IdList *idList;
  TriggerStep *next;
};

// Lives only while a trigger's code is generated.
struct TriggerFrame {
  Table *table;          // OLD and NEW refer to its columns
  int newCursor;         // -1 when none
  int oldCursor;         // -1 when none
  int conflict;
  int ignoreJump;        // label for RAISE(IGNORE)
  Trigger *trigger;
  TriggerFrame *outer;
};

// Saved around the coding of a trigger or view (auth.h).
struct AuthContext {
  const char *savedContext;
  ParseContext *parse;   // null once popped
};

// ---- Schema records ----------------------------------------------------------
// Lookups compare names ignoring case and search temp, main, then attached 2, 3, ...

// Returns: the table or view, or null. A non-null zDb restricts the search to the
// databases whose entry name equals it ignoring case.
Table *ombrexFindTable(Connection *db, const char *zName, const char *zDb);
// Returns: the index or null; searched like ombrexFindTable.
Index *ombrexFindIndex(Connection *db, const char *zName, const char *zDb);
// As ombrexFindTable, but a miss is reported: "no such table: %s.%s" when zDb is
// given, else "no such table: %s".
Table *ombrexLocateTable(ParseContext *pParse, const char *zName, const char *zDb);
// Locates the table of every item of the FROM list and stores it in the item.
// Returns: the table of the last item (null after an error).
Table *ombrexSrcListLookup(ParseContext *pParse, SrcList *from);
// Returns: a dequoted heap copy of the token's text. Caller frees with: ombrexFree.
char *ombrexTableNameFromToken(const Token *name);
// Returns: the program under construction, created empty on first call; null only
// when memory runs out.
VdbeProgram *ombrexGetVdbe(ParseContext *pParse);
// Gives the program's last operation an owned p3 with one letter per index column:
// "t" for a SORT_TEXT column, "n" otherwise.
void ombrexAddIdxKeyType(VdbeProgram *v, const Index *pIdx);

// Frees a table: its indices are removed from their indices hash and freed, then its
// foreign keys, columns, name, viewSelect and the record. db may be null for a
// result-set table (which has no indices).
void ombrexDeleteTable(Connection *db, Table *pTable);
// Removes the index from its table's list and from the indices hash, then frees it.
void ombrexUnlinkAndDeleteIndex(Connection *db, Index *pIdx);
void ombrexDeleteTrigger(Trigger *pTrigger);
// Frees a chain of steps.
void ombrexDeleteTriggerStep(TriggerStep *pStep);

// Throws away the in-memory schema of database iDb, or of every database when iDb
// is 0 (then the array of attached databases is compacted).
void ombrexResetInternalSchema(Connection *db, int iDb);
// A transaction committed: the schema cookie of main takes nextCookie.
void ombrexCommitInternalChanges(Connection *db);
// A transaction rolled back: a changed schema is discarded whole.
void ombrexRollbackInternalChanges(Connection *db);

// ---- Schema DDL and transactions ---------------------------------------------
// Grammar entry points report errors with ombrexErrorMsg and stop generating code once
// errorCount is non-zero.

// Emits the start of a write transaction on iDb (and temp), verifies its cookie; with
// setCheckpoint asks for a statement checkpoint.
void ombrexBeginWriteOperation(ParseContext *pParse, int setCheckpoint, int iDb);
// Commits at the end of the statement unless a transaction is open or a trigger is
// being coded.
void ombrexEndWriteOperation(ParseContext *pParse);
void ombrexCodeVerifySchema(ParseContext *pParse, int iDb);
void ombrexChangeCookie(Connection *db, VdbeProgram *v);
void ombrexOpenMasterTable(VdbeProgram *v, int iDb);

void ombrexStartTable(ParseContext *pParse, Token *first, Token *name, int isTemp,
                      int isView);
void ombrexAddColumn(ParseContext *pParse, Token *name);
void ombrexAddNotNull(ParseContext *pParse, int onError);
void ombrexAddColumnType(ParseContext *pParse, Token *first, Token *last);
void ombrexAddDefaultValue(ParseContext *pParse, Token *value, int minusFlag);
// Consumes: columns.
void ombrexAddPrimaryKey(ParseContext *pParse, IdList *columns, int onError);
void ombrexAddCollateType(ParseContext *pParse, int sortType);
// Returns: SORT_TEXT when the type text contains blob, clob, char or text (ignoring
// case), else SORT_NUMERIC.
int ombrexCollateType(const char *zType, int nType);
// Does not consume select (the grammar frees it afterwards).
void ombrexEndTable(ParseContext *pParse, Token *end, Select *select);
// Consumes: select.
void ombrexCreateView(ParseContext *pParse, Token *first, Token *name, Select *select,
                      int isTemp);
// Returns: 0 on success, non-zero after an error.
int ombrexViewGetColumnNames(ParseContext *pParse, Table *pTable);
Table *ombrexTableFromToken(ParseContext *pParse, Token *name);
void ombrexDropTable(ParseContext *pParse, Token *name, int isView);

void ombrexBeginTransaction(ParseContext *pParse, int onError);
void ombrexCommitTransaction(ParseContext *pParse);
void ombrexRollbackTransaction(ParseContext *pParse);
// VACUUM; name may be null.
void ombrexVacuum(ParseContext *pParse, Token *name);

// ---- Indices and foreign keys ------------------------------------------------

// A null table list means the table under construction; a null column list means its
// last column. Consumes: table, columns.
void ombrexCreateIndex(ParseContext *pParse, Token *name, SrcList *table, IdList *columns,
                       int onError, Token *start, Token *end);
// Consumes: name.
void ombrexDropIndex(ParseContext *pParse, SrcList *name);
// Consumes: fromColumns, toColumns.
void ombrexCreateForeignKey(ParseContext *pParse, IdList *fromColumns, Token *toTable,
                            IdList *toColumns, int flags);
void ombrexDeferForeignKey(ParseContext *pParse, int isDeferred);

#endif  // OMBREX_BUILD_H
