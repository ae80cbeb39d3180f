// ATTACH and DETACH on in-memory databases: limits and messages, the database array
// after detaching, qualified names and the lookup order temp, main, attached, the
// schema stored in an attached database, and the name fixer's refusals.
//
// The grammar cannot create a table in an attached database, so a fixture builds the
// attached database's content on a second connection and moves that connection's tree
// into the attached entry; the schema is then loaded from the tree like a file's.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <utility>

#include "engine_test.h"
#include "storage/btree.h"
#include "sql/build.h"
#include "api/main.h"
#include "sql_runner.h"
#include "temp_dir.h"

using ombrex_test::MemoryDb;

namespace {

class Attach : public MemoryDb {
 protected:
  // Attaches an in-memory database as zName whose content is what setupSql creates.
  void AttachWith(const std::string &zName, const std::string &setupSql) {
    char *zErr = nullptr;
    ombrex *src = ombrex_open(":memory:", 0, &zErr);
    ASSERT_NE(nullptr, src) << (zErr ? zErr : "");
    ASSERT_EQ("", ombrex_test::Run(src, setupSql));
    ASSERT_EQ("", Run("ATTACH ':memory:' AS " + zName));
    int i = IndexOf(zName);
    ASSERT_GE(i, 2);
    std::swap(db_->dbs[i].tree, src->dbs[0].tree);
    ombrex_close(src);
    // The next statement loads every schema again, the moved tree's included.
    ombrexResetInternalSchema(db_, 0);
  }
  int IndexOf(const std::string &zName) {
    for (int i = 0; i < db_->dbCount; i++) {
      if (db_->dbs[i].name && ombrexStrICmp(db_->dbs[i].name, zName.c_str()) == 0) return i;
    }
    return -1;
  }
  // "0 main, 1 temp, 2 a, ..." from the array itself.
  std::string Names() {
    std::string out;
    for (int i = 0; i < db_->dbCount; i++) {
      if (i) out += ", ";
      out += std::to_string(i) + " " + (db_->dbs[i].name ? db_->dbs[i].name : "?");
    }
    return out;
  }
};

TEST_F(Attach, LimitsAndMessages) {
  for (int i = 0; i < 10; i++) {
    ASSERT_EQ("", Run("ATTACH ':memory:' AS d" + std::to_string(i))) << i;
  }
  EXPECT_EQ(12, db_->dbCount);
  EXPECT_EQ("error: ERROR too many attached databases - max 10",
            Run("ATTACH ':memory:' AS d10"));
  ASSERT_EQ("", Run("DETACH d3"));
  ASSERT_EQ("", Run("ATTACH DATABASE ':memory:' AS d10"));
  EXPECT_EQ(12, db_->dbCount);

  struct {
    const char *sql, *want;
  } cases[] = {
      {"ATTACH ':memory:' AS D0", "error: ERROR too many attached databases - max 10"},
      {"DETACH d10; ATTACH ':memory:' AS D0", "error: ERROR database D0 is already in use"},
      {"ATTACH ':memory:' AS main", "error: ERROR database main is already in use"},
      {"ATTACH ':memory:' AS \"Temp\"", "error: ERROR database Temp is already in use"},
      {"DETACH main", "error: ERROR cannot detach database main"},
      {"DETACH TEMP", "error: ERROR cannot detach database TEMP"},
      {"DETACH nosuch", "error: ERROR no such database: nosuch"},
      {"DETACH d3", "error: ERROR no such database: d3"},
      {"DETACH d", "error: ERROR no such database: d"},
      {"SELECT * FROM nosuch.t", "error: ERROR no such table: nosuch.t"},
      {"DETACH DATABASE D1", ""},
      {"EXPLAIN ATTACH ':memory:' AS x", "0|Halt|0|0|NULL"},
  };
  for (const auto &c : cases) EXPECT_EQ(c.want, Run(c.sql)) << c.sql;
  // EXPLAIN attached nothing.
  EXPECT_EQ(-1, IndexOf("x"));
  EXPECT_EQ("", Run("ATTACH ':memory:' AS x"));
  EXPECT_EQ("", Run("DETACH x; ATTACH ':memory:' AS k USING 'ignored'"));
  EXPECT_NE(-1, IndexOf("k"));
}

TEST_F(Attach, DetachMovesTheLastEntryIntoTheGap) {
  AttachWith("a", "CREATE TABLE t(v); INSERT INTO t VALUES('in a');");
  AttachWith("b", "CREATE TABLE t(v); INSERT INTO t VALUES('in b');");
  AttachWith("c", "CREATE TABLE t(v); CREATE INDEX tv ON t(v); INSERT INTO t VALUES('in c');");
  ASSERT_EQ("0 main, 1 temp, 2 a, 3 b, 4 c", Names());
  ASSERT_EQ("in c", Run("SELECT v FROM c.t"));

  ASSERT_EQ("", Run("DETACH a"));
  EXPECT_EQ("0 main, 1 temp, 2 c, 3 b", Names());
  EXPECT_EQ("0|main|NULL\n1|temp|NULL\n2|c|NULL\n3|b|NULL", Run("PRAGMA database_list"));
  // c's schema was reloaded under its new index: reads, writes and its index use it.
  EXPECT_EQ("", Run("INSERT INTO c.t VALUES('more')"));
  EXPECT_EQ("in c\nmore", Run("SELECT v FROM c.t ORDER BY v"));
  EXPECT_EQ("more", Run("SELECT v FROM c.t WHERE v='more'"));
  EXPECT_EQ("in b", Run("SELECT v FROM b.t"));
  EXPECT_EQ("error: ERROR no such table: a.t", Run("SELECT v FROM a.t"));

  // Detaching the last entry and then all of them; the array can grow again.
  ASSERT_EQ("", Run("DETACH b"));
  EXPECT_EQ("0 main, 1 temp, 2 c", Names());
  ASSERT_EQ("", Run("DETACH c"));
  EXPECT_EQ("0 main, 1 temp", Names());
  EXPECT_EQ("0|main|NULL\n1|temp|NULL", Run("PRAGMA database_list"));
  EXPECT_EQ("", Run("ATTACH ':memory:' AS c"));
  EXPECT_EQ("error: ERROR no such table: c.t", Run("SELECT v FROM c.t"));
}

TEST_F(Attach, LookupOrderIsTempMainThenAttached) {
  // A new table's name must be free in every database, so the names an attached
  // database shares with main and temp exist before it is attached.
  ASSERT_EQ("", Run("CREATE TABLE t(v); INSERT INTO t VALUES('main');"
                    "CREATE TEMP TABLE s(v); INSERT INTO s VALUES('temp');"));
  AttachWith("a", "CREATE TABLE t(v); INSERT INTO t VALUES('a');"
                  "CREATE TABLE s(v); INSERT INTO s VALUES('a');"
                  "CREATE TABLE u(v); INSERT INTO u VALUES('a');");
  AttachWith("b", "CREATE TABLE u(v); INSERT INTO u VALUES('b');"
                  "CREATE TABLE w(v); INSERT INTO w VALUES('b');");
  struct {
    const char *sql, *want;
  } cases[] = {
      {"SELECT v FROM t", "main"},
      {"SELECT v FROM s", "temp"},
      {"SELECT v FROM u", "a"},  // the first attached database that has it
      {"SELECT v FROM w", "b"},
      {"SELECT v FROM main.t", "main"},
      {"SELECT v FROM A.t", "a"},
      {"SELECT v FROM a.s", "a"},
      {"SELECT v FROM b.u", "b"},
      {"SELECT x.v, y.v, z.v FROM main.t AS x, a.t AS y, temp.s AS z", "main|a|temp"},
      {"SELECT v FROM main.u", "error: ERROR no such table: main.u"},
      {"SELECT v FROM temp.w", "error: ERROR no such table: temp.w"},
      {"SELECT name FROM a.ombrex_master ORDER BY name", "s\nt\nu"},
      {"CREATE TABLE u(v)", "error: ERROR table u already exists"},
  };
  for (const auto &c : cases) EXPECT_EQ(c.want, Run(c.sql)) << c.sql;
  ASSERT_EQ("", Run("DROP TABLE s"));  // the temp one
  EXPECT_EQ("a", Run("SELECT v FROM s"));
  // Writes reach the named database only.
  EXPECT_EQ("", Run("INSERT INTO a.t VALUES('a2'); UPDATE b.u SET v='b2'; DELETE FROM a.u"));
  EXPECT_EQ("a\na2\nb2\n0\nmain",
            Run("SELECT v FROM a.t ORDER BY v; SELECT v FROM b.u; "
                "SELECT count(*) FROM a.u; SELECT v FROM main.t"));
}

TEST_F(Attach, SchemaStoredInTheAttachedDatabase) {
  // The view and index stored in a refer to a's own t, even though main has a t too.
  ASSERT_EQ("", Run("CREATE TABLE t(v); INSERT INTO t VALUES('main')"));
  AttachWith("a",
             "CREATE TABLE t(v UNIQUE); INSERT INTO t VALUES('x'); INSERT INTO t VALUES('y');"
             "CREATE INDEX ti ON t(v);"
             "CREATE VIEW tv AS SELECT v FROM t WHERE v IN (SELECT v FROM t WHERE v<>'y');");
  struct {
    const char *sql, *want;
  } cases[] = {
      {"SELECT v FROM a.tv", "x"},
      {"SELECT v FROM tv", "x"},
      {"SELECT v FROM a.t WHERE v='y'", "y"},
      {"INSERT INTO a.t VALUES('x')", "error: CONSTRAINT column v is not unique"},
      {"SELECT type, name FROM a.ombrex_master ORDER BY name",
       "index|(t autoindex 1)\ntable|t\nindex|ti\nview|tv"},
      // Outside schema load an attached table gets no new index.
      {"CREATE INDEX t2 ON a.t(v)", "error: ERROR table t may not have indices added"},
  };
  for (const auto &c : cases) EXPECT_EQ(c.want, Run(c.sql)) << c.sql;
}

TEST_F(Attach, NameFixerRefusesOtherDatabases) {
  AttachWith("a", "CREATE TABLE t(v); INSERT INTO t VALUES('a');");
  ASSERT_EQ("", Run("CREATE TABLE m(v); INSERT INTO m VALUES('main');"
                    "CREATE TEMP TABLE tt(v); INSERT INTO tt VALUES('temp');"));
  struct {
    const char *sql, *want;
  } cases[] = {
      {"CREATE VIEW v1 AS SELECT * FROM temp.tt",
       "error: ERROR view v1 cannot reference objects in database temp"},
      {"CREATE VIEW v2 AS SELECT * FROM m WHERE v IN (SELECT v FROM a.t)",
       "error: ERROR view v2 cannot reference objects in database a"},
      {"CREATE VIEW v3 AS SELECT * FROM m UNION SELECT * FROM A.t",
       "error: ERROR view v3 cannot reference objects in database A"},
      {"CREATE VIEW v4 AS SELECT (SELECT v FROM temp.tt) FROM m",
       "error: ERROR view v4 cannot reference objects in database temp"},
      // An unqualified table is bound to main: tt lives in temp only.
      {"CREATE VIEW v5 AS SELECT * FROM tt", "error: ERROR no such table: main.tt"},
      {"CREATE VIEW v6 AS SELECT * FROM main.m", ""},
      {"SELECT * FROM v6", "main"},
      // Views in temp are not fixed and may read any database.
      {"CREATE TEMP VIEW tv AS SELECT a.t.v, m.v, tt.v FROM a.t, main.m, tt", ""},
      {"SELECT * FROM tv", "a|main|temp"},
  };
  for (const auto &c : cases) EXPECT_EQ(c.want, Run(c.sql)) << c.sql;
  EXPECT_EQ("v6", Run("SELECT name FROM ombrex_master WHERE type='view'"));
}

// A statement in the middle of its run keeps cursors open on the trees; DETACH waits
// until it is done instead of closing a tree under it.
TEST_F(Attach, DetachRefusedWhileAStatementRuns) {
  AttachWith("a", "CREATE TABLE t(v); INSERT INTO t VALUES(1); INSERT INTO t VALUES(2);");
  ombrex_vm *vm = nullptr;
  ASSERT_RC(OMBREX_OK, ombrex_compile(db_, "SELECT v FROM a.t", nullptr, &vm, nullptr));
  ASSERT_RC(OMBREX_ROW, ombrex_step(vm, nullptr, nullptr, nullptr));
  EXPECT_EQ("error: ERROR database a is in use by a running statement", Run("DETACH a"));
  ASSERT_RC(OMBREX_ROW, ombrex_step(vm, nullptr, nullptr, nullptr));
  ASSERT_RC(OMBREX_DONE, ombrex_step(vm, nullptr, nullptr, nullptr));
  EXPECT_EQ("", Run("DETACH a"));
  EXPECT_RC(OMBREX_OK, ombrex_finalize(vm, nullptr));
}

TEST_F(Attach, AuthorizerSeesAttachAndDetach) {
  struct Log {
    std::string calls;
    int answer = OMBREX_OK;
  } log;
  auto auth = [](void *arg, int action, const char *a1, const char *a2, const char *,
                 const char *) {
    auto *l = static_cast<Log *>(arg);
    if (action == OMBREX_ACTION_ATTACH || action == OMBREX_ACTION_DETACH) {
      l->calls += std::to_string(action) + ":" + (a1 ? a1 : "-") + ":" + (a2 ? a2 : "-") + ";";
      return l->answer;
    }
    return OMBREX_OK;
  };
  ombrex_set_authorizer(db_, auth, &log);
  EXPECT_EQ("", Run("ATTACH ':memory:' AS a; DETACH a"));
  EXPECT_EQ("24::memory::-;25:a:-;", log.calls);
  log.answer = OMBREX_DENY;
  EXPECT_EQ("error: AUTH not authorized", Run("ATTACH ':memory:' AS b"));
  log.answer = OMBREX_IGNORE;
  EXPECT_EQ("", Run("ATTACH ':memory:' AS b"));  // silently not attached
  EXPECT_EQ(-1, IndexOf("b"));
  log.answer = OMBREX_OK;
  ASSERT_EQ("", Run("ATTACH ':memory:' AS b"));
  log.answer = OMBREX_IGNORE;
  EXPECT_EQ("", Run("DETACH b"));
  EXPECT_EQ(2, IndexOf("b"));
}

}  // namespace

