// VACUUM on in-memory databases, and the copying half of the rebuild between two
// in-memory connections: schema objects in a working order, values with quotes and
// NULLs, stored settings, and failures that stop the copy.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine_test.h"
#include "crafted_files.h"
#include "fault_os.h"
#include "page_files.h"
#include "api/main.h"
#include "sql_runner.h"
#include "page_files.h"
#include "temp_dir.h"
#include "api/vacuum.h"
#include "util/testhooks.h"

using ombrex_test::MemoryDb;

namespace {

TEST_F(MemoryDb, VacuumOfAnInMemoryDatabase) {
  struct {
    const char *sql, *want;
  } cases[] = {
      {"CREATE TABLE t(a); INSERT INTO t VALUES('x'); VACUUM", ""},
      {"VACUUM t", ""},
      {"SELECT * FROM t", "x"},
      {"BEGIN; VACUUM", "error: ERROR cannot VACUUM from within a transaction"},
      {"INSERT INTO t VALUES('y'); COMMIT", ""},
      {"SELECT * FROM t ORDER BY a", "x\ny"},
      {"EXPLAIN VACUUM", "0|Vacuum|0|0|NULL\n1|Halt|0|0|NULL"},
  };
  for (const auto &c : cases) EXPECT_EQ(c.want, Run(c.sql)) << c.sql;
}

// The copy runs from db_ into a second in-memory connection.
class VacuumCopy : public MemoryDb {
 protected:
  void SetUp() override {
    MemoryDb::SetUp();
    dst_ = ombrex_open(":memory:", 0, nullptr);
    ASSERT_NE(nullptr, dst_);
  }
  void TearDown() override {
    ombrex_close(dst_);
    MemoryDb::TearDown();
  }
  // The copy's result code and message as "CODE message".
  std::string CopyAll() {
    char *zErr = nullptr;
    int rc = ombrexVacuumCopy(db_, dst_, &zErr);
    std::string out = ombrex_test::RcName(rc) + (zErr ? std::string(" ") + zErr : "");
    ombrex_freemem(zErr);
    return out;
  }
  std::string Dst(const std::string &sql) { return ombrex_test::Run(dst_, sql); }
  ombrex *dst_ = nullptr;
};

TEST_F(VacuumCopy, SchemaAndRowsSurvive) {
  ASSERT_EQ("", Run("CREATE TABLE \"odd'name\"(a, b INTEGER PRIMARY KEY, c UNIQUE);"
                    "INSERT INTO \"odd'name\" VALUES('it''s', 5, NULL);"
                    "INSERT INTO \"odd'name\" VALUES('''); DROP TABLE x; --', 9, '');"
                    "INSERT INTO \"odd'name\" VALUES(NULL, 12, 'NULL');"
                    // a view stored before the table it reads, and an index
                    "CREATE TABLE zlog(a);"
                    "CREATE VIEW aview AS SELECT a FROM zlog;"
                    "DROP TABLE zlog; CREATE TABLE zlog(a);"
                    "CREATE INDEX oi ON \"odd'name\"(a);"
                    "INSERT INTO zlog VALUES('logged');"
                    "CREATE TRIGGER tr AFTER INSERT ON \"odd'name\" BEGIN "
                    "INSERT INTO zlog VALUES(new.a); END;"
                    "INSERT INTO \"odd'name\" VALUES('fires', 20, 'x');"
                    "CREATE TEMP TABLE scratch(x); INSERT INTO scratch VALUES(1);"));
  EXPECT_EQ("OK", CopyAll());
  EXPECT_EQ("it's|5|NULL\n'); DROP TABLE x; --|9|\nNULL|12|NULL\nfires|20|x",
            Dst("SELECT a, b, c FROM \"odd'name\" ORDER BY b"));
  EXPECT_EQ("table|odd'name\nindex|(odd'name autoindex 1)\ntable|zlog\nindex|oi\n"
            "trigger|tr\nview|aview",
            Dst("SELECT type, name FROM ombrex_master"));
  // The trigger came across but did not fire while the rows were copied.
  EXPECT_EQ("logged\nfires", Dst("SELECT * FROM aview"));
  EXPECT_EQ("", Dst("INSERT INTO \"odd'name\" VALUES('new', 30, 'y')"));
  EXPECT_EQ("logged\nfires\nnew", Dst("SELECT * FROM aview"));
  EXPECT_EQ("'); DROP TABLE x; --", Dst("SELECT a FROM \"odd'name\" WHERE a<'('"));
  EXPECT_EQ("error: CONSTRAINT column c is not unique",
            Dst("INSERT INTO \"odd'name\" VALUES('v', 2, '')"));
  EXPECT_EQ("error: ERROR no such table: scratch", Dst("SELECT * FROM scratch"));
  EXPECT_EQ("ok", Dst("PRAGMA integrity_check"));
}

TEST_F(VacuumCopy, StoredSettingsSurvive) {
  ASSERT_EQ("", Run("PRAGMA default_cache_size=123; PRAGMA default_synchronous=full;"));
  EXPECT_EQ("OK", CopyAll());
  EXPECT_EQ("123\n2", Dst("PRAGMA default_cache_size; PRAGMA default_synchronous"));
  ASSERT_EQ("", Run("PRAGMA default_synchronous=off;"));
  EXPECT_EQ("OK", CopyAll());
  EXPECT_EQ("123\n0", Dst("PRAGMA default_cache_size; PRAGMA default_synchronous"));
}

TEST_F(VacuumCopy, AFailingStatementStopsTheCopy) {
  ASSERT_EQ("", Run("CREATE TABLE t(a); INSERT INTO t VALUES(1); CREATE TABLE u(a);"
                    "INSERT INTO u VALUES(2);"));
  // The destination is not empty: t is copied, the CREATE of u fails and ends the copy.
  ASSERT_EQ("", Dst("CREATE TABLE u(b)"));
  EXPECT_EQ("ERROR table u already exists", CopyAll());
  EXPECT_EQ("1", Dst("SELECT * FROM t; SELECT * FROM u"));
}

// VACUUM of a database file.
class VacuumFile : public ombrex_test::EngineTest {
 protected:
  void SetUp() override {
    path_ = dir_.File("v.db");
    db_ = ombrex_open(path_.c_str(), 0, nullptr);
    ASSERT_NE(nullptr, db_);
  }
  void TearDown() override { ombrex_close(db_); }
  std::string Run(const std::string &sql) { return ombrex_test::Run(db_, sql); }
  long long FileSize() {
    struct stat st;
    return stat(path_.c_str(), &st) == 0 ? (long long)st.st_size : -1;
  }
  // The names in the directory, sorted, separated by blanks.
  std::string Listing() {
    std::string out;
    std::vector<std::string> names;
    if (DIR *d = opendir(dir_.path().c_str())) {
      while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        // The connection's own journal stays, invalidated, between its transactions.
        if (n == "v.db-journal" && !ombrex_test::LiveJournal(dir_.path() + "/" + n)) continue;
        if (n != "." && n != "..") names.push_back(n);
      }
      closedir(d);
    }
    std::sort(names.begin(), names.end());
    for (const std::string &n : names) out += (out.empty() ? "" : " ") + n;
    return out;
  }
  ombrex_test::TempDir dir_;
  std::string path_;
  ombrex *db_ = nullptr;
};

