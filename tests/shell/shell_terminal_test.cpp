// The shell on a terminal: the start-up file notice, the banner and the two prompts
// appear only when standard input and output are terminals. The shell runs on a
// pseudo-terminal with echo and output translation off, so the bytes read back are
// exactly what it wrote.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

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

namespace {

// An interactive session on a pseudo-terminal, typed key by key: each step waits for
// what the shell prints in answer, so the test follows the shell instead of racing it.
class TerminalSession {
 public:
  // Starts the shell in dir (also HOME) with TERM set to term and the given words.
  TerminalSession(const std::string &dir, const char *term, std::vector<std::string> args = {}) {
    winsize ws = {};
    ws.ws_row = 30;
    ws.ws_col = 100;
    pid_ = forkpty(&master_, nullptr, nullptr, &ws);
    if (pid_ == 0) {
      if (chdir(dir.c_str()) != 0) _exit(126);
      setenv("HOME", dir.c_str(), 1);
      setenv("TERM", term, 1);
      unsetenv("HOMEPATH");
      std::string path = ombrex_test::ShellPath();
      std::vector<char *> argv;
      argv.push_back((char *)"shell");
      for (std::string &a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(path.c_str(), argv.data());
      _exit(127);
    }
  }
  ~TerminalSession() {
    if (master_ >= 0) close(master_);
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  void Type(const std::string &keys) { (void)!write(master_, keys.data(), keys.size()); }

  // Types each line of `lines` (each ending in "\r") at a fresh main prompt.
  bool TypeLines(const std::string &lines) {
    for (size_t at = 0, end; (end = lines.find('\r', at)) != std::string::npos; at = end + 1) {
      Type(lines.substr(at, end + 1 - at));
      if (!WaitFor("ombrex> ")) return false;
    }
    return true;
  }

  // Reads until the output since the last call holds `what`; false after 10 s.
  bool WaitFor(const std::string &what) {
    for (;;) {
      size_t at = seen_.find(what, mark_);
      if (at != std::string::npos) {
        mark_ = at + what.size();
        return true;
      }
      pollfd fd = {master_, POLLIN, 0};
      if (poll(&fd, 1, 10000) <= 0) return false;
      char buf[4096];
      ssize_t n = read(master_, buf, sizeof(buf));
      if (n <= 0) return false;
      seen_.append(buf, (size_t)n);
    }
  }

  // Waits up to 10 s for the shell to end; returns its exit status (128 + signal when
  // killed), or -1 when it did not end (it is then killed).
  int Wait() {
    char buf[4096];
    for (int waited = 0; waited < 1000; waited++) {
      int status = 0;
      if (status_ >= 0) return status_;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_;
      }
      pollfd fd = {master_, POLLIN, 0};
      ssize_t n = poll(&fd, 1, 10) > 0 ? read(master_, buf, sizeof(buf)) : 0;
      if (n > 0) {
        seen_.append(buf, (size_t)n);
      } else {
        usleep(10 * 1000);  // the terminal is closed; the shell is still ending
      }
    }
    return -1;
  }

  // Types Ctrl-D at the prompt and waits for the shell to end. The pause first lets
  // the line editor take the terminal after printing its prompt: a Ctrl-D typed in
  // that instant is handled by the terminal's own line discipline, not the editor.
  int EndWithCtrlD() {
    usleep(200 * 1000);
    for (int i = 0; i < 3; i++) {
      Type("\x04");
      for (int j = 0; j < 100; j++) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
          status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          Wait();
          return status_;
        }
        usleep(10 * 1000);
      }
    }
    return Wait();
  }

  pid_t pid() const { return pid_; }
  const std::string &seen() const { return seen_; }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
  int status_ = -1;
  std::string seen_;
  size_t mark_ = 0;
};

const char kUp[] = "\x1b[A";
const char kLeft[] = "\x1b[D";

// A statement that runs for many seconds: a three-way join over 4096 rows.
const char kSlowSetup[] =
    "CREATE TABLE big(x);\r"
    "INSERT INTO big VALUES(1);\r"
    "INSERT INTO big SELECT * FROM big;\rINSERT INTO big SELECT * FROM big;\r"
    "INSERT INTO big SELECT * FROM big;\rINSERT INTO big SELECT * FROM big;\r"
    "INSERT INTO big SELECT * FROM big;\rINSERT INTO big SELECT * FROM big;\r"
    "INSERT INTO big SELECT * FROM big;\rINSERT INTO big SELECT * FROM big;\r"
    "INSERT INTO big SELECT * FROM big;\rINSERT INTO big SELECT * FROM big;\r"
    "INSERT INTO big SELECT * FROM big;\rINSERT INTO big SELECT * FROM big;\r"
    "SELECT 'ready';\r";
