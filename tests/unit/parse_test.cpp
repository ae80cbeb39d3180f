// Statement driver and parser: tails, syntax-error messages, keywords as names,
// operator grouping, the values the grammar hands on, the stack limits, and release
// of everything on errors and allocation failures.
//
// The compiler entry points may still be stand-ins, so the cases observe the parse
// itself: the rules reduced (through the test hook), the trees as the grammar built
// them, and the driver's results, never the code generated.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine_test.h"
#include "sql/build.h"
#include "sql/expr.h"
#include "api/main.h"
#include "sql/parse.h"
#include "sql/parse_tables.h"
#include "util/testhooks.h"
#include "vm/vdbe.h"

namespace {

// Rule numbers the cases refer to.
constexpr int RULE_STATEMENT_BODY = 5;  // runs ombrexExec
// These numbers must match the rule numbering in the parser tables. A grammar edit that shifts the
// rules leaves this file compiling, but the hook then reads the wrong stack slots and
// statementsEnded() counts the wrong rule, so recheck them after such an edit.
constexpr int RULE_BEGIN = 8;
constexpr int RULE_DEFAULT_MINUS_INTEGER = 48;
constexpr int RULE_SIMPLE_SELECT = 107;
constexpr int RULE_PRAGMA_ON = 249;
constexpr int RULE_PRAGMA_NEGATIVE = 251;
constexpr int RULE_TRIGGER_DELETE_STEP = 280;

std::string tokenText(const Token &t) {
  return t.text ? std::string(t.text, t.length) : std::string("<none>");
}

// Prefix form of an expression: leaves as their text, other nodes as
// (KIND operands...).
std::string show(const Expr *e);

// Puts a space before each item, so a non-empty result starts with one: the items 1 and 2 give " 1
// 2". show() appends that as it stands, while the hook strips the first space. A null list and an
// empty one both give "".
std::string showList(const ExprList *list) {
  std::string s;
  if (!list) return s;
  for (int i = 0; i < list->count; i++) s += " " + show(list->items[i].expr);
  return s;
}

// Recurses through left, right and then list, in that fixed order whatever the node kind. CASE a
// WHEN 1 THEN 2 ELSE 3 END therefore prints as (CASE a 3 1 2): the operand is on the left, the
// ELSE value on the right, and the WHEN/THEN pairs are in the list.
std::string show(const Expr *e) {
  if (!e) return "null";
  switch (e->op) {
    case TK_IDENTIFIER:
    case TK_INTEGER_LITERAL:
    case TK_FLOAT_LITERAL:
    case TK_STRING_LITERAL:
    case TK_NULL:
      return tokenText(e->token);
    // The number comes from the node, not from the text, so the expected trees also check how
    // parameters are numbered.
    case TK_PARAMETER:
      return "?" + std::to_string(e->cursor);
    // Adds no parentheses, so main.t.c prints the same however the two dots are nested.
    case TK_DOT:
      return show(e->left) + "." + show(e->right);
    case TK_ALL:
      return "*";
    default:
      break;
  }
  // The op doubles as the index into the parser's symbol names, so the expected trees spell
  // operators the way the grammar does, for example ASTERISK or CONCAT_OP.
  std::string s = "(" + std::string(ombrexParserSymbolName[e->op]);
  if (e->op == TK_FUNCTION_CALL) s += " " + tokenText(e->token);
  if (e->left) s += " " + show(e->left);
  if (e->right) s += " " + show(e->right);
  s += showList(e->list);
  // A subquery is reduced to a marker here. The columns of one written out in the text can still
  // be checked, since its own simple_select passes through the hook and gets its own entry in
  // selects.
  if (e->select) s += " <select>";
  return s + ")";
}

// What the test hook saw during one driver call.
struct Observed {
  // Holds rule numbers in order of reduction, repeats included, which is what lets the cases count
  // statements and trigger steps.
  std::vector<int> rules;
  std::vector<std::string> selects;  // per simple_select: result columns, limit, offset
  std::vector<std::string> tokens;   // per hooked rule of interest: its token arguments
  std::vector<int> ints;             // per hooked rule of interest: its int argument
};
// The hook is a plain function pointer with no context argument, so it finds the running fixture's
// record through this global. SetUp points it at seen and TearDown clears it; hook() doesn't test
// for null, so the two must be set and cleared together.
Observed *observed = nullptr;

void hook(int rule, const void *rhsPtr, const void *lhsPtr) {
  const ParserStackEntry *rhs = (const ParserStackEntry *)rhsPtr;
  const ParserValue *lhs = (const ParserValue *)lhsPtr;
  observed->rules.push_back(rule);
  switch (rule) {
    case RULE_SIMPLE_SELECT: {
      const Select *s = lhs->select;
      // The hook stays installed during the allocation failure case, so it can't count on a tree
      // being there. A null select leaves no entry in selects.
      if (!s) break;
      std::string cols = showList(s->resultColumns);
      // Drops the leading space from showList(). The test for empty is needed because substr(1) on
      // an empty string throws. SELECT 1 is recorded as "1 limit -1 offset 0".
      observed->selects.push_back(cols.substr(cols.empty() ? 0 : 1) + " limit " +
                                  std::to_string(s->limit) + " offset " +
                                  std::to_string(s->offset));
      break;
    }
    case RULE_DEFAULT_MINUS_INTEGER:
      // rhs[0] is DEFAULT and rhs[1] the minus sign, so the recorded token holds the digits alone.
      observed->tokens.push_back(tokenText(rhs[2].value.token));
      break;
    case RULE_PRAGMA_NEGATIVE:
    case RULE_PRAGMA_ON:
      observed->tokens.push_back(tokenText(rhs[1].value.token) + "=" +
                                 tokenText(rhs[3].value.token));
      break;
    case RULE_BEGIN:
      // The conflict choice is the third symbol. It has a value even when the clause is left out,
      // so each BEGIN adds one entry.
      observed->ints.push_back(rhs[2].value.integer);
      break;
    default:
      break;
  }
}

// Drives ombrexRunParser on a connection filled in by hand instead of an opened one. Cases call
// run() and then read the members, which describe the latest run and are overwritten by the next.
class DriverTest : public ombrex_test::EngineTest {
 protected:
  void SetUp() override {
    // Must come before the assignments below, which set only the fields these cases depend on and
    // leave the rest zero.
    memset(&db, 0, sizeof(db));
    db.flags = FLAG_INITIALIZED;
    // Uses the array inside the connection itself, so the database list needs no allocation that
    // would show up in the leak count.
    db.dbs = db.staticDbs;
    db.upcalls = &ombrexLibraryUpcalls;
    db.dbCount = 2;
    ombrexTestParserReduceHook = hook;
    observed = &seen;
  }
  void TearDown() override {
    ombrexTestParserReduceHook = nullptr;
    observed = nullptr;
    // The DDL compiler enters the tables it creates into the schema; drop them.
    // Every run's program and message were released by run(): the base fixture checks
    // that nothing is left.
    ombrexResetInternalSchema(&db, 0);
  }