TEST_F(VacuumFile, RebuildsASmallerFileWithTheSameContent) {
  std::string sql = "CREATE TABLE big(a INTEGER PRIMARY KEY, b, c); CREATE INDEX bb ON big(b);"
                    "PRAGMA default_cache_size=321; PRAGMA default_synchronous=full; BEGIN;";
  for (int i = 1; i <= 1500; i++) {
    sql += "INSERT INTO big VALUES(" + std::to_string(i) + ", 'row " + std::to_string(i) +
           " padding padding padding padding', " + (i % 3 ? "'it''s'" : "NULL") + ");";
  }
  sql += "COMMIT; DELETE FROM big WHERE a > 30; CREATE VIEW bv AS SELECT count(*) FROM big;";
  ASSERT_EQ("", Run(sql));
  std::string before = Run("SELECT * FROM big ORDER BY a");
  long long sizeBefore = FileSize();

  // A second connection that has read the schema before the rebuild.
  ombrex *other = ombrex_open(path_.c_str(), 0, nullptr);
  ASSERT_NE(nullptr, other);
  ASSERT_EQ("30", ombrex_test::Run(other, "SELECT * FROM bv"));

  ASSERT_EQ("", Run("VACUUM"));
  EXPECT_LT(FileSize() * 4, sizeBefore);
  EXPECT_EQ("v.db", Listing());  // no temporary database or journal is left
  EXPECT_EQ(before, Run("SELECT * FROM big ORDER BY a"));
  struct {
    const char *sql, *want;
  } cases[] = {
      {"SELECT count(*) FROM big WHERE c IS NULL", "10"},
      {"SELECT a FROM big WHERE b='row 17 padding padding padding padding'", "17"},
      {"SELECT * FROM bv", "30"},
      {"PRAGMA default_cache_size", "321"},
      {"PRAGMA default_synchronous", "2"},
      {"PRAGMA integrity_check", "ok"},
  };
  for (const auto &c : cases) EXPECT_EQ(c.want, Run(c.sql)) << c.sql;
  // The other connection notices the new schema and reads the rebuilt file correctly.
  EXPECT_EQ("30|17", ombrex_test::Run(other, "SELECT (SELECT * FROM bv), a FROM big "
                                            "WHERE b='row 17 padding padding padding padding'"));
  ombrex_close(other);
  // The rebuilt file opens on its own.
  ombrex_close(db_);
  db_ = ombrex_open(path_.c_str(), 0, nullptr);
  ASSERT_NE(nullptr, db_);
  EXPECT_EQ(before, Run("SELECT * FROM big ORDER BY a"));
  EXPECT_EQ("", Run("VACUUM"));  // a second rebuild of an already compact file
  EXPECT_EQ(before, Run("SELECT * FROM big ORDER BY a"));
}