const char kSlowQuery[] = "SELECT count(*) FROM big a, big b, big c;\r";

// Line editing is built in when libedit was found at configure time (CMake says so);
// a shell built without it reads plain lines, which the tests above cover.
bool ShellHasEditing() { return OMBREX_SHELL_EDITING != 0; }

TEST(ShellEditing, ArrowKeysEditHistoryRecallsInANewSessionAndTabCompletes) {
  ASSERT_FALSE(ombrex_test::ShellPath().empty()) << "OMBREX_SHELL is not set";
  if (!ShellHasEditing()) GTEST_SKIP() << "the shell was built without libedit";
  ombrex_test::TempDir dir;
  {
    TerminalSession s(dir.path(), "xterm", {"t.db"});
    // Each line is typed at a fresh prompt, as a person would.
    ASSERT_TRUE(s.WaitFor("ombrex> "));
    // The arrow keys move the cursor; the typed X lands before the last letter, and
    // the escape bytes never reach the statement text.
    s.Type(std::string("SELECT 'abc';") + kLeft + kLeft + kLeft + "X\r");
    ASSERT_TRUE(s.WaitFor("\nabXc\r\n")) << s.seen();
    ASSERT_TRUE(s.WaitFor("ombrex> "));
    s.Type("CREATE TABLE longname_table(alpha, beta);\r");
    ASSERT_TRUE(s.WaitFor("ombrex> "));
    s.Type("SELECT 1000 +\r");
    ASSERT_TRUE(s.WaitFor("...> "));
    s.Type("2;\r");
    ASSERT_TRUE(s.WaitFor("\n1002\r\n")) << s.seen();
    ASSERT_TRUE(s.WaitFor("ombrex> "));
    EXPECT_EQ(0, s.EndWithCtrlD()) << s.seen();
  }
  std::string history = dir.ReadFile(".ombrex_history");
  EXPECT_NE(std::string::npos, history.find("longname_table")) << history;
  {
    TerminalSession s(dir.path(), "xterm", {"t.db"});
    ASSERT_TRUE(s.WaitFor("ombrex> "));
    // Up recalls the last statement of the first session, both of its lines as one.
    s.Type(kUp);
    s.Type("\r");
    ASSERT_TRUE(s.WaitFor("\n1002\r\n")) << s.seen();
    ASSERT_TRUE(s.WaitFor("ombrex> "));
    // Tab completes a table name of the open database.
    s.Type("INSERT INTO longn\t VALUES(7, 8);\r");
    ASSERT_TRUE(s.WaitFor("ombrex> "));
    s.Type("SELECT alpha * 100 + beta FROM longname_table;\r");
    ASSERT_TRUE(s.WaitFor("\n708\r\n")) << s.seen();
    ASSERT_TRUE(s.WaitFor("ombrex> "));
    s.Type(".quit\r");
    EXPECT_EQ(0, s.Wait()) << s.seen();
  }
}

TEST(ShellEditing, AHistoryFileThatCannotBeReadIsReportedAndKept) {
  ASSERT_FALSE(ombrex_test::ShellPath().empty()) << "OMBREX_SHELL is not set";
  if (!ShellHasEditing()) GTEST_SKIP() << "the shell was built without libedit";
  ombrex_test::TempDir dir;
  dir.WriteFile(".ombrex_history", "not a history file\n");
  chmod((dir.path() + "/.ombrex_history").c_str(), 0);
  // Unreadable for a user, damaged for root (whom permissions do not stop): either way
  // the shell says so and never overwrites the file.
  TerminalSession s(dir.path(), "xterm");
  ASSERT_TRUE(s.WaitFor("cannot read the history file")) << s.seen();
  ASSERT_TRUE(s.WaitFor("ombrex> ")) << s.seen();
  s.Type("SELECT 41 + 1;\r");
  ASSERT_TRUE(s.WaitFor("\n42\r\n")) << s.seen();
  ASSERT_TRUE(s.WaitFor("ombrex> "));
  EXPECT_EQ(0, s.EndWithCtrlD());
  chmod((dir.path() + "/.ombrex_history").c_str(), 0600);
  EXPECT_EQ("not a history file\n", dir.ReadFile(".ombrex_history"));
}

