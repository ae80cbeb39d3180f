// Schema records: lookups across main, temp and attached databases, the
// missing-table messages, freeing tables with their indices, the index-removal rule,
// and the schema reset with its compaction of the database array.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "engine_test.h"
#include "sql/build.h"
#include "sql/expr.h"
#include "util/hash.h"
#include "api/main.h"
#include "util/testhooks.h"
#include "sql/trigger.h"
#include "util/util.h"
#include "vm/vdbe.h"

namespace {

// Checks the schema code against records built by hand instead of by running SQL. The fixture
// holds a connection whose database array starts as its two static entries; the helpers hang
// tables, indices, foreign keys and triggers on an entry and enter them in its hashes, and the
// tests then call the library and read those hashes, lists and flags back. TearDown does a full
// reset and compares the count of outstanding allocations, so a fixture test is also a leak check.
// Hash key lengths include the terminating zero, which is why keyLen adds one: "t" has length 2.
int keyLen(const char *z) { return (int)strlen(z) + 1; }

// A connection reduced to its database array and schema hashes. Attached entries
// get heap names, as ATTACH gives them; a non-null tree marks an open file.
struct SchemaFixture : ombrex_test::EngineTest {
  Connection db{};
  int fakeTree = 0;

  void SetUp() override {
    db.dbs = db.staticDbs;
    db.upcalls = &ombrexLibraryUpcalls;
    db.dbCount = 2;
    initEntry(0, "main");
    initEntry(1, "temp");
  }
  void TearDown() override {
    ombrexResetInternalSchema(&db, 0);
    for (int i = 2; i < db.dbCount; i++) ombrexFree(db.dbs[i].name);
    if (db.dbs != db.staticDbs) ombrexFree(db.dbs);
  }
  void initEntry(int i, const char *name) {
    DatabaseEntry *e = &db.dbs[i];
    memset(e, 0, sizeof(*e));
    e->name = (char *)name;
    e->tree = (Tree *)&fakeTree;
    ombrexHashInit(&e->tables, KEY_STRING, 0);
    ombrexHashInit(&e->indices, KEY_STRING, 0);
    ombrexHashInit(&e->triggers, KEY_STRING, 0);
    ombrexHashInit(&e->foreignKeys, KEY_STRING, 1);
    e->entryFlags = DBE_SCHEMA_LOADED;
  }
  // Grows the array to n entries on the heap; entries 2.. are attached databases.
  void attach(int n) {
    DatabaseEntry *dbs = (DatabaseEntry *)ombrexMalloc(n * (long long)sizeof(DatabaseEntry));
    ASSERT_NE(nullptr, dbs);
    memcpy(dbs, db.dbs, db.dbCount * sizeof(DatabaseEntry));
    if (db.dbs != db.staticDbs) ombrexFree(db.dbs);
    db.dbs = dbs;
    for (int i = db.dbCount; i < n; i++) {
      initEntry(i, nullptr);
      db.dbs[i].name = ombrexStrDup(("aux" + std::to_string(i)).c_str());
    }
    db.dbCount = n;
  }