  // Runs the driver once over text, keeps what it reports and releases the rest.
  void run(const std::string &text) {
    // The text is kept in a member so that it outlives the call: the tail pointer points into it,
    // and cases compare tailOffset with sql.size() afterwards.
    sql = text;
    // Clears the earlier observations, so a case that needs results from several runs has to
    // collect them after each one.
    seen = Observed{};
    memset(&parse, 0, sizeof(parse));
    parse.conn = &db;
    message.clear();
    char *zErr = nullptr;
    driverErrors = ombrexRunParser(&parse, sql.c_str(), &zErr);
    if (zErr) message = zErr;
    // The message belongs to the caller once the driver returns. It has been copied into message
    // by now, and must be freed for the fixture's leak check to pass.
    ombrexFree(zErr);
    // The program's details are copied out before it is deleted below. Without a program the two
    // numbers are -1, which can't be mistaken for a program with no parameters or with EXPLAIN
    // off.
    hadProgram = parse.program != nullptr;
    programReady = hadProgram && parse.program->stateMagic == PROGRAM_READY;
    programVars = hadProgram ? parse.program->varCount : -1;
    programExplain = hadProgram ? parse.program->explainMode : -1;
    ombrexVdbeDelete(parse.program);
    // Keeps parse from holding a dangling pointer, since cases go on reading its other fields,
    // such as resultCode and variableCount, after run() returns.
    parse.program = nullptr;
    // An offset into sql: for "SELECT 1; SELECT 2;" it is 9, just past the first semicolon. It is
    // -1 if the driver set no tail.
    tailOffset = parse.tail ? (int)(parse.tail - sql.c_str()) : -1;
  }

