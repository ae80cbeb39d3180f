// The line reader and the input loop: lines are gathered into a pending statement
// text until the library accepts it as complete, then the text runs as a whole.
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>

#include <new>
#include <string>

#include "shell.h"

static bool isAsciiSpace(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

char *shellReadLine(FILE *in, int havePending) {
  if (in == nullptr) {
    return shellEditReadLine(havePending ? shellContinuePrompt : shellMainPrompt);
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

static double wallSeconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static double cpuSeconds(const timeval &tv) {
  return (double)tv.tv_sec + (double)tv.tv_usec / 1e6;
}

int shellRunSql(ShellState *p, const char *zSql, int how) {
  p->rowCount = 0;
  openDatabase(p);
  shellProgressInstall(p->db);
  FILE *savedOut = nullptr;
  if (p->onceOut != nullptr) {
    savedOut = p->out;
    p->out = p->onceOut;
  }
  rusage ru0;
  getrusage(RUSAGE_SELF, &ru0);
  double t0 = wallSeconds();

  char *zErrMsg = nullptr;
  int rc = OMBREX_INTERRUPT;
  if (!shellStatementBegin(p->db)) {
    shellProgressStart();
    rc = ombrex_exec(p->db, zSql, printRow, p, &zErrMsg);
    shellProgressEnd();
  }
  bool interrupted = shellStatementEnd();
  shellFinishResult(p);

  if (savedOut != nullptr) {
    fclose(p->out);
    p->out = savedOut;
    p->onceOut = nullptr;
  }
  bool failed = false;
  if (how == SHELL_RUN_COMMAND_LINE) {
    if (rc != OMBREX_OK && zErrMsg != nullptr) {
      fprintf(stderr, "SQL error: %s\n", zErrMsg);
      failed = true;
    }
  } else if (interrupted && shellRun.interactive && rc == OMBREX_INTERRUPT) {
    fflush(p->out);
    fprintf(stderr, "Interrupted\n");
  } else if (rc != OMBREX_OK || zErrMsg != nullptr) {
    if (how == SHELL_RUN_STREAM && !p->echoOn) printf("%s\n", zSql);
    printf("SQL error: %s\n", zErrMsg ? zErrMsg : ombrex_error_string(rc));
    failed = true;
  }
  ombrex_freemem(zErrMsg);

  if (p->timer) {
    rusage ru1;
    getrusage(RUSAGE_SELF, &ru1);
    printf("Run Time: real %.3f user %.3f sys %.3f\n", wallSeconds() - t0,
           cpuSeconds(ru1.ru_utime) - cpuSeconds(ru0.ru_utime),
           cpuSeconds(ru1.ru_stime) - cpuSeconds(ru0.ru_stime));
  }
  if (failed && shellRun.bail) {
    shellRun.stopAll = 1;
    shellRun.exitStatus = 1;
  }
  return failed ? 1 : 0;
}

// Ctrl-C at an empty interactive prompt twice within this many seconds ends the shell.
static constexpr double kDoubleInterrupt = 1.0;

void processInput(ShellState *p, FILE *in) {
  std::string zSql;  // the pending statement text; empty when none
  double lastEmptyInterrupt = -10;
  for (;;) {
    if (shellRun.stopAll) break;
    if (in != nullptr && shellCancelPending()) break;  // Ctrl-C abandons .read files
    fflush(p->out);
    if (in == nullptr) shellClearCancel();
    char *zLine = shellReadLine(in, !zSql.empty());
    if (zLine == nullptr) {
      if (in == nullptr && !shellRun.stopAll && shellTakeInterrupt()) {
        // Ctrl-C at the prompt: the unfinished statement is dropped.
        bool wasEmpty = zSql.empty();
        zSql.clear();
        double now = wallSeconds();
        if (wasEmpty && now - lastEmptyInterrupt < kDoubleInterrupt) {
          fputs("\n", stdout);
          break;
        }
        if (wasEmpty) {
          lastEmptyInterrupt = now;
          fputs("\n(Ctrl-C again or Ctrl-D to exit)\n", stdout);
        } else {
          fputs("\n", stdout);
        }
        continue;
      }
      if (in == nullptr && !shellRun.stopAll) fputs("\n", stdout);  // Ctrl-D
      break;
    }
    if (p->echoOn) printf("%s\n", zLine);
    if (zSql.empty() && shellIsBlank(zLine)) {
      free(zLine);
      continue;
    }
    if (zSql.empty() && zLine[0] == '.') {
      if (in == nullptr) shellEditAddHistory(zLine);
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
      if (in == nullptr) shellEditAddHistory(zSql.c_str());
      shellRunSql(p, zSql.c_str(), in == nullptr ? SHELL_RUN_INTERACTIVE : SHELL_RUN_STREAM);
      zSql.clear();
    }
  }
  if (!zSql.empty() && !shellIsBlank(zSql.c_str()) && !shellRun.stopAll) {
    printf("Incomplete SQL: %s\n", zSql.c_str());
  }
}