  // Makes a one-column table and hands it to the hash, from where a reset frees it. Fields not set
  // here, such as the index, trigger and foreign key lists, must read as null because the other
  // helpers chain onto them, so this relies on ombrexMalloc returning zeroed memory.
  Table *addTable(int iDb, const char *name, const char *columnName = "c") {
    Table *t = (Table *)ombrexMalloc(sizeof(Table));
    t->name = ombrexStrDup(name);
    t->dbIndex = (uint8_t)iDb;
    t->rowidColumn = -1;
    t->columnCount = 1;
    t->columns = (Column *)ombrexMalloc(sizeof(Column));
    // The three texts are separate heap copies, so the count in TearDown shows if freeing a table
    // misses one.
    t->columns[0].name = ombrexStrDup(columnName);
    t->columns[0].declType = ombrexStrDup("TEXT");
    t->columns[0].defaultValue = ombrexStrDup("0");
    // Null is the result for a name that is new to this hash; anything else means the test added
    // the same table twice.
    EXPECT_EQ(nullptr, ombrexHashInsert(&db.dbs[iDb].tables, t->name, keyLen(t->name), t));
    return t;
  }
  // An index record in one block (record, column numbers, name), put at the head of
  // its table's list; entered in the hash unless told otherwise.
  Index *addIndex(Table *t, const char *name, bool enterInHash = true) {
    size_t n = strlen(name) + 1;
    // For "i1" this is the record, one int and three bytes. A single free releases them all.
    Index *idx = (Index *)ombrexMalloc(sizeof(Index) + sizeof(int) + n);
    // The column number goes before the name because an int placed after a text of arbitrary
    // length could be misaligned.
    idx->columns = (int *)(idx + 1);
    idx->name = (char *)(idx->columns + 1);
    memcpy(idx->name, name, n);
    idx->columnCount = 1;
    idx->table = t;
    idx->dbIndex = t->dbIndex;
    // Insertion at the head means the newest index comes first: adding a, b, c gives the list c,
    // b, a.
    idx->next = t->indices;
    t->indices = idx;
    if (enterInHash) ombrexHashInsert(&db.dbs[t->dbIndex].indices, idx->name, keyLen(name), idx);
    return idx;
  }
  // Reads one database's hash directly, so a test can tell an entry there from one that
  // ombrexFindIndex would find in another database.
  Index *hashedIndex(int iDb, const char *name) {
    return (Index *)ombrexHashFind(&db.dbs[iDb].indices, name, keyLen(name));
  }
  // A foreign key in one block, entered under its referenced table name.
  void addForeignKey(Table *from, const char *toTable) {
    size_t n = strlen(toTable) + 1;
    ForeignKey *fk = (ForeignKey *)ombrexMalloc(sizeof(ForeignKey) + n);
    fk->toTable = (char *)(fk + 1);
    memcpy(fk->toTable, toTable, n);
    fk->fromTable = from;
    // Chains the key into its table's own list as well as the hash, so both routes lead to the
    // same record.
    fk->nextFrom = from->foreignKeys;
    from->foreignKeys = fk;
    ombrexHashInsert(&db.dbs[from->dbIndex].foreignKeys, fk->toTable, (int)n, fk);
  }
  Trigger *addTrigger(Table *t, const char *name) {
    // Builds a trigger with two steps and a heap part in each, so that freeing it has to walk the
    // step list, the expressions, the select and the owned tokens.
    Trigger *tr = (Trigger *)ombrexMalloc(sizeof(Trigger));
    tr->name = ombrexStrDup(name);
    tr->tableName = ombrexStrDup(t->name);
    tr->dbIndex = tr->tableDbIndex = t->dbIndex;
    tr->when = ombrexExpr(TK_NULL, nullptr, nullptr, nullptr);
    tr->nameToken.text = ombrexStrDup(name);
    tr->nameToken.length = (unsigned)strlen(name);
    // Marks the text as belonging to the token, so it is freed together with the trigger.
    tr->nameToken.owned = 1;
    TriggerStep *step = (TriggerStep *)ombrexMalloc(sizeof(TriggerStep));
    step->op = TK_DELETE;
    step->target.text = ombrexStrDup(t->name);
    step->target.owned = 1;
    step->where = ombrexExpr(TK_NULL, nullptr, nullptr, nullptr);
    step->next = (TriggerStep *)ombrexMalloc(sizeof(TriggerStep));
    step->next->op = TK_SELECT;
    // Even with null parts the select allocates a result list holding a star, so the step owns a
    // small tree.
    step->next->select =
        ombrexSelectNew(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, -1, 0);
    tr->steps = step;
    tr->next = t->triggers;
    t->triggers = tr;
    ombrexHashInsert(&db.dbs[t->dbIndex].triggers, tr->name, keyLen(name), tr);
    return tr;
  }
  // One table of each kind of content in database iDb.
  void populate(int iDb, const std::string &prefix) {
    Table *t = addTable(iDb, (prefix + "t").c_str());
    addIndex(t, (prefix + "i1").c_str());
    addIndex(t, (prefix + "i2").c_str());
    addForeignKey(t, "parent");
    addTrigger(t, (prefix + "tr").c_str());
    Table *v = addTable(iDb, (prefix + "v").c_str());
    // A view is a table record with a select attached. It is the second entry in the tables hash,
    // hence the tests expect tableCount 2 after one populate.
    v->viewSelect = ombrexSelectNew(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, -1, 0);
  }
  int tableCount(int iDb) { return db.dbs[iDb].tables.count; }
};

// Without a database name temp is searched before main, so "ABC" finds the temp table although
// main has "Abc". With a name only that database is searched, and an unknown name gives null.
TEST_F(SchemaFixture, TempShadowsMainAndNamesIgnoreCase) {
  Table *mainT = addTable(0, "Abc");
  Table *tempT = addTable(1, "abc");
  // Attaching after the first two tables exist also checks that they survive the move to a heap
  // array.
  attach(3);
  Table *auxT = addTable(2, "only_aux");
  Index *mainIdx = addIndex(mainT, "Idx");

  struct Case { const char *name, *database; Table *want; } cases[] = {
      {"ABC", nullptr, tempT},   {"abc", "MAIN", mainT},    {"abc", "temp", tempT},
      {"only_AUX", nullptr, auxT}, {"only_aux", "aux2", auxT}, {"only_aux", "main", nullptr},
      {"abc", "nosuch", nullptr}, {"missing", nullptr, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.name) + " in " + (c.database ? c.database : "(any)"));
    EXPECT_EQ(c.want, ombrexFindTable(&db, c.name, c.database));
  }
  // Temp has no such index, so the unqualified search goes on to main.
  EXPECT_EQ(mainIdx, ombrexFindIndex(&db, "IDX", nullptr));
  EXPECT_EQ(mainIdx, ombrexFindIndex(&db, "idx", "main"));
  EXPECT_EQ(nullptr, ombrexFindIndex(&db, "idx", "temp"));
}

