// Tokenizer: token boundaries and codes, keyword lookup, and the complete-statement
// test with its trigger states.
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ombrex.h"
#include "sql/tokenize.h"

namespace {

// Runs the scanner, the keyword lookup and the complete-statement test over tables of SQL text
// with the expected result beside each. scanAll calls ombrexGetToken again and again, stepping by
// each returned length, and gathers code and text pairs that whole vectors can be compared by.
// complete hands a text to ombrex_complete and returns its 1 or 0. Both helpers work on a heap
// block that ends right at the terminating zero, so the table tests also serve as bounds checks
// under a sanitizer.
struct Tok {
  int code;
  std::string text;
  bool operator==(const Tok &o) const { return code == o.code && text == o.text; }
};

// GoogleTest finds this operator through the type of its argument and uses it to print both
// vectors when a comparison fails; without it a mismatch would show as raw bytes.
std::ostream &operator<<(std::ostream &os, const Tok &t) {
  return os << t.code << ":'" << t.text << "'";
}

// Scans the whole text, as the statement driver does, from a heap copy of exactly its
// size so that the sanitizer build catches a read past the terminating zero.
std::vector<Tok> scanAll(const std::string &text) {
  std::unique_ptr<unsigned char[]> buf(new unsigned char[text.size() + 1]);
  // The count of size() + 1 takes the terminating zero along, which the loop below needs to stop.
  // A text with a zero byte inside would be scanned only up to that byte.
  memcpy(buf.get(), text.c_str(), text.size() + 1);
  std::vector<Tok> out;
  size_t i = 0;
  while (buf[i] != 0) {
    // Reset for each token, so a call that left the code unwritten shows up as -1 and not as the
    // code of the token before.
    int code = -1;
    int n = ombrexGetToken(buf.get() + i, &code);
    EXPECT_GE(n, 1);
    EXPECT_LE(i + n, text.size()) << "token covers the terminator";
    // The EXPECT lines above only record a failure and go on. Without this break a length of 0
    // would loop forever, and one that is too long would move i beyond the buffer.
    if (n < 1 || i + n > text.size()) break;
    // White space and comments are kept as tokens too, so the texts joined in order give back the
    // input; the prefix test at the end of the file depends on that.
    out.push_back({code, text.substr(i, n)});
    i += n;
  }
  return out;
}

int complete(const std::string &text) {
  std::unique_ptr<char[]> buf(new char[text.size() + 1]);
  memcpy(buf.get(), text.c_str(), text.size() + 1);
  return ombrex_complete(buf.get());
}

// Each row lists every token of its text, quotes and brackets included. Operators take the longest
// match from the left: "<<<" gives "<<" then "<". A number takes an exponent only when digits
// follow it, so "1e+" falls apart into "1", "e" and "+", while "1.5e-3" is a single float.
TEST(Tokenizer, SplitsTextIntoTokens) {
  struct Case {
    const char *text;
    std::vector<Tok> want;
  } cases[] = {
      {"'it''s'", {{TK_STRING_LITERAL, "'it''s'"}}},
      {"'abc", {{TK_STRING_LITERAL, "'abc"}}},
      {"\"a\"\"b\"x", {{TK_STRING_LITERAL, "\"a\"\"b\""}, {TK_IDENTIFIER, "x"}}},
      {"'a\"b'", {{TK_STRING_LITERAL, "'a\"b'"}}},
      {"[my table]", {{TK_IDENTIFIER, "[my table]"}}},
      {"[a]]b", {{TK_IDENTIFIER, "[a]"}, {TK_ILLEGAL_TOKEN, "]"}, {TK_IDENTIFIER, "b"}}},
      {"[open", {{TK_IDENTIFIER, "[open"}}},
      {"1.5e-3", {{TK_FLOAT_LITERAL, "1.5e-3"}}},
      {"2E+10 3e7", {{TK_FLOAT_LITERAL, "2E+10"}, {TK_WHITE_SPACE, " "}, {TK_FLOAT_LITERAL, "3e7"}}},
      {"1.e5", {{TK_INTEGER_LITERAL, "1"}, {TK_DOT, "."}, {TK_IDENTIFIER, "e5"}}},
      {"1.", {{TK_INTEGER_LITERAL, "1"}, {TK_DOT, "."}}},
      {".5", {{TK_DOT, "."}, {TK_INTEGER_LITERAL, "5"}}},
      {"1e", {{TK_INTEGER_LITERAL, "1"}, {TK_IDENTIFIER, "e"}}},
      {"1e+", {{TK_INTEGER_LITERAL, "1"}, {TK_IDENTIFIER, "e"}, {TK_PLUS, "+"}}},
      {"12abc", {{TK_INTEGER_LITERAL, "12"}, {TK_IDENTIFIER, "abc"}}},
      {"a!b", {{TK_IDENTIFIER, "a"}, {TK_ILLEGAL_TOKEN, "!b"}}},
      {"a!", {{TK_IDENTIFIER, "a"}, {TK_ILLEGAL_TOKEN, "!"}}},
      {"a!=b", {{TK_IDENTIFIER, "a"}, {TK_NOT_EQUALS, "!="}, {TK_IDENTIFIER, "b"}}},
      {"<>==<=<<<", {{TK_NOT_EQUALS, "<>"}, {TK_EQUALS, "=="}, {TK_LESS_EQUALS, "<="},
                     {TK_SHIFT_LEFT, "<<"}, {TK_LESS, "<"}}},
      {">=>>>", {{TK_GREATER_EQUALS, ">="}, {TK_SHIFT_RIGHT, ">>"}, {TK_GREATER, ">"}}},
      {"|||=", {{TK_CONCAT_OP, "||"}, {TK_PIPE, "|"}, {TK_EQUALS, "="}}},
      {"();+*%,&~.?-/", {{TK_LEFT_PAREN, "("}, {TK_RIGHT_PAREN, ")"}, {TK_SEMICOLON, ";"},
                         {TK_PLUS, "+"}, {TK_ASTERISK, "*"}, {TK_PERCENT, "%"},
                         {TK_COMMA, ","}, {TK_AMPERSAND, "&"}, {TK_TILDE, "~"},
                         {TK_DOT, "."}, {TK_PARAMETER, "?"}, {TK_MINUS, "-"},
                         {TK_SLASH, "/"}}},
      // Comments: "--" stops before the newline; "/*" needs a byte after the '*'.
      {"--x\ny", {{TK_COMMENT, "--x"}, {TK_WHITE_SPACE, "\n"}, {TK_IDENTIFIER, "y"}}},
      {"--", {{TK_COMMENT, "--"}}},
      {"/**/x", {{TK_COMMENT, "/**/"}, {TK_IDENTIFIER, "x"}}},
      {"/*/", {{TK_COMMENT, "/*/"}}},
      {"/* a */b", {{TK_COMMENT, "/* a */"}, {TK_IDENTIFIER, "b"}}},
      {"/* open", {{TK_COMMENT, "/* open"}}},
      {"/*", {{TK_SLASH, "/"}, {TK_ASTERISK, "*"}}},
      // White space may continue over a vertical tab but never starts with one.
      {" \v\t\r\n\fx", {{TK_WHITE_SPACE, " \v\t\r\n\f"}, {TK_IDENTIFIER, "x"}}},
      {"\va", {{TK_ILLEGAL_TOKEN, "\v"}, {TK_IDENTIFIER, "a"}}},
      {"$@:#^`{}\\\x01", {{TK_ILLEGAL_TOKEN, "$"}, {TK_ILLEGAL_TOKEN, "@"},
                          {TK_ILLEGAL_TOKEN, ":"}, {TK_ILLEGAL_TOKEN, "#"},
                          {TK_ILLEGAL_TOKEN, "^"}, {TK_ILLEGAL_TOKEN, "`"},
                          {TK_ILLEGAL_TOKEN, "{"}, {TK_ILLEGAL_TOKEN, "}"},
                          {TK_ILLEGAL_TOKEN, "\\"}, {TK_ILLEGAL_TOKEN, "\x01"}}},
      // Bytes of 128 or more are identifier characters, also right after a keyword.
      {"end\xe9 _x9", {{TK_IDENTIFIER, "end\xe9"}, {TK_WHITE_SPACE, " "}, {TK_IDENTIFIER, "_x9"}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.want, scanAll(c.text));
  }
}

// Checks each word along two paths, the direct lookup and the full scanner, which have to agree.
// Several words may share one code: "temporary" and "TEMP" both give TK_TEMP, and the join words
// give TK_JOIN_KEYWORD.
TEST(Tokenizer, KeywordsFoldCaseAndMapSpecialWords) {
  struct Case { const char *word; int code; } cases[] = {
      {"select", TK_SELECT},     {"SeLeCt", TK_SELECT},   {"selects", TK_IDENTIFIER},
      {"temporary", TK_TEMP},    {"TEMP", TK_TEMP},       {"left", TK_JOIN_KEYWORD},
      {"cross", TK_JOIN_KEYWORD}, {"Natural", TK_JOIN_KEYWORD}, {"outer", TK_JOIN_KEYWORD},
      {"transaction", TK_TRANSACTION}, {"cluster", TK_CLUSTER}, {"escape", TK_IDENTIFIER},
      {"i", TK_IDENTIFIER}, {"in", TK_IN}, {"IS", TK_IS}, {"isnull", TK_ISNULL},
      {"where", TK_WHERE}, {"transactions", TK_IDENTIFIER},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(c.code, ombrexKeywordCode(c.word, (int)strlen(c.word)));
    EXPECT_EQ((std::vector<Tok>{{c.code, c.word}}), scanAll(c.word));
  }
  // The length bounds the comparison: a prefix of a keyword is no keyword, and the
  // bytes after the given length do not matter.
  EXPECT_EQ(TK_IDENTIFIER, ombrexKeywordCode("sel", 3));
  EXPECT_EQ(TK_SELECT, ombrexKeywordCode("selectXYZ", 6));
  // No bytes at all is an ordinary name and not an error.
  EXPECT_EQ(TK_IDENTIFIER, ombrexKeywordCode("", 0));
}

TEST(Tokenizer, EveryKeywordRoundTrips) {
  // Every one of the 100 words, in both cases, scans to a keyword code (not a name).
  const char *words =
      "ABORT AFTER ALL AND AS ASC ATTACH BEFORE BEGIN BETWEEN BY CASCADE CASE CHECK "
      "CLUSTER COLLATE COMMIT CONFLICT CONSTRAINT COPY CREATE CROSS DATABASE DEFAULT "
      "DEFERRED DEFERRABLE DELETE DELIMITERS DESC DETACH DISTINCT DROP END EACH ELSE "
      "EXCEPT EXPLAIN FAIL FOR FOREIGN FROM FULL GLOB GROUP HAVING IGNORE IMMEDIATE IN "
      "INDEX INITIALLY INNER INSERT INSTEAD INTERSECT INTO IS ISNULL JOIN KEY LEFT LIKE "
      "LIMIT MATCH NATURAL NOT NOTNULL NULL OF OFFSET ON OR ORDER OUTER PRAGMA PRIMARY "
      "RAISE REFERENCES REPLACE RESTRICT RIGHT ROLLBACK ROW SELECT SET STATEMENT TABLE "
      "TEMP TEMPORARY THEN TRANSACTION TRIGGER UNION UNIQUE UPDATE USING VACUUM VALUES "
      "VIEW WHEN WHERE";
  int count = 0;
  for (const Tok &t : scanAll(words)) {
    // The blanks between the words come back as tokens of their own and must not be counted.
    if (t.code == TK_WHITE_SPACE) continue;
    count++;
    SCOPED_TRACE(t.text);
    EXPECT_NE(TK_IDENTIFIER, t.code);
    std::string lower;
    // Setting bit 0x20 turns 'A' (0x41) into 'a' (0x61). This works because the list holds only
    // letters; an underscore (0x5F) would become 0x7F.
    for (char c : t.text) lower += (char)(c | 0x20);
    EXPECT_EQ(t.code, ombrexKeywordCode(lower.c_str(), (int)lower.size()));
  }
  // Guards the loop itself: had the scan stopped early or joined words together, the checks inside
  // would still pass on the fewer tokens seen.
  EXPECT_EQ(100, count);
}

TEST(Tokenizer, ConcurrentFirstLookupsAgree) {
  // CTest runs each case in its own process, so these are the first lookups and race
  // to build the keyword index.
  std::vector<std::thread> threads;
  // Sized before the threads start and not resized later, so each thread can write its own element
  // without a lock.
  std::vector<int> got(8, -1);
  for (int t = 0; t < 8; t++) {
    // t is captured by value because the loop changes it while the thread may still be starting;
    // got is shared by reference.
    threads.emplace_back([&got, t] { got[t] = ombrexKeywordCode("trigger", 7); });
  }
  // All threads must be joined before got is read, and before the vector goes away, since
  // destroying a joinable std::thread ends the process.
  for (auto &th : threads) th.join();
  for (int v : got) EXPECT_EQ(TK_TRIGGER, v);
}

TEST(Complete, EndsWithCompleteStatement) {
  struct Case { const char *text; int want; } cases[] = {
      {"", 1},
      {"   \n\t", 1},
      {";;", 1},
      {"-- only a comment", 1},
      {"/* closed */", 1},
      {"SELECT 1", 0},
      {"SELECT 1;", 1},
      {"SELECT 1; SELECT 2", 0},
      {"SELECT 1; -- trailing comment", 1},
      {"SELECT 1 -- comment;", 0},
      {"SELECT 1 -- comment\n;", 1},
      {"SELECT 'a;", 0},
      {"SELECT 'a;';", 1},
      {"SELECT 'it''s';", 1},
      {"SELECT \"a;", 0},
      {"SELECT [a;", 0},
      {"SELECT [a;];", 1},
      {"SELECT 1; /* open", 0},
      {"SELECT 1 /* ; */", 0},
      {"SELECT 1 /*/ ; */;", 1},
      {"SELECT 1 - 2 / 3;", 1},
      {"explain select 1;", 1},
      {"EXPLAIN", 0},
      {"CREATE TABLE t(a);", 1},
      // Trigger bodies: complete only after ";" END ";".
      {"CREATE TRIGGER r AFTER INSERT ON t BEGIN SELECT 1;", 0},
      {"CREATE TRIGGER r AFTER INSERT ON t BEGIN SELECT 1; END", 0},
      {"CREATE TRIGGER r AFTER INSERT ON t BEGIN SELECT 1; END;", 1},
      {"create trigger r after insert on t begin select 1; end ;", 1},
      {"CREATE TRIGGER r BEGIN SELECT 1; END; SELECT", 0},
      {"CREATE TEMP TRIGGER r BEGIN SELECT 1; END", 0},
      {"CREATE TEMP TRIGGER r BEGIN SELECT 1; END;", 1},
      {"CREATE TEMPORARY TRIGGER r BEGIN SELECT 1;", 0},
      {"CREATE TEMPORARY TRIGGER r BEGIN SELECT 1; END;", 1},
      {"EXPLAIN CREATE TRIGGER r BEGIN SELECT 1;", 0},
      {"EXPLAIN CREATE TRIGGER r BEGIN SELECT 1; END;", 1},
      {"CREATE /* c */ TRIGGER r BEGIN SELECT 1;", 0},
      {"CREATE TRIGGER r BEGIN SELECT 1;; END;", 1},
      {"CREATE TRIGGER r BEGIN SELECT 1; -- x\n END;", 1},
      {"CREATE TRIGGER r BEGIN UPDATE t SET end=1; x END;", 0},
      {"CREATE TRIGGER r BEGIN SELECT 1; END\xe9;", 0},
      // Trigger only counts right after CREATE [TEMP]; EXPLAIN only at the start.
      {"CREATE TABLE trigger(a);", 1},
      {"SELECT 1 FROM t WHERE create;", 1},
      {"CREATE TEMP TEMP TRIGGER r BEGIN SELECT 1;", 0},
      {"EXPLAIN EXPLAIN CREATE TRIGGER r BEGIN SELECT 1;", 1},
      {"CREATETRIGGER x;", 1},
      {"CREATE TRIGGERS x;", 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.want, complete(c.text));
  }
  // Called directly, since the helper builds a std::string and cannot take null. Null gives 0,
  // unlike the empty text, which gives 1.
  EXPECT_EQ(0, ombrex_complete(nullptr));
}

TEST(Tokenizer, NeverReadsPastTheTerminator) {
  // Every prefix of texts with open literals, comments and 8-bit bytes scans to its
  // end and is classified by ombrex_complete without touching the byte after it.
  const std::string texts[] = {
      "SELECT 'a''b\" [x /* y */ -- z\n\xff\x80!",
      "CREATE TRIGGER t BEGIN SELECT 1; END; /*",
      "1.5e+ 2e- 3.x !== <<>> ||| \"q\"\"",
  };
  for (const std::string &t : texts) {
    // Runs from the empty prefix up to and including the whole text, so every literal and comment
    // is cut at each possible place.
    for (size_t n = 0; n <= t.size(); n++) {
      std::string prefix = t.substr(0, n);
      SCOPED_TRACE(prefix);
      std::string joined;
      for (const Tok &tok : scanAll(prefix)) joined += tok.text;
      // Equal only if the tokens cover the prefix without a gap or an overlap; a scan that broke
      // off early would leave joined shorter.
      EXPECT_EQ(prefix, joined);
      // The answer is ignored on purpose: it differs from prefix to prefix, and only the memory
      // accesses matter here.
      complete(prefix);
    }
  }
}

}  // namespace