  // Counts statements the parser carried to their end, whether or not a program came back. After
  // an error this can be 1 while hadProgram is false.
  int statementsEnded() const {
    int n = 0;
    for (int r : seen.rules) n += r == RULE_STATEMENT_BODY;
    return n;
  }
  bool reduced(int rule) const {
    for (int r : seen.rules) {
      if (r == rule) return true;
    }
    return false;
  }

  Connection db;
  ParseContext parse;
  Observed seen;
  std::string sql;
  std::string message;
  int driverErrors = 0;
  bool hadProgram = false;
  bool programReady = false;
  int programVars = -1;
  int programExplain = -1;
  int tailOffset = -1;
};

TEST_F(DriverTest, StopsAfterTheFirstStatement) {
  run("SELECT 1; SELECT 2;");
  EXPECT_EQ(1, statementsEnded());
  EXPECT_EQ(9, tailOffset);
  EXPECT_EQ((std::vector<std::string>{"1 limit -1 offset 0"}), seen.selects);

  // Lone semicolons and comments before a statement are passed over.
  run(";; -- c\n /* d */ ; SELECT 3");
  EXPECT_EQ(1, statementsEnded());
  EXPECT_EQ((int)sql.size(), tailOffset);  // the semicolon added at the end
}

// With no statement in the text, resultCode keeps the zero that run() put there, whereas a
// finished SELECT ends with OMBREX_DONE.
TEST_F(DriverTest, EmptyTextYieldsNothing) {
  for (const char *text : {"", "   ", ";", " ; ;\n", "-- only a comment", "/* c */;"}) {
    SCOPED_TRACE(text);
    run(text);
    EXPECT_EQ(0, driverErrors);
    EXPECT_EQ(0, parse.resultCode);
    EXPECT_EQ("", message);
    EXPECT_FALSE(hadProgram);
    EXPECT_EQ(0, statementsEnded());
  }
}

// The quoted text is the last token read when the parser gave up, not necessarily the faulty one.
// Text that ends too early is blamed on whatever came last: "SELECT * FROM" names FROM, and with a
// trailing blank it names the blank. A stray character gets the other message, and an exclamation
// mark takes the next character with it, as in "!b".
TEST_F(DriverTest, SyntaxErrorMessages) {
  struct Case { const char *text, *message; } cases[] = {
      {"SELECT * FROM", "near \"FROM\": syntax error"},
      {"SELECT * FROM ", "near \" \": syntax error"},
      {"SELECT * FROM -- c", "near \"-- c\": syntax error"},
      {"SELECT 1 SELECT 2", "near \"SELECT\": syntax error"},
      {"SELEC 1; FOO 2;", "near \"SELEC\": syntax error"},  // only the first is reported
      {"SELECT 'a' LIKE 'b' ESCAPE 'c'", "near \"'c'\": syntax error"},
      {"CREATE TABLE select(a)", "near \"select\": syntax error"},
      {"SELECT (1", "near \"1\": syntax error"},
      {"CREATE TABLE t(a)$", "unrecognized token: \"$\""},
      {"SELECT 1 !", "unrecognized token: \"!\""},
      {"SELECT a!b", "unrecognized token: \"!b\""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    run(c.text);
    EXPECT_EQ(c.message, message);
    EXPECT_EQ(1, driverErrors);
    EXPECT_EQ(OMBREX_ERROR, parse.resultCode);
    EXPECT_FALSE(hadProgram);
  }
}

TEST_F(DriverTest, ErrorStopsTheCallButLaterTextIsStillParsed) {
  // The second statement parses as a fresh one, yet no program comes back.
  run("SELEC 1; SELECT 2;");
  EXPECT_EQ("near \"SELEC\": syntax error", message);
  EXPECT_EQ(1, statementsEnded());
  EXPECT_EQ((std::vector<std::string>{"2 limit -1 offset 0"}), seen.selects);
  EXPECT_FALSE(hadProgram);
  // The tail is at the end of the text because the driver went on past the failed statement. In
  // the error-free case it stops after the first one.
  EXPECT_EQ((int)sql.size(), tailOffset);
}

// Many keywords are accepted as names where the grammar has no use for them as keywords; LIKE
// appears in both roles in the last text. This doesn't hold for all of them: CREATE TABLE
// select(a) is expected to fail in SyntaxErrorMessages.
TEST_F(DriverTest, KeywordsStandForNames) {
  for (const char *text : {"CREATE TABLE key(view, trigger, end)", "SELECT offset, desc FROM view",
                           "SELECT end FROM begin", "SELECT cluster, explain, temp FROM temporary",
                           "CREATE TABLE t(a, CONSTRAINT c PRIMARY KEY(a))", "SELECT left FROM t",
                           "SELECT * FROM a NATURAL JOIN b", "SELECT x FROM t WHERE like LIKE glob"}) {
    SCOPED_TRACE(text);
    run(text);
    // Looks for this one phrase instead of an empty message, because the tables named here don't
    // exist in the fixture's empty schema and the compiler may object to that.
    EXPECT_EQ(std::string::npos, message.find("syntax error")) << message;
    EXPECT_EQ(1, statementsEnded());
  }
}

TEST_F(DriverTest, EveryRuleOfTheGrammarIsReachable) {
  // Together these statements reduce every rule at least once; each must parse to its
  // end without a syntax error (the compiler may still reject it).
  const char *statements[] = {
      "BEGIN", "BEGIN TRANSACTION", "BEGIN TRANSACTION tx ON CONFLICT ROLLBACK", "COMMIT",
      "END TRANSACTION", "ROLLBACK",
      "EXPLAIN CREATE TEMP TABLE t1(a, b INTEGER, c VARCHAR(10), d DECIMAL(+10, -2), "
      "e DOUBLE PRECISION, f 'text' NOT NULL ON CONFLICT FAIL, g CONSTRAINT c1 NULL, "
      "h DEFAULT 'x' DEFAULT abc DEFAULT 1 DEFAULT +1 DEFAULT -1 DEFAULT 1.5 DEFAULT +1.5 "
      "DEFAULT -1.5 DEFAULT NULL, i PRIMARY KEY ASC ON CONFLICT ABORT UNIQUE ON CONFLICT "
      "IGNORE CHECK(i > 0) COLLATE text, j REFERENCES p(x) MATCH full ON DELETE CASCADE "
      "ON UPDATE SET NULL ON INSERT SET DEFAULT, k REFERENCES p ON DELETE RESTRICT "
      "DEFERRABLE INITIALLY DEFERRED NOT DEFERRABLE INITIALLY IMMEDIATE DEFERRABLE, "
      "CONSTRAINT pk PRIMARY KEY(a, b) ON CONFLICT REPLACE, UNIQUE(c) CHECK a > 0, "
      "FOREIGN KEY(a) REFERENCES p(x, y) NOT DEFERRABLE, FOREIGN KEY(b) REFERENCES q)",
      "CREATE TABLE t2 AS SELECT 1", "CREATE TABLE t3(a)",
      "DROP TABLE t1", "CREATE VIEW v AS SELECT 1", "DROP VIEW v",
      "SELECT DISTINCT a, b AS x, c y, 'z', t.*, * FROM main.t AS u, s LEFT JOIN r "
      "ON u.a = r.a JOIN q USING (a, b) LEFT OUTER JOIN p NATURAL LEFT OUTER JOIN o "
      "WHERE a GROUP BY a, b HAVING b ORDER BY a COLLATE text ASC, b DESC, c LIMIT 1",
      "SELECT ALL * FROM (SELECT 1) AS s, (a, b) LIMIT 1 OFFSET 2",
      "SELECT 1 UNION SELECT 2 UNION ALL SELECT 3 INTERSECT SELECT 4 EXCEPT SELECT 5 "
      "LIMIT 1, 2",
      "DELETE FROM main.t WHERE a = 1", "DELETE FROM t",
      "UPDATE OR REPLACE t SET a = 1, b = 2 WHERE c", "UPDATE t SET a = 1",
      "INSERT INTO t(a, b) VALUES (1, 2)", "INSERT OR FAIL INTO t SELECT * FROM u",
      "REPLACE INTO main.t VALUES (1)",
      "SELECT (a), NULL, b, left, t.c, d.t.c, 1, 1.5, 's', ?, f(x, , y), g(*), "
      "a AND b OR c, a < b, a > b, a <= b, a >= b, a != b, a = b, a & b, a | b, a << b, "
      "a >> b, a LIKE b, a NOT GLOB b, a + b, a - b, a * b, a / b, a % b, a || b, "
      "a ISNULL, a IS NULL, a NOTNULL, a NOT NULL, a IS NOT NULL, NOT a, ~a, -a, +a, "
      "(SELECT 1), a BETWEEN 1 AND 2, a NOT BETWEEN 1 AND 2, a IN (1, 2), "
      "a IN (SELECT 1), a NOT IN (1), a NOT IN (SELECT 1), a IN t, a NOT IN main.t, "
      "CASE a WHEN 1 THEN 2 WHEN 3 THEN 4 ELSE 5 END, CASE WHEN a THEN b END",
      "CREATE UNIQUE INDEX i ON main.t(a ASC, b) ON CONFLICT REPLACE",
      "CREATE INDEX i2 ON t(a)", "DROP INDEX main.i",
      "COPY OR IGNORE main.t FROM 'f' USING DELIMITERS ','", "COPY t FROM f",
      "VACUUM", "VACUUM t", "PRAGMA a = b", "PRAGMA a = ON", "PRAGMA a = +1",
      "PRAGMA a = 1.5", "PRAGMA a = -1", "PRAGMA a(b)", "PRAGMA 'a'",
      "CREATE TEMP TRIGGER r BEFORE DELETE ON main.t FOR EACH ROW WHEN 1 BEGIN "
      "UPDATE OR ABORT t SET a = 1 WHERE b; INSERT INTO t(a) VALUES (1); "
      "INSERT INTO t SELECT 1; DELETE FROM t WHERE a; "
      "SELECT RAISE(IGNORE), RAISE(ROLLBACK, 'x'), RAISE(ABORT, 'x'), RAISE(FAIL, 'x'); END",
      "CREATE TRIGGER r2 AFTER INSERT ON t FOR EACH STATEMENT BEGIN END",
      "CREATE TRIGGER r3 INSTEAD OF UPDATE ON v BEGIN SELECT 1; END",
      "CREATE TRIGGER r4 UPDATE OF a, b ON t BEGIN DELETE FROM t; END",
      "DROP TRIGGER main.r",
      "ATTACH DATABASE ':memory:' AS x USING 'key'", "ATTACH ':memory:' AS y",
      "DETACH DATABASE x", "DETACH y",
  };
  // Indexed by rule number and gathered across all the runs, since run() clears seen each time.
  std::vector<bool> reducedRules(PARSER_RULE_COUNT, false);
  for (const char *text : statements) {
    SCOPED_TRACE(text);
    run(text);
    EXPECT_EQ(std::string::npos, message.find("syntax error")) << message;
    // A trigger counts once as well: the semicolons inside its body end steps, not statements.
    EXPECT_EQ(1, statementsEnded()) << message;
    for (int r : seen.rules) reducedRules[r] = true;
    ombrexResetInternalSchema(&db, 0);  // which also marks the schema unloaded
    db.flags |= FLAG_INITIALIZED;
  }
  // Kept out of the loop because bare semicolons end no statement, so the check there for exactly
  // one would fail.
  run(";;");  // empty statements
  for (int r : seen.rules) reducedRules[r] = true;
  // Gathers the numbers into one string, so a single failure lists every rule left uncovered.
  std::string missing;
  for (int r = 0; r < PARSER_RULE_COUNT; r++) {
    if (!reducedRules[r]) missing += " " + std::to_string(r);
  }
  EXPECT_EQ("", missing) << "rules never reduced";
}

// Each tree pins down precedence and associativity. In the first pair, NOT NULL attaches to y
// after NOT BETWEEN but to the whole range test after plain BETWEEN. LIKE and GLOB hold their
// operands in reverse, so a LIKE b prints as (LIKE b a). An empty argument leaves no item behind:
// f(1,,2) has two.
TEST_F(DriverTest, ExpressionGrouping) {
  struct Case { const char *expr, *tree; } cases[] = {
      {"x NOT BETWEEN 1 AND y NOT NULL", "(NOT (BETWEEN x 1 (NOTNULL y)))"},
      {"x BETWEEN 1 AND y NOT NULL", "(NOTNULL (BETWEEN x 1 y))"},
      {"x BETWEEN 1 AND 2 AND y", "(AND (BETWEEN x 1 2) y)"},
      {"a * b || c", "(ASTERISK a (CONCAT_OP b c))"},
      {"a || b * c", "(ASTERISK (CONCAT_OP a b) c)"},
      {"a - b - c", "(MINUS (MINUS a b) c)"},
      {"a & b = c", "(EQUALS (AMPERSAND a b) c)"},
      {"a < b = c", "(EQUALS (LESS a b) c)"},
      {"NOT a = b", "(NOT (EQUALS a b))"},
      {"NOT a OR b", "(OR (NOT a) b)"},
      {"a OR b AND c", "(OR a (AND b c))"},
      {"-a * b", "(ASTERISK (UNARY_MINUS a) b)"},
      {"- - a", "(UNARY_MINUS (UNARY_MINUS a))"},
      {"~a + b ISNULL", "(ISNULL (PLUS (TILDE a) b))"},
      {"a IS NOT NULL AND b IS NULL", "(AND (NOTNULL a) (ISNULL b))"},
      {"a LIKE b AND c NOT GLOB d", "(AND (LIKE b a) (NOT (GLOB d c)))"},
      {"a + b LIKE c", "(LIKE c (PLUS a b))"},
      {"a IN (1, 2) = b", "(EQUALS (IN a 1 2) b)"},
      {"a NOT IN t.u", "(NOT (IN a <select>))"},
      {"f(1,,2)", "(FUNCTION_CALL f 1 2)"},
      {"count(*)", "(FUNCTION_CALL count)"},
      {"CASE a WHEN 1 THEN 2 ELSE 3 END", "(CASE a 3 1 2)"},
      {"CASE WHEN a THEN b END", "(CASE a b)"},
      {"main.t.c", "main.t.c"},
      {"(SELECT 1) + 1", "(PLUS (SELECT <select>) 1)"},
      {"? + ? * ?", "(PLUS ?1 (ASTERISK ?2 ?3))"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.expr);
    run(std::string("SELECT ") + c.expr);
    // Must be an ASSERT, because back() on an empty vector is undefined.
    ASSERT_FALSE(seen.selects.empty()) << message;
    // Inner selects are reduced before the one around them, so the last entry is the outer
    // statement. For (SELECT 1) + 1 the subquery's own entry comes first.
    EXPECT_EQ(std::string(c.tree) + " limit -1 offset 0", seen.selects.back());
  }
}

// The comma form puts the offset first, so LIMIT 5, 10 means ten rows after skipping five, while
// the OFFSET form puts the limit first. Leaving the clause out gives the same values as LIMIT -1.
TEST_F(DriverTest, LimitAndOffsetForms) {
  struct Case { const char *clause, *want; } cases[] = {
      {"LIMIT 5, 10", "limit 10 offset 5"},
      {"LIMIT 5 OFFSET 10", "limit 5 offset 10"},
      {"LIMIT -1", "limit -1 offset 0"},
      {"LIMIT +7", "limit 7 offset 0"},
      {"", "limit -1 offset 0"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.clause);
    run(std::string("SELECT a FROM t ") + c.clause);
    ASSERT_EQ(1u, seen.selects.size()) << message;
    EXPECT_EQ(std::string("a ") + c.want, seen.selects[0]);
  }
}

TEST_F(DriverTest, ValuesHandedToTheCompiler) {
  run("CREATE TABLE t(a DEFAULT -5)");
  EXPECT_EQ((std::vector<std::string>{"5"}), seen.tokens);

  run("PRAGMA cache_size = -100");
  EXPECT_EQ((std::vector<std::string>{"cache_size=100"}), seen.tokens);
  run("PRAGMA x = ON");
  EXPECT_EQ((std::vector<std::string>{"x=ON"}), seen.tokens);

  run("BEGIN TRANSACTION ON CONFLICT REPLACE");
  EXPECT_EQ((std::vector<int>{CONFLICT_REPLACE}), seen.ints);
  // Without the clause the action still gets a defined value, CONFLICT_DEFAULT.
  run("BEGIN");
  EXPECT_EQ((std::vector<int>{CONFLICT_DEFAULT}), seen.ints);

  // Parameters are numbered per statement, in order of appearance.
  run("SELECT ?, ? FROM t WHERE a = ?; SELECT ?");
  // The third parameter is in the WHERE clause, which the record doesn't show, and the second
  // statement isn't reached, so there is one entry with two parameters.
  EXPECT_EQ((std::vector<std::string>{"?1 ?2 limit -1 offset 0"}), seen.selects);
}

TEST_F(DriverTest, FinishedStatementYieldsAReadyProgram) {
  run("SELECT ?, ?, ?");
  EXPECT_EQ("", message);
  EXPECT_EQ(OMBREX_DONE, parse.resultCode);
  EXPECT_TRUE(programReady);
  // The count is found in the program while the parse context's own counter is back at zero, so it
  // has to be handed over before the reset.
  EXPECT_EQ(3, programVars);
  EXPECT_EQ(0, programExplain);
  EXPECT_EQ(0, parse.variableCount);  // counters are reset for the next statement

  run("EXPLAIN SELECT 1");
  EXPECT_TRUE(programReady);
  EXPECT_EQ(1, programExplain);
}

// An open parenthesis stays on the parser stack until its partner arrives, so each level of
// nesting uses up room. 93 levels fit and 94 don't. Both figures depend on the stack size and on
// what the grammar already holds below the first parenthesis, so changing either moves them.
TEST_F(DriverTest, NestingUpToTheStackLimit) {
  auto nested = [](int depth) {
    return "SELECT " + std::string(depth, '(') + "1" + std::string(depth, ')');
  };
  run(nested(93));
  EXPECT_EQ(std::string::npos, message.find("overflow")) << message;
  EXPECT_EQ(1, statementsEnded());

  run(nested(94) + "; SELECT 2;");
  EXPECT_NE(std::string::npos, message.find("parser stack overflow")) << message;
  EXPECT_EQ(OMBREX_ERROR, parse.resultCode);
  EXPECT_FALSE(hadProgram);
  EXPECT_EQ(0, statementsEnded());  // nothing after the overflow is parsed
}

// Finished steps remain on the stack until END is read, so a flat body is limited by its number of
// steps: 46 fit and the 47th overflows. This limit also moves with the stack size or the shape of
// the step rules.
TEST_F(DriverTest, TriggerBodyUpToTheStackLimit) {
  auto trigger = [](int steps) {
    std::string s = "CREATE TRIGGER r AFTER INSERT ON t BEGIN ";
    for (int i = 0; i < steps; i++) s += "DELETE FROM t; ";
    return s + "END;";
  };
  run(trigger(46));
  EXPECT_EQ(std::string::npos, message.find("overflow")) << message;
  EXPECT_EQ(1, statementsEnded());

  // (The message may be one the trigger's start reported before the overflow.)
  run(trigger(47) + " SELECT 1;");
  EXPECT_EQ(OMBREX_ERROR, parse.resultCode);
  EXPECT_FALSE(message.empty());
  EXPECT_FALSE(hadProgram);
  EXPECT_EQ(0, statementsEnded());
  int steps = 0;
  for (int r : seen.rules) steps += r == RULE_TRIGGER_DELETE_STEP;
  EXPECT_EQ(46, steps);  // the 47th never completes, and none runs as a statement
}

TEST_F(DriverTest, InterruptIsNoticedAfterWhiteSpace) {
  // ombrex_interrupt sets the flag from elsewhere; the driver clears it at its start,
  // so a stand-in hook raises it in the middle of the statement.
  static Connection *conn;
  // Static because a lambda that captures can't be converted to the hook's function pointer type.
  // It is assigned on each entry since db belongs to the current fixture object. The replacement
  // hook records nothing, so seen stays empty and only the driver's results can be checked.
  conn = &db;
  ombrexTestParserReduceHook = [](int rule, const void *, const void *) {
    if (rule == 7) conn->flags |= FLAG_INTERRUPT;  // explain_opt: first token seen
  };
  run("SELECT 1, 2");
  EXPECT_EQ("interrupt", message);
  EXPECT_EQ(OMBREX_INTERRUPT, parse.resultCode);
  EXPECT_EQ(1, driverErrors);
  EXPECT_FALSE(hadProgram);
  db.flags &= ~FLAG_INTERRUPT;
}

TEST_F(DriverTest, AllocationFailuresLeakNothing) {
  // None of these creates a table. One that did would leave schema entries alive until TearDown
  // and upset the outstanding count compared after each run.
  const char *statements[] = {
      "SELECT a, b.c, f(x, 1) AS y FROM t1, (SELECT 1) AS s LEFT JOIN t2 ON x = y "
      "WHERE a IN (1, 2) AND b NOT BETWEEN 1 AND 2 GROUP BY a HAVING count(*) > 1 "
      "ORDER BY a DESC, b LIMIT 3",
      "INSERT INTO t(a, b) VALUES (1, 'x')",
      "CREATE TRIGGER r BEFORE UPDATE OF a ON t WHEN new.a > 0 BEGIN "
      "UPDATE u SET b = new.a WHERE c = 1; INSERT INTO v SELECT * FROM w; END",
      "UPDATE t SET a = CASE WHEN b THEN 1 ELSE 2 END WHERE c LIKE 'x%'",
  };
  // The flag is global to the process, so the value found here is put back at the end for the
  // tests that follow.
  int savedFailed = ombrex_malloc_failed;
  for (const char *text : statements) {
    SCOPED_TRACE(text);
    // Fails the first allocation, then the second and so on, with a fresh run each time, until a
    // run needs fewer than n allocations and completes. The 500 merely bounds the loop.
    for (int n = 1; n < 500; n++) {
      // Cleared before each run, because otherwise a failure from the previous round would look
      // like one from this round and the loop wouldn't stop early.
      ombrex_malloc_failed = 0;
      ombrexTestMallocCountdown = n;
      run(text);
      bool failed = ombrex_malloc_failed != 0;
      // Disarms the countdown, so that an allocation made after this run can't be the one that
      // fails.
      ombrexTestMallocCountdown = 0;
      // run() has already released the program and the message, so anything above the starting
      // count was lost on the error path of allocation n.
      EXPECT_EQ(OutstandingAtStart(), ombrexTestMallocOutstanding)
          << "after failing allocation " << n;
      // No failure means the countdown outlasted the statement, so all of its allocations have had
      // their turn.
      if (!failed) break;
    }
  }
  ombrex_malloc_failed = savedFailed;
}

}  // namespace