TEST_F(SchemaFixture, LocateReportsMissingTables) {
  Table *t = addTable(0, "t1");
  ParseContext parse{};
  parse.conn = &db;
  EXPECT_EQ(t, ombrexLocateTable(&parse, "T1", nullptr));
  EXPECT_EQ(0, parse.errorCount);

  EXPECT_EQ(nullptr, ombrexLocateTable(&parse, "t2", nullptr));
  EXPECT_STREQ("no such table: t2", parse.errorMessage);
  // Only main and temp exist here. The message repeats the database name as it was asked for.
  EXPECT_EQ(nullptr, ombrexLocateTable(&parse, "t1", "aux"));
  EXPECT_STREQ("no such table: aux.t1", parse.errorMessage);
  EXPECT_EQ(2, parse.errorCount);
  // The message is heap memory that the test must release itself.
  ombrexFree(parse.errorMessage);

  std::string sql = "temp t1";
  // Both tokens point into sql: bytes 0 to 3 are "temp" and bytes 5 and 6 are "t1".
  Token dbTok{sql.c_str(), 0, 4}, name{sql.c_str() + 5, 0, 2};
  SrcList *from = ombrexSrcListAppend(nullptr, &name, nullptr);
  // The pointer was just freed, so it is cleared before another error can replace it.
  parse.errorMessage = nullptr;
  EXPECT_EQ(t, ombrexSrcListLookup(&parse, from));
  EXPECT_EQ(t, from->items[0].table);
  ombrexSrcListDelete(from);  // a schema table is not freed with the list
  // With two tokens the first is the database. The table lives in main, so asking for temp.t1 must
  // fail instead of falling back.
  from = ombrexSrcListAppend(nullptr, &dbTok, &name);
  EXPECT_EQ(nullptr, ombrexSrcListLookup(&parse, from));
  EXPECT_STREQ("no such table: temp.t1", parse.errorMessage);
  ombrexSrcListDelete(from);
  ombrexFree(parse.errorMessage);
  EXPECT_EQ(t, ombrexFindTable(&db, "t1", nullptr));
}

TEST_F(SchemaFixture, DeletingATableTakesItsIndicesOutOfTheHash) {
  Table *t = addTable(0, "t");
  addIndex(t, "i1");
  addIndex(t, "i2");
  // Another load of the schema left a different index of the same name in the hash:
  // removing this table's record must put that one back.
  Table *other = addTable(0, "other");
  Index *survivor = addIndex(other, "shared");
  addIndex(t, "shared", /*enterInHash=*/false);
  // The same name in another database's hash must not be touched by deleting the table in main.
  Index *tempIdx = addIndex(addTable(1, "tt"), "i1");

  // Storing null under a key removes the entry. The table has to leave the hash before it is
  // freed, or the reset in TearDown would find the dead record.
  ombrexHashInsert(&db.dbs[0].tables, "t", 2, nullptr);
  ombrexDeleteTable(&db, t);
  EXPECT_EQ(nullptr, hashedIndex(0, "i1"));
  EXPECT_EQ(nullptr, hashedIndex(0, "i2"));
  // The deleted table's own "shared" was never in the hash, so the entry found there is the other
  // table's and has to stay.
  EXPECT_EQ(survivor, hashedIndex(0, "shared"));
  EXPECT_EQ(tempIdx, hashedIndex(1, "i1"));
  EXPECT_EQ(tempIdx, ombrexFindIndex(&db, "i1", nullptr));
}

