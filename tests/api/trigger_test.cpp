// Triggers: when they fire, what NEW and OLD hold, what RAISE does to the statement and
// the transaction, INSTEAD OF triggers writing through views, and the life of a trigger
// in the schema (its row, DROP, DROP TABLE, rollback, reload).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sql/build.h"
#include "api/main.h"
#include "sql_runner.h"

using ombrex_test::MemoryDb;

namespace {

// Every case starts from these two tables; the log shows what the triggers did.
const char kTables[] = "CREATE TABLE t(a, b); CREATE TABLE log(x);";

// One row of a test table. The setup must run without output; sql may hold several statements,
// whose rows are joined by newlines in the order they run, so want can mix the results of several
// SELECTs.
struct Case {
  const char *name;
  const char *setup;  // after kTables
  const char *sql;
  const char *want;
};

// Fixture that adds t and log to a new in-memory database. Tests that loop over cases call
// TearDown and SetUp themselves to get a new database for each case.
class Triggers : public MemoryDb {
 protected:
  void SetUp() override {
    MemoryDb::SetUp();
    ASSERT_EQ("", Run(kTables));
  }
  // A fatal failure in the setup returns from this helper alone: the case's own statement is
  // skipped, but the calling loop goes on to the next case.
  void check(const Case &c) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ("", Run(c.setup));
    EXPECT_EQ(c.want, Run(c.sql));
  }
};

