// The shell on a terminal: the start-up file notice, the banner and the two prompts
// appear only when standard input and output are terminals. The shell runs on a
// pseudo-terminal with echo and output translation off, so the bytes read back are
// exactly what it wrote.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "shell_cases.h"
#include "subprocess.h"

namespace {

struct TerminalRun {
  std::string out;  // standard output and error together, as the terminal saw them
  int status = -1;
};

// Runs the shell with no arguments on a pseudo-terminal in dir (also HOME), typing
// `typed` and then end of input.
TerminalRun RunOnTerminal(const std::string &dir, const std::string &typed) {
  TerminalRun r;
  // Line input with ^D as end of input, no echo, output passed through unchanged; set
  // when the terminal is created, so that nothing typed is ever echoed.
  termios t = {};
  t.c_cflag = CS8 | CREAD;
  t.c_lflag = ICANON;
  t.c_cc[VEOF] = 4;
  t.c_cc[VMIN] = 1;
  cfsetispeed(&t, B38400);
  cfsetospeed(&t, B38400);
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, &t, nullptr);
  if (pid < 0) return r;
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    setenv("HOME", dir.c_str(), 1);
    setenv("TERM", "dumb", 1);  // plain line reads: the bytes are exactly the shell's
    unsetenv("HOMEPATH");
    std::string path = ombrex_test::ShellPath();
    execl(path.c_str(), "shell", (char *)nullptr);
    _exit(127);
  }
  // Typed lines wait in the terminal's line buffer until the shell reads them; a
  // VEOF at the start of a line is the end of input.
  std::string input = typed + "\x04";
  (void)!write(master, input.data(), input.size());
  char buf[4096];
  for (;;) {
    pollfd fd = {master, POLLIN, 0};
    if (poll(&fd, 1, 10000) <= 0) break;  // a hung shell fails the comparison
    ssize_t n = read(master, buf, sizeof(buf));
    if (n <= 0) break;  // EIO once the shell has exited
    r.out.append(buf, (size_t)n);
  }
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

TEST(ShellTerminal, BannerPromptsAndStartupNotice) {
  ASSERT_FALSE(ombrex_test::ShellPath().empty()) << "OMBREX_SHELL is not set";
  ombrex_test::TempDir dir;
  dir.WriteFile(".ombrexrc", ".separator ;\n");
  TerminalRun r = RunOnTerminal(dir.path(), ".prompt 'A> ' 'B> '\nSELECT 1\n");
  EXPECT_EQ("Loading resources from " + dir.path() + "/.ombrexrc\n"
            "Ombrex version 2.8.15\n"
            "Enter \".help\" for instructions\n"
            "ombrex> A> B> \nIncomplete SQL: SELECT 1\n",
            r.out);
  EXPECT_EQ(0, r.status);
}

TEST(ShellTerminal, ContinuationPromptWhileAStatementIsPending) {
  ASSERT_FALSE(ombrex_test::ShellPath().empty()) << "OMBREX_SHELL is not set";
  ombrex_test::TempDir dir;
  TerminalRun r = RunOnTerminal(dir.path(), "-- only a comment\nSELECT\n1\n.exit\n");
  EXPECT_EQ("Ombrex version 2.8.15\n"
            "Enter \".help\" for instructions\n"
            "ombrex> ombrex>    ...>    ...>    ...> \nIncomplete SQL: SELECT\n1\n.exit\n",
            r.out);
}

}  // namespace
