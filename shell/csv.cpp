// .import: CSV files (RFC 4180) into a table.
//
// The reader takes fields separated by one byte (',' with --csv, a tab with --tab,
// else the first byte of .separator), records ending with LF or CR LF, and fields in
// double quotes that may hold separators, doubled quotes and line breaks. A UTF-8 byte
// order mark at the start is skipped; empty lines are skipped. Anything it cannot
// read exactly (an unclosed quote, text after a closing quote, a NUL byte, which the
// engine's texts cannot hold) is an error naming the file and line.
//
// The load is one transaction: every row or none. When the table does not exist, the
// first record names its columns; when it exists, a first record that repeats its
// column names is skipped as a header, and every record must have as many fields as
// the table has columns.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "shell.h"

namespace {

struct CsvReader {
  FILE *in = nullptr;
  const char *zFile = nullptr;
  int sep = ',';
  int line = 1;        // line of the next byte
  int recordLine = 1;  // line where the record just read began
  int pushed = EOF;    // one byte of look-ahead
  std::string error;   // set when a record could not be read

  int get() {
    if (pushed != EOF) {
      int c = pushed;
      pushed = EOF;
      return c;
    }
    return getc(in);
  }
  void unget(int c) { pushed = c; }

  void fail(int atLine, const char *zWhat) {
    char zBuf[64];
    snprintf(zBuf, sizeof(zBuf), ":%d: ", atLine);
    error = std::string(zFile) + zBuf + zWhat;
  }

  // Reads the next record into fields. Returns: false at end of input or on an error
  // (error is then set).
  bool next(std::vector<std::string> &fields) {
    for (;;) {
      fields.clear();
      recordLine = line;
      int c = get();
      if (c == EOF) return false;
      // An empty line is no record.
      if (c == '\n') {
        line++;
        continue;
      }
      if (c == '\r') {
        int d = get();
        if (d == '\n') {
          line++;
          continue;
        }
        unget(d);
      }
      unget(c);
      return readRecord(fields);
    }
  }

  bool readRecord(std::vector<std::string> &fields) {
    std::string field;
    for (;;) {
      int c = get();
      if (c == '"' && field.empty()) {
        if (!readQuoted(field)) return false;
        c = get();
        if (c != sep && c != '\n' && c != '\r' && c != EOF) {
          fail(line, "unexpected character after a closing quote");
          return false;
        }
      }
      if (c == 0) {
        fail(line, "a NUL byte (texts cannot hold one)");
        return false;
      }
      if (c == sep) {
        fields.push_back(field);
        field.clear();
        continue;
      }
      if (c == '\r') {
        int d = get();
        if (d == '\n') c = '\n';
        else {
          unget(d);
          field += '\r';
          continue;
        }
      }
      if (c == '\n' || c == EOF) {
        if (c == '\n') line++;
        fields.push_back(field);
        return true;
      }
      field += (char)c;
    }
  }

  // Reads a quoted field after its opening quote, up to and including the closing one.
  bool readQuoted(std::string &field) {
    int start = line;
    for (;;) {
      int c = get();
      if (c == EOF) {
        fail(start, "a quoted field is not closed");
        return false;
      }
      if (c == 0) {
        fail(line, "a NUL byte (texts cannot hold one)");
        return false;
      }
      if (c == '"') {
        int d = get();
        if (d == '"') {
          field += '"';
          continue;
        }
        unget(d);
        return true;
      }
      if (c == '\n') line++;
      field += (char)c;
    }
  }
};

// An identifier in double quotes, inner quotes doubled.
std::string quoteIdentifier(const std::string &z) {
  std::string out = "\"";
  for (char c : z) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

int collectColumnName(void *pArg, int nCol, char **azVal, char **) {
  auto *names = (std::vector<std::string> *)pArg;
  if (azVal != nullptr && nCol > 1) names->push_back(azVal[1] ? azVal[1] : "");
  return 0;
}

bool sameNames(const std::vector<std::string> &a, const std::vector<std::string> &b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (ombrexStrICmp(a[i].c_str(), b[i].c_str()) != 0) return false;
  }
  return true;
}

void reportImport(const char *zMsg) { fprintf(stderr, "Error: %s\n", zMsg); }

// Runs one statement that returns no rows. Returns: true on success (else reports).
bool execSimple(ombrex *db, const std::string &zSql) {
  char *zErr = nullptr;
  int rc = ombrex_exec(db, zSql.c_str(), nullptr, nullptr, &zErr);
  if (rc != OMBREX_OK) {
    reportImport(zErr ? zErr : ombrex_error_string(rc));
    ombrex_freemem(zErr);
    return false;
  }
  ombrex_freemem(zErr);
  return true;
}

}  // namespace