const Case kFiring[] = {
    {"after_insert_sees_new",
     "CREATE TRIGGER r AFTER INSERT ON t BEGIN INSERT INTO log VALUES(new.a || '-' || new.b); END;",
     "INSERT INTO t VALUES(1, 2); INSERT INTO t SELECT a + 1, b FROM t; SELECT x FROM log",
     "1-2\n2-2"},
    {"before_insert_rowid_not_chosen_yet",
     "CREATE TRIGGER r BEFORE INSERT ON t BEGIN INSERT INTO log VALUES(new.rowid); END;",
     "INSERT INTO t VALUES(1, 2); INSERT INTO t(rowid, a) VALUES(50, 3); SELECT x FROM log",
     "-1\n50"},
    {"after_insert_rowid_is_the_new_one",
     "CREATE TRIGGER r AFTER INSERT ON t BEGIN INSERT INTO log VALUES(new.rowid); END;",
     "INSERT INTO t(rowid, a) VALUES(7, 1); INSERT INTO t VALUES(2, 2); SELECT x FROM log", "7\n8"},
    {"integer_primary_key_through_new",
     "CREATE TABLE k(id INTEGER PRIMARY KEY, v);"
     "CREATE TRIGGER r AFTER INSERT ON k BEGIN INSERT INTO log VALUES(new.id || ':' || new.v); END;",
     "INSERT INTO k VALUES(5, 'x'); INSERT INTO k(v) VALUES('y'); SELECT x FROM log",
     "5:x\n6:y"},
    {"before_insert_runs_before_the_row_exists",
     "CREATE TRIGGER r BEFORE INSERT ON t BEGIN INSERT INTO log SELECT count(*) FROM t; END;",
     "INSERT INTO t VALUES(1, 1); INSERT INTO t VALUES(2, 2); SELECT x FROM log", "0\n1"},
    {"update_sees_old_and_new",
     "INSERT INTO t VALUES(1, 10); INSERT INTO t VALUES(2, 20);"
     "CREATE TRIGGER r AFTER UPDATE ON t BEGIN "
     "INSERT INTO log VALUES(old.a || ':' || old.b || '>' || new.a || ':' || new.b); END;",
     "UPDATE t SET b = b + 1 WHERE a = 2; SELECT x FROM log", "2:20>2:21"},
    {"before_update_sees_table_unchanged",
     "INSERT INTO t VALUES(1, 10);"
     "CREATE TRIGGER r BEFORE UPDATE ON t BEGIN INSERT INTO log SELECT b FROM t; END;",
     "UPDATE t SET b = 11; SELECT x FROM log", "10"},
    {"delete_sees_old_per_row",
     "INSERT INTO t VALUES(1, 10); INSERT INTO t VALUES(2, 20); INSERT INTO t VALUES(3, 30);"
     "CREATE TRIGGER r BEFORE DELETE ON t BEGIN INSERT INTO log VALUES('b' || old.a); END;"
     "CREATE TRIGGER s AFTER DELETE ON t BEGIN INSERT INTO log VALUES('a' || old.a); END;",
     "DELETE FROM t WHERE a <> 2; SELECT x FROM log", "b1\na1\nb3\na3"},
    {"delete_without_where_still_fires",
     "INSERT INTO t VALUES(1, 10); INSERT INTO t VALUES(2, 20);"
     "CREATE TRIGGER r AFTER DELETE ON t BEGIN INSERT INTO log VALUES(old.b); END;",
     "DELETE FROM t; SELECT x FROM log; SELECT count(*) FROM t", "10\n20\n0"},
    {"event_must_match",
     "CREATE TRIGGER r AFTER DELETE ON t BEGIN INSERT INTO log VALUES('d'); END;",
     "INSERT INTO t VALUES(1, 1); UPDATE t SET a = 2; SELECT count(*) FROM log", "0"},
    {"update_of_fires_only_for_its_columns",
     "INSERT INTO t VALUES(1, 1);"
     "CREATE TRIGGER r AFTER UPDATE OF B ON t BEGIN INSERT INTO log VALUES(new.a || new.b); END;",
     "UPDATE t SET a = 2; UPDATE t SET b = 3; UPDATE t SET a = 4, b = 5; SELECT x FROM log",
     "23\n45"},
    {"when_false_or_null_skips",
     "CREATE TRIGGER r AFTER INSERT ON t WHEN new.b > 1 BEGIN INSERT INTO log VALUES(new.a); END;",
     "INSERT INTO t VALUES(1, 0); INSERT INTO t VALUES(2, NULL); INSERT INTO t VALUES(3, 5);"
     "SELECT x FROM log",
     "3"},
    {"when_reads_old_on_delete",
     "INSERT INTO t VALUES(1, 'keep'); INSERT INTO t VALUES(2, 'log');"
     "CREATE TRIGGER r AFTER DELETE ON t WHEN old.b = 'log' BEGIN INSERT INTO log VALUES(old.a); END;",
     "DELETE FROM t; SELECT x FROM log", "2"},
    {"steps_run_in_order",
     "CREATE TRIGGER r AFTER INSERT ON t BEGIN INSERT INTO log VALUES(1); UPDATE log SET x = x + 10;"
     " INSERT INTO log VALUES(2); DELETE FROM log WHERE x = 2; SELECT * FROM log; END;",
     "INSERT INTO t VALUES(0, 0); SELECT x FROM log", "11"},
    {"for_each_statement_never_runs",
     "CREATE TRIGGER r AFTER INSERT ON t FOR EACH STATEMENT BEGIN INSERT INTO log VALUES(1); END;",
     "INSERT INTO t VALUES(1, 1); SELECT count(*) FROM log", "0"},
    {"trigger_does_not_fire_itself",
     "CREATE TRIGGER r AFTER INSERT ON t BEGIN INSERT INTO t VALUES(new.a + 100, 0); END;"
     "CREATE TRIGGER s AFTER INSERT ON t BEGIN INSERT INTO log VALUES(new.a); END;",
     "INSERT INTO t VALUES(1, 1); SELECT a FROM t ORDER BY a; SELECT x FROM log ORDER BY x",
     "1\n101\n1\n101"},
    {"mutual_recursion_stops",
     "CREATE TABLE u(y);"
     "CREATE TRIGGER r AFTER INSERT ON t BEGIN INSERT INTO u VALUES(new.a + 1); END;"
     "CREATE TRIGGER s AFTER INSERT ON u BEGIN INSERT INTO t VALUES(new.y + 1, 0); END;",
     "INSERT INTO t VALUES(1, 0); SELECT a FROM t ORDER BY a; SELECT y FROM u", "1\n3\n2"},
    {"nested_triggers_see_their_own_rows",
     "CREATE TABLE u(y);"
     "CREATE TRIGGER r AFTER INSERT ON t BEGIN INSERT INTO u VALUES(new.a * 2); END;"
     "CREATE TRIGGER s AFTER INSERT ON u BEGIN INSERT INTO log VALUES(new.y); END;",
     "INSERT INTO t VALUES(4, 0); SELECT x FROM log", "8"},
    {"when_subquery_reads_a_table",
     "CREATE TRIGGER r AFTER INSERT ON t WHEN (SELECT count(*) FROM log) < 2 BEGIN"
     " INSERT INTO log VALUES(new.a); END;",
     "INSERT INTO t VALUES(1, 0); INSERT INTO t VALUES(2, 0); INSERT INTO t VALUES(3, 0);"
     "SELECT x FROM log",
     "1\n2"},
    // A temporary trigger's steps name their tables without a database.
    {"temp_trigger_step_reaches_a_temp_table",
     "CREATE TEMP TABLE scratch(z);"
     "CREATE TEMP TRIGGER r AFTER INSERT ON t BEGIN INSERT INTO scratch VALUES(new.a); END;",
     "INSERT INTO t VALUES(4, 0); SELECT z FROM scratch", "4"},
    {"raise_ignore_leaves_only_the_innermost_statement",
     "CREATE TABLE u(y);"
     "CREATE TRIGGER r AFTER INSERT ON t BEGIN INSERT INTO u VALUES(new.a);"
     " INSERT INTO log VALUES(new.a); END;"
     "CREATE TRIGGER s BEFORE INSERT ON u WHEN new.y = 2 BEGIN SELECT RAISE(IGNORE); END;",
     "INSERT INTO t VALUES(1, 0); INSERT INTO t VALUES(2, 0);"
     "SELECT count(*) FROM t; SELECT y FROM u; SELECT x FROM log",
     "2\n1\n1\n2"},
    {"trigger_delete_of_a_later_row_skips_it",
     "INSERT INTO t VALUES(1, 0); INSERT INTO t VALUES(2, 0); INSERT INTO t VALUES(3, 0);"
     "CREATE TRIGGER r BEFORE DELETE ON t BEGIN DELETE FROM t WHERE a = 3;"
     " INSERT INTO log VALUES(old.a); END;",
     "DELETE FROM t; SELECT x FROM log LIMIT 2; SELECT count(*) FROM t", "1\n2\n0"},
};

