// The line reader and the input loop: lines are gathered into a pending statement
// text until the library accepts it as complete, then the text runs as a whole.
#include <stdlib.h>
#include <string.h>

#include <new>
#include <string>

#include "shell.h"

static bool isAsciiSpace(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

char *shellReadLine(FILE *in, int havePending) {
  if (in == nullptr) {
    fputs(havePending ? shellContinuePrompt : shellMainPrompt, stdout);
    fflush(stdout);
    in = stdin;
  }
  // The buffer starts at 100 bytes and grows to twice its size plus 100 whenever
  // fewer than 100 bytes remain free, so a line may be of any length.
  size_t nAlloc = 0;
  size_t n = 0;
  char *zLine = nullptr;
  for (;;) {
    if (nAlloc - n < 100) {
      nAlloc = nAlloc * 2 + 100;
      char *zNew = (char *)realloc(zLine, nAlloc);
      if (zNew == nullptr) {
        free(zLine);
        shellOutOfMemory();
      }
      zLine = zNew;
    }
    if (fgets(zLine + n, (int)(nAlloc - n), in) == nullptr) {
      if (n == 0) {
        free(zLine);
        return nullptr;
      }
      zLine[n] = 0;
      return zLine;  // a last line without a newline
    }
    n += strlen(zLine + n);
    if (n > 0 && zLine[n - 1] == '\n') {
      zLine[n - 1] = 0;
      return zLine;
    }
  }
}

bool shellIsBlank(const char *z) {
  while (*z) {
    if (isAsciiSpace((unsigned char)*z)) {
      z++;
    } else if (z[0] == '-' && z[1] == '-') {
      z += 2;
      while (*z && *z != '\n') z++;
    } else if (z[0] == '/' && z[1] == '*') {
      const char *zEnd = strstr(z + 2, "*/");
      if (zEnd == nullptr) return false;
      z = zEnd + 2;
    } else {
      return false;
    }
  }
  return true;
}

bool shellIsTerminator(const char *zLine) {
  while (isAsciiSpace((unsigned char)*zLine)) zLine++;
  if (zLine[0] == '/') return shellIsBlank(zLine + 1);
  if (ombrexStrNICmp(zLine, "go", 2) == 0) return shellIsBlank(zLine + 2);
  return false;
}

// True when the text, ignoring trailing white space, ends with ';'.
static bool endsWithSemicolon(const std::string &z) {
  size_t n = z.size();
  while (n > 0 && isAsciiSpace((unsigned char)z[n - 1])) n--;
  return n > 0 && z[n - 1] == ';';
}

static void runPending(ShellState *p, FILE *in, const std::string &zSql) {
  p->rowCount = 0;
  openDatabase(p);
  char *zErrMsg = nullptr;
  int rc = ombrex_exec(p->db, zSql.c_str(), printRow, p, &zErrMsg);
  if (rc != OMBREX_OK || zErrMsg != nullptr) {
    if (in != nullptr && !p->echoOn) printf("%s\n", zSql.c_str());
    printf("SQL error: %s\n", zErrMsg ? zErrMsg : ombrex_error_string(rc));
    ombrex_freemem(zErrMsg);
  }
}

void processInput(ShellState *p, FILE *in) {
  std::string zSql;  // the pending statement text; empty when none
  for (;;) {
    fflush(p->out);
    char *zLine = shellReadLine(in, !zSql.empty());
    if (zLine == nullptr) break;
    if (p->echoOn) printf("%s\n", zLine);
    if (zSql.empty() && shellIsBlank(zLine)) {
      free(zLine);
      continue;
    }
    if (zSql.empty() && zLine[0] == '.') {
      int stop = doMetaCommand(zLine, p);
      free(zLine);
      if (stop) break;
      continue;
    }
    const char *zText = shellIsTerminator(zLine) ? ";" : zLine;
    try {
      if (zSql.empty()) {
        // Only a line that is not entirely white space starts the text.
        const char *z = zText;
        while (isAsciiSpace((unsigned char)*z)) z++;
        if (*z) zSql = zText;
      } else {
        zSql += '\n';
        zSql += zText;
      }
    } catch (const std::bad_alloc &) {
      shellOutOfMemory();
    }
    free(zLine);
    if (!zSql.empty() && endsWithSemicolon(zSql) && ombrex_complete(zSql.c_str())) {
      runPending(p, in, zSql);
      zSql.clear();
    }
  }
  if (!zSql.empty() && !shellIsBlank(zSql.c_str())) {
    printf("Incomplete SQL: %s\n", zSql.c_str());
  }
}