TEST(ShellInterrupt, CtrlCStopsAStatementDiscardsAPendingOneAndTwiceAtAnEmptyPromptExits) {
  ASSERT_FALSE(ombrex_test::ShellPath().empty()) << "OMBREX_SHELL is not set";
  ombrex_test::TempDir dir;
  TerminalSession s(dir.path(), "xterm");
  ASSERT_TRUE(s.WaitFor("ombrex> "));
  ASSERT_TRUE(s.TypeLines(kSlowSetup)) << s.seen();
  ASSERT_TRUE(s.seen().find("\nready\r\n") != std::string::npos) << s.seen();
  s.Type(kSlowQuery);
  // After two seconds a running statement shows a sign of life on the terminal.
  ASSERT_TRUE(s.WaitFor("[running ")) << s.seen();
  kill(s.pid(), SIGINT);
  ASSERT_TRUE(s.WaitFor("Interrupted")) << s.seen();
  ASSERT_TRUE(s.WaitFor("ombrex> "));
  // The connection still works, and a half-typed statement is dropped by Ctrl-C.
  s.Type("SELECT 'half\r");
  ASSERT_TRUE(s.WaitFor("...> ")) << s.seen();
  s.Type("\x03");
  ASSERT_TRUE(s.WaitFor("ombrex> ")) << s.seen();
  s.Type("SELECT count(*) FROM big;\r");
  ASSERT_TRUE(s.WaitFor("\n4096\r\n")) << s.seen();
  ASSERT_TRUE(s.WaitFor("ombrex> "));
  s.Type("\x03");
  ASSERT_TRUE(s.WaitFor("Ctrl-C again")) << s.seen();
  s.Type("\x03");
  EXPECT_EQ(0, s.Wait()) << s.seen();
}

TEST(ShellInterrupt, AClosedTerminalStopsTheStatementAndEndsWith129) {
  ASSERT_FALSE(ombrex_test::ShellPath().empty()) << "OMBREX_SHELL is not set";
  ombrex_test::TempDir dir;
  {
    TerminalSession s(dir.path(), "xterm", {"t.db"});
    ASSERT_TRUE(s.WaitFor("ombrex> "));
    ASSERT_TRUE(s.TypeLines(kSlowSetup)) << s.seen();
    s.Type("BEGIN;\r");
    ASSERT_TRUE(s.WaitFor("ombrex> "));
    s.Type("INSERT INTO big VALUES(2);\r");
    ASSERT_TRUE(s.WaitFor("ombrex> "));
    s.Type(kSlowQuery);
    ASSERT_TRUE(s.WaitFor("[running ")) << s.seen();
    kill(s.pid(), SIGHUP);
    EXPECT_EQ(129, s.Wait()) << s.seen();
  }
  // The open transaction is gone; what was committed is all there.
  ombrex_test::ProgramResult r =
      ombrex_test::RunProgram(ombrex_test::ShellPath(), {"t.db", "SELECT count(*) FROM big;"},
                              "", dir.path());
  EXPECT_EQ("4096\n", r.out);
}

TEST(ShellInterrupt, PipedInputEndsWithStatus130AtTheFirstCtrlC) {
  ASSERT_FALSE(ombrex_test::ShellPath().empty()) << "OMBREX_SHELL is not set";
  ombrex_test::TempDir dir;
  int in[2];
  ASSERT_EQ(0, pipe(in));
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    close(in[1]);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    if (chdir(dir.path().c_str()) != 0) _exit(126);
    execl(ombrex_test::ShellPath().c_str(), "shell", "t.db", (char *)nullptr);
    _exit(127);
  }
  close(in[0]);
  std::string setup = kSlowSetup;
  for (char &c : setup) c = c == '\r' ? '\n' : c;
  setup += "BEGIN;\nINSERT INTO big VALUES(2);\n";
  setup += "SELECT count(*) FROM big a, big b, big c;\n";
  (void)!write(in[1], setup.data(), setup.size());
  usleep(1000 * 1000);
  kill(pid, SIGINT);
  int status = 0;
  waitpid(pid, &status, 0);
  close(in[1]);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(130, WEXITSTATUS(status));
  // The interrupted transaction is rolled back; the committed rows are all there.
  ombrex_test::ProgramResult r =
      ombrex_test::RunProgram(ombrex_test::ShellPath(), {"t.db", "SELECT count(*) FROM big;"},
                              "", dir.path());
  EXPECT_EQ("4096\n", r.out);
}

}  // namespace