TEST_F(Triggers, Firing) {
  for (const Case &c : kFiring) {
    SCOPED_TRACE(c.name);
    // Replaces the database that gtest's own SetUp, or the case before, has made. Without this the
    // tables and triggers of one case would still be there in the next, where names such as r are
    // used again.
    TearDown();
    SetUp();
    check(c);
  }
}

// RAISE and the conflict action of the firing statement. Each case's setup fills
// t with 1, 2, 3 and adds a trigger on log that reacts to new.x = 2.
const Case kRaise[] = {
    {"ignore_skips_the_row",
     "CREATE TRIGGER r BEFORE INSERT ON log WHEN new.x = 2 BEGIN SELECT RAISE(IGNORE); END;",
     "INSERT INTO log SELECT a FROM t; SELECT x FROM log", "1\n3"},
    {"ignore_in_before_delete_keeps_the_row",
     "INSERT INTO log SELECT a FROM t;"
     "CREATE TRIGGER r BEFORE DELETE ON log WHEN old.x = 2 BEGIN SELECT RAISE(IGNORE); END;",
     "DELETE FROM log; SELECT x FROM log", "2"},
    {"ignore_in_before_update_keeps_the_row",
     "INSERT INTO log SELECT a FROM t;"
     "CREATE TRIGGER r BEFORE UPDATE ON log WHEN old.x = 2 BEGIN SELECT RAISE(IGNORE); END;",
     "UPDATE log SET x = x * 10; SELECT x FROM log", "10\n2\n30"},
    {"abort_undoes_the_statement",
     "CREATE TRIGGER r BEFORE INSERT ON log WHEN new.x = 2 BEGIN SELECT RAISE(ABORT, 'no two'); END;",
     "INSERT INTO log VALUES(0); INSERT INTO log SELECT a FROM t", "error: CONSTRAINT no two"},
    // Outside a transaction the statement's own transaction is rolled back whatever the
    // action; inside one FAIL keeps what the statement did before it.
    {"fail_keeps_the_rows_before",
     "CREATE TRIGGER r BEFORE INSERT ON log WHEN new.x = 2 BEGIN SELECT RAISE(FAIL, 'no two'); END;",
     "BEGIN; INSERT INTO log SELECT a FROM t", "error: CONSTRAINT no two"},
    {"message_is_dequoted",
     "CREATE TRIGGER r AFTER INSERT ON log BEGIN SELECT RAISE(ABORT, 'it''s two') WHERE new.x = 2; END;",
     "INSERT INTO log VALUES(2)", "error: CONSTRAINT it's two"},
    {"raise_in_a_step_expression",
     "CREATE TRIGGER r AFTER INSERT ON log BEGIN"
     " UPDATE t SET b = CASE WHEN new.x = 2 THEN RAISE(ABORT, 'bad') ELSE new.x END; END;",
     "INSERT INTO log VALUES(1); INSERT INTO log VALUES(2)", "error: CONSTRAINT bad"},
};

// What each RAISE case leaves in log after its statement.
const char *const kRaiseAfter[] = {"1\n3", "2", "10\n2\n30", "0", "1", "", "1"};

// Checks two things for each case: what the statement returns, and what is left in log after it,
// taken from kRaiseAfter at the same index.
TEST_F(Triggers, RaiseAndItsEffectOnTheStatement) {
  // The two arrays are matched by position, so a case added to one without the other must not
  // compile.
  static_assert(sizeof(kRaise) / sizeof(kRaise[0]) == sizeof(kRaiseAfter) / sizeof(kRaiseAfter[0]));
  for (size_t i = 0; i < sizeof(kRaise) / sizeof(kRaise[0]); i++) {
    SCOPED_TRACE(kRaise[i].name);
    TearDown();
    SetUp();
    ASSERT_EQ("", Run("INSERT INTO t VALUES(1, 0); INSERT INTO t VALUES(2, 0); INSERT INTO t VALUES(3, 0)"));
    check(kRaise[i]);
    // A separate query, because an error hides the rows that were kept. For the ABORT case log
    // holds 0, the row of the earlier statement; for FAIL inside BEGIN it holds 1, the row added
    // before new.x reached 2.
    EXPECT_EQ(kRaiseAfter[i], Run("SELECT x FROM log"));
  }
}

// Two triggers on the same table choose the outcome by value: a negative x raises ROLLBACK and
// zero raises ABORT, so both actions can be compared in the same database.
TEST_F(Triggers, RaiseInsideATransaction) {
  ASSERT_EQ("", Run("CREATE TRIGGER r BEFORE INSERT ON log WHEN new.x < 0 BEGIN"
                    " SELECT RAISE(ROLLBACK, 'negative'); END;"
                    "CREATE TRIGGER s BEFORE INSERT ON log WHEN new.x = 0 BEGIN"
                    " SELECT RAISE(ABORT, 'zero'); END;"));
  // ABORT undoes only the failing statement: the transaction goes on.
  ASSERT_EQ("", Run("BEGIN; INSERT INTO log VALUES(1)"));
  EXPECT_EQ("error: CONSTRAINT zero", Run("INSERT INTO log VALUES(0)"));
  // The COMMIT succeeds only because the ABORT left the transaction open; rows 1 and 2, from
  // before and after the failure, are both kept.
  EXPECT_EQ("", Run("INSERT INTO log VALUES(2); COMMIT"));
  EXPECT_EQ("1\n2", Run("SELECT x FROM log"));
  // ROLLBACK ends the whole transaction.
  ASSERT_EQ("", Run("BEGIN; INSERT INTO log VALUES(3)"));
  EXPECT_EQ("error: CONSTRAINT negative", Run("INSERT INTO log VALUES(-1)"));
  // Shows that RAISE(ROLLBACK) has closed the transaction: there is nothing left to commit, and
  // the 3 inserted after BEGIN is gone.
  EXPECT_EQ("error: ERROR cannot commit - no transaction is active", Run("COMMIT"));
  EXPECT_EQ("1\n2", Run("SELECT x FROM log"));
}

