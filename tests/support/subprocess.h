// Runs a program as a child process with piped standard input, output and error, for
// the end-to-end tests that drive the shell.
#ifndef OMBREX_TEST_SUBPROCESS_H
#define OMBREX_TEST_SUBPROCESS_H

#include <string>
#include <utility>
#include <vector>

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

// A fresh, empty directory under the system's temporary directory, removed with its
// content when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  // Writes a file (relative to the directory) with exactly this content.
  void WriteFile(const std::string &name, const std::string &content) const;
  // Returns the content of a file relative to the directory ("" when missing).
  std::string ReadFile(const std::string &name) const;

 private:
  std::string path_;
};

}  // namespace ombrex_test

#endif  // OMBREX_TEST_SUBPROCESS_H
