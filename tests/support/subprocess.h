// Runs a program as a child process with piped standard input, output and error, for
// the end-to-end tests that drive the shell.
#ifndef OMBREX_TEST_SUBPROCESS_H
#define OMBREX_TEST_SUBPROCESS_H

#include <string>
#include <utility>
#include <vector>

#include "temp_dir.h"  // TempDir, used with these helpers

namespace ombrex_test {

struct ProgramResult {
  std::string out;   // everything written to standard output
  std::string err;   // everything written to standard error
  int status = -1;   // exit status, or 128 + signal number when killed by a signal
};

// Runs path (argv[0] is its base name) with the words args (argv[1..]) in directory cwd (empty: the current one),
// feeding it `input` on standard input and then end of input. Each (name, value) of
// env is set in the child's environment; an empty value removes the variable.
using EnvList = std::vector<std::pair<std::string, std::string>>;
ProgramResult RunProgram(const std::string &path, const std::vector<std::string> &args,
                         const std::string &input, const std::string &cwd = "",
                         const EnvList &env = {});


}  // namespace ombrex_test

#endif  // OMBREX_TEST_SUBPROCESS_H