namespace {

// Database files in a temporary directory.
class AttachFiles : public ombrex_test::EngineTest {
 protected:
  void SetUp() override {
    db_ = Open("main.db");
    ASSERT_NE(nullptr, db_);
    ombrex *x = Open("x.db");
    ASSERT_NE(nullptr, x);
    ASSERT_EQ("", ombrex_test::Run(x, "CREATE TABLE t(a INTEGER PRIMARY KEY, b UNIQUE);"
                                     "INSERT INTO t VALUES(1, 'one'); INSERT INTO t VALUES(2, 'two');"
                                     "CREATE INDEX tb ON t(b); CREATE VIEW tv AS SELECT b FROM t;"));
    ombrex_close(x);
  }
  void TearDown() override { ombrex_close(db_); }
  ombrex *Open(const std::string &name) {
    return ombrex_open(dir_.File(name).c_str(), 0, nullptr);
  }
  std::string Run(const std::string &sql) { return ombrex_test::Run(db_, sql); }
  // ATTACH with the file's path quoted for SQL.
  std::string AttachFile(const std::string &file, const std::string &as) {
    return Run("ATTACH '" + dir_.File(file) + "' AS " + as);
  }
  ombrex_test::TempDir dir_;
  ombrex *db_ = nullptr;
};

TEST_F(AttachFiles, SchemaRowsAndTransactionsOfAnAttachedFile) {
  ASSERT_EQ("", AttachFile("x.db", "x"));
  EXPECT_EQ("one\ntwo", Run("SELECT * FROM x.tv ORDER BY b"));
  EXPECT_NE(std::string::npos, Run("PRAGMA database_list").find("\n2|x|" + dir_.File("x.db")));
  EXPECT_EQ("error: CONSTRAINT column b is not unique", Run("INSERT INTO x.t VALUES(3, 'one')"));

  // One transaction over both files: ROLLBACK undoes both, COMMIT keeps both.
  ASSERT_EQ("", Run("CREATE TABLE m(v); BEGIN; INSERT INTO m VALUES(1); "
                    "INSERT INTO x.t VALUES(3, 'three'); ROLLBACK"));
  EXPECT_EQ("0|2", Run("SELECT (SELECT count(*) FROM m), count(*) FROM x.t"));
  ASSERT_EQ("", Run("BEGIN; INSERT INTO m VALUES(1); INSERT INTO x.t VALUES(3, 'three'); COMMIT"));
  // Detaching would silently drop what an open transaction wrote to the file.
  ASSERT_EQ("", Run("BEGIN; INSERT INTO x.t VALUES(4, 'four')"));
  EXPECT_EQ("error: ERROR cannot detach database x within a transaction", Run("DETACH x"));
  ASSERT_EQ("", Run("COMMIT"));
  ASSERT_EQ("", Run("DETACH x"));
  EXPECT_EQ("error: ERROR no such table: x.t", Run("SELECT * FROM x.t"));

  ombrex *x = Open("x.db");
  ASSERT_NE(nullptr, x);
  EXPECT_EQ("three\nfour", ombrex_test::Run(x, "SELECT b FROM t WHERE a>=3 ORDER BY a"));
  ombrex_close(x);
  ASSERT_EQ("", AttachFile("x.db", "again"));
  EXPECT_EQ("2|two", Run("SELECT count(*), max(b) FROM again.t WHERE b > 'p'"));
  // The same file under a second name.
  ASSERT_EQ("", AttachFile("x.db", "twice"));
  EXPECT_EQ("4", Run("SELECT count(*) FROM twice.t"));
}

TEST_F(AttachFiles, FilesThatCannotBeAttached) {
  std::string missingDir = dir_.File("nosuch") + "/y.db";
  struct {
    std::string sql, want;
  } cases[] = {
      {"ATTACH '" + missingDir + "' AS y", "error: ERROR unable to open database: " + missingDir},
      // A new file holds no database yet.
      {"ATTACH '" + dir_.File("new.db") + "' AS n", "error: ERROR cannot attach empty database: n"},
      {"ATTACH '" + dir_.path() + "' AS d", "error: ERROR unable to open database: " + dir_.path()},
  };
  for (const auto &c : cases) EXPECT_EQ(c.want, Run(c.sql)) << c.sql;
  // Nothing of the failed attempts is left: the names are free, the count is 2.
  EXPECT_EQ(2, db_->dbCount);
  EXPECT_EQ("", AttachFile("x.db", "y"));
  EXPECT_EQ("", AttachFile("x.db", "n"));
  EXPECT_EQ("2", Run("SELECT count(*) FROM y.t"));
  EXPECT_NE(std::string::npos, Run("PRAGMA database_list").find("\n3|n|" + dir_.File("x.db")));
}

}  // namespace