int shellImport(ShellState *p, int nArg, char **azArg) {
  // Words: options (--csv, --tab, --skip N) anywhere, then FILE and TABLE.
  int sep = p->mode == MODE_CSV ? ',' : -1;
  long skip = 0;
  const char *zFile = nullptr;
  const char *zTable = nullptr;
  for (int i = 1; i < nArg; i++) {
    const char *z = azArg[i];
    if (strcmp(z, "--csv") == 0) {
      sep = ',';
    } else if (strcmp(z, "--tab") == 0) {
      sep = '\t';
    } else if (strcmp(z, "--skip") == 0 && i + 1 < nArg) {
      char *zEnd = nullptr;
      skip = strtol(azArg[++i], &zEnd, 10);
      if (*zEnd != 0 || skip < 0) {
        reportImport("--skip needs a number of lines");
        return 1;
      }
    } else if (z[0] == '-' && z[1] == '-') {
      fprintf(stderr, "Error: unknown .import option: %s\n", z);
      return 1;
    } else if (zFile == nullptr) {
      zFile = z;
    } else if (zTable == nullptr) {
      zTable = z;
    } else {
      reportImport("usage: .import [--csv|--tab] [--skip N] FILE TABLE");
      return 1;
    }
  }
  if (zFile == nullptr || zTable == nullptr) {
    reportImport("usage: .import [--csv|--tab] [--skip N] FILE TABLE");
    return 1;
  }
  if (sep < 0) {
    if (p->separator[0] == 0 || p->separator[1] != 0) {
      reportImport(".import needs a one-byte separator (set .separator, or use --csv or --tab)");
      return 1;
    }
    sep = (unsigned char)p->separator[0];
  }
  if (sep == '"' || sep == '\n' || sep == '\r') {
    reportImport("the separator cannot be a quote or a line break");
    return 1;
  }

  FILE *in = fopen(zFile, "rb");
  if (in == nullptr) {
    fprintf(stderr, "Error: cannot open \"%s\": %s\n", zFile, strerror(errno));
    return 1;
  }
  CsvReader r;
  r.in = in;
  r.zFile = zFile;
  r.sep = sep;
  {
    // A UTF-8 byte order mark is not data.
    int c1 = getc(in);
    if (c1 == 0xef) {
      int c2 = getc(in);
      int c3 = getc(in);
      if (!(c2 == 0xbb && c3 == 0xbf)) {
        rewind(in);
      }
    } else if (c1 != EOF) {
      ungetc(c1, in);
    }
  }
  // --skip counts lines of the file, whatever they hold.
  for (long i = 0; i < skip; i++) {
    int c;
    while ((c = r.get()) != EOF && c != '\n') {
    }
    if (c == EOF) break;
    r.line++;
  }

  ombrex *db = p->db;
  std::vector<std::string> columns;
  char *zErr = nullptr;
  std::string quotedTable = quoteIdentifier(zTable);
  int rc = ombrex_exec_printf(db, "PRAGMA table_info('%q')", collectColumnName, &columns,
                              &zErr, zTable);
  if (rc != OMBREX_OK) {
    reportImport(zErr ? zErr : ombrex_error_string(rc));
    ombrex_freemem(zErr);
    fclose(in);
    return 1;
  }
  ombrex_freemem(zErr);
  zErr = nullptr;

  if (!execSimple(db, "BEGIN")) {
    fclose(in);
    return 1;
  }
  bool ok = true;
  std::vector<std::string> fields;
  bool haveFirst = r.next(fields);
  if (!r.error.empty()) ok = false;
  if (ok && columns.empty()) {
    // A new table, named by the header line.
    if (!haveFirst) {
      r.fail(r.line, "no header line to name the columns of a new table");
      ok = false;
    } else {
      std::string zCreate = "CREATE TABLE " + quotedTable + "(";
      for (size_t i = 0; i < fields.size(); i++) {
        if (i > 0) zCreate += ", ";
        std::string name = fields[i].empty() ? "column" + std::to_string(i + 1) : fields[i];
        zCreate += quoteIdentifier(name);
      }
      zCreate += ")";
      ok = execSimple(db, zCreate);
      columns = fields;
      haveFirst = r.next(fields);
      if (!r.error.empty()) ok = false;
    }
  } else if (ok && haveFirst && sameNames(fields, columns)) {
    haveFirst = r.next(fields);  // the header of a file written for this table
    if (!r.error.empty()) ok = false;
  }

  long nRow = 0;
  ombrex_vm *pVm = nullptr;
  if (ok) {
    std::string zInsert = "INSERT INTO " + quotedTable + " VALUES(";
    for (size_t i = 0; i < columns.size(); i++) zInsert += i > 0 ? ",?" : "?";
    zInsert += ")";
    rc = ombrex_compile(db, zInsert.c_str(), nullptr, &pVm, &zErr);
    if (rc != OMBREX_OK) {
      reportImport(zErr ? zErr : ombrex_error_string(rc));
      ombrex_freemem(zErr);
      zErr = nullptr;
      ok = false;
    }
  }
  if (shellStatementBegin(db)) ok = false;
  while (ok && haveFirst) {
    if (fields.size() != columns.size()) {
      char zBuf[160];
      snprintf(zBuf, sizeof(zBuf), "expected %zu fields but found %zu", columns.size(),
               fields.size());
      r.fail(r.recordLine, zBuf);
      ok = false;
      break;
    }
    for (size_t i = 0; i < fields.size() && ok; i++) {
      rc = ombrex_bind(pVm, (int)i + 1, fields[i].c_str(), -1, 1);
      if (rc != OMBREX_OK) ok = false;
    }
    if (ok) {
      int nCol = 0;
      const char **azVal = nullptr;
      const char **azCol = nullptr;
      do {
        rc = ombrex_step(pVm, &nCol, &azVal, &azCol);
      } while (rc == OMBREX_ROW);
      if (rc != OMBREX_DONE) ok = false;
    }
    if (ok) {
      rc = ombrex_reset(pVm, &zErr);
      if (rc != OMBREX_OK) ok = false;
    }
    if (!ok) {
      // The statement's own message, with the line of the record that failed.
      char *zMsg = nullptr;
      if (zErr == nullptr) ombrex_reset(pVm, &zErr);
      zMsg = zErr;
      char zBuf[32];
      snprintf(zBuf, sizeof(zBuf), ":%d: ", r.recordLine);
      r.error = std::string(zFile) + zBuf + (zMsg ? zMsg : ombrex_error_string(rc));
      ombrex_freemem(zErr);
      zErr = nullptr;
      break;
    }
    ombrex_freemem(zErr);
    zErr = nullptr;
    nRow++;
    haveFirst = r.next(fields);
    if (!r.error.empty()) ok = false;
  }
  if (shellStatementEnd()) {
    ok = false;
    r.error = "interrupted";
  }
  if (pVm != nullptr) {
    ombrex_finalize(pVm, &zErr);
    ombrex_freemem(zErr);
    zErr = nullptr;
  }
  fclose(in);
  if (!ok) {
    if (!r.error.empty()) reportImport(r.error.c_str());
    execSimple(db, "ROLLBACK");
    fprintf(stderr, "Nothing was imported.\n");
    return 1;
  }
  if (!execSimple(db, "COMMIT")) {
    execSimple(db, "ROLLBACK");
    return 1;
  }
  printf("Imported %ld row%s into %s\n", nRow, nRow == 1 ? "" : "s", zTable);
  return 0;
}