// u already holds 1, so a trigger step that inserts 1 collides. The three inserts below differ in
// where the conflict action comes from: nowhere, the firing statement, or the step.
TEST_F(Triggers, StepsTakeTheConflictActionOfTheFiringStatement) {
  ASSERT_EQ("", Run("CREATE TABLE u(y UNIQUE); INSERT INTO u VALUES(1);"
                    "CREATE TRIGGER r AFTER INSERT ON t BEGIN INSERT INTO u VALUES(new.a); END;"
                    "CREATE TRIGGER s AFTER INSERT ON log BEGIN INSERT OR IGNORE INTO u VALUES(new.x); END;"));
  EXPECT_EQ("error: CONSTRAINT column y is not unique", Run("INSERT INTO t VALUES(1, 0)"));
  // The collision happens in the trigger's step, yet the row of the firing INSERT is undone with
  // it.
  EXPECT_EQ("0", Run("SELECT count(*) FROM t"));
  // OR IGNORE of the statement overrides the step's default...
  EXPECT_EQ("", Run("INSERT OR IGNORE INTO t VALUES(1, 0)"));
  // IGNORE drops the step's duplicate row in u, while the outer row of t is stored.
  EXPECT_EQ("1", Run("SELECT count(*) FROM t"));
  // ...and a step's own action holds when the statement gives none.
  EXPECT_EQ("", Run("INSERT INTO log VALUES(1)"));
  EXPECT_EQ("1", Run("SELECT count(*) FROM log"));
}

// The trigger performs two inserts and one delete in log for a single insert into t. Neither the
// change count nor the last rowid may show that work.
TEST_F(Triggers, ChangeCountsLeaveOutTheTriggersRows) {
  ASSERT_EQ("", Run("CREATE TRIGGER r AFTER INSERT ON t BEGIN INSERT INTO log VALUES(1);"
                    " INSERT INTO log VALUES(2); DELETE FROM log WHERE x = 1; END"));
  ASSERT_EQ("", Run("INSERT INTO t(rowid, a) VALUES(40, 1)"));
  // The firing statement's one row counts; the three changes made by the steps do not.
  EXPECT_EQ(1, ombrex_changes(db_));
  // The rowid given to t, although the later inserts into log created rowids of their own.
  EXPECT_EQ(40, ombrex_last_insert_rowid(db_));
  EXPECT_EQ("2", Run("SELECT x FROM log"));
}

// The view stores nothing, so an effect on t can come only from the trigger steps. Each event
// needs its own INSTEAD OF trigger: INSERT and UPDATE work first, and DELETE is refused until vd
// exists.
TEST_F(Triggers, InsteadOfTriggersWriteThroughAView) {
  ASSERT_EQ("", Run("CREATE VIEW v AS SELECT a, b FROM t;"
                    "CREATE TRIGGER vi INSTEAD OF INSERT ON v BEGIN"
                    " INSERT INTO t VALUES(new.a, new.b); INSERT INTO log VALUES('i' || new.a); END;"
                    "CREATE TRIGGER vu INSTEAD OF UPDATE ON v BEGIN"
                    " UPDATE t SET b = new.b WHERE a = old.a; INSERT INTO log VALUES('u' || old.a); END;"));
  EXPECT_EQ("", Run("INSERT INTO v VALUES(1, 10); INSERT INTO v SELECT 2, 20"));
  // The view row (2, 20) gives old.a = 2 and new.b = 21, and the trigger uses them to update t.
  EXPECT_EQ("", Run("UPDATE v SET b = b + 1 WHERE a = 2"));
  EXPECT_EQ("1|10\n2|21", Run("SELECT * FROM t ORDER BY a"));
  EXPECT_EQ("i1\ni2\nu2", Run("SELECT x FROM log"));
  // No INSTEAD OF DELETE trigger: the view still refuses a DELETE.
  EXPECT_EQ("error: ERROR cannot modify v because it is a view", Run("DELETE FROM v"));
  ASSERT_EQ("", Run("CREATE TRIGGER vd INSTEAD OF DELETE ON v BEGIN DELETE FROM t WHERE a = old.a; END"));
  // The WHERE clause is tested on the view's rows: 21 is above 15 and 10 is not, so the trigger
  // runs for a = 2 alone.
  EXPECT_EQ("", Run("DELETE FROM v WHERE b > 15"));
  EXPECT_EQ("1|10", Run("SELECT * FROM t"));
  // DROP VIEW takes its triggers along.
  EXPECT_EQ("", Run("DROP VIEW v"));
  EXPECT_EQ("0", Run("SELECT count(*) FROM ombrex_master WHERE type = 'trigger'"));
  // The schema row and the trigger in memory are separate records, and DROP VIEW has to remove
  // both.
  EXPECT_EQ(0, db_->dbs[0].triggers.count);
}