namespace {

// A statement compiled before a DETACH names its database by index; when that index
// is gone, stepping it ends in an error rather than reading past the array.
// A statement compiled before the database list changed names databases by their old
// numbers: it stops with OMBREX_SCHEMA before touching any tree (exec then compiles it
// again), whether its database moved to another number, vanished, or another one came.
TEST_F(Attach, StatementCompiledBeforeTheDatabaseListChangedStopsWithSchema) {
  struct {
    const char *sql, *change, *after;
  } cases[] = {
      // c moves to a's number, which now names c: the old number 4 is no more.
      {"SELECT v FROM c.t", "DETACH a", "in c"},
      // a's number now names c: the statement must not read or write c instead.
      {"SELECT v FROM a.t", "DETACH a", "error: ERROR no such table: a.t"},
      {"INSERT INTO a.t VALUES('new')", "DETACH a", "error: ERROR no such table: a.t"},
      // b was last: its number 3 is no more.
      {"SELECT v FROM b.t", "DETACH b", "error: ERROR no such table: b.t"},
      // c moves into a's slot; the write must reach neither a nor c.
      {"INSERT INTO c.t VALUES('new')", "DETACH a", ""},
      {"INSERT INTO b.t VALUES('new')", "DETACH b", "error: ERROR no such table: b.t"},
      // A new database changes no number, but the statement is compiled afresh too.
      {"SELECT v FROM b.t", "ATTACH ':memory:' AS d", "in b"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.sql) + " / " + c.change);
    AttachWith("a", "CREATE TABLE t(v); INSERT INTO t VALUES('in a');");
    AttachWith("b", "CREATE TABLE t(v); INSERT INTO t VALUES('in b');");
    AttachWith("c", "CREATE TABLE t(v); INSERT INTO t VALUES('in c');");
    ombrex_vm *vm = nullptr;
    ASSERT_RC(OMBREX_OK, ombrex_compile(db_, c.sql, nullptr, &vm, nullptr));
    ASSERT_EQ("", Run(c.change));
    EXPECT_RC(OMBREX_ERROR, ombrex_step(vm, nullptr, nullptr, nullptr));
    char *zErr = nullptr;
    EXPECT_RC(OMBREX_SCHEMA, ombrex_finalize(vm, &zErr));
    EXPECT_STREQ("database schema has changed", zErr);
    ombrex_freemem(zErr);
    // Nothing was written anywhere.
    for (const char *zDb : {"a", "b", "c"}) {
      if (IndexOf(zDb) < 0) continue;
      EXPECT_EQ(std::string("in ") + zDb, Run(std::string("SELECT v FROM ") + zDb + ".t")) << zDb;
    }
    // Run again, the statement is compiled against the list as it is now.
    EXPECT_EQ(c.after, Run(c.sql));
    for (const char *zDb : {"a", "b", "c", "d"}) {
      if (IndexOf(zDb) >= 0) Run(std::string("DETACH ") + zDb);
    }
  }
}

}  // namespace

