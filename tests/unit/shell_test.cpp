// The shell's building blocks driven directly: the row printer in every mode over
// plain arrays, the insert-mode table name, the word splitter, the command matcher,
// blank-line and terminator detection, and the line reader.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include "shell.h"

namespace {

using Row = std::vector<std::optional<std::string>>;  // nullopt: SQL NULL
constexpr std::nullopt_t NUL = std::nullopt;

// A shell state with the start-up defaults whose output is captured in a string.
class Printer {
 public:
  Printer() {
    shellInitState(&s);
    // The stream keeps the addresses of buf_ and len_ and brings both up to date on a flush or
    // close. The buffer is allocated by the C library and has to be freed by this class.
    s.out = open_memstream(&buf_, &len_);
  }
  ~Printer() {
    // Closing comes before free because the close still writes the buffer and may move it.
    fclose(s.out);
    free(buf_);
    setDestTable(&s, nullptr);
  }
  // One call of the row printer; a null row is a query that reported no rows.
  void Print(const std::vector<std::string> &cols, const std::optional<Row> &row) {
    // The arrays only point into the caller's strings, so they are valid for this one call; the
    // casts exist to match the printer's parameter type.
    std::vector<char *> azCol, azVal;
    for (const std::string &c : cols) azCol.push_back(const_cast<char *>(c.c_str()));
    if (row) {
      for (const auto &v : *row) azVal.push_back(v ? const_cast<char *>(v->c_str()) : nullptr);
    }
    // A missing row passes a null array, whereas a row with SQL NULLs passes a real array with
    // null entries. The printer must tell these two apart.
    EXPECT_EQ(0, printRow(&s, (int)cols.size(), row ? azVal.data() : nullptr, azCol.data()));
  }
  std::string Text() {
    // Without the flush, buf_ and len_ may not yet cover what was printed last.
    fflush(s.out);
    return std::string(buf_, len_);
  }
  ShellState s;