// In some cases CREATE TRIGGER itself is refused; in others it succeeds in the setup and the
// firing statement fails. Names are compared without regard to case, so R collides with r even
// though the two are on different tables. The messages repeat a name as it was typed, quotes or
// database prefix included. DROP TRIGGER main.r does not fall back to the trigger r in temp.
const Case kRefusals[] = {
    {"duplicate_name", "CREATE TRIGGER r AFTER INSERT ON t BEGIN SELECT 1; END;",
     "CREATE TRIGGER R BEFORE DELETE ON log BEGIN SELECT 1; END", "error: ERROR trigger R already exists"},
    {"duplicate_quoted_name", "CREATE TRIGGER \"r 1\" AFTER INSERT ON t BEGIN SELECT 1; END;",
     "CREATE TRIGGER \"r 1\" AFTER INSERT ON t BEGIN SELECT 1; END",
     "error: ERROR trigger \"r 1\" already exists"},
    {"no_such_table", "", "CREATE TRIGGER r AFTER INSERT ON nosuch BEGIN SELECT 1; END",
     "error: ERROR no such table: nosuch"},
    {"system_table", "", "CREATE TRIGGER r AFTER INSERT ON ombrex_master BEGIN SELECT 1; END",
     "error: ERROR cannot create trigger on system table"},
    {"before_on_view", "CREATE VIEW v AS SELECT * FROM t;",
     "CREATE TRIGGER r BEFORE INSERT ON v BEGIN SELECT 1; END",
     "error: ERROR cannot create BEFORE trigger on view: v"},
    {"after_on_view", "CREATE VIEW v AS SELECT * FROM t;",
     "CREATE TRIGGER r AFTER DELETE ON main.v BEGIN SELECT 1; END",
     "error: ERROR cannot create AFTER trigger on view: main.v"},
    {"instead_of_on_table", "", "CREATE TRIGGER r INSTEAD OF UPDATE ON t BEGIN SELECT 1; END",
     "error: ERROR cannot create INSTEAD OF trigger on table: t"},
    {"drop_missing", "", "DROP TRIGGER nosuch", "error: ERROR no such trigger: nosuch"},
    {"drop_missing_in_database", "CREATE TEMP TRIGGER r AFTER INSERT ON t BEGIN SELECT 1; END;",
     "DROP TRIGGER main.r", "error: ERROR no such trigger: main.r"},
    {"raise_outside_a_trigger", "", "SELECT RAISE(IGNORE)",
     "error: ERROR RAISE() may only be used within a trigger-program"},
    {"raise_in_when", "",
     "CREATE TRIGGER r AFTER INSERT ON t WHEN RAISE(ABORT, 'w') BEGIN SELECT 1; END;"
     "INSERT INTO t VALUES(1, 1)",
     "error: CONSTRAINT w"},
    // Names in the WHEN clause and the steps are resolved when the trigger fires.
    {"bad_when_column_stops_the_firing_statement",
     "CREATE TRIGGER r AFTER INSERT ON t WHEN new.nosuch = 1 BEGIN SELECT 1; END;",
     "INSERT INTO t VALUES(1, 1)", "error: ERROR no such column: new.nosuch"},
    {"when_cannot_read_a_table",
     "CREATE TRIGGER r AFTER INSERT ON t WHEN log.x = 1 BEGIN SELECT 1; END;",
     "INSERT INTO t VALUES(1, 1)", "error: ERROR no such column: log.x"},
    {"old_is_absent_on_insert",
     "CREATE TRIGGER r AFTER INSERT ON t BEGIN INSERT INTO log VALUES(old.a); END;",
     "INSERT INTO t VALUES(1, 1)", "error: ERROR no such column: old.a"},
    {"step_on_missing_table",
     "CREATE TRIGGER r AFTER INSERT ON t BEGIN DELETE FROM gone; END;",
     "INSERT INTO t VALUES(1, 1); SELECT 'not reached'", "error: ERROR no such table: main.gone"},
    // The steps of a trigger in main name main's tables only.
    {"main_trigger_may_not_name_temp", "CREATE TEMP TABLE scratch(z);",
     "CREATE TRIGGER r AFTER INSERT ON t BEGIN INSERT INTO log SELECT z FROM temp.scratch; END",
     "error: ERROR trigger r cannot reference objects in database temp"},
    {"main_trigger_step_does_not_see_temp",
     "CREATE TEMP TABLE scratch(z);"
     "CREATE TRIGGER r AFTER INSERT ON t BEGIN INSERT INTO scratch VALUES(1); END;",
     "INSERT INTO t VALUES(1, 1)", "error: ERROR no such table: main.scratch"},
};

// Uses a new database for each case. The row count after the loop therefore speaks for the last
// case alone, whose INSERT INTO t failed in a trigger step.
TEST_F(Triggers, RefusalsAndTheirMessages) {
  for (const Case &c : kRefusals) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    check(c);
  }
  // A failed firing statement leaves the table as it was.
  EXPECT_EQ("0", Run("SELECT count(*) FROM t"));
}