TEST_F(VacuumFile, EmptyAndAttachedDatabases) {
  ASSERT_EQ("", Run("VACUUM"));
  EXPECT_EQ("", Run("SELECT * FROM ombrex_master"));
  ASSERT_EQ("", Run("CREATE TABLE t(a); INSERT INTO t VALUES(1); DROP TABLE t; VACUUM"));
  EXPECT_EQ("", Run("SELECT * FROM ombrex_master"));
  // Only main is rebuilt; an attached database and temp tables stay usable.
  ASSERT_EQ("", Run("ATTACH ':memory:' AS m; CREATE TEMP TABLE tt(x); INSERT INTO tt VALUES(5);"
                    "CREATE TABLE t(a); INSERT INTO t VALUES('x'); VACUUM"));
  EXPECT_EQ("5|x", Run("SELECT tt.x, t.a FROM tt, t"));
  EXPECT_NE(std::string::npos, Run("PRAGMA database_list").find("\n2|m|"));
  EXPECT_EQ("", Run("INSERT INTO t VALUES('y')"));
  EXPECT_EQ("2", Run("SELECT count(*) FROM t"));
}

// A database written on a machine of the other byte order: the copy is written in the
// file's order, so its pages replace the database's own and the file keeps its order.
TEST_F(VacuumFile, DatabaseInTheOtherByteOrderKeepsItsOrder) {
  ombrex_close(db_);
  ombrex_test::WriteFile(path_, ombrex_test::CraftedFile(1, true).bytes());
  db_ = ombrex_open(path_.c_str(), 0, nullptr);
  ASSERT_NE(nullptr, db_);
  std::string sql = "CREATE TABLE t(a INTEGER PRIMARY KEY, b); CREATE INDEX tb ON t(b); BEGIN;";
  for (int i = 1; i <= 400; i++) {
    sql += "INSERT INTO t VALUES(" + std::to_string(i) + ", '" + std::string(60, 'a' + i % 26) + "');";
  }
  ASSERT_EQ("", Run(sql + "COMMIT; DELETE FROM t WHERE a > 20"));
  std::string before = Run("SELECT * FROM t ORDER BY b, a");
  long long sizeBefore = FileSize();
  EXPECT_EQ("", Run("VACUUM"));
  EXPECT_LT(FileSize() * 4, sizeBefore);
  EXPECT_EQ("v.db", Listing());
  EXPECT_EQ(0xDAE37528u, ombrex_test::Get32In(ombrex_test::ReadFile(path_), 48, true));
  ombrex_close(db_);
  db_ = ombrex_open(path_.c_str(), 0, nullptr);
  ASSERT_NE(nullptr, db_);
  EXPECT_EQ(before, Run("SELECT * FROM t ORDER BY b, a"));
  EXPECT_EQ("ok", Run("PRAGMA integrity_check"));
}

