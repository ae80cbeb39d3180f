// The authorizer: what it is asked, and how its answers change the statement.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sql_runner.h"

using ombrex_test::MemoryDb;

namespace {

// Runs SQL against a one-row table while an authorizer callback is installed, then checks the text
// each statement yields and, in some tests, the questions the callback was asked. The callback
// reaches the fixture's policy through its void pointer and reads it afresh at every call, so a
// test can change the policy between statements without installing the callback again. Each
// question is logged before its answer is chosen, so denied and ignored ones appear in the log
// too.
struct Policy {
  int action = -1;          // the action to answer specially
  std::string arg2;         // and its second text ("" matches any)
  int answer = OMBREX_OK;   // the special answer
  std::vector<std::string> asked;  // "action:arg1:arg2:db:context" per call
};

int authorize(void *arg, int action, const char *a, const char *b, const char *db,
              const char *ctx) {
  auto *p = static_cast<Policy *>(arg);
  // Null texts become "-", since a std::string cannot be built from a null pointer; the log and
  // the arg2 comparison both see that form.
  auto s = [](const char *z) { return std::string(z ? z : "-"); };
  p->asked.push_back(std::to_string(action) + ":" + s(a) + ":" + s(b) + ":" + s(db) + ":" + s(ctx));
  // With action READ and arg2 "b", a read of t.b gets the special answer while a read of t.a falls
  // through to OMBREX_OK.
  if (action == p->action && (p->arg2.empty() || p->arg2 == s(b))) return p->answer;
  return OMBREX_OK;
}

class Auth : public MemoryDb {
 protected:
  void SetUp() override {
    MemoryDb::SetUp();
    Run("CREATE TABLE t(a, b); INSERT INTO t VALUES(1, 2)");
    // Installed only after the table is filled, so the setup statements leave nothing in asked and
    // asked[0] belongs to the test's own first statement.
    ombrex_set_authorizer(db_, authorize, &policy_);
  }
  Policy policy_;
};

TEST_F(Auth, DeniedColumnReadFailsTheStatement) {
  policy_.action = OMBREX_ACTION_READ;
  policy_.arg2 = "b";
  policy_.answer = OMBREX_DENY;
  EXPECT_EQ("1", Run("SELECT a FROM t"));
  EXPECT_EQ("error: AUTH access to t.b is prohibited", Run("SELECT b FROM t"));
}

TEST_F(Auth, IgnoredColumnReadsAsNull) {
  policy_.action = OMBREX_ACTION_READ;
  policy_.arg2 = "b";
  policy_.answer = OMBREX_IGNORE;
  EXPECT_EQ("1|NULL", Run("SELECT a, b FROM t"));
}

TEST_F(Auth, IgnoredSelectQuietlyAbandonsTheStatement) {
  policy_.action = OMBREX_ACTION_SELECT;
  policy_.answer = OMBREX_IGNORE;
  EXPECT_EQ("", Run("SELECT a FROM t"));
  // The subquery's select is dropped: the DELETE is abandoned without a message.
  EXPECT_EQ("", Run("DELETE FROM t WHERE a = (SELECT 1)"));
  // The policy still ignores every SELECT, so this check would come back empty even with the row
  // intact unless the authorizer is removed first.
  ombrex_set_authorizer(db_, nullptr, nullptr);
  EXPECT_EQ("1|2", Run("SELECT a, b FROM t"));
}

TEST_F(Auth, RowidReadIsAskedAsRowid) {
  Run("SELECT rowid FROM t");
  EXPECT_NE(policy_.asked.end(),
            std::find(policy_.asked.begin(), policy_.asked.end(), "20:t:ROWID:main:-"));
}

TEST_F(Auth, IllegalAnswerIsMisuse) {
  policy_.action = OMBREX_ACTION_SELECT;
  policy_.answer = 7;
  EXPECT_EQ("error: MISUSE illegal return value (7) from the authorization function - should be "
            "OMBREX_OK, OMBREX_IGNORE, or OMBREX_DENY",
            Run("SELECT a FROM t"));
}

TEST_F(Auth, DeniedActionsAreNotAuthorized) {
  struct {
    int action;
    const char *sql;
  } cases[] = {
      {OMBREX_ACTION_CREATE_TABLE, "CREATE TABLE u(x)"},
      {OMBREX_ACTION_CREATE_TEMP_TABLE, "CREATE TEMP TABLE u(x)"},
      {OMBREX_ACTION_CREATE_VIEW, "CREATE VIEW v AS SELECT a FROM t"},
      {OMBREX_ACTION_CREATE_INDEX, "CREATE INDEX i ON t(a)"},
      {OMBREX_ACTION_DROP_TABLE, "DROP TABLE t"},
      {OMBREX_ACTION_INSERT, "INSERT INTO t VALUES(3, 4)"},
      {OMBREX_ACTION_DELETE, "DELETE FROM t"},
      {OMBREX_ACTION_TRANSACTION, "BEGIN"},
  };
  // The cases share one database, and the later ones need t to have outlived the denied DROP
  // TABLE.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.sql);
    policy_.action = c.action;
    policy_.answer = OMBREX_DENY;
    EXPECT_EQ("error: AUTH not authorized", Run(c.sql));
  }
  ombrex_set_authorizer(db_, nullptr, nullptr);
  EXPECT_EQ("1|2", Run("SELECT * FROM t"));
  EXPECT_EQ("table|t", Run("SELECT type, name FROM ombrex_master"));
}