// Follows a trigger into the schema tables: the row it gets, the database that holds the row, and
// EXPLAIN leaving everything as it was.
TEST_F(Triggers, StoredAsASchemaRow) {
  const char *sql = "CREATE TRIGGER r AFTER UPDATE OF b ON t WHEN new.b > 0 BEGIN\n"
                    "  INSERT INTO log VALUES(new.b);\nEND";
  // The semicolon is added here and is absent from the expected text below: the stored SQL runs
  // from CREATE to END, with its line breaks kept.
  ASSERT_EQ("", Run(std::string(sql) + ";"));
  // The root page is 0 because a trigger has no tree of its own.
  EXPECT_EQ(std::string("trigger|r|t|0|") + sql,
            Run("SELECT type, name, tbl_name, rootpage, sql FROM ombrex_master WHERE type = 'trigger'"));
  // The row goes to the temp schema table although t is in main, so the count for main below stays
  // 1.
  ASSERT_EQ("", Run("CREATE TEMP TRIGGER tr AFTER INSERT ON t BEGIN INSERT INTO log VALUES(1); END"));
  EXPECT_EQ("trigger|tr|t", Run("SELECT type, name, tbl_name FROM ombrex_temp_master"));
  EXPECT_EQ("1", Run("SELECT count(*) FROM ombrex_master WHERE type = 'trigger'"));
  // EXPLAIN shows the program and keeps the schema as it was.
  EXPECT_NE("", Run("EXPLAIN CREATE TRIGGER x AFTER INSERT ON t BEGIN SELECT 1; END"));
  EXPECT_NE("", Run("EXPLAIN DROP TRIGGER r"));
  // EXPLAIN of the CREATE added no x, and EXPLAIN of the DROP did not remove r.
  EXPECT_EQ("r\ntr", Run("SELECT name FROM ombrex_master WHERE type = 'trigger' UNION "
                         "SELECT name FROM ombrex_temp_master ORDER BY 1"));
  // The schema in memory must not hold x either. The key length 2 counts the terminating zero.
  EXPECT_EQ(nullptr, ombrexHashFind(&db_->dbs[0].triggers, "x", 2));
}

// The two triggers named r can exist together because one is in main and the other in temp. They
// log new.a with opposite signs, so the log tells which of them is still active.
TEST_F(Triggers, DropTriggerStopsItAndRemovesItsRow) {
  ASSERT_EQ("", Run("CREATE TRIGGER r AFTER INSERT ON t BEGIN INSERT INTO log VALUES(new.a); END;"
                    "CREATE TEMP TRIGGER r AFTER INSERT ON t BEGIN INSERT INTO log VALUES(-new.a); END;"
                    "CREATE TRIGGER keep AFTER INSERT ON t BEGIN INSERT INTO log VALUES(0); END;"));
  // The temp database is searched first.
  EXPECT_EQ("", Run("DROP TRIGGER r"));
  EXPECT_EQ("0", Run("SELECT count(*) FROM ombrex_temp_master"));
  EXPECT_EQ("", Run("INSERT INTO t VALUES(5, 0)"));
  // 0 comes from keep and 5 from main's r; a -5 would mean that the dropped temp trigger still
  // fired.
  EXPECT_EQ("0\n5", Run("SELECT x FROM log ORDER BY x"));
  EXPECT_EQ("", Run("DROP TRIGGER main.r"));
  EXPECT_EQ("keep", Run("SELECT name FROM ombrex_master WHERE type = 'trigger'"));
  // With both gone, the search through the databases finds nothing.
  EXPECT_EQ("error: ERROR no such trigger: r", Run("DROP TRIGGER r"));
  // The name is free again.
  EXPECT_EQ("", Run("CREATE TRIGGER r AFTER DELETE ON t BEGIN SELECT 1; END"));
}

// t has a trigger in main and one in temp, and dropping it must clear both databases. The trigger
// on log is there to show that other tables keep theirs.
TEST_F(Triggers, DropTableTakesItsTriggersAlong) {
  ASSERT_EQ("", Run("CREATE TRIGGER r AFTER INSERT ON t BEGIN INSERT INTO log VALUES(1); END;"
                    "CREATE TEMP TRIGGER tr AFTER INSERT ON t BEGIN INSERT INTO log VALUES(2); END;"
                    "CREATE TRIGGER other AFTER INSERT ON log BEGIN SELECT 1; END;"));
  EXPECT_EQ("", Run("DROP TABLE t"));
  EXPECT_EQ("other", Run("SELECT name FROM ombrex_master WHERE type = 'trigger'"));
  EXPECT_EQ("0", Run("SELECT count(*) FROM ombrex_temp_master"));
  // The lookups check the schema in memory, main at index 0 and temp at index 1. The key lengths 2
  // and 3 count the terminating zero.
  EXPECT_EQ(nullptr, ombrexHashFind(&db_->dbs[0].triggers, "r", 2));
  EXPECT_EQ(nullptr, ombrexHashFind(&db_->dbs[1].triggers, "tr", 3));
  // A new table of the name starts without triggers, and the names can be reused.
  EXPECT_EQ("", Run("CREATE TABLE t(a, b); INSERT INTO t VALUES(1, 1)"));
  // Both old triggers would have written to log on the insert into the new t.
  EXPECT_EQ("0", Run("SELECT count(*) FROM log"));
  EXPECT_EQ("", Run("CREATE TRIGGER r AFTER INSERT ON t BEGIN SELECT 1; END;"
                    "CREATE TEMP TRIGGER tr AFTER INSERT ON t BEGIN SELECT 1; END"));
}