 private:
  // The open stream writes through the addresses of these two fields, so a Printer must not be
  // copied or moved.
  char *buf_ = nullptr;
  size_t len_ = 0;
};

// The last two fields have defaults, so a case that needs neither column widths nor a null text
// can stop after `want`.
struct PrintCase {
  const char *name;
  int mode;
  bool header;
  std::vector<std::string> cols;
  std::vector<std::optional<Row>> rows;
  std::string want;
  std::vector<int> widths = {};
  const char *nullValue = "";
};

TEST(PrintRow, EveryModeAsSpecifiedByteForByte) {
  const std::string dash10(10, '-');
  // Column mode joins cells with two spaces. An automatic width is the largest of 10, the name and
  // the first value: name_of_twelve gives 14 and "a value of 16 ch" gives 16. With widths {4, 0},
  // abcdefg is cut to abcd and xyz is padded to 10.
  const PrintCase cases[] = {
      {"list joins with the separator; NULL prints the null text", MODE_LIST, true,
       {"a", "b"}, {Row{"1", NUL}, Row{"x", "y"}}, "a|b\n1|NIL\nx|y\n", {}, "NIL"},
      {"list without headers", MODE_LIST, false, {"a"}, {Row{"1"}}, "1\n"},
      {"semi ends rows with a semicolon, the header with a newline", MODE_SEMI, true,
       {"sql"}, {Row{"CREATE TABLE t(a)"}}, "sql\nCREATE TABLE t(a);\n"},
      {"line: names right-aligned to at least 5, an empty line between rows", MODE_LINE,
       false, {"a", "bb"}, {Row{"1", NUL}, Row{"3", "4"}},
       "    a = 1\n   bb = \n\n    a = 3\n   bb = 4\n"},
      {"line: the longest name sets the width", MODE_LINE, false, {"a", "longname"},
       {Row{"1", "2"}}, "       a = 1\nlongname = 2\n"},
      {"column: width 10 for short names and values; later values are cut", MODE_COLUMN,
       true, {"a", "b"}, {Row{"3", "x"}, Row{"abcdefghijklmn", "y"}},
       "a           b         \n" + dash10 + "  " + dash10 + "\n" +
           "3           x         \n"
           "abcdefghij  y         \n"},
      {"column: the first row's long value or name widens the column", MODE_COLUMN, true,
       {"name_of_twelve", "v"}, {Row{"1", "a value of 16 ch"}},
       "name_of_twelve  v               \n" + std::string(14, '-') + "  " +
           std::string(16, '-') + "\n" + "1               a value of 16 ch\n"},
      {"column: .width entries cut the values; 0 means automatic", MODE_COLUMN, false,
       {"a", "b"}, {Row{"abcdefg", "xyz"}}, "abcd  xyz       \n", {4, 0}},
      {"column: a NULL first value is as wide as the null text", MODE_COLUMN, false,
       {"a"}, {Row{NUL}}, "<a null of twelve>\n", {}, "<a null of twelve>"},
      {"column: wider than 93 gets 93 dashes and padding", MODE_COLUMN, true, {"c"},
       {Row{"v"}}, std::string("c") + std::string(99, ' ') + "\n" + std::string(93, '-') +
                       std::string(7, ' ') + "\nv" + std::string(99, ' ') + "\n", {100}},
      {"column: a query without rows prints only the headers", MODE_COLUMN, true,
       {"a"}, {std::nullopt}, "a         \n" + dash10 + "\n"},
      {"html escapes < and & in values, not in names", MODE_HTML, true, {"x<y"},
       {Row{"a<b&c"}, Row{"a>b"}},
       "<TR><TH>x<y</TH></TR>\n<TR><TD>a&lt;b&amp;c</TD>\n</TR>\n<TR><TD>a>b</TD>\n</TR>\n"},
      {"html without headers and with NULL", MODE_HTML, false, {"a", "b"}, {Row{NUL, "1"}},
       "<TR><TD>-</TD>\n<TD>1</TD>\n</TR>\n", {}, "-"},
      {"list: headers only once for the whole text, also before a query without rows",
       MODE_LIST, true, {"a"}, {std::nullopt, Row{"1"}}, "a\n1\n"},
      {"line and insert print nothing for a query without rows", MODE_LINE, true, {"a"},
       {std::nullopt}, ""},
  };
  for (const PrintCase &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own printer, because the header-once rule and the column widths carry
    // over from row to row. All rows of one case therefore go through the same state.
    Printer p;
    p.s.mode = c.mode;
    p.s.showHeader = c.header;
    shellSetShortText(p.s.nullValue, c.nullValue);
    for (size_t i = 0; i < c.widths.size(); i++) p.s.colWidth[i] = c.widths[i];
    for (const auto &row : c.rows) p.Print(c.cols, row);
    EXPECT_EQ(c.want, p.Text());
  }
}

TEST(PrintRow, ColumnsPastTheWidthTableUseWidth10AfterTheFirstRow) {
  Printer p;
  p.s.mode = MODE_COLUMN;
  // Index 100, the last of the 101 columns, is the one under test; the others hold a single letter
  // so that the long value ends the line.
  std::vector<std::string> cols(101, "c");
  Row first(101, "v"), second(101, "v");
  first[100] = "a first value of 24 long";
  second[100] = "a later value, cut at ten";
  p.Print(cols, first);
  p.Print(cols, second);
  std::string text = p.Text();
  size_t nl = text.find('\n');
  // The text before the first newline ends with the 24 characters of the uncut value; taking 25
  // includes the newline itself.
  EXPECT_EQ("a first value of 24 long\n", text.substr(nl - 24, 25));
  // The later row keeps ten characters, "a later va", so the last 11 characters are those and the
  // newline.
  EXPECT_EQ("a later va\n", text.substr(text.size() - 11));
}

TEST(PrintRow, InsertModeQuotesTextsAndKeepsNumbers) {
  Printer p;
  p.s.mode = MODE_INSERT;
  setDestTable(&p.s, "my table");
  // The five values cover a quote that must be doubled, an integer, NULL, a signed number with an
  // exponent, and plain text. The call after this one has no row and must add nothing to the
  // output.
  p.Print({"a", "b", "c", "d", "e"}, Row{"O'Brien", "12", NUL, "-2.5e3", "x"});
  p.Print({"a"}, std::nullopt);
  EXPECT_EQ("INSERT INTO 'my table' VALUES('O''Brien',12,NULL,-2.5e3,'x');\n", p.Text());
  EXPECT_EQ(0, p.s.rowCount);  // insert mode does not count rows
}

TEST(SetDestTable, QuotesAllButPlainIdentifiers) {
  const struct {
    const char *in;
    const char *want;
  } cases[] = {
      {"t1", "t1"},          {"_x9", "_x9"},          {"my table", "'my table'"},
      {"1abc", "'1abc'"},    {"it's", "'it''s'"},     {"", "''"},
      {"a-b", "'a-b'"},      {"\xc3\xa9", "'\xc3\xa9'"},  // no byte above 127 is a letter
  };
  // One state serves all cases, so each call also has to replace the name left by the previous
  // one.
  ShellState s;
  shellInitState(&s);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.in);
    setDestTable(&s, c.in);
    ASSERT_NE(nullptr, s.destTable);
    EXPECT_STREQ(c.want, s.destTable);
  }
  setDestTable(&s, nullptr);
  EXPECT_EQ(nullptr, s.destTable);
}