namespace {

// Sets the file format level stored in a database file.
void SetFormat(const std::string &path, int level) {
  ombrex *db = ombrex_open(path.c_str(), 0, nullptr);
  ASSERT_NE(nullptr, db);
  Tree *tree = db->dbs[0].tree;
  int meta[META_COUNT] = {0};
  ASSERT_RC(OMBREX_OK, ombrexBtreeBeginTrans(tree));
  ASSERT_RC(OMBREX_OK, ombrexBtreeGetMeta(tree, meta));
  meta[META_FILE_FORMAT] = level;
  ASSERT_RC(OMBREX_OK, ombrexBtreeUpdateMeta(tree, meta));
  ASSERT_RC(OMBREX_OK, ombrexBtreeCommit(tree));
  ombrex_close(db);
}

TEST_F(AttachFiles, FileFormatLevelsMustMatch) {
  SetFormat(dir_.File("x.db"), 3);
  EXPECT_EQ("error: ERROR incompatible file format in auxiliary database: x",
            AttachFile("x.db", "x"));
  EXPECT_EQ(2, db_->dbCount);
  EXPECT_EQ("0", Run("SELECT count(*) FROM ombrex_master"));  // the connection goes on

  // A main database of an older level takes no attachments at all.
  ombrex_close(db_);
  db_ = nullptr;
  ombrex *old = Open("old.db");
  ASSERT_NE(nullptr, old);
  ASSERT_EQ("", ombrex_test::Run(old, "CREATE TABLE t(a)"));
  ombrex_close(old);
  SetFormat(dir_.File("old.db"), 3);
  SetFormat(dir_.File("x.db"), 4);
  db_ = Open("old.db");
  ASSERT_NE(nullptr, db_);
  EXPECT_EQ("error: ERROR cannot attach auxiliary databases to an older format master database",
            AttachFile("x.db", "x"));
}

}  // namespace