// One transaction creates gone and drops keep, and the rollback has to reverse both, in the schema
// table and in what actually fires.
TEST_F(Triggers, RollbackUndoesCreateAndDrop) {
  ASSERT_EQ("", Run("CREATE TRIGGER keep AFTER INSERT ON t BEGIN INSERT INTO log VALUES('keep'); END"));
  ASSERT_EQ("", Run("BEGIN; CREATE TRIGGER gone AFTER INSERT ON t BEGIN INSERT INTO log VALUES('gone'); END;"
                    "DROP TRIGGER keep; ROLLBACK"));
  EXPECT_EQ("keep", Run("SELECT name FROM ombrex_master WHERE type = 'trigger'"));
  // Firing depends on the schema in memory, so this insert checks more than the schema row above:
  // keep must run and gone must not.
  EXPECT_EQ("", Run("INSERT INTO t VALUES(1, 1)"));
  EXPECT_EQ("keep", Run("SELECT x FROM log"));
}

// After the reload the triggers have to be rebuilt from their stored SQL, including the OF column
// list, the WHEN clause, the link to a view, and the link from a temp trigger to a table in main.
TEST_F(Triggers, ComeBackWhenTheSchemaIsReloaded) {
  ASSERT_EQ("", Run("CREATE VIEW v AS SELECT a FROM t;"
                    "CREATE TRIGGER r AFTER UPDATE OF b ON t WHEN new.b > 0 BEGIN"
                    " INSERT INTO log VALUES('r' || new.b); END;"
                    "CREATE TEMP TRIGGER tr BEFORE DELETE ON t BEGIN INSERT INTO log VALUES('tr' || old.a); END;"
                    "CREATE TRIGGER vi INSTEAD OF INSERT ON v BEGIN INSERT INTO t VALUES(new.a, 0); END;"
                    "INSERT INTO t VALUES(1, 0)"));
  ombrexResetInternalSchema(db_, 0);
  // The first UPDATE does not touch b and the second fails the WHEN test, so only the third logs,
  // as r3. The insert into v adds (7, 0) through vi, and the DELETE logs tr2.
  EXPECT_EQ("", Run("UPDATE t SET a = 2; UPDATE t SET b = -1; UPDATE t SET b = 3; INSERT INTO v VALUES(7);"
                    "DELETE FROM t WHERE a = 2"));
  EXPECT_EQ("r3\ntr2", Run("SELECT x FROM log"));
  EXPECT_EQ("7|0", Run("SELECT * FROM t"));
  // Looked up after the statements above, which have caused the schema to be loaded again. A
  // pointer taken before the reset could refer to a freed table.
  Table *pTab = ombrexFindTable(db_, "t", "main");
  ASSERT_NE(nullptr, pTab);
  int onTable = 0;
  for (::Trigger *p = pTab->triggers; p != nullptr; p = p->next) onTable++;
  // r and the temp trigger tr hang on t; vi belongs to the view and is not on this list.
  EXPECT_EQ(2, onTable);
  // Main holds r and vi. A trigger is counted in the database that stores it, so tr is counted
  // under temp although its table is in main.
  EXPECT_EQ(2, db_->dbs[0].triggers.count);
  EXPECT_EQ(1, db_->dbs[1].triggers.count);
}

// The trigger is owned by temp but linked from a table in main, so the two schemas have different
// lifetimes here. Logging with opposite signs shows which trigger ran and how often.
TEST_F(Triggers, TempTriggerOnAMainTableSurvivesAReloadOfTempAlone) {
  ASSERT_EQ("", Run("CREATE TEMP TRIGGER tr AFTER INSERT ON t BEGIN INSERT INTO log VALUES(new.a); END;"
                    "CREATE TRIGGER r AFTER INSERT ON t BEGIN INSERT INTO log VALUES(-new.a); END"));
  // Only the temp schema is thrown away and loaded again: the main table must not keep
  // the freed trigger on its list.
  ombrexResetInternalSchema(db_, 1);
  EXPECT_EQ("", Run("INSERT INTO t VALUES(3, 0)"));
  // One row from each trigger: tr is back after the reload and is not linked twice.
  EXPECT_EQ("-3\n3", Run("SELECT x FROM log ORDER BY x"));
  // Resets once more so that DROP TRIGGER is the first statement to meet the reloaded trigger.
  ombrexResetInternalSchema(db_, 1);
  EXPECT_EQ("", Run("DROP TRIGGER tr; INSERT INTO t VALUES(4, 0)"));
  // The last insert adds -4 but no 4: r still fires and tr is unlinked.
  EXPECT_EQ("-4\n-3\n3", Run("SELECT x FROM log ORDER BY x"));
}