TEST_F(Auth, IgnoredUpdateColumnKeepsItsValue) {
  policy_.action = OMBREX_ACTION_UPDATE;
  policy_.arg2 = "b";
  policy_.answer = OMBREX_IGNORE;
  EXPECT_EQ("", Run("UPDATE t SET a = 10, b = 20"));
  // The policy matches only the update action, so this SELECT reads b normally and shows the old 2
  // beside the new 10.
  EXPECT_EQ("10|2", Run("SELECT a, b FROM t"));
}

TEST_F(Auth, ViewSelectIsCheckedWithTheViewAsContext) {
  // Creating the view without the authorizer keeps its questions out of asked; the match below can
  // then only come from selecting through v.
  ombrex_set_authorizer(db_, nullptr, nullptr);
  Run("CREATE VIEW v AS SELECT b FROM t");
  ombrex_set_authorizer(db_, authorize, &policy_);
  EXPECT_EQ("2", Run("SELECT * FROM v"));
  EXPECT_NE(policy_.asked.end(),
            std::find(policy_.asked.begin(), policy_.asked.end(), "20:t:b:main:v"));
}

TEST_F(Auth, DdlAsksAboutTheSchemaTableFirst) {
  Run("CREATE INDEX i ON t(a)");
  // An ASSERT, because indexing a shorter vector below would be undefined behaviour.
  ASSERT_LE(2u, policy_.asked.size());
  EXPECT_EQ("18:ombrex_master:-:main:-", policy_.asked[0]);
  EXPECT_EQ("1:i:t:main:-", policy_.asked[1]);
}

TEST_F(Auth, SchemaLoadIsNotAskedAbout) {
  // An application hiding the schema's texts must not lose the schema on a reload.
  policy_.action = OMBREX_ACTION_READ;
  policy_.arg2 = "sql";
  policy_.answer = OMBREX_DENY;
  EXPECT_EQ("", Run("BEGIN; CREATE TABLE u(x); ROLLBACK"));  // the next statement reloads
  // Discards the batch's questions so that the loop sees only those raised by the next SELECT and
  // the reload it sets off.
  policy_.asked.clear();
  EXPECT_EQ("1|2", Run("SELECT * FROM t"));
  for (const std::string &call : policy_.asked) {
    EXPECT_EQ(std::string::npos, call.find("ombrex_master")) << call;
  }
  // The same denial still holds when a query itself reads the column.
  EXPECT_EQ("error: AUTH access to ombrex_master.sql is prohibited",
            Run("SELECT sql FROM ombrex_master"));
}

}  // namespace
