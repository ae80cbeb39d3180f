// File databases end to end: what one connection writes survives a close and is read
// back by the next, schema and settings included; two connections on one file see each
// other's committed changes and are kept apart by the file lock while one writes; files
// that are not databases, come from a newer format or cannot be written are refused
// with their own codes and messages.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine_test.h"
#include "storage/btree.h"
#include "sql/build.h"
#include "api/main.h"
#include "os/os.h"
#include "util/testhooks.h"
#include "shell_cases.h"
#include "sql_runner.h"
#include "subprocess.h"

namespace {

std::string Sql(ombrex *db, const std::string &sql) { return ombrex_test::Run(db, sql); }

class FileDb : public ombrex_test::EngineTest {
 protected:
  void TearDown() override {
    for (ombrex *&db : open_) {
      if (db) ombrex_close(db);
      db = nullptr;
    }
  }
  // Opens the test's file (or another name in its directory); fails the test when the
  // open fails.
  ombrex *Open(const char *name = "test.db") {
    char *zErr = nullptr;
    ombrex *db = ombrex_open(File(name).c_str(), 0, &zErr);
    EXPECT_NE(nullptr, db) << (zErr ? zErr : "");
    ombrex_freemem(zErr);
    for (ombrex *&slot : open_) {
      if (!slot) {
        slot = db;
        return db;
      }
    }
    ADD_FAILURE() << "too many connections";
    return db;
  }
  // The outcome of opening a file that is expected to be refused, as
  // "null <message>" or "open".
  std::string OpenOutcome(const char *name) {
    char *zErr = nullptr;
    ombrex *db = ombrex_open(File(name).c_str(), 0, &zErr);
    std::string out = db ? "open" : std::string("null ") + (zErr ? zErr : "(no message)");
    ombrex_freemem(zErr);
    if (db) ombrex_close(db);
    return out;
  }
  void Close(ombrex *db) {
    for (ombrex *&slot : open_) {
      if (slot == db) slot = nullptr;
    }
    ombrex_close(db);
  }
  void WriteFile(const char *name, const std::string &bytes) {
    int fd = ::open(File(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ((ssize_t)bytes.size(), ::write(fd, bytes.data(), bytes.size()));
    ::close(fd);
  }
  // The names in the test's directory, sorted, joined by spaces.
  std::string Listing(const char *sub = nullptr) {
    std::vector<std::string> names;
    if (DIR *d = opendir(sub ? File(sub).c_str() : dir_.path().c_str())) {
      while (dirent *e = readdir(d)) {
        if (e->d_name[0] != '.') names.push_back(e->d_name);
      }
      closedir(d);
    }
    std::sort(names.begin(), names.end());
    std::string out;
    for (const std::string &n : names) out += (out.empty() ? "" : " ") + n;
    return out;
  }
  // Stores meta value `slot` of the main database of db.
  void SetMeta(ombrex *db, int slot, int value) {
    ASSERT_EQ("", Sql(db, "BEGIN; CREATE TABLE scratch(x); DROP TABLE scratch;"));
    int meta[META_COUNT];
    ASSERT_RC(OMBREX_OK, ombrexBtreeGetMeta(db->dbs[0].tree, meta));
    meta[slot] = value;
    ASSERT_RC(OMBREX_OK, ombrexBtreeUpdateMeta(db->dbs[0].tree, meta));
    ASSERT_EQ("", Sql(db, "COMMIT"));
  }

  std::string File(const std::string &name) const { return dir_.path() + "/" + name; }

  ombrex_test::TempDir dir_;
  ombrex *open_[4] = {};
};

TEST_F(FileDb, WhatIsCommittedSurvivesReopenAndWhatIsRolledBackDoesNot) {
  ombrex *db = Open();
  ASSERT_EQ("", Sql(db, "CREATE TABLE t(a INTEGER PRIMARY KEY, b UNIQUE, c);"
                        "CREATE INDEX tc ON t(c);"
                        "CREATE VIEW v AS SELECT b FROM t WHERE c > 1;"
                        "CREATE TABLE log(x);"
                        "CREATE TRIGGER r AFTER INSERT ON t BEGIN INSERT INTO log VALUES(new.a); END;"
                        "INSERT INTO t VALUES(1, 'one', 1); INSERT INTO t VALUES(2, 'two', 2);"));
  // Enough rows to need interior pages and overflow chains.
  ASSERT_EQ("", Sql(db, "BEGIN; INSERT INTO t SELECT a + 10, b || 'x', c + 10 FROM t;"
                        "INSERT INTO t SELECT a + 100, b || 'y', c + 100 FROM t;"
                        "INSERT INTO t SELECT a + 1000, b || 'z', c + 1000 FROM t;"
                        "INSERT INTO t SELECT a + 10000, b || 'w', c + 10000 FROM t;"
                        "INSERT INTO t SELECT a + 100000, b || 'v', c + 100000 FROM t;"
                        "INSERT INTO t SELECT a + 1000000, b || 'u', c + 1000000 FROM t;"
                        "INSERT INTO t VALUES(5, 'big', '" + std::string(3000, 'q') + "');"
                        "COMMIT;"));
  ASSERT_EQ("", Sql(db, "BEGIN; INSERT INTO t VALUES(3, 'three', 3); DELETE FROM t WHERE a = 1;"
                        "CREATE TABLE gone(x); ROLLBACK;"));
  std::string digest = Sql(db, "SELECT count(*), sum(a), max(length(c)) FROM t;"
                               "SELECT count(*) FROM log; SELECT * FROM v WHERE b = 'two';"
                               "SELECT a FROM t WHERE b = 'twoxyzwvu'; SELECT a FROM t WHERE c = 1");
  EXPECT_EQ("129|71111237|3000\n129\ntwo\n1111112\n1", digest);
  Close(db);

  db = Open();
  EXPECT_EQ(digest, Sql(db, "SELECT count(*), sum(a), max(length(c)) FROM t;"
                            "SELECT count(*) FROM log; SELECT * FROM v WHERE b = 'two';"
                            "SELECT a FROM t WHERE b = 'twoxyzwvu'; SELECT a FROM t WHERE c = 1"));
  EXPECT_EQ("error: ERROR no such table: gone", Sql(db, "SELECT * FROM gone"));
  EXPECT_EQ("ok", Sql(db, "PRAGMA integrity_check"));
  EXPECT_EQ("error: CONSTRAINT column b is not unique", Sql(db, "INSERT INTO t VALUES(3, 'one', 0)"));
  EXPECT_EQ("", Sql(db, "INSERT INTO t VALUES(3, 'three', 3)"));  // the trigger came back
  EXPECT_EQ("130", Sql(db, "SELECT count(*) FROM log"));
}

TEST_F(FileDb, SettingsStoredInTheFileComeBackOnReopen) {
  ombrex *db = Open();
  EXPECT_EQ("2000", Sql(db, "PRAGMA default_cache_size"));
  EXPECT_EQ("1", Sql(db, "PRAGMA default_synchronous"));
  ASSERT_EQ("", Sql(db, "PRAGMA default_cache_size = 345; PRAGMA default_synchronous = OFF;"
                        "PRAGMA default_temp_store = MEMORY;"));
  Close(db);
  db = Open();
  EXPECT_EQ("345", Sql(db, "PRAGMA default_cache_size"));
  EXPECT_EQ("0", Sql(db, "PRAGMA default_synchronous"));
  EXPECT_EQ("2", Sql(db, "PRAGMA default_temp_store"));
  EXPECT_EQ(-345, db->cacheSize);  // syncing off is kept as a negative size
  EXPECT_EQ(1, db->safetyLevel);
  EXPECT_EQ(2, db->tempStore);
  ASSERT_EQ("", Sql(db, "PRAGMA default_synchronous = FULL"));
  Close(db);
  db = Open();
  EXPECT_EQ("2", Sql(db, "PRAGMA default_synchronous"));
  EXPECT_EQ("345", Sql(db, "PRAGMA default_cache_size"));
  EXPECT_EQ(345, db->cacheSize);
  EXPECT_EQ(3, db->safetyLevel);
}

TEST_F(FileDb, FilesThatCannotBeReadAsDatabasesAreRefused) {
  WriteFile("text.db", std::string("this is a plain text file, not a database at all\n") +
                           std::string(2000, 'x'));
  EXPECT_EQ("null file is encrypted or is not a database", OpenOutcome("text.db"));
  WriteFile("empty.db", "");
  EXPECT_EQ("open", OpenOutcome("empty.db"));  // an empty file is a new database
  mkdir(File("dir.db").c_str(), 0755);
  EXPECT_NE("open", OpenOutcome("dir.db"));

  // A level beyond 4, also one whose 32 bits read as negative (its low byte would look
  // like an old level to upgrade): refused, and the file is left as it was.
  for (int level : {5, -1, (int)0xFF000001u}) {
    SCOPED_TRACE(level);
    const std::string name = "newer" + std::to_string((unsigned)level) + ".db";
    ombrex *db = Open(name.c_str());
    ASSERT_EQ("", Sql(db, "CREATE TABLE t(a)"));
    SetMeta(db, META_FILE_FORMAT, level);
    Close(db);
    std::string image = dir_.ReadFile(name);
    EXPECT_EQ("null unsupported file format", OpenOutcome(name.c_str()));
    EXPECT_TRUE(image == dir_.ReadFile(name));
  }
}

TEST_F(FileDb, BrokenSchemaRowsAreReportedOrSkipped) {
  ombrex *db = Open();
  ASSERT_EQ("", Sql(db, "CREATE TABLE t(a); CREATE TABLE u(b); INSERT INTO u VALUES(7)"));
  // Rewrite the schema table's rows behind the compiler's back: the loader marks it
  // read-only, so go through the tree interface.
  Table *pMaster = ombrexFindTable(db, "ombrex_master", nullptr);
  ASSERT_NE(nullptr, pMaster);
  pMaster->readOnly = 0;
  ASSERT_EQ("", Sql(db, "UPDATE ombrex_master SET sql = 'CREATE TABLE t(a,' WHERE name = 't'"));
  Close(db);
  db = Open();
  // The row whose text fails is left out; the rest of the schema loads.
  EXPECT_EQ("7", Sql(db, "SELECT * FROM u"));
  EXPECT_EQ("error: ERROR no such table: t", Sql(db, "SELECT * FROM t"));
  pMaster = ombrexFindTable(db, "ombrex_master", nullptr);
  ASSERT_NE(nullptr, pMaster);
  pMaster->readOnly = 0;
  ASSERT_EQ("", Sql(db, "UPDATE ombrex_master SET type = NULL WHERE name = 'u'"));
  Close(db);
  EXPECT_EQ("null malformed database schema", OpenOutcome("test.db"));
  // A row of a kind the loader does not know stops the load too, and says so.
  db = Open("kind.db");
  ASSERT_EQ("", Sql(db, "CREATE TABLE t(a)"));
  pMaster = ombrexFindTable(db, "ombrex_master", nullptr);
  ASSERT_NE(nullptr, pMaster);
  pMaster->readOnly = 0;
  ASSERT_EQ("", Sql(db, "UPDATE ombrex_master SET type = 'xyz'"));
  Close(db);
  EXPECT_EQ("null malformed database schema", OpenOutcome("kind.db"));
}

TEST_F(FileDb, TemporaryTablesLiveInAFileThatGoesAwayWithTheConnection) {
  const char *zOldTemp = getenv("TEMP");
  std::string oldTemp = zOldTemp ? zOldTemp : "";
  ASSERT_EQ(0, mkdir(File("tmp").c_str(), 0700));
  setenv("TEMP", File("tmp").c_str(), 1);
  ombrex *db = Open();
  ASSERT_EQ("", Sql(db, "PRAGMA temp_store = FILE; CREATE TEMP TABLE tt(a, b UNIQUE);"
                        "CREATE TABLE t(x); CREATE TEMP TRIGGER r AFTER INSERT ON t BEGIN "
                        "INSERT INTO tt VALUES(new.x, new.x); END;"
                        "INSERT INTO t VALUES(1); INSERT INTO t VALUES(2);"));
  EXPECT_EQ("1|1\n2|2", Sql(db, "SELECT * FROM tt ORDER BY a"));
  EXPECT_EQ("error: CONSTRAINT column b is not unique", Sql(db, "INSERT INTO tt VALUES(3, 1)"));
  EXPECT_EQ("table|tt\nindex|(tt autoindex 1)\ntrigger|r",
            Sql(db, "SELECT type, name FROM ombrex_temp_master ORDER BY rowid"));
  EXPECT_NE("", Listing("tmp"));  // the temporary database is a file in TEMP
  EXPECT_EQ("", Sql(db, "BEGIN; INSERT INTO tt VALUES(9, 9); ROLLBACK"));
  EXPECT_EQ("2", Sql(db, "SELECT count(*) FROM tt"));
  Close(db);
  EXPECT_EQ("", Listing("tmp"));
  if (zOldTemp) setenv("TEMP", oldTemp.c_str(), 1); else unsetenv("TEMP");
  db = Open();
  EXPECT_EQ("error: ERROR no such table: tt", Sql(db, "SELECT * FROM tt"));
  EXPECT_EQ("", Sql(db, "INSERT INTO t VALUES(3)"));  // the temp trigger went with it
  EXPECT_EQ("t", Sql(db, "SELECT name FROM ombrex_master"));
  Close(db);
  EXPECT_EQ("test.db tmp", Listing());
}

TEST_F(FileDb, TwoConnectionsSeeEachOthersCommittedWork) {
  ombrex *a = Open();
  ombrex *b = Open();
  ASSERT_EQ("", Sql(a, "CREATE TABLE t(x); INSERT INTO t VALUES(1)"));
  // b's schema is stale: names are resolved against it, so t is unknown until a
  // program of b finds the schema cookie changed and the schema is reloaded.
  EXPECT_EQ("error: ERROR no such table: t", Sql(b, "SELECT * FROM t"));
  EXPECT_EQ("t", Sql(b, "SELECT name FROM ombrex_master"));
  EXPECT_EQ("1", Sql(b, "SELECT * FROM t"));
  EXPECT_EQ("", Sql(b, "INSERT INTO t VALUES(2); CREATE INDEX tx ON t(x)"));
  EXPECT_EQ("2", Sql(a, "SELECT x FROM t WHERE x = 2"));
  EXPECT_EQ("tx", Sql(a, "SELECT name FROM ombrex_master WHERE type = 'index'"));
  // The table b compiles against is gone: the statement is compiled again and runs on
  // the new one.
  EXPECT_EQ("", Sql(a, "DROP TABLE t; CREATE TABLE filler(f); CREATE TABLE t(x);"
                       "INSERT INTO t VALUES(9)"));
  EXPECT_EQ("", Sql(b, "INSERT INTO t VALUES(3)"));
  EXPECT_EQ("3\n9", Sql(a, "SELECT x FROM t ORDER BY x"));
  EXPECT_EQ("ok", Sql(b, "PRAGMA integrity_check"));
}

TEST_F(FileDb, AWriteTransactionLocksOthersOutUntilItEnds) {
  ombrex *a = Open();
  ASSERT_EQ("", Sql(a, "CREATE TABLE t(x); INSERT INTO t VALUES(1)"));
  ombrex *b = Open();
  ASSERT_EQ("1", Sql(b, "SELECT * FROM t"));
  ASSERT_EQ("", Sql(a, "BEGIN; INSERT INTO t VALUES(2)"));
  EXPECT_EQ("error: BUSY database is locked", Sql(b, "SELECT * FROM t"));
  EXPECT_EQ("error: BUSY database is locked", Sql(b, "INSERT INTO t VALUES(3)"));
  ASSERT_EQ("", Sql(a, "COMMIT"));
  EXPECT_EQ("1\n2", Sql(b, "SELECT * FROM t"));

  // A reader in the middle of a query keeps a writer out.
  ombrex_vm *vm = nullptr;
  ASSERT_RC(OMBREX_OK, ombrex_compile(b, "SELECT * FROM t", nullptr, &vm, nullptr));
  int n;
  const char **azVal, **azCol;
  ASSERT_RC(OMBREX_ROW, ombrex_step(vm, &n, &azVal, &azCol));
  EXPECT_EQ("error: BUSY database is locked", Sql(a, "INSERT INTO t VALUES(3)"));
  ASSERT_RC(OMBREX_OK, ombrex_finalize(vm, nullptr));
  EXPECT_EQ("", Sql(a, "INSERT INTO t VALUES(3)"));
  EXPECT_EQ("3", Sql(b, "SELECT count(*) FROM t"));
}

TEST_F(FileDb, WorkRefusedAsBusyCanBeRetriedAndStaleProgramsStop) {
  ombrex *a = Open();
  ASSERT_EQ("", Sql(a, "CREATE TABLE t(x UNIQUE); INSERT INTO t VALUES(1)"));
  ombrex *b = Open();
  ombrex_vm *vm = nullptr;
  ASSERT_RC(OMBREX_OK, ombrex_compile(b, "SELECT * FROM t", nullptr, &vm, nullptr));
  int n;
  const char **azVal, **azCol;
  ASSERT_RC(OMBREX_ROW, ombrex_step(vm, &n, &azVal, &azCol));
  // BEGIN takes the write lock at once: refused, it leaves no transaction behind.
  EXPECT_EQ("error: BUSY database is locked", Sql(a, "BEGIN"));
  EXPECT_EQ("error: BUSY database is locked", Sql(a, "INSERT INTO t VALUES(2)"));
  ASSERT_RC(OMBREX_OK, ombrex_finalize(vm, nullptr));
  EXPECT_EQ("", Sql(a, "BEGIN; INSERT INTO t VALUES(2)"));
  EXPECT_EQ("error: CONSTRAINT column x is not unique", Sql(a, "INSERT INTO t VALUES(1)"));
  EXPECT_EQ("", Sql(a, "INSERT INTO t VALUES(3); COMMIT"));
  EXPECT_EQ("1\n2\n3", Sql(b, "SELECT x FROM t ORDER BY x"));

  // A program compiled before the other connection changed the schema stops with
  // the schema error instead of running on the old schema.
  vm = nullptr;
  ASSERT_RC(OMBREX_OK, ombrex_compile(b, "SELECT * FROM t", nullptr, &vm, nullptr));
  ASSERT_EQ("", Sql(a, "DROP TABLE t; CREATE TABLE t(y)"));
  EXPECT_RC(OMBREX_ERROR, ombrex_step(vm, &n, &azVal, &azCol));
  char *zErr = nullptr;
  EXPECT_RC(OMBREX_SCHEMA, ombrex_finalize(vm, &zErr));
  EXPECT_STREQ("database schema has changed", zErr);
  ombrex_freemem(zErr);
  EXPECT_EQ("", Sql(b, "SELECT * FROM t"));
  EXPECT_EQ("", Sql(b, "INSERT INTO t VALUES(5)"));
  EXPECT_EQ("y", Sql(a, "PRAGMA table_info(t)").substr(2, 1));
  EXPECT_EQ("5", Sql(a, "SELECT y FROM t"));
}

TEST_F(FileDb, ClosingAnotherConnectionOnTheFileKeepsTheWritersLock) {
  ombrex *a = Open();
  ASSERT_EQ("", Sql(a, "CREATE TABLE t(x); INSERT INTO t VALUES(1)"));
  ASSERT_EQ("", Sql(a, "BEGIN; INSERT INTO t VALUES(2)"));
  // A connection that opens the file (by another spelling of its name), reads and
  // closes must not take the writer's lock with it.
  char *zErr = nullptr;
  ombrex *b = ombrex_open((dir_.path() + "/./test.db").c_str(), 0, &zErr);
  ASSERT_NE(nullptr, b) << (zErr ? zErr : "");
  EXPECT_EQ("error: BUSY database is locked", Sql(b, "SELECT * FROM t"));
  ombrex_close(b);
  ombrex *c = Open();
  EXPECT_EQ("error: BUSY database is locked", Sql(c, "SELECT * FROM t"));
  EXPECT_EQ("error: BUSY database is locked", Sql(c, "INSERT INTO t VALUES(3)"));
  EXPECT_EQ("", Sql(a, "COMMIT"));
  EXPECT_EQ("1\n2", Sql(c, "SELECT * FROM t"));
}

struct BusyLog {
  int calls = 0;
  ombrex *holder = nullptr;  // connection whose transaction is ended on the third call
};

static int busyHandler(void *pArg, const char *, int nTries) {
  BusyLog *p = (BusyLog *)pArg;
  p->calls++;
  EXPECT_EQ(p->calls, nTries);
  if (p->calls == 3 && p->holder) Sql(p->holder, "COMMIT");
  return p->calls < 10;
}

static int commitOnSecondTry(void *pArg, const char *zName, int nTries) {
  BusyLog *p = (BusyLog *)pArg;
  p->calls++;
  EXPECT_STREQ("", zName);  // the schema load names no table
  EXPECT_EQ(p->calls, nTries);
  if (nTries == 2) Sql(p->holder, "COMMIT");
  return 1;
}

TEST_F(FileDb, AConnectionOpenedWhileTheFileIsLockedLoadsItsSchemaLater) {
  ombrex *a = Open();
  ASSERT_EQ("", Sql(a, "CREATE TABLE t(x); INSERT INTO t VALUES(1)"));
  ASSERT_EQ("", Sql(a, "BEGIN; INSERT INTO t VALUES(2)"));
  ombrex *b = Open();  // usable although its schema could not be read
  ASSERT_NE(nullptr, b);
  EXPECT_EQ("error: BUSY database is locked", Sql(b, "SELECT * FROM t"));
  BusyLog log;
  log.holder = a;
  ombrex_busy_handler(b, commitOnSecondTry, &log);
  EXPECT_EQ("1\n2", Sql(b, "SELECT * FROM t"));
  EXPECT_EQ(2, log.calls);
}

TEST_F(FileDb, BusyHandlerAndTimeoutRetry) {
  ombrex *a = Open();
  ASSERT_EQ("", Sql(a, "CREATE TABLE t(x); INSERT INTO t VALUES(1)"));
  ombrex *b = Open();
  ASSERT_EQ("1", Sql(b, "SELECT * FROM t"));
  ASSERT_EQ("", Sql(a, "BEGIN; INSERT INTO t VALUES(2)"));
  BusyLog log;
  log.holder = a;
  ombrex_busy_handler(b, busyHandler, &log);
  EXPECT_EQ("1\n2", Sql(b, "SELECT * FROM t ORDER BY x"));
  EXPECT_EQ(3, log.calls);

  ASSERT_EQ("", Sql(a, "BEGIN; INSERT INTO t VALUES(3)"));
  ombrex_busy_timeout(b, 100);
  EXPECT_EQ("error: BUSY database is locked", Sql(b, "SELECT * FROM t"));
  ASSERT_EQ("", Sql(a, "COMMIT"));
  EXPECT_EQ("3", Sql(b, "SELECT count(*) FROM t"));
}

// The shell's dump of a file database, read into a new file, gives a database whose
// dump and contents are the same.
TEST_F(FileDb, ShellDumpReadBackGivesTheSameDatabase) {
  ASSERT_FALSE(ombrex_test::ShellPath().empty()) << "OMBREX_SHELL is not set";
  ombrex *db = Open("a.db");
  ASSERT_EQ("", Sql(db, "CREATE TABLE t(a INTEGER PRIMARY KEY, b UNIQUE, c NUMERIC);"
                        "CREATE INDEX tc ON t(c DESC, b);"
                        "CREATE TABLE \"odd \"\"name\"\"\"([col 1], 'x''y' TEXT);"
                        "INSERT INTO t VALUES(1, 'it''s', NULL); INSERT INTO t VALUES(2, 'a\nb', 1.5);"
                        "INSERT INTO t VALUES(3, '', '-0'); INSERT INTO t VALUES(4, 'NULL', 'x|y');"
                        "INSERT INTO \"odd \"\"name\"\"\" VALUES('v', 'w');"
                        "CREATE VIEW v AS SELECT b FROM t WHERE c > 1;"
                        "CREATE TRIGGER r AFTER DELETE ON t BEGIN "
                        "INSERT INTO \"odd \"\"name\"\"\" VALUES(old.a, old.b); END;"
                        "CREATE TEMP TABLE notdumped(z); INSERT INTO notdumped VALUES(1);"));
  const std::string digest =
      "SELECT type, name, tbl_name, sql FROM ombrex_master ORDER BY name;"
      "SELECT * FROM t ORDER BY a; SELECT * FROM \"odd \"\"name\"\"\"; SELECT * FROM v;"
      "SELECT a FROM t WHERE b = 'it''s'; PRAGMA integrity_check";
  std::string before = Sql(db, digest);
  ombrex_test::EnvList env = {{"HOME", dir_.path()}, {"HOMEPATH", ""}};
  auto dump = ombrex_test::RunProgram(ombrex_test::ShellPath(), {"a.db", ".dump"}, "",
                                      dir_.path(), env);
  ASSERT_EQ(0, dump.status) << dump.err;
  EXPECT_EQ("", dump.err);
  EXPECT_EQ(std::string::npos, dump.out.find("notdumped"));
  auto load = ombrex_test::RunProgram(ombrex_test::ShellPath(), {"b.db"}, dump.out,
                                      dir_.path(), env);
  EXPECT_EQ(0, load.status);
  EXPECT_EQ("", load.err);
  EXPECT_EQ("", load.out);
  auto again = ombrex_test::RunProgram(ombrex_test::ShellPath(), {"b.db", ".dump"}, "",
                                       dir_.path(), env);
  EXPECT_EQ(dump.out, again.out);
  ombrex *copy = Open("b.db");
  EXPECT_EQ(before, Sql(copy, digest));
  EXPECT_EQ("", Sql(copy, "DELETE FROM t WHERE a = 1"));  // the trigger came along
  EXPECT_EQ("v|w\n1|it's", Sql(copy, "SELECT * FROM \"odd \"\"name\"\"\""));
}

// A damaged schema that gives an index the root page of its own table: the UPDATE
// loop then finds rows gone under it, and every skipped row must leave the value stack
// as it was (it used to leave one value behind per row, and ran off the stack's end).
TEST_F(FileDb, RowsThatVanishDuringAnUpdateLeaveTheStackBalanced) {
  ombrex *db = Open();
  ASSERT_EQ("", Sql(db, "CREATE TABLE t(a, b, c); CREATE INDEX tc ON t(c)"));
  std::string rows = "BEGIN;";
  for (int i = 0; i < 200; i++) rows += "INSERT INTO t VALUES(" + std::to_string(i) + ", 'b', 'c');";
  ASSERT_EQ("", Sql(db, rows + "COMMIT"));
  Table *pMaster = ombrexFindTable(db, "ombrex_master", nullptr);
  ASSERT_NE(nullptr, pMaster);
  pMaster->readOnly = 0;
  ASSERT_EQ("", Sql(db, "UPDATE ombrex_master SET rootpage = (SELECT rootpage FROM "
                        "ombrex_master WHERE name = 't') WHERE name = 'tc'"));
  Close(db);
  db = Open();
  std::string out = Sql(db, "UPDATE t SET c = 1");  // may fail; must not run wild
  SUCCEED() << out;
}

// A function the application registers may re-enter the connection; here it rolls
// back the transaction under the running SELECT, which reloads the very page its
// argument was read from. The argument must stay the text that was read (the
// UPDATE's), and so must the row the exec callback holds while it does the same.
struct ReentryLog {
  ombrex *db;
  std::string seen;
};
ReentryLog gReentry;

void rollbackThenEcho(ombrex_func *ctx, int, const char **argv) {
  ombrex_exec(gReentry.db, "ROLLBACK", nullptr, nullptr, nullptr);
  gReentry.seen += std::string("f:") + (argv[0] ? argv[0] : "NULL") + "\n";
  ombrex_set_result_string(ctx, argv[0], -1);
}

int rollbackThenRead(void *, int n, char **row, char **) {
  ombrex_exec(gReentry.db, "ROLLBACK", nullptr, nullptr, nullptr);
  for (int i = 0; i < n; i++) gReentry.seen += std::string("row:") + (row[i] ? row[i] : "NULL") + "\n";
  return 0;
}

TEST_F(FileDb, TextsReadFromPagesSurviveARollbackFromAFunctionOrCallback) {
  ombrex *db = Open();
  const std::string a(40, 'a');
  ASSERT_EQ("", Sql(db, "CREATE TABLE t(c); INSERT INTO t VALUES('" + a + "')"));
  ASSERT_EQ(OMBREX_OK, ombrex_create_function(db, "echo", 1, rollbackThenEcho, nullptr));
  gReentry = {db, ""};
  ombrex_exec(db, "BEGIN; UPDATE t SET c = c || 'x'; SELECT echo(c) FROM t", nullptr, nullptr,
              nullptr);
  EXPECT_EQ("f:" + a + "x\n", gReentry.seen);
  gReentry.seen.clear();
  ombrex_exec(db, "BEGIN; UPDATE t SET c = c || 'y'; SELECT c, length(c) FROM t",
              rollbackThenRead, nullptr, nullptr);
  EXPECT_EQ("row:" + a + "y\nrow:41\n", gReentry.seen);
  EXPECT_EQ(a, Sql(db, "SELECT c FROM t"));
}

// Root may open any file for writing: for it, the OS layer is made to refuse, as the
// system does for everybody else, a file whose owner has no write permission.
static int openHonouringMode(const char *zFilename, OsHandle *id, int *pReadonly) {
  struct stat st;
  if (stat(zFilename, &st) == 0 && (st.st_mode & S_IWUSR) == 0) {
    if (pReadonly) *pReadonly = 0;
    return OMBREX_CANTOPEN;
  }
  return ombrexTestOsSystemMethods()->xOpenReadWrite(zFilename, id, pReadonly);
}

TEST_F(FileDb, AFileWithoutWritePermissionIsNotOpened) {
  ombrex *db = Open();
  ASSERT_EQ("", Sql(db, "CREATE TABLE t(x); INSERT INTO t VALUES(1)"));
  Close(db);
  ASSERT_EQ(0, chmod(File("test.db").c_str(), 0444));
  OsMethods methods = *ombrexTestOsSystemMethods();
  methods.xOpenReadWrite = openHonouringMode;
  const OsMethods *pOld = ombrexTestOsSetMethods(&methods);
  EXPECT_EQ("null unable to open database: " + File("test.db"), OpenOutcome("test.db"));
  ombrexTestOsSetMethods(pOld);
  // Nothing was changed or left behind; with the permission back the rows are there.
  ASSERT_EQ(0, chmod(File("test.db").c_str(), 0644));
  EXPECT_EQ("test.db", Listing());
  db = Open();
  EXPECT_EQ("1", Sql(db, "SELECT * FROM t"));
}

}  // namespace
