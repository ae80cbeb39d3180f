// PRAGMA through the library on an in-memory database: query and setting forms, the
// value words, the stored defaults in the meta values, temporary storage, the flag
// pragmas, schema listings, the integrity check, unknown names and the authorizer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/btree.h"
#include "sql/build.h"
#include "api/main.h"
#include "sql_runner.h"
#include "util/testhooks.h"

using ombrex_test::MemoryDb;

namespace {

// Column names (and declared types when given) of the first callback, then the rows.
struct Captured {
  // Set on the first callback even when that callback carries no row, so a test can tell a
  // callback without rows from no callback at all.
  bool called = false;
  std::string names;
  // Comma-separated like the names, with "-" for a column whose type pointer is null.
  std::string types;
  std::vector<std::string> rows;
};

// Expects names to hold 2n entries, the column names in the first half and the declared types in
// the second. The headings are taken once, from the first callback; later callbacks only add rows.
int capture(void *arg, int n, char **values, char **names) {
  auto *c = static_cast<Captured *>(arg);
  if (!c->called) {
    c->called = true;
    for (int i = 0; i < n; i++) {
      if (i) c->names += ",", c->types += ",";
      c->names += names[i];
      c->types += names[n + i] ? names[n + i] : "-";
    }
  }
  // A call with null values carries headings but no row. It arrives after the headings are
  // recorded, which is how the empty_result_callbacks test sees names with an empty row list.
  if (values == nullptr) return 0;
  std::string row;
  for (int i = 0; i < n; i++) {
    if (i) row += "|";
    row += values[i] ? values[i] : "NULL";
  }
  c->rows.push_back(row);
  return 0;
}

class Pragma : public MemoryDb {
 protected:
  // "names: row; row" for a statement that succeeds.
  std::string Listing(const std::string &sql) {
    // A statement that makes no callback at all yields just ":", since both the names and the rows
    // stay empty.
    Captured c;
    char *zErr = nullptr;
    int rc = ombrex_exec(db_, sql.c_str(), capture, &c, &zErr);
    // The "error: " prefix keeps this string non-empty on failure even when there is no message,
    // so the out.empty() test below separates the two outcomes.
    std::string out = rc == OMBREX_OK ? "" : "error: " + std::string(zErr ? zErr : "");
    ombrex_freemem(zErr);
    if (!out.empty()) return out;
    out = c.names + ":";
    for (const std::string &r : c.rows) out += " " + r + ";";
    return out;
  }
  // The slot must lie in 0 to META_COUNT - 1. The check is an EXPECT because a fatal GoogleTest
  // assertion can only be used in a function returning void.
  int Meta(int slot) {
    int meta[META_COUNT] = {0};
    EXPECT_RC(OMBREX_OK, ombrexBtreeGetMeta(db_->dbs[0].tree, meta));
    return meta[slot];
  }
  void SetMeta(int slot, int value) {
    // The update takes the whole array, so the current values are read first; otherwise setting
    // one slot would zero all the others.
    int meta[META_COUNT] = {0};
    ASSERT_RC(OMBREX_OK, ombrexBtreeGetMeta(db_->dbs[0].tree, meta));
    meta[slot] = value;
    ASSERT_RC(OMBREX_OK, ombrexBtreeUpdateMeta(db_->dbs[0].tree, meta));
  }
};

TEST_F(Pragma, QueryFormsOfANewDatabase) {
  struct {
    const char *sql, *want;
  } cases[] = {
      {"PRAGMA default_cache_size", "cache_size: 2000;"},
      {"PRAGMA cache_size", "cache_size: 2000;"},
      {"PRAGMA default_synchronous", "synchronous: 1;"},
      {"PRAGMA synchronous", "synchronous: 1;"},
      {"PRAGMA temp_store", "temp_store: 2;"},
      {"PRAGMA default_temp_store", "temp_store: 0;"},
      {"PRAGMA count_changes", "count_changes: 0;"},
      {"PRAGMA Full_Column_Names", "full_column_names: 0;"},
      {"PRAGMA 'short_column_names'", "short_column_names: 0;"},
      {"PRAGMA show_datatypes", "show_datatypes: 0;"},
      {"PRAGMA empty_result_callbacks", "empty_result_callbacks: 0;"},
      {"PRAGMA vdbe_trace", "vdbe_trace: 0;"},
  };
  for (const auto &c : cases) EXPECT_EQ(c.want, Listing(c.sql)) << c.sql;
}

TEST_F(Pragma, CacheSizeKeepsTheSignOfSynchronousOff) {
  EXPECT_EQ("", Run("PRAGMA cache_size = 500"));
  EXPECT_EQ(500, db_->cacheSize);
  // With syncing on, a minus sign in the setting is dropped: -300 is kept as 300.
  EXPECT_EQ("", Run("PRAGMA cache_size = -300"));
  EXPECT_EQ(300, db_->cacheSize);
  // Syncing off is recorded as a negative cache size; queries report it positive.
  EXPECT_EQ("", Run("PRAGMA synchronous = off"));
  // Turning syncing off only flips the sign, so the size of 300 survives as -300.
  EXPECT_EQ(-300, db_->cacheSize);
  EXPECT_EQ("300", Run("PRAGMA cache_size"));
  // A new size replaces the magnitude and keeps the sign in force: 700 becomes -700 here, and 700
  // again once synchronous returns to normal.
  EXPECT_EQ("", Run("PRAGMA cache_size = 700"));
  EXPECT_EQ(-700, db_->cacheSize);
  EXPECT_EQ("", Run("PRAGMA synchronous = normal"));
  EXPECT_EQ(700, db_->cacheSize);
  // Text that does not start with a number counts as 0 and is not an error.
  EXPECT_EQ("", Run("PRAGMA cache_size = 'lots'"));
  EXPECT_EQ(0, db_->cacheSize);
  // A number too large for an int stops at 2147483647 instead of wrapping round.
  EXPECT_EQ("", Run("PRAGMA cache_size = 99999999999"));
  EXPECT_EQ("2147483647", Run("PRAGMA cache_size"));
}

// Words match in any letter case, and an unknown or empty one means 1. Numbers are read from their
// leading digits and limited to 0 to 2, so '2 ways' gives 2, 5 gives 2 and -1 gives 0.
TEST_F(Pragma, SynchronousWords) {
  struct {
    const char *value;
    int level;
  } cases[] = {
      {"off", 0},   {"NO", 0},    {"False", 0},  {"0", 0},   {"yes", 1},   {"on", 1},
      {"TRUE", 1},  {"1", 1},     {"full", 2},   {"2", 2},   {"normal", 1}, {"'bogus'", 1},
      {"''", 1},    {"'2 ways'", 2}, {"5", 2},    {"-1", 0},  {"99999999999", 2},
  };
  for (const auto &c : cases) {
    // Starting from full means a setting that had no effect would still show level 2, and fail
    // each case that expects 0 or 1.
    Run("PRAGMA synchronous = full");
    EXPECT_EQ("", Run(std::string("PRAGMA synchronous = ") + c.value)) << c.value;
    // The connection keeps the level plus one: off is 1, normal is 2 and full is 3.
    EXPECT_EQ(c.level + 1, db_->safetyLevel) << c.value;
    EXPECT_EQ(std::to_string(c.level), Run("PRAGMA synchronous")) << c.value;
    // Checked in both directions: the cache size is negative for level 0 and must be back to
    // non-negative for the other levels.
    EXPECT_EQ(c.level == 0, db_->cacheSize < 0) << c.value;
  }
}

TEST_F(Pragma, DefaultCacheSizeIsStoredInTheMetaValues) {
  EXPECT_EQ("", Run("PRAGMA default_cache_size = 300"));
  // The default form writes meta slot 3 and also changes the running connection.
  EXPECT_EQ(300, Meta(3));
  EXPECT_EQ(300, db_->cacheSize);
  EXPECT_EQ("300", Run("PRAGMA default_cache_size"));
  // A stored negative value (syncing off) keeps its sign.
  SetMeta(3, -1000);
  EXPECT_EQ("1000", Run("PRAGMA default_cache_size"));
  // The new magnitude replaces 1000 while the stored value stays negative; the query still reports
  // it as positive.
  EXPECT_EQ("", Run("PRAGMA default_cache_size = -400"));
  EXPECT_EQ(-400, Meta(3));
  EXPECT_EQ("400", Run("PRAGMA default_cache_size"));
}

TEST_F(Pragma, DefaultSynchronousIsStoredInTheMetaValues) {
  EXPECT_EQ("", Run("PRAGMA default_synchronous = off"));
  EXPECT_EQ(-2000, Meta(3));  // 0 counts as 2000, made negative for "off"
  // Slot 4 holds the level plus one, so off is stored as 1 and full, further down, as 3.
  EXPECT_EQ(1, Meta(4));
  EXPECT_EQ(1, db_->safetyLevel);
  EXPECT_LT(db_->cacheSize, 0);
  EXPECT_EQ("0", Run("PRAGMA default_synchronous"));
  // Syncing is still off here, so the size is reported as 1000 but stored as -1000.
  EXPECT_EQ("1000", Run("PRAGMA default_cache_size = 1000; PRAGMA cache_size"));
  EXPECT_EQ(-1000, Meta(3));
  // Leaving off makes slot 3 positive again without losing the size: -1000 becomes 1000.
  EXPECT_EQ("", Run("PRAGMA default_synchronous = full"));
  EXPECT_EQ(1000, Meta(3));
  EXPECT_EQ(3, Meta(4));
  EXPECT_EQ("2", Run("PRAGMA default_synchronous"));
  EXPECT_EQ("2", Run("PRAGMA synchronous"));
  // A file that never stored a level runs at normal, whatever the sign of slot 3.
  SetMeta(4, 0);
  SetMeta(3, -500);
  EXPECT_EQ("1", Run("PRAGMA default_synchronous"));
}

TEST_F(Pragma, DefaultTempStoreLeavesTheConnectionAlone) {
  struct {
    const char *value;
    int stored;
  } cases[] = {{"memory", 2}, {"FILE", 1}, {"2", 2}, {"0", 0}, {"'1x'", 1}, {"elsewhere", 0}};
  for (const auto &c : cases) {
    EXPECT_EQ("", Run(std::string("PRAGMA default_temp_store = ") + c.value)) << c.value;
    EXPECT_EQ(c.stored, Meta(6)) << c.value;
    EXPECT_EQ(std::to_string(c.stored), Run("PRAGMA default_temp_store")) << c.value;
    EXPECT_EQ(2, db_->tempStore) << c.value;
  }
}

TEST_F(Pragma, TempStoreChangeClosesTheTempDatabase) {
  ASSERT_EQ("", Run("CREATE TABLE m(a); INSERT INTO m VALUES(1);"
                    "CREATE TEMP TABLE x(a); INSERT INTO x VALUES(2)"));
  Tree *pTemp = db_->dbs[1].tree;
  ASSERT_NE(nullptr, pTemp);
  EXPECT_EQ("", Run("PRAGMA temp_store = memory"));  // unchanged: nothing happens
  EXPECT_EQ(pTemp, db_->dbs[1].tree);
  EXPECT_EQ("2", Run("SELECT a FROM x"));
  // As on a file database whose temporary tables live in a file: going to memory
  // closes the temp database and drops its tables (but not under EXPLAIN).
  db_->tempStore = 0;
  // EXPLAIN returns the program's listing, so the output is not empty, yet tempStore and the temp
  // table must stay as they were.
  EXPECT_NE("", Run("EXPLAIN PRAGMA temp_store = memory"));
  EXPECT_EQ(0, db_->tempStore);
  EXPECT_EQ("2", Run("SELECT a FROM x"));
  EXPECT_EQ("", Run("PRAGMA temp_store = 'MEMORY'"));
  EXPECT_EQ(2, db_->tempStore);
  EXPECT_EQ("error: ERROR no such table: x", Run("SELECT a FROM x"));
  EXPECT_EQ("1", Run("SELECT a FROM m"));  // the main schema is reloaded
  // The next temporary table opens a new temp database in place of the closed one.
  EXPECT_EQ("", Run("CREATE TEMP TABLE y(a); INSERT INTO y VALUES(3)"));
  EXPECT_EQ("3", Run("SELECT a FROM y"));
  EXPECT_EQ("2", Run("PRAGMA temp_store"));
}

TEST_F(Pragma, TempStoreCannotChangeInsideATransaction) {
  ASSERT_EQ("", Run("BEGIN; CREATE TEMP TABLE x(a); INSERT INTO x VALUES(1)"));
  // The value differs from the current 2, so this is a real change and is refused. The refusal
  // leaves the transaction open with its row intact, and the COMMIT below still succeeds.
  EXPECT_EQ("error: ERROR temporary storage cannot be changed from within a transaction",
            Run("PRAGMA temp_store = file"));
  EXPECT_EQ(2, db_->tempStore);
  EXPECT_EQ("1", Run("SELECT a FROM x"));
  EXPECT_EQ("", Run("COMMIT"));
}

TEST_F(Pragma, TempStoreCannotChangeUnderARunningStatement) {
  ASSERT_EQ("", Run("CREATE TEMP TABLE x(a); INSERT INTO x VALUES(1); INSERT INTO x VALUES(2)"));
  VdbeProgram *pStmt = nullptr;
  ASSERT_RC(OMBREX_OK, ombrex_compile(db_, "SELECT a FROM x", nullptr, &pStmt, nullptr));
  // One step leaves the statement in the middle of its scan with a second row to come, which is
  // what makes it active for the check below.
  ASSERT_RC(OMBREX_ROW, ombrex_step(pStmt, nullptr, nullptr, nullptr));
  EXPECT_EQ("error: ERROR temporary storage cannot be changed while other statements are active",
            Run("PRAGMA temp_store = 0"));
  const char **values = nullptr;
  ASSERT_RC(OMBREX_ROW, ombrex_step(pStmt, nullptr, &values, nullptr));
  EXPECT_STREQ("2", values[0]);
  EXPECT_RC(OMBREX_OK, ombrex_finalize(pStmt, nullptr));
  EXPECT_EQ(2, db_->tempStore);
}

// Non-zero numbers set the flag, -1 and 5 included. Any word outside the accepted true words
// clears it, even full, which synchronous accepts; an unknown word there means 1, not 0.
TEST_F(Pragma, FlagWords) {
  struct {
    const char *value;
    bool set;
  } cases[] = {
      {"yes", true},  {"ON", true},    {"True", true},  {"1", true},  {"5", true},
      {"-1", true},   {"'yes'", true}, {"no", false},   {"off", false}, {"false", false},
      {"0", false},   {"full", false}, {"'y'", false},  {"'-x'", false},
  };
  for (const auto &c : cases) {
    // Cleared before each case so that a flag set by the previous one cannot make the next pass.
    Run("PRAGMA count_changes = off");
    EXPECT_EQ("", Run(std::string("PRAGMA count_changes = ") + c.value)) << c.value;
    EXPECT_EQ(c.set, (db_->flags & FLAG_COUNT_CHANGES) != 0) << c.value;
  }
}

TEST_F(Pragma, EachFlagPragmaSetsItsFlag) {
  struct {
    const char *name;
    uint32_t mask;
  } cases[] = {
      {"vdbe_trace", FLAG_VDBE_TRACE},
      {"full_column_names", FLAG_FULL_COLUMN_NAMES},
      {"short_column_names", FLAG_SHORT_COLUMN_NAMES},
      {"show_datatypes", FLAG_SHOW_DATATYPES},
      {"count_changes", FLAG_COUNT_CHANGES},
      {"empty_result_callbacks", FLAG_EMPTY_RESULT_CALLBACKS},
  };
  for (const auto &c : cases) {
    std::string name = c.name;
    uint32_t before = db_->flags;
    EXPECT_EQ("", Run("PRAGMA " + name + " = on"));
    EXPECT_EQ(before | c.mask, db_->flags) << name;
    Captured cap;
    ASSERT_RC(OMBREX_OK, ombrex_exec(db_, ("PRAGMA " + name).c_str(), capture, &cap, nullptr));
    EXPECT_EQ(name, cap.names);
    EXPECT_EQ("boolean", cap.types);
    ASSERT_EQ(1u, cap.rows.size());
    EXPECT_EQ("1", cap.rows[0]);
    // The query form is recognised by equal texts, also when written as a value.
    EXPECT_EQ("1", Run("PRAGMA " + name + " = " + name)) << name;
    EXPECT_EQ("", Run("PRAGMA " + name + " = off"));
    EXPECT_EQ(before, db_->flags) << name;
  }
}

TEST_F(Pragma, FlagsChangeWhatStatementsReport) {
  ASSERT_EQ("", Run("CREATE TABLE t(a)"));
  EXPECT_EQ("", Run("PRAGMA count_changes = 1"));
  // The insert itself now returns one row, holding the number of rows inserted.
  EXPECT_EQ("rows inserted: 1;", Listing("INSERT INTO t VALUES(5)"));
  EXPECT_EQ("", Run("PRAGMA count_changes = 0"));
  EXPECT_EQ("", Run("PRAGMA full_column_names = 1"));
  EXPECT_EQ("t.a: 5;", Listing("SELECT a FROM t"));
  EXPECT_EQ("", Run("PRAGMA full_column_names = 0"));
  Captured cap;
  ASSERT_RC(OMBREX_OK, ombrex_exec(db_, "SELECT a FROM t WHERE a > 9", capture, &cap, nullptr));
  // By default a query that finds nothing never reaches the callback. The same cap is reused
  // below, so this also confirms that it is still untouched.
  EXPECT_FALSE(cap.called);
  EXPECT_EQ("", Run("PRAGMA empty_result_callbacks = 1"));
  ASSERT_RC(OMBREX_OK, ombrex_exec(db_, "SELECT a FROM t WHERE a > 9", capture, &cap, nullptr));
  // With the flag on, the callback runs once for the column names, with null values, so no row is
  // recorded.
  EXPECT_TRUE(cap.called);
  EXPECT_EQ("a", cap.names);
  EXPECT_TRUE(cap.rows.empty());
}

class SchemaListing : public Pragma {
 protected:
  void SetUp() override {
    // The base setup has to come first, since Run needs the open connection. Table q is never
    // created, so the foreign key listing must work without the parent table.
    Pragma::SetUp();
    ASSERT_EQ("", Run("CREATE TABLE p(id INTEGER PRIMARY KEY, code text UNIQUE);"
                      "CREATE TABLE t(a INTEGER NOT NULL, b VARCHAR(10) DEFAULT 'x y', c,"
                      "  d NOT NULL ON CONFLICT IGNORE DEFAULT -5, PRIMARY KEY(a, c),"
                      "  FOREIGN KEY(b) REFERENCES p(code), FOREIGN KEY(c, d) REFERENCES q);"
                      "CREATE INDEX t_bd ON t(b, d);"
                      "CREATE VIEW v AS SELECT a AS first, b FROM t"));
  }
};

// The notnull column is not a plain yes or no: NOT NULL alone lists 99, ON CONFLICT IGNORE lists 4
// and a nullable column 0. A column without a type shows as numeric, and both columns of the
// composite key show pk 1, without their position in it.
TEST_F(SchemaListing, TableInfo) {
  EXPECT_EQ("cid,name,type,notnull,dflt_value,pk: 0|a|INTEGER|99|NULL|1; 1|b|VARCHAR(10)|0|x y|0;"
            " 2|c|numeric|0|NULL|1; 3|d|numeric|4|-5|0;",
            Listing("PRAGMA table_info(t)"));
  EXPECT_EQ("cid,name,type,notnull,dflt_value,pk: 0|first|numeric|0|NULL|0; 1|b|numeric|0|NULL|0;",
            Listing("PRAGMA table_info('v')"));
  EXPECT_EQ("cid,name,type,notnull,dflt_value,pk: 0|type|text|0|NULL|0; 1|name|text|0|NULL|0;"
            " 2|tbl_name|text|0|NULL|0; 3|rootpage|integer|0|NULL|0; 4|sql|text|0|NULL|0;",
            Listing("PRAGMA table_info(ombrex_master)"));
}

// Covers names that do not exist, a missing argument, a view asked for indices and a table without
// foreign keys.
TEST_F(SchemaListing, UnknownNamesListNothing) {
  // With this on, a listing that had set up its column names would report them even without rows,
  // so a count of 0 shows that none were set up.
  EXPECT_EQ("", Run("PRAGMA empty_result_callbacks = 1"));
  for (const char *sql : {"PRAGMA table_info(nosuch)", "PRAGMA index_info(nosuch)",
                          "PRAGMA index_list(nosuch)", "PRAGMA foreign_key_list(nosuch)",
                          "PRAGMA table_info", "PRAGMA index_list(v)",
                          "PRAGMA foreign_key_list(p)"}) {
    VdbeProgram *pStmt = nullptr;
    ASSERT_RC(OMBREX_OK, ombrex_compile(db_, sql, nullptr, &pStmt, nullptr)) << sql;
    // Starts at -1 so that the 0 checked below must have been written by the step.
    int nCol = -1;
    EXPECT_RC(OMBREX_DONE, ombrex_step(pStmt, &nCol, nullptr, nullptr)) << sql;
    EXPECT_EQ(0, nCol) << sql;
    EXPECT_RC(OMBREX_OK, ombrex_finalize(pStmt, nullptr));
  }
}

// The index made last is listed first, so t_bd comes before the one made for the primary key. In
// index_info, cid is the column's position in the table: t_bd covers b and d, hence 1 and 3.
TEST_F(SchemaListing, Indices) {
  EXPECT_EQ("seq,name,unique: 0|t_bd|0; 1|(t autoindex 1)|1;", Listing("PRAGMA index_list(t)"));
  EXPECT_EQ("seq,name,unique: 0|(p autoindex 1)|1;", Listing("PRAGMA index_list(P)"));
  EXPECT_EQ("seqno,cid,name: 0|1|b; 1|3|d;", Listing("PRAGMA index_info(t_bd)"));
  EXPECT_EQ("seqno,cid,name: 0|0|a; 1|2|c;", Listing("PRAGMA index_info('(t autoindex 1)')"));
}

// The key declared last gets id 0, and seq counts the columns within one key. The to column is
// NULL where REFERENCES q names no parent columns.
TEST_F(SchemaListing, ForeignKeys) {
  EXPECT_EQ("id,seq,table,from,to: 0|0|q|c|NULL; 0|1|q|d|NULL; 1|0|p|b|code;",
            Listing("PRAGMA foreign_key_list(t)"));
}

TEST_F(SchemaListing, DatabaseList) {
  ASSERT_EQ("", Run("CREATE TEMP TABLE x(a)"));
  EXPECT_EQ("seq,name,file: 0|main|NULL; 1|temp|NULL;", Listing("PRAGMA database_list"));
  // A value is not looked at.
  EXPECT_EQ("seq,name,file: 0|main|NULL; 1|temp|NULL;", Listing("PRAGMA database_list = 5"));
}

class Integrity : public Pragma {
 protected:
  void SetUp() override {
    Pragma::SetUp();
    ASSERT_EQ("", Run("CREATE TABLE t(k INTEGER PRIMARY KEY, a, b UNIQUE);"
                      "CREATE INDEX ta ON t(a, k);"
                      "INSERT INTO t VALUES(1, 'one', 10); INSERT INTO t VALUES(2, 'two', 20);"
                      "INSERT INTO t VALUES(3, 'three', 30);"
                      "CREATE TEMP TABLE x(a); CREATE INDEX xa ON x(a);"
                      "INSERT INTO x VALUES(1)"));
  }
  // Removes the first entry of an index behind the engine's back.
  void DropFirstEntry(const char *zIndex) {
    // The lookup gives no database name, so it finds ta in main and xa in temp alike; dbIndex then
    // picks the tree to change.
    Index *pIdx = ombrexFindIndex(db_, zIndex, nullptr);
    ASSERT_NE(nullptr, pIdx);
    Tree *pTree = db_->dbs[pIdx->dbIndex].tree;
    TreeCursor *pCur = nullptr;
    ASSERT_RC(OMBREX_OK, ombrexBtreeBeginTrans(pTree));
    ASSERT_RC(OMBREX_OK, ombrexBtreeCursor(pTree, pIdx->rootPage, 1, &pCur));
    // Preset to 1 so that only a successful move to a real entry can clear it; the delete below
    // needs a cursor that stands on one.
    int empty = 1;
    ASSERT_RC(OMBREX_OK, ombrexBtreeFirst(pCur, &empty));
    ASSERT_EQ(0, empty);
    ASSERT_RC(OMBREX_OK, ombrexBtreeDelete(pCur));
    ombrexBtreeCloseCursor(pCur);
    ASSERT_RC(OMBREX_OK, ombrexBtreeCommit(pTree));
  }
};

TEST_F(Integrity, SoundDatabaseGivesOk) {
  EXPECT_EQ("integrity_check: ok;", Listing("PRAGMA integrity_check"));
  // The program can be run again and again.
  EXPECT_EQ("ok\nok", Run("PRAGMA integrity_check; PRAGMA integrity_check"));
  // Emptied tables must also pass, with no entries left in their indices.
  EXPECT_EQ("", Run("DELETE FROM t; DELETE FROM x"));
  EXPECT_EQ("ok", Run("PRAGMA integrity_check"));
}

// Entries of ta sort by a and then k, and 'one' is the lowest text, so the entry lost is that of
// rowid 1. Each loss is reported twice: the row's lookup fails, and the entry count (2 for 3 rows
// in ta, 0 for 1 in xa) is wrong.
TEST_F(Integrity, MissingIndexEntriesAreReported) {
  DropFirstEntry("ta");  // ('one', 1)
  DropFirstEntry("xa");
  EXPECT_EQ("rowid 1 missing from index ta\n"
            "wrong # of entries in index ta\n"
            "rowid 1 missing from index xa\n"
            "wrong # of entries in index xa",
            Run("PRAGMA integrity_check"));
}

TEST_F(Integrity, TreeFaultsNameTheDatabase) {
  Index *pIdx = ombrexFindIndex(db_, "ta", nullptr);
  ASSERT_NE(nullptr, pIdx);
  // The rows and index entries still agree here; only the tree's own structure is damaged, and
  // only in main.
  ASSERT_EQ(1, ombrexTestRbtreeFlipColour(db_->dbs[0].tree, pIdx->rootPage));
  std::string out = Run("PRAGMA integrity_check");
  // A position of 0 means that the report opens with the heading of the damaged database.
  EXPECT_EQ(0u, out.find("*** in database main ***\n")) << out;
  EXPECT_EQ(std::string::npos, out.find("in database temp")) << out;
  EXPECT_EQ(std::string::npos, out.find("\nok")) << out;
}

TEST_F(Pragma, UnknownNamesAreIgnored) {
  for (const char *sql : {"PRAGMA no_such_pragma", "PRAGMA no_such_pragma = 5",
                          "PRAGMA no_such_pragma = -5", "PRAGMA no_such_pragma('x')",
                          "PRAGMA \"\""}) {
    EXPECT_EQ("", Run(sql)) << sql;
  }
  // A pragma does not stop the statements after it.
  EXPECT_EQ("7", Run("PRAGMA no_such_pragma; PRAGMA cache_size = 7; PRAGMA cache_size"));
}

struct AuthLog {
  int answer = OMBREX_OK;
  std::vector<std::string> asked;
};

int authorize(void *arg, int action, const char *a, const char *b, const char *, const char *) {
  auto *log = static_cast<AuthLog *>(arg);
  if (action != OMBREX_ACTION_PRAGMA) return OMBREX_OK;
  log->asked.push_back(std::string(a ? a : "-") + ":" + (b ? b : "-"));
  return log->answer;
}

TEST_F(Pragma, AuthorizerIsAskedFirst) {
  AuthLog log;
  ombrex_set_authorizer(db_, authorize, &log);
  EXPECT_EQ("", Run("PRAGMA cache_size = -100"));
  EXPECT_EQ("100", Run("PRAGMA 'cache_size'"));
  EXPECT_EQ("", Run("PRAGMA table_info(\"t\")"));
  EXPECT_EQ((std::vector<std::string>{"cache_size:-100", "cache_size:cache_size",
                                      "table_info:t"}),
            log.asked);
  EXPECT_EQ(100, db_->cacheSize);

  log.answer = OMBREX_DENY;
  EXPECT_EQ("error: AUTH not authorized", Run("PRAGMA cache_size = 50"));
  EXPECT_EQ(100, db_->cacheSize);
  log.answer = OMBREX_IGNORE;
  EXPECT_EQ("", Run("PRAGMA cache_size = 50"));
  EXPECT_EQ("", Run("PRAGMA cache_size"));
  EXPECT_EQ(100, db_->cacheSize);
  // The log is a local variable while the connection outlives the test body, so the callback is
  // removed before its argument goes away.
  ombrex_set_authorizer(db_, nullptr, nullptr);
}

}  // namespace
