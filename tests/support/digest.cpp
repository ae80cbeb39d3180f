// The database digest: see digest.h.
#include "digest.h"

#include <algorithm>
#include <vector>

#include "storage/btree.h"
#include "api/main.h"
#include "sql_runner.h"

namespace ombrex_test {

namespace {

// Filled by collectRows through the void pointer that ombrex_exec hands on; rows gathered before
// an error stay in it.
struct Rows {
  std::vector<std::vector<std::string>> rows;
};

int collectRows(void *arg, int n, char **values, char **) {
  // A call without values brings no row. Returning 0 lets the statement go on.
  if (values == nullptr) return 0;
  auto *r = static_cast<Rows *>(arg);
  std::vector<std::string> row;
  for (int i = 0; i < n; i++) row.push_back(values[i] ? values[i] : "NULL");
  r->rows.push_back(std::move(row));
  return 0;
}

// Runs sql; on failure returns false with "error: ..." in *err.
bool query(ombrex *db, const std::string &sql, Rows *out, std::string *err) {
  char *zErr = nullptr;
  int rc = ombrex_exec(db, sql.c_str(), collectRows, out, &zErr);
  if (rc != OMBREX_OK) {
    *err = "error: " + ombrex_test::RcName(rc) + " " + (zErr ? zErr : "") + " [" + sql + "]";
  }
  // Freed only here, after the message has been copied into *err.
  ombrex_freemem(zErr);
  return rc == OMBREX_OK;
}

// An embedded quote is doubled, so a"b becomes "a""b" and any table name can stand in the SELECT.
std::string quoteName(const std::string &name) {
  std::string s = "\"";
  for (char c : name) {
    s += c;
    if (c == '"') s += '"';
  }
  return s + "\"";
}

std::string hex(const std::string &bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  // The unsigned type keeps c >> 4 within 0 to 15 for bytes above 127: 0xA7 gives "a7".
  for (unsigned char c : bytes) {
    s += kDigits[c >> 4];
    s += kDigits[c & 15];
  }
  return s;
}

// The keys of tree table iTable in order, or false with *err set.
bool indexEntries(ombrex *db, int iTable, std::vector<std::string> *keys, std::string *err) {
  Tree *pTree = db->dbs[0].tree;
  TreeCursor *pCur = nullptr;
  int rc = ombrexBtreeCursor(pTree, iTable, 0, &pCur);
  int end = 0;
  if (rc == OMBREX_OK) rc = ombrexBtreeFirst(pCur, &end);
  // An empty tree sets end at ombrexBtreeFirst, so the loop is skipped and the index counts 0
  // entries.
  while (rc == OMBREX_OK && !end) {
    int n = 0;
    rc = ombrexBtreeKeySize(pCur, &n);
    if (rc != OMBREX_OK) break;
    std::string key((size_t)n, '\0');
    // A key that comes back shorter than its announced size is reported as corruption. A key of
    // size 0 is kept as an empty string without a read.
    if (n > 0 && ombrexBtreeKey(pCur, 0, n, key.data()) != n) {
      rc = OMBREX_CORRUPT;
      break;
    }
    keys->push_back(std::move(key));
    rc = ombrexBtreeNext(pCur, &end);
  }
  // Reached on success and on each error alike, so an opened cursor does not outlive the call.
  if (pCur) ombrexBtreeCloseCursor(pCur);
  if (rc != OMBREX_OK) {
    *err = "error: " + ombrex_test::RcName(rc) + " reading index tree " + std::to_string(iTable);
  }
  return rc == OMBREX_OK;
}

}  // namespace

std::string DatabaseDigest(ombrex *db) {
  std::string err;
  Rows schema;
  if (!query(db, "SELECT type, name, tbl_name, rootpage, sql FROM ombrex_master ORDER BY name",
             &schema, &err)) {
    return err;
  }
  std::string out;
  // The root page is part of the text, so equal tables stored at different roots give different
  // digests.
  for (const auto &r : schema.rows) out += "schema " + r[0] + " " + r[1] + " on " + r[2] +
                                           " root " + r[3] + ": " + r[4] + "\n";
  for (const auto &r : schema.rows) {
    if (r[0] == "table") {
      Rows rows;
      // The rowid comes first, so two rows with equal columns still differ.
      if (!query(db, "SELECT rowid, * FROM " + quoteName(r[1]), &rows, &err)) return err;
      std::vector<std::string> lines;
      for (const auto &row : rows.rows) {
        std::string line;
        for (size_t i = 0; i < row.size(); i++) line += (i ? "|" : "") + row[i];
        lines.push_back(line);
      }
      // Sorted as text, which makes the digest independent of scan order; rowid 10 comes before
      // rowid 9.
      std::sort(lines.begin(), lines.end());
      out += "table " + r[1] + " (" + std::to_string(lines.size()) + " rows)\n";
      for (const auto &l : lines) out += "  " + l + "\n";
    } else if (r[0] == "index") {
      // Index keys are deliberately left unsorted: their order in the tree is part of what is
      // compared.
      std::vector<std::string> keys;
      if (!indexEntries(db, atoi(r[3].c_str()), &keys, &err)) return err;
      out += "index " + r[1] + " (" + std::to_string(keys.size()) + " entries)\n";
      for (const auto &k : keys) out += "  " + hex(k) + "\n";
    }
  }
  return out;
}

std::string IntegrityCheck(ombrex *db) {
  Rows rows;
  std::string err;
  if (!query(db, "PRAGMA integrity_check", &rows, &err)) return err;
  std::string out;
  for (const auto &r : rows.rows) {
    // The newline goes between reports, not after the last, so a single "ok" row returns exactly
    // "ok".
    if (!out.empty()) out += "\n";
    out += r.empty() ? "" : r[0];
  }
  return out;
}

std::string OpenAndDigest(const std::string &path) {
  char *zErr = nullptr;
  ombrex *db = ombrex_open(path.c_str(), 0, &zErr);
  if (db == nullptr) {
    std::string s = "open failed: " + std::string(zErr ? zErr : "");
    ombrex_freemem(zErr);
    return s;
  }
  // Both texts are read through the one connection, which must stay open until they are built.
  std::string s = IntegrityCheck(db) + "\n" + DatabaseDigest(db);
  ombrex_close(db);
  return s;
}

}  // namespace ombrex_test
