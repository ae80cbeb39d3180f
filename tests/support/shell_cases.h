// Data-driven shell cases: each file under tests/sql holds cases of input and exact
// expected output that are run through the built shell.
//
// File format (one or more cases per file):
//   # comment                     ignored outside sections
//   === case name                 starts a case
//   args: -header "a b" x.db      command-line words; '...' or "..." group spaces
//   status: 1                     expected exit status (default 0)
//   --- stdin                     the text fed to standard input
//   --- stdout                    expected standard output (default: nothing)
//   --- stderr                    expected standard error (default: nothing)
//   --- file NAME                 a file created in the case's directory before the run
//   --- result NAME               expected content of a file after the run
// A section runs up to the next section header or "=== " line (other lines that begin
// with "--- ", such as the dashes of column mode, are content); each of its lines ends with a
// newline unless the header ends with " noeol", which drops the last one. One empty
// line just before a "=== " line separates the cases and is not part of the section.
// Each case runs in a fresh directory that is also HOME (so a "--- file .ombrexrc"
// section is the start-up file); HOMEPATH is removed.
#ifndef OMBREX_TEST_SHELL_CASES_H
#define OMBREX_TEST_SHELL_CASES_H

#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace ombrex_test {

struct ShellCase {
  std::string file;  // the data file's name without directory and extension
  std::string name;
  int line = 0;      // line of the "===" header, for messages
  std::vector<std::string> args;
  int status = 0;
  std::string input, out, err;
  std::vector<std::pair<std::string, std::string>> files, results;
};

// Shows a case by its place in the data files in test failure messages.
void PrintTo(const ShellCase &c, std::ostream *os);

// Reads every *.test file of dir, in name order. A malformed file yields one case
// whose name starts with "malformed" and whose err holds the complaint.
std::vector<ShellCase> LoadShellCases(const std::string &dir);

// The directory of the shell cases: $OMBREX_SQL_DIR, else tests/sql of this source tree.
std::string ShellCaseDir();
// The shell program: $OMBREX_SHELL (empty when not set).
std::string ShellPath();

// Splits a line into words at spaces; '...' and "..." group.
std::vector<std::string> SplitArgs(const std::string &line);

}  // namespace ombrex_test

#endif  // OMBREX_TEST_SHELL_CASES_H
