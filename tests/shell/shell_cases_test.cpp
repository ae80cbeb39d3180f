// Runs every data-driven case of tests/sql through the built shell and compares its
// standard output, standard error, exit status and written files exactly.
#include <gtest/gtest.h>

#include "engine_test.h"
#include "shell_cases.h"
#include "subprocess.h"

namespace {

using ombrex_test::ShellCase;

// Takes EngineTest's allocation checks along with the case parameter, so blocks this process
// leaves behind while running a case fail that case.
class ShellCaseTest : public ombrex_test::EngineTestWithParam<ShellCase> {};

TEST_P(ShellCaseTest, Output) {
  const ShellCase &c = GetParam();
  SCOPED_TRACE(c.file + ".test:" + std::to_string(c.line) + ": " + c.name);
  // A case whose name starts with "malformed" is not run: it fails at once with its err text as
  // the message.
  ASSERT_FALSE(c.name.rfind("malformed", 0) == 0) << c.err;
  ASSERT_FALSE(ombrex_test::ShellPath().empty()) << "OMBREX_SHELL is not set";
  ombrex_test::TempDir dir;
  for (const auto &[name, content] : c.files) dir.WriteFile(name, content);
  // HOME is the fresh directory, so a start-up file is read only if the case itself supplies one.
  auto r = ombrex_test::RunProgram(ombrex_test::ShellPath(), c.args, c.input, dir.path(),
                                   {{"HOME", dir.path()}, {"HOMEPATH", ""}});
  EXPECT_EQ(c.out, r.out) << "standard output";
  EXPECT_EQ(c.err, r.err) << "standard error";
  EXPECT_EQ(c.status, r.status) << "exit status";
  for (const auto &[name, content] : c.results) {
    EXPECT_EQ(content, dir.ReadFile(name)) << "content of " << name;
  }
}

// gtest wants unique names made of letters, digits and underscores. The index keeps names apart
// that become equal here: "a-b" and "a b" both turn into "a_b".
std::string CaseName(const testing::TestParamInfo<ShellCase> &info) {
  std::string s = info.param.file + "_" + info.param.name;
  for (char &ch : s) {
    if (!isalnum((unsigned char)ch)) ch = '_';
  }
  return s + "_" + std::to_string(info.index);
}

INSTANTIATE_TEST_SUITE_P(
    Sql, ShellCaseTest,
    testing::ValuesIn(ombrex_test::LoadShellCases(ombrex_test::ShellCaseDir())), CaseName);
// Without this, gtest adds a failing test when no cases are loaded.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(ShellCaseTest);

}  // namespace

namespace {

// Cases too big for a data file.
TEST(ShellProgram, ALineOfSeveralMegabytesIsKeptWhole) {
  ASSERT_FALSE(ombrex_test::ShellPath().empty()) << "OMBREX_SHELL is not set";
  ombrex_test::TempDir dir;
  // 5,242,880 letters plus two bytes that are not valid UTF-8. With no closing semicolon the
  // statement stays pending until end of input.
  std::string big = "SELECT '" + std::string(5 * 1024 * 1024, 'x') + "\x80\xff'";
  auto r = ombrex_test::RunProgram(ombrex_test::ShellPath(), {}, big + "\n", dir.path(),
                                   {{"HOME", dir.path()}, {"HOMEPATH", ""}});
  EXPECT_EQ(0, r.status);
  EXPECT_TRUE(r.err.empty()) << r.err;
  // Compared inside EXPECT_TRUE so that a mismatch reports only a size; EXPECT_EQ would print
  // megabytes.
  EXPECT_TRUE(r.out == "Incomplete SQL: " + big + "\n")
      << "output of " << r.out.size() << " bytes";
}

}  // namespace

namespace {

// A database file that exists is opened at start-up and keeps its schema and rows
// from one run of the shell to the next.
TEST(ShellProgram, AFileDatabaseIsReopenedWithItsSchemaAndRows) {
  ASSERT_FALSE(ombrex_test::ShellPath().empty()) << "OMBREX_SHELL is not set";
  ombrex_test::TempDir dir;
  ombrex_test::EnvList env = {{"HOME", dir.path()}, {"HOMEPATH", ""}};
  auto first = ombrex_test::RunProgram(ombrex_test::ShellPath(), {"x.db"},
                                       "CREATE TABLE t(a);\nINSERT INTO t VALUES('kept');\n",
                                       dir.path(), env);
  // These are assertions because the second run means nothing unless the first one built the
  // table.
  ASSERT_EQ(0, first.status);
  ASSERT_EQ("", first.err);
  ASSERT_EQ("", first.out);
  // A new process on the same file: ".tables" prints t, then the query prints kept.
  auto second = ombrex_test::RunProgram(ombrex_test::ShellPath(), {"x.db"},
                                        ".tables\nSELECT * FROM t;\n", dir.path(), env);
  EXPECT_EQ("t\nkept\n", second.out);
  EXPECT_EQ("", second.err);
  EXPECT_EQ(0, second.status);
}

}  // namespace
