// CREATE and DROP of tables, views and indices: the stored schema rows, the in-memory
// records they leave, and every refusal with its message.
#include <gtest/gtest.h>

#include <string>

#include "sql/build.h"
#include "api/main.h"
#include "sql_runner.h"

using ombrex_test::MemoryDb;

namespace {

// Each row is one refusal: setup builds the schema, then sql must return exactly want, the full
// text with its error code and message. An empty setup means the case needs no schema of its own.
// The rows are initialised by position, so the order of the members matters; name serves only to
// label a failure.
struct Case {
  const char *name;
  const char *setup;
  const char *sql;
  const char *want;
};

// A message repeats the name as the refused statement spells it, not as the schema holds it: with
// t in place, CREATE TABLE T(b) reports "table T", and t(a, A) reports "A". Both rows also show
// that names are compared without regard to case.
const Case kRefusals[] = {
    {"duplicate_column", "", "CREATE TABLE t(a, A)", "error: ERROR duplicate column name: A"},
    {"table_exists", "CREATE TABLE t(a)", "CREATE TABLE T(b)", "error: ERROR table T already exists"},
    {"name_of_an_index", "CREATE TABLE t(a); CREATE INDEX x ON t(a)", "CREATE TABLE x(a)",
     "error: ERROR there is already an index named x"},
    {"two_primary_keys", "", "CREATE TABLE t(a PRIMARY KEY, b, PRIMARY KEY(b))",
     "error: ERROR table \"t\" has more than one primary key"},
    {"drop_missing", "", "DROP TABLE nosuch", "error: ERROR no such table: nosuch"},
    {"drop_view_as_table", "CREATE TABLE t(a); CREATE VIEW v AS SELECT a FROM t", "DROP TABLE v",
     "error: ERROR use DROP VIEW to delete view v"},
    {"drop_table_as_view", "CREATE TABLE t(a)", "DROP VIEW t",
     "error: ERROR use DROP TABLE to delete table t"},
    {"drop_schema_table", "", "DROP TABLE ombrex_master",
     "error: ERROR table ombrex_master may not be dropped"},
    {"index_exists", "CREATE TABLE t(a); CREATE INDEX i ON t(a)", "CREATE INDEX i ON t(a)",
     "error: ERROR index i already exists"},
    {"index_named_as_table", "CREATE TABLE t(a)", "CREATE INDEX t ON t(a)",
     "error: ERROR there is already a table named t"},
    {"index_missing_column", "CREATE TABLE t(a)", "CREATE INDEX i ON t(b)",
     "error: ERROR table t has no column named b"},
    {"index_on_view", "CREATE TABLE t(a); CREATE VIEW v AS SELECT a FROM t",
     "CREATE INDEX i ON v(a)", "error: ERROR views may not be indexed"},
    {"index_on_schema_table", "", "CREATE INDEX i ON ombrex_master(name)",
     "error: ERROR table ombrex_master may not be indexed"},
    {"drop_missing_index", "", "DROP INDEX nosuch", "error: ERROR no such index: nosuch"},
    {"drop_constraint_index", "CREATE TABLE t(a UNIQUE)", "DROP INDEX '(t autoindex 1)'",
     "error: ERROR index associated with UNIQUE or PRIMARY KEY constraint cannot be dropped"},
    {"fk_unknown_column", "", "CREATE TABLE t(a, FOREIGN KEY(b) REFERENCES u(x))",
     "error: ERROR unknown column \"b\" in foreign key definition"},
    {"fk_count_mismatch", "", "CREATE TABLE t(a, b, FOREIGN KEY(a, b) REFERENCES u(x))",
     "error: ERROR number of columns in foreign key does not match the number of columns in "
     "the referenced table"},
    {"fk_column_two_targets", "", "CREATE TABLE t(a REFERENCES u(x, y))",
     "error: ERROR foreign key on a should reference only one column of table u"},
    {"modify_schema_table", "", "INSERT INTO ombrex_master VALUES(1,2,3,4,5)",
     "error: ERROR table ombrex_master may not be modified"},
    {"insert_into_view", "CREATE TABLE t(a); CREATE VIEW v AS SELECT a FROM t",
     "INSERT INTO v VALUES(1)", "error: ERROR cannot modify v because it is a view"},
    {"temp_clashes_with_main", "CREATE TABLE t(a)", "CREATE TEMP TABLE t(a)",
     "error: ERROR table t already exists"},
};

TEST_F(MemoryDb, DdlRefusals) {
  for (const Case &c : kRefusals) {
    SCOPED_TRACE(c.name);
    // The cases reuse the names t, v, i and x, so each one needs a fresh database. If a setup
    // fails, the loop stops here, as the refusals would otherwise be judged against the wrong
    // schema.
    ASSERT_NO_FATAL_FAILURE(Reopen(c.setup));
    EXPECT_EQ(c.want, Run(c.sql));
  }
}

TEST_F(MemoryDb, CreateTableStoresItsTextAndColumns) {
  // The type of b is spaced oddly on purpose: the stored statement must keep "varchar ( 10 )" as
  // typed, while the in-memory column holds it closed up as "varchar(10)".
  ASSERT_EQ("", Run("CREATE TABLE t1(a INTEGER PRIMARY KEY, b varchar ( 10 ) NOT NULL, "
                    "c DEFAULT -5, d CLOB)"));
  EXPECT_EQ("table|t1|t1|CREATE TABLE t1(a INTEGER PRIMARY KEY, b varchar ( 10 ) NOT NULL, "
            "c DEFAULT -5, d CLOB)",
            Run("SELECT type, name, tbl_name, sql FROM ombrex_master"));
  // The table was created as t1, so finding it as T1 shows that the lookup ignores case.
  Table *p = ombrexFindTable(db_, "T1", nullptr);
  ASSERT_NE(nullptr, p);
  // rowidColumn is a zero-based column number, so 0 here means column a. A table without such a
  // column has -1, as the next test checks.
  EXPECT_EQ(0, p->rowidColumn);
  EXPECT_EQ(nullptr, p->indices);  // the INTEGER PRIMARY KEY is the rowid, not an index
  EXPECT_STREQ("varchar(10)", p->columns[1].declType);
  // The sort order follows from the declared type: varchar and CLOB compare as text, INTEGER as a
  // number.
  EXPECT_EQ(SORT_TEXT, p->columns[1].sortOrder);
  EXPECT_EQ(SORT_NUMERIC, p->columns[0].sortOrder);
  EXPECT_EQ(SORT_TEXT, p->columns[3].sortOrder);
  // The default is kept as text, its sign included.
  EXPECT_STREQ("-5", p->columns[2].defaultValue);
  // A table has storage of its own and so a root page; a view is stored with 0 instead.
  EXPECT_NE(0, p->rootPage);
}

TEST_F(MemoryDb, ConstraintIndicesGetGeneratedNamesAndReplaceComesLast) {
  // INT PRIMARY KEY, unlike INTEGER PRIMARY KEY, does not make the column the rowid, so it needs
  // an index like the two UNIQUE columns. The numbers follow the declarations: 1 for a, 2 for b, 3
  // for c.
  ASSERT_EQ("", Run("CREATE TABLE t(a INT PRIMARY KEY, b UNIQUE ON CONFLICT REPLACE, c UNIQUE)"));
  // These indices come from constraints and have no CREATE INDEX text of their own, so their sql
  // column is NULL.
  EXPECT_EQ("index|(t autoindex 1)|NULL\nindex|(t autoindex 2)|NULL\nindex|(t autoindex 3)|NULL",
            Run("SELECT type, name, sql FROM ombrex_master WHERE type = 'index' ORDER BY name"));
  Table *p = ombrexFindTable(db_, "t", nullptr);
  ASSERT_NE(nullptr, p);
  std::string order;
  for (Index *i = p->indices; i; i = i->next) order += std::string(i->name) + ";";
  // Index 2, the REPLACE one, stands last although index 3 was made after it. Conflict checks
  // depend on this: a REPLACE check may delete rows, so the checks that can refuse the new row
  // have to come first.
  EXPECT_EQ("(t autoindex 3);(t autoindex 1);(t autoindex 2);", order);
  EXPECT_EQ(-1, p->rowidColumn);
}

TEST_F(MemoryDb, CreateIndexFillsFromExistingRowsAndChecksUniqueness) {
  // Both rows hold 'x' in column a, so a unique index on it must fail while a plain one can be
  // built.
  Run("CREATE TABLE t(k INTEGER PRIMARY KEY, a); INSERT INTO t VALUES(1, 'x');"
      "INSERT INTO t VALUES(2, 'x');");
  EXPECT_EQ("error: CONSTRAINT indexed columns are not unique", Run("CREATE UNIQUE INDEX u ON t(a)"));
  // The failed build must leave nothing behind, neither the in-memory record nor, in the next
  // check, a row in the schema table.
  EXPECT_EQ(nullptr, ombrexFindIndex(db_, "u", nullptr));
  EXPECT_EQ("0", Run("SELECT count(*) FROM ombrex_master WHERE type = 'index'"));
  ASSERT_EQ("", Run("CREATE INDEX i ON t(a, k)"));
  // The rowid column is stored in the keys: the index finds rows by it.
  EXPECT_EQ("2", Run("SELECT k FROM t WHERE a = 'x' AND k = 2"));
  // A drop has to clear the same two places: the stored row and the in-memory record.
  ASSERT_EQ("", Run("DROP INDEX i"));
  EXPECT_EQ("", Run("SELECT name FROM ombrex_master WHERE type = 'index'"));
  EXPECT_EQ(nullptr, ombrexFindIndex(db_, "i", nullptr));
}

TEST_F(MemoryDb, QuotedIndexNameIsDequoted) {
  Run("CREATE TABLE t(a)");
  ASSERT_EQ("", Run("CREATE INDEX \"my index\" ON t(a)"));
  // The record is filed under the bare name, so the lookup passes it without the quotes.
  EXPECT_NE(nullptr, ombrexFindIndex(db_, "my index", nullptr));
  EXPECT_EQ("", Run("DROP INDEX \"my index\""));
}

TEST_F(MemoryDb, CreateTableAsSelectCopiesRowsAndWritesQuotedText) {
  Run("CREATE TABLE t1(a, b); INSERT INTO t1 VALUES(1, 2); INSERT INTO t1 VALUES(3, 4)");
  ASSERT_EQ("", Run("CREATE TABLE t2 AS SELECT a, b+1 FROM t1"));
  // The second column takes the text of its expression as its name. As b+1 is not a plain
  // identifier, it must be quoted for the stored text to parse again; a needs no quotes.
  EXPECT_EQ("CREATE TABLE t2(a,'b+1')", Run("SELECT sql FROM ombrex_master WHERE name = 't2'"));
  EXPECT_EQ("1|3\n3|5", Run("SELECT * FROM t2"));
  // A name with quotes and a semicolon stays one quoted name; keywords are quoted too.
  ASSERT_EQ("", Run("CREATE TABLE 'x''; DROP TABLE t1; --' AS SELECT a AS 'select', "
                    "b AS a_very_long_column_name_number_one FROM t1"));
  // The quote inside the table name stays doubled in the stored text. This longer column list is
  // also written one name to a line, where t2 above had its columns on a single line.
  EXPECT_EQ("CREATE TABLE 'x''; DROP TABLE t1; --'(\n  'select',\n"
            "  a_very_long_column_name_number_one\n)",
            Run("SELECT sql FROM ombrex_master WHERE type = 'table' AND name LIKE 'x%'"));
  // Both rows of t1 are still there, so the DROP TABLE inside the name never ran as a statement.
  EXPECT_EQ("2", Run("SELECT count(*) FROM t1"));
}

// The columns of CREATE TABLE ... AS SELECT compare as its stored text declares them
// (no type: numerically), before the schema is read back and after.
TEST_F(MemoryDb, CreateTableAsSelectColumnsCompareAsTheirStoredText) {
  // The values 3 and 10 tell the two orders apart: as numbers the maximum is 10 and the minimum 3,
  // but as text '10' sorts before '3' and the two would change places.
  Run("CREATE TABLE b(y); INSERT INTO b VALUES(3); INSERT INTO b VALUES(10);"
      "CREATE TABLE m AS SELECT y FROM b");
  const char *kQuery = "SELECT max(y), min(y), typeof(y) FROM m";
  EXPECT_EQ("10|3|numeric", Run(kQuery));
  // A rolled-back schema change makes the next statement read the schema again.
  ASSERT_EQ("", Run("BEGIN; CREATE TABLE zz(a); ROLLBACK"));
  // The columns of m now come from its stored text rather than from the SELECT that made it, and
  // the answer must not change.
  EXPECT_EQ("10|3|numeric", Run(kQuery));
}

TEST_F(MemoryDb, ViewStoresItsTextWithoutTrailingSemicolons) {
  Run("CREATE TABLE t(a, b); INSERT INTO t VALUES(1, 2)");
  ASSERT_EQ("", Run("CREATE VIEW v AS SELECT * FROM t ;; "));
  // The spaces and semicolons after t are cut from the stored text. A view holds no rows, hence
  // root page 0.
  EXPECT_EQ("view|0|CREATE VIEW v AS SELECT * FROM t",
            Run("SELECT type, rootpage, sql FROM ombrex_master WHERE name = 'v'"));
  EXPECT_EQ("1|2", Run("SELECT * FROM v"));
  Table *p = ombrexFindTable(db_, "v", nullptr);
  ASSERT_NE(nullptr, p);
  // This is checked after the SELECT from v, since a view's columns can be unset until a statement
  // uses it, as the next test shows.
  EXPECT_EQ(2, p->columnCount);
}

TEST_F(MemoryDb, DropTableRemovesItsRowsIndicesAndViewColumns) {
  // The closing SELECT makes v work out its columns, so that there is a count of 1 for the drop to
  // reset.
  Run("CREATE TABLE t(a UNIQUE, b); CREATE INDEX tb ON t(b); CREATE TABLE keep(x);"
      "CREATE VIEW v AS SELECT x FROM keep; SELECT * FROM v;");
  // The pointer is used again after DROP TABLE, so the test relies on the record of v staying in
  // place while only its columns are cleared.
  Table *v = ombrexFindTable(db_, "v", nullptr);
  ASSERT_EQ(1, v->columnCount);
  ASSERT_EQ("", Run("DROP TABLE t"));
  // Three names must go together: t, its index tb and the index made for the UNIQUE constraint.
  EXPECT_EQ("keep\nv", Run("SELECT name FROM ombrex_master ORDER BY name"));
  EXPECT_EQ(nullptr, ombrexFindIndex(db_, "tb", nullptr));
  EXPECT_EQ(nullptr, ombrexFindTable(db_, "t", nullptr));
  // The view reads keep, not t, and is reset all the same: the drop does not spare views that have
  // nothing to do with the dropped table.
  EXPECT_EQ(0, v->columnCount);  // recomputed on next use
  // The result is empty because keep has no rows; compiling the statement is enough to bring the
  // column count back to 1.
  EXPECT_EQ("", Run("SELECT * FROM v"));
  EXPECT_EQ(1, v->columnCount);
}

TEST_F(MemoryDb, TempTableLivesInTheTempDatabase) {
  Run("CREATE TABLE t(a)");
  ASSERT_EQ("", Run("CREATE TEMP TABLE tt(a UNIQUE); INSERT INTO tt VALUES('temp')"));
  EXPECT_EQ("temp", Run("SELECT a FROM tt"));
  EXPECT_EQ("table|tt\nindex|(tt autoindex 1)",
            Run("SELECT type, name FROM ombrex_temp_master ORDER BY type DESC"));
  // Only t is counted: the temp table and its index leave no row in the main schema table.
  EXPECT_EQ("1", Run("SELECT count(*) FROM ombrex_master"));
  Table *p = ombrexFindTable(db_, "tt", nullptr);
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(1, p->dbIndex);
  // An index has to live in the same database as its table, here number 1, the temp database.
  EXPECT_EQ(1, p->indices->dbIndex);
  ASSERT_EQ("", Run("DROP TABLE tt"));
  EXPECT_EQ("", Run("SELECT name FROM ombrex_temp_master"));
}

TEST_F(MemoryDb, ForeignKeysAreRecordedButNotEnforced) {
  ASSERT_EQ("", Run("CREATE TABLE c(p REFERENCES par(id) ON DELETE CASCADE, q, "
                    "FOREIGN KEY(q, p) REFERENCES par(x, y) DEFERRABLE INITIALLY DEFERRED)"));
  // The hash is keyed by the name of the referenced table, which need not exist. The length 4
  // counts the terminating zero of "par".
  ForeignKey *fk = (ForeignKey *)ombrexHashFind(&db_->dbs[0].foreignKeys, "par", 4);
  ASSERT_NE(nullptr, fk);
  EXPECT_EQ(1, fk->columnCount);
  EXPECT_EQ(0, fk->isDeferred);
  EXPECT_EQ(ACTION_CASCADE, fk->deleteAction);
  // There is no ON UPDATE clause, so the update action falls back to RESTRICT.
  EXPECT_EQ(ACTION_RESTRICT, fk->updateAction);
  EXPECT_STREQ("id", fk->columns[0].toColumn);
  // Both keys refer to par and so share one hash entry; nextTo leads from the first to the second.
  ForeignKey *fk2 = fk->nextTo;
  ASSERT_NE(nullptr, fk2);
  EXPECT_EQ(2, fk2->columnCount);
  EXPECT_EQ(1, fk2->isDeferred);
  // FOREIGN KEY(q, p) lists q first, and q is column 1 of the table, so the first pair maps column
  // 1 to x.
  EXPECT_EQ(1, fk2->columns[0].fromColumn);
  EXPECT_STREQ("x", fk2->columns[0].toColumn);
  EXPECT_EQ("", Run("INSERT INTO c VALUES(1, 2)"));  // no table par: never checked
  ASSERT_EQ("", Run("DROP TABLE c"));
  EXPECT_EQ(nullptr, ombrexHashFind(&db_->dbs[0].foreignKeys, "par", 4));
}

TEST_F(MemoryDb, SchemaCookieChangesOncePerTransaction) {
  int before = db_->dbs[0].schemaCookie;
  // The transaction is left open so that the pending cookie can be read before the commit.
  Run("BEGIN; CREATE TABLE a(x); CREATE TABLE b(y);");
  int pending = db_->nextCookie;
  EXPECT_NE(before, pending);
  Run("COMMIT");
  // Two tables were created, yet the committed cookie is the single value that was pending before
  // COMMIT.
  EXPECT_EQ(pending, db_->dbs[0].schemaCookie);
  EXPECT_EQ(0u, db_->flags & FLAG_INTERNAL_CHANGES);
}

}  // namespace