TEST_F(SchemaFixture, UnlinkIndexFromAnyPlaceInTheList) {
  Table *t = addTable(0, "t");
  Index *last = addIndex(t, "a");
  Index *middle = addIndex(t, "b");
  Index *first = addIndex(t, "c");
  // The list is c, b, a. Taking out b means the link in c must be redirected to a.
  ombrexUnlinkAndDeleteIndex(&db, middle);
  EXPECT_EQ(first, t->indices);
  EXPECT_EQ(last, first->next);
  EXPECT_EQ(nullptr, hashedIndex(0, "b"));
  // Removing the head takes the other path: the table's own list pointer has to move.
  ombrexUnlinkAndDeleteIndex(&db, first);
  EXPECT_EQ(last, t->indices);
  EXPECT_EQ(last, hashedIndex(0, "a"));
}

TEST_F(SchemaFixture, ResetOfOneDatabaseLeavesTheOthers) {
  attach(4);
  for (int i = 0; i < 4; i++) populate(i, "db" + std::to_string(i));
  // TearDown's full reset later drops this entry, so its name has to be freed by that reset: the
  // loop in TearDown stops at the smaller dbCount.
  db.dbs[3].tree = nullptr;  // detached, still in the array
  db.flags = FLAG_INITIALIZED | FLAG_INTERNAL_CHANGES;

  // A non-zero index resets that database alone and leaves the array as it is, even though entry 3
  // is detached. Zero asks for the full reset.
  ombrexResetInternalSchema(&db, 2);
  EXPECT_EQ(4, db.dbCount);
  EXPECT_EQ(0, tableCount(2));
  EXPECT_EQ(0, db.dbs[2].indices.count);
  EXPECT_EQ(0, db.dbs[2].triggers.count);
  EXPECT_EQ(0, db.dbs[2].foreignKeys.count);
  EXPECT_FALSE(db.dbs[2].entryFlags & DBE_SCHEMA_LOADED);
  for (int i : {0, 1, 3}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(2, tableCount(i));
    EXPECT_TRUE(db.dbs[i].entryFlags & DBE_SCHEMA_LOADED);
  }
  EXPECT_STREQ("aux3", db.dbs[3].name);
  EXPECT_EQ(0u, db.flags & FLAG_INITIALIZED);
  EXPECT_NE(0u, db.flags & FLAG_INTERNAL_CHANGES);  // kept by a one-database reset
}

TEST_F(SchemaFixture, FullResetCompactsTheArray) {
  attach(5);
  for (int i = 0; i < 5; i++) populate(i, "db" + std::to_string(i));
  db.dbs[2].tree = nullptr;  // detached: dropped by the reset
  db.flags = FLAG_INITIALIZED | FLAG_INTERNAL_CHANGES;

  ombrexResetInternalSchema(&db, 0);
  EXPECT_EQ(0u, db.flags & (FLAG_INITIALIZED | FLAG_INTERNAL_CHANGES));
  ASSERT_EQ(4, db.dbCount);
  // Four entries do not fit the static pair, so the array stays on the heap.
  EXPECT_NE(db.staticDbs, db.dbs);
  EXPECT_STREQ("main", db.dbs[0].name);
  EXPECT_STREQ("temp", db.dbs[1].name);
  // Entry 2 is gone, so aux3 and aux4 each moved down one place; main and temp keep theirs.
  EXPECT_STREQ("aux3", db.dbs[2].name);
  EXPECT_STREQ("aux4", db.dbs[3].name);
  EXPECT_EQ(nullptr, db.dbs[4].name);  // the vacated tail is cleared
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(0, tableCount(i));
    // Searches all databases, since table names no longer match slots after the move: "db3t" was
    // in the entry that is now 2.
    EXPECT_EQ(nullptr, ombrexFindTable(&db, ("db" + std::to_string(i) + "t").c_str(), nullptr));
  }

  // The schema can be filled again, then everything attached is closed.
  populate(2, "again");
  db.dbs[2].tree = nullptr;
  db.dbs[3].tree = nullptr;
  ombrexResetInternalSchema(&db, 0);
  EXPECT_EQ(2, db.dbCount);
  // With only main and temp left the entries return to the static storage, and TearDown has no
  // array to free.
  EXPECT_EQ(db.staticDbs, db.dbs);
  EXPECT_STREQ("main", db.dbs[0].name);
  EXPECT_STREQ("temp", db.dbs[1].name);
}

