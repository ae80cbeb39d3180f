// Query output through the shell, end to end: 1,000,000 rows of 3 columns selected
// from an in-memory table and printed in list mode.
//  - In one process: the same SELECT through ombrex_exec with a callback that prints
//    nothing, with the shell's row printer writing to /dev/null, and with plain stdio
//    writing the same bytes; and the number of write calls the printer makes on a
//    stream that is not a terminal (no flush per row: about one per buffer).
//  - The shell program itself, fed a script on standard input with its output going to
//    a file: the time of the script with the SELECT run kShellSelects times minus the
//    time without it (repeating the SELECT lifts it well above the run-to-run noise of
//    filling the table).
// Each timing is the best of three runs. Prints the machine, then name, value, unit.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "figures.h"
#include "ombrex.h"
#include "shell.h"

namespace {

constexpr int kRows = 1000000;
constexpr int kDoublings = 20;  // 2^20 = 1,048,576 rows; the SELECT takes the first 1M
constexpr int kRuns = 3;
constexpr int kShellSelects = 5;
const char kSelect[] = "SELECT a, b, c FROM t LIMIT 1000000";

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The script that fills t: one row, then 20 doublings with new values each time.
std::string fillScript() {
  std::string s = "CREATE TABLE t(a INTEGER, b TEXT, c REAL);\n"
                  "INSERT INTO t VALUES(1, 'name_1', 0.5);\n";
  for (int k = 0; k < kDoublings; k++) {
    char line[200];
    std::snprintf(line, sizeof(line),
                  "INSERT INTO t SELECT a + %d, 'name_' || (a + %d), (a + %d) * 0.5 FROM t;\n",
                  1 << k, 1 << k, 1 << k);
    s += line;
  }
  return s;
}

int countRow(void *pArg, int, char **, char **) {
  ++*static_cast<long *>(pArg);
  return 0;
}

struct StdioSink {
  FILE *out;
  long rows = 0;
};

// The same bytes as list mode, through plain stdio.
int stdioRow(void *pArg, int nArg, char **azArg, char **) {
  StdioSink *s = static_cast<StdioSink *>(pArg);
  for (int i = 0; i < nArg; i++) {
    fputs(azArg[i] ? azArg[i] : "", s->out);
    fputc(i == nArg - 1 ? '\n' : '|', s->out);
  }
  s->rows++;
  return 0;
}

// A stream that counts its write calls and discards the bytes.
ssize_t countingWrite(void *pCookie, const char *, size_t n) {
  ++*static_cast<long *>(pCookie);
  return (ssize_t)n;
}

bool run(ombrex *db, const char *sql, ombrex_callback x, void *arg) {
  char *zErr = nullptr;
  int rc = ombrex_exec(db, sql, x, arg, &zErr);
  if (rc != OMBREX_OK) {
    std::fprintf(stderr, "%s: %d %s\n", sql, rc, zErr ? zErr : "");
    ombrex_freemem(zErr);
    return false;
  }
  return true;
}

void inProcessFigures() {
  ombrex *db = ombrex_open(":memory:", 0, nullptr);
  if (db == nullptr || !run(db, fillScript().c_str(), nullptr, nullptr)) {
    std::fprintf(stderr, "in-process figures: skipped\n");
    ombrex_close(db);
    return;
  }
  double tQuery = 1e30, tPrint = 1e30, tStdio = 1e30;
  for (int r = 0; r < kRuns; r++) {
    long rows = 0;
    auto t0 = Clock::now();
    if (!run(db, kSelect, countRow, &rows) || rows != kRows) return;
    tQuery = std::min(tQuery, since(t0));

    ShellState state;
    shellInitState(&state);
    state.out = std::fopen("/dev/null", "w");
    t0 = Clock::now();
    bool ok = run(db, kSelect, printRow, &state);
    std::fflush(state.out);
    tPrint = std::min(tPrint, since(t0));
    std::fclose(state.out);
    if (!ok || state.rowCount != kRows) return;

    StdioSink sink{std::fopen("/dev/null", "w")};
    t0 = Clock::now();
    ok = run(db, kSelect, stdioRow, &sink);
    std::fflush(sink.out);
    tStdio = std::min(tStdio, since(t0));
    std::fclose(sink.out);
    if (!ok) return;
  }
  figures::figure("select_1M_rows_no_output", kRows / tQuery, "rows/s");
  figures::figure("select_1M_rows_shell_printer_list_mode", kRows / tPrint, "rows/s");
  figures::figure("select_1M_rows_plain_stdio_same_bytes", kRows / tStdio, "rows/s");
  figures::figure("shell_printer_vs_plain_stdio_ratio", tPrint / tStdio, "x");
  figures::figure("shell_printer_share_of_select_time", (tPrint - tQuery) / tPrint * 100, "%");

  long writes = 0;
  cookie_io_functions_t io = {nullptr, countingWrite, nullptr, nullptr};
  ShellState state;
  shellInitState(&state);
  state.out = fopencookie(&writes, "w", io);
  setvbuf(state.out, nullptr, _IOFBF, BUFSIZ);
  bool ok = run(db, kSelect, printRow, &state);
  std::fclose(state.out);
  if (ok) figures::figure("shell_printer_writes_per_1000_rows", writes / (kRows / 1000.0), "writes");
  ombrex_close(db);
}

// Runs the shell on the script with standard output to zOut. Returns: seconds, or -1.
double runShell(const std::string &script, const char *zOut) {
  char scriptPath[] = "/tmp/ombrex_bench_shell_XXXXXX";
  int fd = mkstemp(scriptPath);
  if (fd < 0) return -1;
  if (write(fd, script.data(), script.size()) != (ssize_t)script.size()) {
    close(fd);
    unlink(scriptPath);
    return -1;
  }
  close(fd);
  auto t0 = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    if (!freopen(scriptPath, "r", stdin) || !freopen(zOut, "w", stdout)) _exit(127);
    execl(OMBREX_BENCH_SHELL, OMBREX_BENCH_SHELL, "-init", "/dev/null", ":memory:",
          (char *)nullptr);
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  double s = since(t0);
  unlink(scriptPath);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "shell exited with status %d\n", status);
    return -1;
  }
  return s;
}

