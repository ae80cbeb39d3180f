// Interactive line input: line editing, history and completion through libedit when
// the shell was built with it and the terminal is not "dumb"; otherwise plain line
// reads from standard input, with the escape sequences of cursor keys removed so that
// a stray arrow key cannot leave a "[" in the statement text.
//
// History lives in ~/.ombrex_history (not used when HOME is unset). One entry is one
// whole statement, its continuation lines included. A history file that cannot be
// read is reported and left untouched: the session then keeps history in memory only,
// so an unreadable or damaged file is never overwritten.
#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "shell.h"

#ifdef OMBREX_SHELL_LIBEDIT
#include <editline/readline.h>
#endif

static bool gUseEditor = false;
static std::string gHistoryFile;     // empty: history is not saved
static constexpr int kHistoryLimit = 2000;

// Reads one byte of standard input; a signal ends the read (returns EOF) so that
// Ctrl-C at the prompt can discard the line.
static int readByte() {
  for (;;) {
    if (shellInterruptPending() || shellRun.stopAll) return EOF;
    pollfd fds[2] = {{0, POLLIN, 0}, {shellWakeFd(), POLLIN, 0}};
    int nfd = fds[1].fd >= 0 ? 2 : 1;
    if (poll(fds, (nfds_t)nfd, -1) < 0) {
      if (errno == EINTR) continue;
      return EOF;
    }
    if (nfd == 2 && (fds[1].revents & POLLIN)) {
      if (shellInterruptPending() || shellRun.stopAll) return EOF;
      char buf[16];
      (void)!read(fds[1].fd, buf, sizeof(buf));  // a signal that asks nothing of the reader
      continue;
    }
    if (fds[0].revents == 0) continue;
    unsigned char c;
    ssize_t n = read(0, &c, 1);
    if (n == 1) return c;
    if (n == 0) return EOF;
    if (errno != EINTR) return EOF;
  }
}

// Drops the escape sequences of cursor and function keys (ESC [ ... final byte, and
// ESC O x) from a line typed on a terminal without an editor.
static void stripKeySequences(char *z) {
  char *out = z;
  for (char *in = z; *in;) {
    if (in[0] == '\x1b' && in[1] == '[') {
      in += 2;
      while (*in && !(*in >= 0x40 && *in <= 0x7e)) in++;
      if (*in) in++;
    } else if (in[0] == '\x1b' && in[1] == 'O' && in[2]) {
      in += 3;
    } else {
      *out++ = *in++;
    }
  }
  *out = 0;
}

// A line from standard input without an editor: the prompt, then bytes up to a
// newline. Returns null at end of input or on Ctrl-C.
static char *plainReadLine(const char *zPrompt) {
  fputs(zPrompt, stdout);
  fflush(stdout);
  std::string line;
  for (;;) {
    int c = readByte();
    if (c == EOF) {
      if (line.empty() || shellInterruptPending() || shellRun.stopAll) return nullptr;
      break;
    }
    if (c == '\n') break;
    line += (char)c;
  }
  char *z = strdup(line.c_str());
  if (z == nullptr) shellOutOfMemory();
  stripKeySequences(z);
  return z;
}

#ifdef OMBREX_SHELL_LIBEDIT

static ShellState *gState = nullptr;

static int editGetc(FILE *) { return readByte(); }

// SQL words offered by completion, beside the names of the open database.
static const char *const kKeywords[] = {
    "ABORT", "ALL", "AND", "AS", "ASC", "ATTACH", "BEGIN", "BETWEEN", "BY", "CASE",
    "CHECK", "COMMIT", "CONFLICT", "COPY", "CREATE", "DATABASE", "DEFAULT", "DELETE",
    "DESC", "DETACH", "DISTINCT", "DROP", "ELSE", "END", "EXCEPT", "EXPLAIN", "FAIL",
    "FROM", "GLOB", "GROUP", "HAVING", "IGNORE", "IN", "INDEX", "INSERT", "INTERSECT",
    "INTO", "IS", "ISNULL", "JOIN", "KEY", "LEFT", "LIKE", "LIMIT", "NOT", "NOTNULL",
    "NULL", "OFFSET", "ON", "OR", "ORDER", "OUTER", "PRAGMA", "PRIMARY", "REPLACE",
    "ROLLBACK", "SELECT", "SET", "TABLE", "TEMP", "THEN", "TRANSACTION", "TRIGGER",
    "UNION", "UNIQUE", "UPDATE", "USING", "VACUUM", "VALUES", "VIEW", "WHEN", "WHERE",
};

static std::vector<std::string> gCandidates;
static size_t gCandidateNext = 0;

static int collectName(void *, int nCol, char **azVal, char **) {
  for (int i = 0; i < nCol; i++) {
    if (azVal != nullptr && azVal[i] != nullptr) gCandidates.push_back(azVal[i]);
  }
  return 0;
}