// A VACUUM killed at each write it makes (the process ends at once, as by SIGKILL):
// what is left is the database, its journal when the copy was being put in place, or
// the copy's first page when the kill came before the copy was open; the next opener
// finds the database as it was and removes that page, and the next VACUUM leaves the
// database alone.
namespace killed_vacuum {
int writesLeft = 0;
int (*systemWrite)(OsHandle *, const void *, int) = nullptr;
int writeThenDie(OsHandle *id, const void *pBuf, int amt) {
  if (--writesLeft == 0) kill(getpid(), SIGKILL);
  return systemWrite(id, pBuf, amt);
}
}  // namespace killed_vacuum

TEST_F(VacuumFile, KilledVacuumLeavesNoCopyBehind) {
  std::string sql = "CREATE TABLE t(a, b); CREATE INDEX tb ON t(b); BEGIN;";
  for (int i = 0; i < 200; i++) {
    sql += "INSERT INTO t VALUES(" + std::to_string(i) + ", '" + std::string(50, 'k') + "');";
  }
  ASSERT_EQ("", Run(sql + "COMMIT; DELETE FROM t WHERE a % 4 <> 0"));
  std::string before = Run("SELECT * FROM t ORDER BY a");
  ombrex_close(db_);
  db_ = nullptr;
  const std::string image = ombrex_test::ReadFile(path_);
  bool finished = false;
  for (int n = 1; !finished && n < 500; n++) {
    SCOPED_TRACE("killed at write " + std::to_string(n));
    ombrex_test::WriteFile(path_, image);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ombrex *c = ombrex_open(path_.c_str(), 0, nullptr);
      if (c == nullptr) _exit(2);
      static OsMethods killing;
      killing = *ombrexTestOsSystemMethods();
      killed_vacuum::systemWrite = killing.xWrite;
      killing.xWrite = killed_vacuum::writeThenDie;
      killed_vacuum::writesLeft = n;
      ombrexTestOsSetMethods(&killing);
      int rc = ombrex_exec(c, "VACUUM", nullptr, nullptr, nullptr);
      _exit(rc == OMBREX_OK ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    finished = WIFEXITED(status);
    if (finished) {
      EXPECT_EQ(0, WEXITSTATUS(status));
    } else {
      // The copy has no name once it is open; only a kill before that leaves its first
      // page, under a name the next VACUUM recognises.
      std::string left = Listing();
      EXPECT_TRUE(left == "v.db" || left == "v.db v.db-journal" || left == "v.db v.db-vacuum") << left;
    }
    db_ = ombrex_open(path_.c_str(), 0, nullptr);
    ASSERT_NE(nullptr, db_);
    EXPECT_EQ("v.db", Listing()) << "the opener removed the stale copy";
    EXPECT_EQ(before, Run("SELECT * FROM t ORDER BY a"));
    EXPECT_EQ("ok", Run("PRAGMA integrity_check"));
    EXPECT_EQ("", Run("VACUUM"));
    EXPECT_EQ(before, Run("SELECT * FROM t ORDER BY a"));
    ombrex_close(db_);
    db_ = nullptr;
    EXPECT_EQ("v.db", Listing());
    if (testing::Test::HasFailure()) return;
  }
  EXPECT_TRUE(finished);
}

// An opener removes a stale copy only when it can take the database's write lock at
// once: not while another connection writes (as a running VACUUM does from before its
// copy exists until the copy has no name), nor while one reads.
TEST_F(VacuumFile, OpenerRemovesAStaleCopyOnlyUnderTheWriteLock) {
  ASSERT_EQ("", Run("CREATE TABLE t(a); INSERT INTO t VALUES('kept')"));
  const std::string copy = path_ + "-vacuum";
  ombrex_test::WriteFile(copy, ombrex_test::ReadFile(path_).substr(0, 1024));
  auto openAndClose = [&] {
    ombrex *opener = ombrex_open(path_.c_str(), 0, nullptr);
    EXPECT_NE(nullptr, opener);
    ombrex_close(opener);
  };
  // db_ writes: the lock is held until the ROLLBACK.
  ASSERT_EQ("", Run("BEGIN; INSERT INTO t VALUES('more')"));
  openAndClose();
  EXPECT_TRUE(ombrexOsFileExists(copy.c_str())) << "kept while another connection writes";
  ASSERT_EQ("", Run("ROLLBACK"));
  // db_ reads: its cursor holds the shared lock until the program is finalized.
  ombrex_vm *vm = nullptr;
  ASSERT_EQ(OMBREX_OK, ombrex_compile(db_, "SELECT a FROM t", nullptr, &vm, nullptr));
  int n = 0;
  const char **azValue = nullptr, **azName = nullptr;
  ASSERT_EQ(OMBREX_ROW, ombrex_step(vm, &n, &azValue, &azName));
  openAndClose();
  EXPECT_TRUE(ombrexOsFileExists(copy.c_str())) << "kept while another connection reads";
  EXPECT_EQ(OMBREX_OK, ombrex_finalize(vm, nullptr));
  openAndClose();
  EXPECT_FALSE(ombrexOsFileExists(copy.c_str())) << "removed by an opener that could lock";
  EXPECT_EQ("v.db", Listing());
  EXPECT_EQ("kept", Run("SELECT * FROM t"));
}

// A connection opened while a VACUUM is opening its copy (the copy has its name then)
// cannot take the write lock, which the VACUUM already holds, and leaves the copy be.
namespace opener_during_vacuum {
std::string dbPath;
bool copyKeptForVacuum = false;
int (*systemOpen)(const char *, OsHandle *, int *) = nullptr;
int openCopy(const char *zName, OsHandle *id, int *pReadonly) {
  std::string name = zName;
  if (name == dbPath + "-vacuum") {
    ombrex *opener = ombrex_open(dbPath.c_str(), 0, nullptr);
    copyKeptForVacuum = opener != nullptr && ombrexOsFileExists(zName);
    ombrex_close(opener);
  }
  return systemOpen(zName, id, pReadonly);
}
}  // namespace opener_during_vacuum

TEST_F(VacuumFile, OpenerLeavesTheCopyOfARunningVacuumAlone) {
  ASSERT_EQ("", Run("CREATE TABLE t(a); INSERT INTO t VALUES('kept'); DELETE FROM t WHERE 0"));
  static OsMethods hooked;
  hooked = *ombrexTestOsSystemMethods();
  opener_during_vacuum::dbPath = path_;
  opener_during_vacuum::systemOpen = hooked.xOpenReadWrite;
  hooked.xOpenReadWrite = opener_during_vacuum::openCopy;
  ombrexTestOsSetMethods(&hooked);
  std::string out = Run("VACUUM");
  ombrexTestOsSetMethods(nullptr);
  EXPECT_EQ("", out);
  EXPECT_TRUE(opener_during_vacuum::copyKeptForVacuum);
  EXPECT_EQ("kept", Run("SELECT * FROM t"));
  EXPECT_EQ("v.db", Listing());
}

// A temp table may carry the name of a main table that another connection created;
// the rebuild copies the main table's rows, not the temp table's.
TEST_F(VacuumFile, CopiesMainTablesEvenWhenTempHidesThem) {
  ASSERT_EQ("", Run("CREATE TEMP TABLE t(x); INSERT INTO t VALUES('temp row')"));
  ombrex *other = ombrex_open(path_.c_str(), 0, nullptr);
  ASSERT_NE(nullptr, other);
  ASSERT_EQ("", ombrex_test::Run(other, "CREATE TABLE t(a); INSERT INTO t VALUES('main row')"));
  ombrex_close(other);
  ASSERT_EQ("", Run("VACUUM"));
  EXPECT_EQ("main row|temp row", Run("SELECT main.t.a, temp.t.x FROM main.t, temp.t"));
}

TEST_F(VacuumFile, FailuresLeaveTheDatabaseAsItWas) {
  ASSERT_EQ("", Run("CREATE TABLE t(a); INSERT INTO t VALUES('kept')"));
  {
    ombrex_test::FaultOs os;
    os.FailNth(ombrex_test::OsOp::OpenExclusive, 1, OMBREX_CANTOPEN);  // the copy cannot be made
    EXPECT_EQ("error: ERROR unable to create a temporary database file in the same directory "
              "as the original database",
              Run("VACUUM"));
  }
  {
    ombrex_test::FaultOs os;
    os.FailNth(ombrex_test::OsOp::OpenReadWrite, 1, OMBREX_CANTOPEN);
    std::string out = Run("VACUUM");
    EXPECT_EQ("error: ERROR unable to open a temporary database at " + path_ + "-vacuum - unable "
              "to open database: " + path_ + "-vacuum", out);
  }
  EXPECT_EQ("kept", Run("SELECT * FROM t"));
  EXPECT_EQ("v.db", Listing());
  EXPECT_EQ("", Run("VACUUM"));
  EXPECT_EQ("kept", Run("SELECT * FROM t"));
}

}  // namespace