TEST_F(SchemaFixture, CommitKeepsChangesRollbackDiscardsThem) {
  populate(0, "m");
  db.nextCookie = 42;
  db.flags = FLAG_INITIALIZED | FLAG_INTERNAL_CHANGES;
  ombrexCommitInternalChanges(&db);
  // Committing stores the pending cookie in main's entry: nextCookie 42 becomes its schemaCookie.
  EXPECT_EQ(42, db.dbs[0].schemaCookie);
  EXPECT_EQ(0u, db.flags & FLAG_INTERNAL_CHANGES);

  // With the change flag clear the rollback does nothing, so both tables and the initialized flag
  // remain.
  ombrexRollbackInternalChanges(&db);  // nothing changed since the commit
  EXPECT_EQ(2, tableCount(0));
  EXPECT_NE(0u, db.flags & FLAG_INITIALIZED);

  // Setting the flag by hand stands for an uncommitted schema change; the rollback then acts as a
  // full reset.
  db.flags |= FLAG_INTERNAL_CHANGES;
  ombrexRollbackInternalChanges(&db);
  EXPECT_EQ(0, tableCount(0));
  EXPECT_EQ(0u, db.flags & (FLAG_INITIALIZED | FLAG_INTERNAL_CHANGES));
}

TEST_F(SchemaFixture, ProgramIsMadeOnceAndIndexKeysGetTheirTypes) {
  ParseContext parse{};
  parse.conn = &db;
  VdbeProgram *v = ombrexGetVdbe(&parse);
  ASSERT_NE(nullptr, v);
  EXPECT_EQ(v, ombrexGetVdbe(&parse));
  // The new program is also at the head of the connection's program list.
  EXPECT_EQ(v, db.programs);

  Table *t = addTable(0, "t");
  // addTable made room for one column only. The two added ones are cleared so that their texts are
  // null when the table is freed.
  t->columns = (Column *)ombrexRealloc(t->columns, 3 * sizeof(Column));
  memset(&t->columns[1], 0, 2 * sizeof(Column));
  t->columnCount = 3;
  t->columns[0].sortOrder = SORT_TEXT;
  t->columns[1].sortOrder = SORT_NUMERIC;
  t->columns[2].sortOrder = SORT_TEXT | SORT_DESC;
  Index *idx = addIndex(t, "i");
  idx->columnCount = 1;
  // Column 2 is descending text. The descending bit must not alter the letter, so the key type is
  // still "t".
  idx->columns[0] = 2;

  ombrexAddIdxKeyType(v, idx);  // an empty program has no operation to take it
  ombrexVdbeAddOp(v, OP_MakeIdxKey, 1, 0);
  ombrexAddIdxKeyType(v, idx);
  EXPECT_STREQ("t", v->ops[0].p3);
  EXPECT_EQ(P3K_OWNED, v->ops[0].p3kind);

  // Built apart from the table's list and the hash, so nothing else frees it.
  Index *wide = (Index *)ombrexMalloc(sizeof(Index) + 3 * sizeof(int));
  wide->columns = (int *)(wide + 1);
  wide->columnCount = 3;
  // Columns 1, 0, 2 are numeric, text and descending text, which gives "ntt": the letters follow
  // the index's column order, not the table's.
  wide->columns[0] = 1;
  wide->columns[1] = 0;
  wide->columns[2] = 2;
  wide->table = t;
  ombrexAddIdxKeyType(v, wide);  // replaces the p3 of the last operation
  EXPECT_STREQ("ntt", v->ops[0].p3);
  ombrexFree(wide);
  // The program must go before TearDown, which would otherwise count its memory as a leak.
  ombrexVdbeDelete(v);
}

