/*
 * Runs SQL through ombrex_exec and flattens the outcome into one string that a test compares
 * whole. Both public runners share one helper, which gathers rows through a callback and varies
 * only in how it spells a failure's code. The fixture keeps one connection, which Reopen swaps and
 * TearDown closes.
 */
#include "sql_runner.h"

#include <vector>

namespace ombrex_test {

std::string RcName(int rc) {
  // Indexed by the code itself, so the order matters: 19 gives CONSTRAINT.
  static const char *const kNames[] = {
      "OK",       "ERROR",    "INTERNAL", "PERM",     "ABORT",     "BUSY",       "LOCKED",
      "NOMEM",    "READONLY", "INTERRUPT", "IOERR",   "CORRUPT",   "NOTFOUND",   "FULL",
      "CANTOPEN", "PROTOCOL", "EMPTY",    "SCHEMA",   "TOOBIG",    "CONSTRAINT", "MISMATCH",
      "MISUSE",   "NOLFS",    "AUTH",     "FORMAT",   "RANGE",     "NOTADB"};
  if (rc >= 0 && rc < (int)(sizeof(kNames) / sizeof(kNames[0]))) return kNames[rc];
  if (rc == OMBREX_ROW) return "ROW";
  if (rc == OMBREX_DONE) return "DONE";
  return std::to_string(rc);
}

static int collect(void *arg, int n, char **values, char **) {
  auto *rows = static_cast<std::vector<std::string> *>(arg);
  // A call without values adds no row.
  if (values == nullptr) return 0;
  std::string row;
  for (int i = 0; i < n; i++) {
    if (i) row += "|";
    row += values[i] ? values[i] : "NULL";
  }
  rows->push_back(row);
  return 0;
}

static std::string run(ombrex *db, const std::string &sql, bool codeAsNumber) {
  std::vector<std::string> rows;
  char *zErr = nullptr;
  int rc = ombrex_exec(db, sql.c_str(), collect, &rows, &zErr);
  if (rc != OMBREX_OK) {
    std::string code = codeAsNumber ? std::to_string(rc) : RcName(rc);
    std::string out = "error: " + code + " " + (zErr ? zErr : "");
    ombrex_freemem(zErr);
    return out;
  }
  ombrex_freemem(zErr);
  std::string out;
  for (size_t i = 0; i < rows.size(); i++) {
    // Newlines go only between rows, so no rows gives "", as Reopen demands of its setup; one row
    // holding a single empty text gives "" too.
    if (i) out += "\n";
    out += rows[i];
  }
  return out;
}

std::string Run(ombrex *db, const std::string &sql) { return run(db, sql, false); }

std::string RunCodeNumber(ombrex *db, const std::string &sql) { return run(db, sql, true); }

void MemoryDb::SetUp() {
  char *zErr = nullptr;
  db_ = ombrex_open(":memory:", 0, &zErr);
  ASSERT_NE(nullptr, db_) << (zErr ? zErr : "");
}

void MemoryDb::Reopen(const std::string &setup) {
  ombrex_close(db_);
  db_ = ombrex_open(":memory:", 0, nullptr);
  ASSERT_NE(nullptr, db_);
  ASSERT_EQ("", Run(setup));
}

void MemoryDb::TearDown() {
  // Null when the last open failed; TearDown runs even then.
  if (db_ != nullptr) ombrex_close(db_);
}

}  // namespace ombrex_test