long fileLines(const char *zPath) {
  FILE *f = std::fopen(zPath, "r");
  if (f == nullptr) return -1;
  long n = 0;
  char buf[65536];
  size_t got;
  while ((got = std::fread(buf, 1, sizeof(buf), f)) > 0) n += std::count(buf, buf + got, '\n');
  std::fclose(f);
  return n;
}

void shellProcessFigures() {
  std::string fill = fillScript();
  std::string withSelect = fill;
  for (int i = 0; i < kShellSelects; i++) withSelect += std::string(kSelect) + ";\n";
  char outPath[] = "/tmp/ombrex_bench_out_XXXXXX";
  int fd = mkstemp(outPath);
  if (fd < 0) return;
  close(fd);
  double tFill = 1e30, tAll = 1e30;
  for (int r = 0; r < kRuns; r++) {
    double a = runShell(fill, outPath);
    double b = runShell(withSelect, outPath);
    if (a < 0 || b < 0) {
      unlink(outPath);
      std::fprintf(stderr, "shell process figures: skipped\n");
      return;
    }
    tFill = std::min(tFill, a);
    tAll = std::min(tAll, b);
  }
  long lines = fileLines(outPath);
  unlink(outPath);
  if (lines != (long)kShellSelects * kRows) {
    std::fprintf(stderr, "shell printed %ld lines, expected %ld\n", lines,
                 (long)kShellSelects * kRows);
    return;
  }
  figures::figure("shell_process_select_1M_rows_to_file", kShellSelects * kRows / (tAll - tFill),
                  "rows/s");
}

}  // namespace

int main() {
  figures::printMachine();
  inProcessFigures();
  shellProcessFigures();
  return 0;
}