TEST(SchemaRecords, DestructorsAcceptNullAndNameCopiesAreDequoted) {
  ombrexDeleteTable(nullptr, nullptr);
  ombrexDeleteTrigger(nullptr);
  ombrexDeleteTriggerStep(nullptr);
  ombrexUnlinkAndDeleteIndex(nullptr, nullptr);
  std::string sql = "[My Table]";
  Token t{sql.c_str(), 0, (unsigned)sql.size()};
  // The ten bytes of the token become the eight of the bare name, in a heap copy the caller frees.
  char *z = ombrexTableNameFromToken(&t);
  EXPECT_STREQ("My Table", z);
  ombrexFree(z);
  EXPECT_EQ(nullptr, ombrexTableNameFromToken(nullptr));
}

TEST(SchemaRecords, ErrorMsgCountsAndReplaces) {
  ParseContext parse{};
  ombrexErrorMsg(&parse, "first %s", "one");
  ombrexErrorMsg(&parse, "no such table: %s.%s", "aux", "t");
  EXPECT_EQ(2, parse.errorCount);
  EXPECT_STREQ("no such table: aux.t", parse.errorMessage);
  std::string sql = "FROM x";
  Token t{sql.c_str(), 0, 4};
  ombrexErrorMsg(&parse, "near \"%T\": syntax error", &t);  // the engine's own conversion
  EXPECT_STREQ("near \"FROM\": syntax error", parse.errorMessage);
  EXPECT_EQ(3, parse.errorCount);
  ombrexFree(parse.errorMessage);
}

}  // namespace

namespace {

class TriggerSteps : public ombrex_test::EngineTest {};

// Trigger steps keep private copies: the SQL text and the given trees may go.
TEST_F(TriggerSteps, CopyTheirPartsAndFreeTheOriginals) {
  std::string sql = "t1 x 1";
  Token table{sql.c_str(), 0, 2}, col{sql.c_str() + 3, 0, 1}, one{sql.c_str() + 5, 0, 1};

  TriggerStep *ins = ombrexTriggerInsertStep(
      &table, ombrexIdListAppend(nullptr, &col),
      ombrexExprListAppend(nullptr, ombrexExpr(TK_INTEGER_LITERAL, nullptr, nullptr, &one), nullptr),
      nullptr, CONFLICT_REPLACE);
  TriggerStep *upd = ombrexTriggerUpdateStep(
      &table, ombrexExprListAppend(nullptr, ombrexExpr(TK_INTEGER_LITERAL, nullptr, nullptr, &one), &col),
      ombrexExpr(TK_IDENTIFIER, nullptr, nullptr, &col), CONFLICT_DEFAULT);
  TriggerStep *del = ombrexTriggerDeleteStep(&table, nullptr);
  TriggerStep *sel = ombrexTriggerSelectStep(
      ombrexSelectNew(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, -1, 0));
  sql.assign(sql.size(), '#');

  ASSERT_TRUE(ins && upd && del && sel);
  EXPECT_EQ(TK_INSERT, ins->op);
  EXPECT_EQ(CONFLICT_REPLACE, ins->conflict);
  EXPECT_TRUE(ins->target.owned);
  EXPECT_STREQ("t1", ins->target.text);
  EXPECT_STREQ("x", ins->idList->items[0].name);
  EXPECT_EQ('1', ins->exprList->items[0].expr->token.text[0]);
  EXPECT_EQ(TK_UPDATE, upd->op);
  EXPECT_STREQ("x", upd->exprList->items[0].name);
  EXPECT_EQ('x', upd->where->token.text[0]);
  EXPECT_EQ(TK_DELETE, del->op);
  EXPECT_EQ(CONFLICT_DEFAULT, del->conflict);
  EXPECT_EQ(TK_SELECT, sel->op);
  EXPECT_EQ(CONFLICT_DEFAULT, sel->conflict);
  ASSERT_NE(nullptr, sel->select);

  ins->next = upd;
  upd->next = del;
  del->next = sel;
  ombrexDeleteTriggerStep(ins);
  EXPECT_EQ(OutstandingAtStart(), ombrexTestMallocOutstanding);
}

}  // namespace