namespace {

// An attached file that a later schema load refuses (here: emptied behind the
// connection's back) stays without a tree; the loads that follow, and ATTACH and
// DETACH of other databases, go on working around it.
TEST_F(AttachFiles, AttachedFileRefusedByALaterLoad) {
  ASSERT_EQ("", AttachFile("x.db", "x"));
  ASSERT_EQ("2", Run("SELECT count(*) FROM x.t"));
  ASSERT_EQ(0, truncate(dir_.File("x.db").c_str(), 0));
  // A rolled-back schema change makes the next statement load every schema again.
  ASSERT_EQ("", Run("BEGIN; CREATE TABLE m(a); ROLLBACK"));
  EXPECT_EQ("error: FORMAT cannot attach empty database: x", Run("SELECT 1"));
  struct {
    const char *sql, *want;
  } cases[] = {
      {"SELECT 1", "1"},
      {"ATTACH ':memory:' AS y", ""},
      {"ATTACH ':memory:' AS z", ""},
      {"DETACH y", ""},
      {"SELECT count(*) FROM x.t", "error: ERROR no such table: x.t"},
      {"DETACH x", "error: ERROR no such database: x"},
      {"CREATE TABLE m(a); SELECT count(*) FROM m", "0"},
  };
  for (const auto &c : cases) EXPECT_EQ(c.want, Run(c.sql)) << c.sql;
}

}  // namespace