namespace {

// Every write of a VACUUM failing in turn, alone or followed by a power loss that
// undoes every unsynced change: each run ends in an error or success, and the
// database, reopened, holds exactly its old content; no temporary file is left.
TEST(VacuumIoErrors, EveryWriteFailingInTurn) {
  ombrex_test::TempDir dir;
  std::string path = dir.File("v.db");
  ombrex *db = ombrex_open(path.c_str(), 0, nullptr);
  ASSERT_NE(nullptr, db);
  std::string sql = "CREATE TABLE t(a, b); CREATE INDEX tb ON t(b); BEGIN;";
  for (int i = 0; i < 300; i++) {
    sql += "INSERT INTO t VALUES(" + std::to_string(i) + ", 'value " + std::to_string(i) +
           " with some padding to fill pages');";
  }
  sql += "COMMIT; DELETE FROM t WHERE a % 3 <> 0;";
  ASSERT_EQ("", ombrex_test::Run(db, sql));
  const std::string want = ombrex_test::Run(db, "SELECT * FROM t ORDER BY b");
  ombrex_close(db);

  for (bool powerLoss : {false, true}) {
    bool succeeded = false;
    int failures = 0;
    for (int n = 1; !succeeded && n < 2000; n++) {
      SCOPED_TRACE(std::string(powerLoss ? "power loss after " : "") + "failing write " +
                   std::to_string(n));
      db = ombrex_open(path.c_str(), 0, nullptr);
      ASSERT_NE(nullptr, db);
      std::string out;
      {
        ombrex_test::FaultOs os;
        os.FailNth(ombrex_test::OsOp::Write, n, OMBREX_IOERR);
        out = ombrex_test::Run(db, "VACUUM");
        succeeded = os.Calls(ombrex_test::OsOp::Write) < n;
        if (powerLoss) {
          os.Crash();
          ombrex_close(db);  // nothing it tries reaches the disk
          os.Restart();
        }
      }
      if (!powerLoss) ombrex_close(db);
      if (!succeeded) {
        failures++;
        // Invalidating the journal at the commit may fail and be survived by deleting
        // it instead: the VACUUM then succeeds.
        if (!out.empty()) {
          EXPECT_EQ("error: ", out.substr(0, 7));
        }
      } else {
        EXPECT_EQ("", out);
      }
      db = ombrex_open(path.c_str(), 0, nullptr);
      ASSERT_NE(nullptr, db);
      EXPECT_EQ(want, ombrex_test::Run(db, "SELECT * FROM t ORDER BY b"));
      EXPECT_EQ("ok", ombrex_test::Run(db, "PRAGMA integrity_check"));
      ombrex_close(db);
      // Only the database remains (a journal left behind is played back and removed
      // by the reopen above).
      int entries = 0;
      if (DIR *d = opendir(dir.path().c_str())) {
        while (dirent *e = readdir(d)) entries += e->d_name[0] != '.';
        closedir(d);
      }
      EXPECT_EQ(1, entries);
      if (testing::Test::HasFailure()) return;
    }
    EXPECT_TRUE(succeeded);
    EXPECT_LT(5, failures);
  }
}

}  // namespace