// Builds a chain of tables in two halves. Eight levels still compile and run; sixteen exceed the
// limit on the program's size, and the insert is refused before it changes anything.
TEST_F(Triggers, FanOutThatMultipliesTheCodeIsRefused) {
  // Each trigger inserts twice into the next table: level i is coded 2^i times.
  auto level = [](int i) {
    // For i = 3 this creates f3 and a trigger r3 on f2 that inserts two rows into f3. Level i
    // needs the table of level i - 1, so the levels must be created in rising order.
    std::string n = std::to_string(i), prev = std::to_string(i - 1);
    return "CREATE TABLE f" + n + "(a); CREATE TRIGGER r" + n + " AFTER INSERT ON f" + prev +
           " BEGIN INSERT INTO f" + n + " VALUES(1); INSERT INTO f" + n + " VALUES(2); END;";
  };
  std::string sql = "CREATE TABLE f0(a);";
  for (int i = 1; i <= 8; i++) sql += level(i);
  ASSERT_EQ("", Run(sql));
  EXPECT_EQ("", Run("INSERT INTO f0 VALUES(0)"));
  // Eight doublings of a single row: 2^8 = 256.
  EXPECT_EQ("256", Run("SELECT count(*) FROM f8"));
  sql.clear();
  for (int i = 9; i <= 16; i++) sql += level(i);
  // Creating the deeper levels succeeds, because the steps are coded when a statement fires them
  // and not when the trigger is made.
  ASSERT_EQ("", Run(sql));
  // Sixteen levels need 2 + 4 + ... + 65536 = 131070 coded inserts, which passes 100000 even at
  // one operation each.
  EXPECT_EQ("error: ERROR triggers make the program too large (more than 100000 operations)",
            Run("INSERT INTO f0 VALUES(0)"));
  // The one row is from the first insert, which succeeded; the refused one added nothing.
  EXPECT_EQ("1", Run("SELECT count(*) FROM f0"));
}

// Shared between the test and the callback: calls collects the questions, and denyAction selects
// the one action to refuse. With -1 the statements in the first part of the test all go through.
struct Asked {
  std::vector<std::string> calls;  // "action:arg1:arg2:db:context"
  int denyAction = -1;
};

// Authorizer callback. It records each question before answering it, so a denied action is listed
// too.
int recordAuth(void *arg, int action, const char *a, const char *b, const char *db,
               const char *ctx) {
  auto *p = static_cast<Asked *>(arg);
  // Absent arguments arrive as null, which std::string cannot be built from; they are written as a
  // dash.
  auto s = [](const char *z) { return std::string(z ? z : "-"); };
  p->calls.push_back(std::to_string(action) + ":" + s(a) + ":" + s(b) + ":" + s(db) + ":" + s(ctx));
  return action == p->denyAction ? OMBREX_DENY : OMBREX_OK;
}

// Checks the questions put to the authorizer when a trigger is created, fired and dropped, and
// then that a denial stops the statement.
TEST_F(Triggers, AuthorizerIsAskedAndNamesTheTrigger) {
  Asked asked;
  ombrex_set_authorizer(db_, recordAuth, &asked);
  // Looks for an exact entry anywhere in the list, so neither the order of the questions nor
  // additional ones matter.
  auto has = [&](const std::string &call) {
    return std::find(asked.calls.begin(), asked.calls.end(), call) != asked.calls.end();
  };
  ASSERT_EQ("", Run("CREATE TRIGGER r AFTER INSERT ON t BEGIN INSERT INTO log VALUES(new.a); END"));
  EXPECT_TRUE(has("7:r:t:main:-"));
  // Creating a trigger also writes a row to the schema table, and that write is asked about
  // separately.
  EXPECT_TRUE(has("18:ombrex_master:-:main:-"));
  ASSERT_EQ("", Run("CREATE TEMP TRIGGER tr AFTER DELETE ON t BEGIN SELECT 1; END"));
  // A temp trigger is asked about under a different action number from one in main, with temp as
  // the database, although t itself is in main.
  EXPECT_TRUE(has("5:tr:t:temp:-"));
  // The body's accesses are made on behalf of the trigger.
  asked.calls.clear();
  ASSERT_EQ("", Run("INSERT INTO t VALUES(1, 2)"));
  // The last field is r here, where the entries for CREATE TRIGGER had a dash: the insert into log
  // is made by the trigger's body.
  EXPECT_TRUE(has("18:log:-:main:r"));
  // Reading new.a inside the body is reported as an access to column a of t.
  EXPECT_TRUE(has("20:t:a:main:r"));
  // Emptied so that the entries found next can only come from the DROP.
  asked.calls.clear();
  ASSERT_EQ("", Run("DROP TRIGGER tr"));
  EXPECT_TRUE(has("14:tr:t:temp:-"));
  EXPECT_TRUE(has("9:ombrex_temp_master:-:temp:-"));
  // From here on the callback refuses one chosen action and allows the others.
  asked.denyAction = OMBREX_ACTION_CREATE_TRIGGER;
  EXPECT_EQ("error: AUTH not authorized", Run("CREATE TRIGGER x AFTER INSERT ON t BEGIN SELECT 1; END"));
  asked.denyAction = OMBREX_ACTION_DROP_TRIGGER;
  EXPECT_EQ("error: AUTH not authorized", Run("DROP TRIGGER r"));
  // Removes the callback, which holds a pointer to the local asked, before the final query.
  ombrex_set_authorizer(db_, nullptr, nullptr);
  // Both denials took effect: x was not created and r was not dropped.
  EXPECT_EQ("r", Run("SELECT name FROM ombrex_master WHERE type = 'trigger'"));
}

}  // namespace
