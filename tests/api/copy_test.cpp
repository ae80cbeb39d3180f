// COPY from text files in a temporary directory into in-memory tables: delimiters,
// the NULL marker and escapes, INTEGER PRIMARY KEY fields, conflict actions, the row
// counter, bad files and file names that look like SQL.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "sql_runner.h"
#include "temp_dir.h"

using ombrex_test::MemoryDb;

namespace {

class Copy : public MemoryDb {
 protected:
  // Writes content to a new file of the test's directory; returns its path.
  std::string File(const std::string &name, const std::string &content) {
    std::string path = dir_.File(name);
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  // "COPY <what> FROM '<path>'<tail>" with the path quoted for SQL.
  std::string CopyFrom(const std::string &what, const std::string &path,
                       const std::string &tail = "") {
    std::string quoted;
    for (char c : path) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    return Run("COPY " + what + " FROM '" + quoted + "'" + tail);
  }
  ombrex_test::TempDir dir_;
};

TEST_F(Copy, SplitsLinesIntoFields) {
  struct {
    const char *content, *tail, *want;
  } cases[] = {
      // Tab by default; missing fields are NULL, extra ones are ignored.
      {"1\t2\t3\na\tb\nx\ty\tz\tw\n", "", "1|2|3\na|b|NULL\nx|y|z"},
      {"1,2,3\n", "", "1,2,3|NULL|NULL"},
      {"1,2,3\n4,,6\n", " USING DELIMITERS ','", "1|2|3\n4||6"},
      // A delimiter of several characters must match as a whole.
      {"1::2:3::4\n", " USING DELIMITERS '::'", "1|2:3|4"},
      // The NULL marker, and an escaped one that is text.
      {"\\N\tb\t\\N\n\\\\N\tN\\N\t\\Nx\n", "", "NULL|b|NULL\n\\N|NN|Nx"},
      // Escapes: tab, newline, backslash, the delimiter itself, a continued line.
      {"a\\tb\tc\\nd\te\\\\f\n", "", "a\tb|c\nd|e\\f"},
      {"a\\,b,c\n", " USING DELIMITERS ','", "a,b|c|NULL"},
      {"first\\\nsecond\tx\ty\n", "", "first\nsecond|x|y"},
      // CR LF and CR end lines; an empty line or "\." ends the input.
      {"1\t2\t3\r\n4\t5\t6\r7\t8\t9", "", "1|2|3\n4|5|6\n7|8|9"},
      {"1\t2\t3\n\n4\t5\t6\n", "", "1|2|3"},
      {"1\t2\t3\n\\.\n4\t5\t6\n", "", "1|2|3"},
      {"", "", ""},
      // Quotes in the data are plain text.
      {"it's\t'); DROP TABLE t; --\t\"q\"\n", "", "it's|'); DROP TABLE t; --|\"q\""},
  };
  int n = 0;
  for (const auto &c : cases) {
    std::string table = "t" + std::to_string(n++);
    std::string path = File(table, c.content);
    ASSERT_EQ("", Run("CREATE TABLE " + table + "(a,b,c)"));
    EXPECT_EQ("", CopyFrom(table, path, c.tail)) << c.content;
    EXPECT_EQ(c.want, Run("SELECT * FROM " + table)) << c.content;
  }
}

TEST_F(Copy, IntegerPrimaryKeyFieldIsTheRowid) {
  ASSERT_EQ("", Run("CREATE TABLE t(a, id INTEGER PRIMARY KEY, b)"));
  EXPECT_EQ("", CopyFrom("t", File("ok", "x\t10\ty\nz\t3\tw\n")));
  EXPECT_EQ("3|z|3|w\n10|x|10|y", Run("SELECT rowid, a, id, b FROM t ORDER BY id"));
  // A field that is not an integer (or NULL) stops the statement; the rows it had
  // stored are undone.
  EXPECT_EQ("error: MISMATCH datatype mismatch", CopyFrom("t", File("bad", "p\t20\tq\nr\tx1\ts\n")));
  EXPECT_EQ("error: MISMATCH datatype mismatch", CopyFrom("t", File("nul", "p\t\\N\tq\n")));
  EXPECT_EQ("2", Run("SELECT count(*) FROM t"));
}

TEST_F(Copy, ConflictActionsAndCounting) {
  ASSERT_EQ("", Run("CREATE TABLE t(k UNIQUE, v NOT NULL)"));
  ASSERT_EQ("", Run("INSERT INTO t VALUES(1, 'old')"));
  std::string path = File("rows", "1\tnew\n2\ttwo\n3\t\\N\n");
  struct {
    const char *verb, *want, *rows;
  } cases[] = {
      {"t", "error: CONSTRAINT column k is not unique", "1|old"},
      {"OR ABORT t", "error: CONSTRAINT column k is not unique", "1|old"},
      {"OR IGNORE t", "", "1|old\n2|two"},
      {"OR REPLACE t", "error: CONSTRAINT t.v may not be NULL", "1|old"},
  };
  for (const auto &c : cases) {
    ASSERT_EQ("", Run("DELETE FROM t WHERE k<>1"));
    EXPECT_EQ(c.want, CopyFrom(c.verb, path)) << c.verb;
    EXPECT_EQ(c.rows, Run("SELECT * FROM t ORDER BY k")) << c.verb;
  }
  // OR FAIL keeps the rows stored before the failing one (inside a transaction;
  // alone, the failed statement's own transaction is rolled back).
  ASSERT_EQ("", Run("DELETE FROM t WHERE k<>1; BEGIN"));
  std::string failing = File("f", "5\tfive\n1\tx\n6\tsix\n");
  EXPECT_EQ("error: CONSTRAINT column k is not unique", CopyFrom("OR FAIL t", failing));
  EXPECT_EQ("error: CONSTRAINT column k is not unique", CopyFrom("t", failing));
  EXPECT_EQ("1|old\n5|five", Run("SELECT * FROM t ORDER BY k; COMMIT"));

  // With count_changes the statement returns the number of rows stored; ignored rows
  // are not counted.
  ASSERT_EQ("", Run("DELETE FROM t WHERE k<>1; PRAGMA count_changes=on"));
  EXPECT_EQ("1", CopyFrom("OR IGNORE t", path));
  EXPECT_EQ("0", CopyFrom("OR IGNORE t", path));
  EXPECT_EQ("2", CopyFrom("OR REPLACE t", File("r", "1\tnewer\n7\tseven\n")));
  EXPECT_EQ(2, ombrex_changes(db_));
  EXPECT_EQ("0", CopyFrom("t", File("empty", "")));
  EXPECT_EQ("1|newer\n2|two\n7|seven", Run("SELECT * FROM t ORDER BY k"));
}

TEST_F(Copy, IndicesAreFilled) {
  ASSERT_EQ("", Run("CREATE TABLE t(a, b); CREATE INDEX ta ON t(a); CREATE INDEX tb ON t(b)"));
  std::string content;
  for (int i = 0; i < 200; i++) content += std::to_string(i) + "\tv" + std::to_string(i % 7) + "\n";
  EXPECT_EQ("", CopyFrom("t", File("many", content)));
  EXPECT_EQ("200|29|v3", Run("SELECT count(*), (SELECT count(*) FROM t WHERE b='v3'), "
                             "(SELECT b FROM t WHERE a=150) FROM t"));
  EXPECT_EQ("150|v3", Run("SELECT a, b FROM t WHERE a=150"));
  EXPECT_EQ("ok", Run("PRAGMA integrity_check"));
}

TEST_F(Copy, RefusedTargetsAndFiles) {
  ASSERT_EQ("", Run("CREATE TABLE t(a); CREATE VIEW v AS SELECT * FROM t"));
  std::string path = File("one", "1\n");
  struct {
    std::string sql, want;
  } cases[] = {
      {"COPY nosuch FROM 'x'", "error: ERROR no such table: nosuch"},
      {"COPY main.nosuch FROM 'x'", "error: ERROR no such table: main.nosuch"},
      {"COPY v FROM 'x'", "error: ERROR cannot modify v because it is a view"},
      {"COPY ombrex_master FROM 'x'", "error: ERROR table ombrex_master may not be modified"},
      {"COPY t FROM '" + dir_.File("missing") + "'",
       "error: ERROR unable to open file: " + dir_.File("missing")},
      {"COPY t FROM '" + dir_.path() + "'", "error: ERROR unable to open file: " + dir_.path()},
      {"COPY t", "error: ERROR near \"t\": syntax error"},
  };
  for (const auto &c : cases) EXPECT_EQ(c.want, Run(c.sql)) << c.sql;
  // A file name holding quotes and SQL is only ever a file name.
  std::string odd = File("a'); DROP TABLE t; --", "2\n");
  EXPECT_EQ("", CopyFrom("t", odd));
  EXPECT_EQ("2", Run("SELECT * FROM t"));
  EXPECT_EQ("", CopyFrom("main.t", path));
  EXPECT_EQ("1\n2", Run("SELECT * FROM t ORDER BY a"));
  EXPECT_EQ("", Run("CREATE TEMP TABLE tt(a)"));
  EXPECT_EQ("", CopyFrom("temp.tt", path));
  EXPECT_EQ("1", Run("SELECT * FROM tt"));
}

TEST_F(Copy, InsideATransaction) {
  ASSERT_EQ("", Run("CREATE TABLE t(a UNIQUE)"));
  std::string path = File("rows", "1\n2\n");
  EXPECT_EQ("", Run("BEGIN"));
  EXPECT_EQ("", CopyFrom("t", path));
  // A failing COPY undoes only its own rows.
  EXPECT_EQ("error: CONSTRAINT column a is not unique", CopyFrom("t", File("dup", "3\n1\n")));
  EXPECT_EQ("1\n2", Run("SELECT * FROM t ORDER BY a"));
  EXPECT_EQ("", Run("ROLLBACK"));
  EXPECT_EQ("", Run("SELECT * FROM t"));
}

TEST_F(Copy, AuthorizerAsksForInsertThenCopy) {
  ASSERT_EQ("", Run("CREATE TABLE t(a)"));
  struct Log {
    std::string calls;
    int denyAction = -1;
  } log;
  auto auth = [](void *arg, int action, const char *a1, const char *a2, const char *db,
                 const char *) {
    auto *l = static_cast<Log *>(arg);
    if (action == OMBREX_ACTION_INSERT || action == OMBREX_ACTION_COPY) {
      l->calls += std::to_string(action) + ":" + (a1 ? a1 : "-") + ":" + (a2 ? a2 : "-") +
                  ":" + (db ? db : "-") + ";";
    }
    return action == l->denyAction ? OMBREX_DENY : OMBREX_OK;
  };
  ombrex_set_authorizer(db_, auth, &log);
  std::string path = File("rows", "1\n");
  EXPECT_EQ("", CopyFrom("t", path));
  EXPECT_EQ("18:t:-:main;0:t:" + path + ":main;", log.calls);
  for (int action : {OMBREX_ACTION_INSERT, OMBREX_ACTION_COPY}) {
    log.denyAction = action;
    EXPECT_EQ("error: AUTH not authorized", CopyFrom("t", path));
  }
  ombrex_set_authorizer(db_, nullptr, nullptr);
  EXPECT_EQ("1", Run("SELECT * FROM t"));
}

}  // namespace
