// .import figures: the shell process loading a CSV file of 100,000 rows (three
// columns, a fifth of the fields quoted, some holding commas, quotes or line breaks)
// into a new table, in memory and into a database file, best of three runs each.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "figures.h"

namespace {

constexpr int kRows = 100000;
constexpr int kRuns = 3;
using Clock = std::chrono::steady_clock;

std::string csvText() {
  std::string s = "id,name,note\n";
  for (int i = 0; i < kRows; i++) {
    s += std::to_string(i);
    s += ",name_" + std::to_string(i * 7) + ",";
    switch (i % 5) {
      case 0: s += "\"a, quoted \"\"note\"\"\""; break;
      case 1: s += "\"two\nlines\""; break;
      default: s += std::to_string(i * 0.25); break;
    }
    s += '\n';
  }
  return s;
}

// Runs the shell on zDb with `script` as standard input. Returns: seconds, or -1.
double runShell(const std::string &dir, const char *zDb, const std::string &script) {
  std::string scriptPath = dir + "/script.txt";
  FILE *f = std::fopen(scriptPath.c_str(), "w");
  if (f == nullptr) return -1;
  std::fputs(script.c_str(), f);
  std::fclose(f);
  auto t0 = Clock::now();
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0 || !freopen(scriptPath.c_str(), "r", stdin) ||
        !freopen("out.txt", "w", stdout)) {
      _exit(127);
    }
    execl(OMBREX_BENCH_SHELL, OMBREX_BENCH_SHELL, "-init", "/dev/null", zDb, (char *)nullptr);
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  // Every row arrived: the shell's report and the count that follows it.
  char buf[128] = {0};
  FILE *out = std::fopen((dir + "/out.txt").c_str(), "r");
  size_t n = out ? std::fread(buf, 1, sizeof(buf) - 1, out) : 0;
  if (out) std::fclose(out);
  if (std::string(buf, n) != "Imported 100000 rows into t\n100000\n") return -1;
  return s;
}

}  // namespace

int main() {
  figures::printMachine();
  char dirTemplate[] = "/tmp/ombrex_bench_import_XXXXXX";
  if (mkdtemp(dirTemplate) == nullptr) return 1;
  std::string dir = dirTemplate;
  FILE *f = std::fopen((dir + "/rows.csv").c_str(), "w");
  if (f == nullptr) return 1;
  std::string csv = csvText();
  std::fwrite(csv.data(), 1, csv.size(), f);
  std::fclose(f);
  const std::string script = ".bail on\n.import --csv rows.csv t\nSELECT count(*) FROM t;\n";
  double tMemory = 1e30, tFile = 1e30;
  for (int r = 0; r < kRuns; r++) {
    double m = runShell(dir, ":memory:", script);
    std::remove((dir + "/t.db").c_str());
    double d = runShell(dir, "t.db", script);
    std::remove((dir + "/t.db").c_str());
    if (m < 0 || d < 0) {
      std::fprintf(stderr, "import figures: the shell failed\n");
      return 1;
    }
    tMemory = std::min(tMemory, m);
    tFile = std::min(tFile, d);
  }
  std::remove((dir + "/rows.csv").c_str());
  std::remove((dir + "/script.txt").c_str());
  std::remove((dir + "/out.txt").c_str());
  rmdir(dir.c_str());
  figures::figure("shell_import_100k_rows_memory_seconds", tMemory, "s");
  figures::figure("shell_import_100k_rows_file_seconds", tFile, "s");
  figures::figure("shell_import_100k_rows_file_rate", kRows / tFile, "rows/s");
  return 0;
}