TEST(SplitWords, QuotesSpacesAndTheFiftyWordLimit) {
  const struct {
    const char *line;
    std::vector<std::string> want;
  } cases[] = {
      {"mode  column\t t", {"mode", "column", "t"}},
      {"separator \", \"", {"separator", ", "}},
      {"a 'b c'd", {"a", "b c", "d"}},           // a word may follow a closing quote
      {"a 'it''s'", {"a", "it", "s"}},           // a doubled quote just ends the word
      {"a \"not closed", {"a", "not closed"}},   // runs to the end of the line
      {"a '' b", {"a", "", "b"}},
      {"  ", {}},
      {"", {}},
      {"x \"'\"", {"x", "'"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    // The splitter takes a writable buffer, so it works on a copy, which stays alive until the
    // words have been turned into strings.
    std::string line = c.line;
    char *az[SHELL_MAX_WORDS];
    int n = shellSplitWords(line.data(), az);
    EXPECT_EQ(c.want, std::vector<std::string>(az, az + n));
  }
  std::string many;
  // The line holds w0 to w59; the splitter stops at 50 words, so w49 is the last one stored and
  // the other ten are dropped.
  for (int i = 0; i < 60; i++) many += "w" + std::to_string(i) + " ";
  char *az[SHELL_MAX_WORDS];
  ASSERT_EQ(50, shellSplitWords(many.data(), az));
  EXPECT_STREQ("w49", az[49]);
}

TEST(FindCommand, PrefixesInTableOrderWithTheirConditions) {
  // A word matches as a case-sensitive prefix, and the argument count can rule a command out: "e"
  // with one argument finds echo, but with none moves on to exit. The empty word is a prefix of
  // every name and yields dump. A lone "t" finds nothing with 0 or 1 arguments, while "ta" and
  // "ti" reach tables and timeout.
  const struct {
    const char *word;
    int nArg;
    const char *want;  // null: no command
  } cases[] = {
      {"d", 0, "dump"},          {"da", 0, "databases"},   {"e", 1, "echo"},
      {"e", 0, "exit"},          {"ex", 0, "exit"},        {"exp", 0, "explain"},
      {"h", 1, "headers"},       {"h", 0, "help"},         {"header", 1, "headers"},
      {"headers", 1, "headers"}, {"s", 0, "schema"},       {"se", 0, nullptr},
      {"se", 1, "separator"},    {"sh", 0, "show"},        {"t", 0, nullptr},
      {"t", 1, nullptr},         {"ta", 0, "tables"},      {"ti", 0, nullptr},
      {"ti", 1, "timeout"},      {"m", 0, nullptr},        {"m", 1, "mode"},
      {"n", 1, "nullvalue"},     {"n", 2, nullptr},        {"o", 1, "output"},
      {"p", 2, "prompt"},        {"p", 3, nullptr},        {"q", 5, "quit"},
      {"r", 0, nullptr},         {"r", 1, "read"},         {"w", 0, "width"},
      {"i", 1, "indices"},       {"i", 0, nullptr},        {"SHOW", 0, nullptr},
      {"showx", 0, nullptr},     {"", 0, "dump"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.word) + " with " + std::to_string(c.nArg) + " arguments");
    int i = shellFindCommand(c.word, c.nArg);
    if (c.want == nullptr) {
      EXPECT_EQ(-1, i);
    } else {
      // A failed assertion stops the test here, before a negative index reaches the name lookup.
      ASSERT_GE(i, 0);
      EXPECT_STREQ(c.want, shellCommandName(i));
    }
  }
}

TEST(InputLines, BlankLinesAndTerminators) {
  const struct {
    const char *line;
    bool blank, terminator;
  } cases[] = {
      {"", true, false},
      {" \t\r\v\f", true, false},
      {"-- comment", true, false},
      {"  /* closed */ -- and more", true, false},
      {"/* not closed", false, false},
      {"x -- y", false, false},
      {"go", false, true},
      {"  GO  -- done", false, true},
      {"Go /* c */", false, true},
      {"gone", false, false},
      {"/", false, true},
      {"  /  ", false, true},
      {"/*", false, false},
      {"//", false, false},
      {"go;", false, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(c.blank, shellIsBlank(c.line));
    EXPECT_EQ(c.terminator, shellIsTerminator(c.line));
  }
  // A "--" comment ends at the end of its line, not of the whole text.
  EXPECT_FALSE(shellIsBlank("-- c\nSELECT 1"));
  // The block comment runs across a newline and is closed, so nothing but comments and whitespace
  // remains.
  EXPECT_TRUE(shellIsBlank("-- c\n/* d\n */"));
}

TEST(ReadLine, AnyLengthWithoutTheNewlineAndALastLineWithoutOne) {
  // At 3,145,745 bytes this line checks that length is not limited, and the byte 0x80 must come
  // back unchanged even where char is signed.
  std::string big(3 * 1024 * 1024 + 17, 'x');
  big[12345] = '\x80';
  FILE *f = tmpfile();
  ASSERT_NE(nullptr, f);
  std::string content = "first\n\n" + big + "\nlast";
  fwrite(content.data(), 1, content.size(), f);
  // Switching the same stream from writing to reading requires a repositioning call in between.
  rewind(f);
  std::vector<std::string> lines;
  // Null ends the loop, so the empty second line has to arrive as an allocated empty string;
  // otherwise reading would stop after "first". The caller frees each line.
  while (char *z = shellReadLine(f, 0)) {
    lines.emplace_back(z);
    free(z);
  }
  fclose(f);
  EXPECT_EQ((std::vector<std::string>{"first", "", big, "last"}), lines);
}

}  // namespace