// The column names of one table, from PRAGMA table_info (column 2 is the name).
static int collectColumn(void *, int nCol, char **azVal, char **) {
  if (azVal != nullptr && nCol > 1 && azVal[1] != nullptr) gCandidates.push_back(azVal[1]);
  return 0;
}

static bool hasPrefixNoCase(const std::string &word, const char *zPrefix, size_t n) {
  return word.size() >= n && ombrexStrNICmp(word.c_str(), zPrefix, (int)n) == 0;
}

// Fills gCandidates with every word that completes zText.
static void gatherCandidates(const char *zText) {
  gCandidates.clear();
  gCandidateNext = 0;
  size_t n = strlen(zText);
  std::vector<std::string> words;
  if (zText[0] == '.') {
    for (int i = 0; shellCommandName(i) != nullptr; i++) {
      words.push_back(std::string(".") + shellCommandName(i));
    }
  } else {
    bool lower = n > 0 && zText[0] >= 'a' && zText[0] <= 'z';
    for (const char *k : kKeywords) {
      std::string w = k;
      if (lower) {
        for (char &c : w) c = (char)(c >= 'A' && c <= 'Z' ? c + 32 : c);
      }
      words.push_back(w);
    }
    if (gState != nullptr && gState->db != nullptr) {
      ombrex *db = gState->db;
      ombrex_exec(db,
                  "SELECT name FROM ombrex_master WHERE type IN ('table','view') "
                  "UNION SELECT name FROM ombrex_temp_master WHERE type IN ('table','view')",
                  collectName, nullptr, nullptr);
      std::vector<std::string> tables = gCandidates;
      gCandidates.clear();
      for (const std::string &t : tables) {
        words.push_back(t);
        ombrex_exec_printf(db, "PRAGMA table_info('%q')", collectColumn, nullptr, nullptr,
                           t.c_str());
      }
      for (const std::string &c : gCandidates) words.push_back(c);
      gCandidates.clear();
    }
  }
  for (const std::string &w : words) {
    if (!hasPrefixNoCase(w, zText, n)) continue;
    bool dup = false;
    for (const std::string &c : gCandidates) dup = dup || c == w;
    if (!dup) gCandidates.push_back(w);
  }
}

static char *nextCandidate(const char *zText, int state) {
  if (state == 0) gatherCandidates(zText);
  if (gCandidateNext >= gCandidates.size()) return nullptr;
  return strdup(gCandidates[gCandidateNext++].c_str());
}

static char **completeWord(const char *zText, int, int) {
  rl_attempted_completion_over = 1;  // no file-name completion as a fallback
  return rl_completion_matches(zText, nextCandidate);
}

void shellEditInit(ShellState *p) {
  gState = p;
  const char *zTerm = getenv("TERM");
  gUseEditor = zTerm != nullptr && zTerm[0] != 0 && strcmp(zTerm, "dumb") != 0;
  if (!gUseEditor) return;
  rl_getc_function = editGetc;
  rl_catch_signals = 0;
  rl_readline_name = "ombrex";
  rl_attempted_completion_function = completeWord;
  rl_completer_word_break_characters = (char *)" \t\n\"'`@$><=;|&{(,)*+-/%";
  rl_initialize();
  using_history();
  stifle_history(kHistoryLimit);
  const char *zHome = getenv("HOME");
  if (zHome == nullptr || zHome[0] == 0) return;
  std::string path = std::string(zHome) + "/.ombrex_history";
  if (access(path.c_str(), F_OK) == 0) {
    if (read_history(path.c_str()) != 0) {
      fprintf(stderr,
              "warning: cannot read the history file %s; this session's history will "
              "not be saved\n",
              path.c_str());
      return;
    }
  }
  gHistoryFile = path;
}

char *shellEditReadLine(const char *zPrompt) {
  if (!gUseEditor) return plainReadLine(zPrompt);
  char *z = readline(zPrompt);
  if (z == nullptr) return nullptr;
  // The editor's own allocation is handed on as the shell's line (both use malloc).
  return z;
}

void shellEditAddHistory(const char *zEntry) {
  if (!gUseEditor || zEntry == nullptr || zEntry[0] == 0) return;
  add_history(zEntry);
  if (gHistoryFile.empty()) return;
  // Saved after every entry, so that a terminal closed mid-session loses nothing.
  if (write_history(gHistoryFile.c_str()) != 0) {
    fprintf(stderr, "warning: cannot write the history file %s: %s\n",
            gHistoryFile.c_str(), strerror(errno));
    gHistoryFile.clear();  // said once
  }
}

void shellEditFinish() {}

#else  // built without libedit

void shellEditInit(ShellState *) { gUseEditor = false; }
char *shellEditReadLine(const char *zPrompt) { return plainReadLine(zPrompt); }
void shellEditAddHistory(const char *) {}
void shellEditFinish() {}

#endif
