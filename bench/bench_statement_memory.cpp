// Peak memory of long statements: a compound SELECT of 1,000, 10,000 and 100,000 UNION
// parts compiled and run, and a database file that stores such a compound as a view,
// opened (the schema load parses and copies the view) and then read through the view.
// A trigger whose body selects 10,000 columns, opened, for the same reason, beside the
// same SELECT run as a statement. Each figure
// is the peak resident size of a child process that does only that work, less that of
// a child that opens an empty in-memory database and runs SELECT 1; memory linear in
// the statement's size shows as a steady number of bytes per part.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "figures.h"
#include "ombrex.h"

namespace {

// Peak resident size in KB of a child process that runs work(); the child fails the
// figure (exit status 1) when work() returns false.
long peakKb(const std::function<bool()> &work) {
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) _exit(work() ? 0 : 1);
  int status = 0;
  struct rusage ru = {};
  if (pid < 0 || wait4(pid, &status, 0, &ru) != pid) return -1;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return ru.ru_maxrss;
}

// "SELECT 0 UNION SELECT 1 UNION ... SELECT n-1".
std::string compound(int n) {
  std::string sql = "SELECT 0";
  for (int i = 1; i < n; i++) sql += " UNION SELECT " + std::to_string(i);
  return sql;
}

bool runSql(ombrex *db, const std::string &sql) {
  char *zErr = nullptr;
  int rc = ombrex_exec(db, sql.c_str(), nullptr, nullptr, &zErr);
  if (rc != OMBREX_OK) std::fprintf(stderr, "error %d: %s\n", rc, zErr ? zErr : "");
  ombrex_freemem(zErr);
  return rc == OMBREX_OK;
}

bool runInMemory(const std::string &sql) {
  ombrex *db = ombrex_open(":memory:", 0, nullptr);
  if (db == nullptr) return false;
  bool ok = runSql(db, sql);
  ombrex_close(db);
  return ok;
}

// Opens the file, and when query is given runs it there.
bool openFile(const std::string &path, const char *query) {
  char *zErr = nullptr;
  ombrex *db = ombrex_open(path.c_str(), 0, &zErr);
  if (db == nullptr) {
    std::fprintf(stderr, "open: %s\n", zErr ? zErr : "");
    ombrex_freemem(zErr);
    return false;
  }
  bool ok = query == nullptr || runSql(db, query);
  ombrex_close(db);
  return ok;
}

bool makeFile(const std::string &path, const std::string &sql) {
  unlink(path.c_str());
  ombrex *db = ombrex_open(path.c_str(), 0, nullptr);
  if (db == nullptr) return false;
  bool ok = runSql(db, sql);
  ombrex_close(db);
  return ok;
}

void report(const std::string &name, long kb, long baseKb, int parts) {
  if (kb < 0) {
    std::printf("%-44s %16s\n", name.c_str(), "failed");
    return;
  }
  figures::figure((name + "_peak").c_str(), (double)(kb - baseKb) / 1024.0, "MB");
  figures::figure((name + "_per_part").c_str(), (double)(kb - baseKb) * 1024.0 / parts,
                  "bytes");
}

}  // namespace

int main() {
  figures::printMachine();
  char dir[] = "/tmp/ombrex-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  std::string path = std::string(dir) + "/view.db";

  long base = peakKb([] { return runInMemory("SELECT 1"); });
  figures::figure("baseline_open_select_1_peak", (double)base / 1024.0, "MB");

  for (int n : {1000, 10000, 100000}) {
    std::string sql = compound(n);
    std::string tag = std::to_string(n);
    figures::figure(("union_" + tag + "_statement_text").c_str(), (double)sql.size() / 1024.0,
                    "KB");
    report("union_" + tag + "_statement", peakKb([&] { return runInMemory(sql); }), base, n);
  }

  // A stored statement is one row of the schema table, and a row holds at most 1 MB:
  // 100,000 parts of this form need 1.8 MB of text, so the largest view measured is
  // the longest that fits.
  for (int n : {1000, 10000, 50000}) {
    std::string tag = std::to_string(n);
    if (!makeFile(path, "CREATE VIEW v AS " + compound(n))) {
      std::printf("%-44s %16s\n", ("view_union_" + tag + "_open").c_str(), "not stored");
      continue;
    }
    report("view_union_" + tag + "_open", peakKb([&] { return openFile(path, nullptr); }),
           base, n);
    report("view_union_" + tag + "_open_and_read",
           peakKb([&] { return openFile(path, "SELECT count(*) FROM v"); }), base, n);
  }
  std::string tooLong = "CREATE VIEW v AS " + compound(100000);
  figures::figure("view_union_100000_text", (double)tooLong.size() / 1024.0, "KB");
  figures::figure("view_union_100000_storable", makeFile(path, tooLong) ? 1 : 0,
                  "(0: CREATE VIEW refused, its row would pass 1 MB)");

  // A trigger body that selects 10,000 columns.
  std::string cols = "new.a";
  for (int i = 1; i < 10000; i++) cols += ", new.a + " + std::to_string(i);
  if (makeFile(path, "CREATE TABLE t(a); CREATE TABLE u(a); CREATE TRIGGER r AFTER INSERT ON t "
                     "BEGIN SELECT " + cols + "; END")) {
    report("trigger_select_10000_columns_open", peakKb([&] { return openFile(path, nullptr); }),
           base, 10000);
  }
  // The same SELECT as a statement of its own, for scale.
  std::string plain = "CREATE TABLE t(a); INSERT INTO t VALUES(1); SELECT " + cols;
  for (size_t at; (at = plain.find("new.")) != std::string::npos;) plain.erase(at, 4);
  report("select_10000_columns_statement", peakKb([&] { return runInMemory(plain + " FROM t"); }),
         base, 10000);
  unlink(path.c_str());
  rmdir(dir);
  return 0;
}
