// Dot-commands: a line that begins with "." when no statement is pending. The line is
// split into words, the first word picks a command from the one table below (which
// also yields the .help text), and the command changes or shows the settings or runs
// fixed SQL through the row printer on a copy of the state.
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "shell.h"

static bool isAsciiSpace(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int shellSplitWords(char *z, char *azArg[SHELL_MAX_WORDS]) {
  int n = 0;
  while (*z && n < SHELL_MAX_WORDS) {
    while (isAsciiSpace((unsigned char)*z)) z++;
    if (*z == 0) break;
    if (*z == '\'' || *z == '"') {
      // Nothing is special inside quotes; the next word may follow the closing quote.
      char quote = *z++;
      azArg[n++] = z;
      while (*z && *z != quote) z++;
      if (*z == quote) *z++ = 0;
    } else {
      azArg[n++] = z;
      while (*z && !isAsciiSpace((unsigned char)*z)) z++;
      if (*z) *z++ = 0;
    }
  }
  return n;
}

// A decimal integer at the start of z (after white space, with an optional sign);
// 0 when z does not start with a number. Saturates at the int range.
static int readInt(const char *z) {
  long v = strtol(z, nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return (int)v;
}

// The value of a boolean argument: the number it starts with, or 1 for "on" or "yes"
// in any case. The argument is turned to lower case in place.
static int booleanValue(char *z) {
  int v = readInt(z);
  for (char *c = z; *c; c++) {
    if (*c >= 'A' && *c <= 'Z') *c = (char)(*c + 32);
  }
  if (strcmp(z, "on") == 0 || strcmp(z, "yes") == 0) v = 1;
  return v;
}

// Prints and frees a message from a listing command.
static void reportError(char *zErrMsg) {
  if (zErrMsg == nullptr) return;
  fprintf(stderr, "Error: %s\n", zErrMsg);
  ombrex_freemem(zErrMsg);
}

// A copy of the settings for a listing command, so that the user's are not changed.
static ShellState listingState(const ShellState *p, int mode, int showHeader) {
  ShellState data = *p;
  data.mode = mode;
  data.showHeader = showHeader;
  data.rowCount = 0;
  return data;
}

// --- the commands: each gets all words (azArg[0] is the command word) -------------

static int cmdDatabases(ShellState *p, int, char **) {
  ShellState data = listingState(p, MODE_COLUMN, 1);
  data.colWidth[0] = 3;
  data.colWidth[1] = 15;
  data.colWidth[2] = 58;
  char *zErrMsg = nullptr;
  ombrex_exec(p->db, "PRAGMA database_list; ", printRow, &data, &zErrMsg);
  reportError(zErrMsg);
  return 0;
}

static int cmdDump(ShellState *p, int nArg, char **azArg) {
  fputs("BEGIN TRANSACTION;\n", p->out);
  char *zErrMsg = nullptr;
  if (nArg == 1) {
    ombrex_exec(p->db,
                "SELECT name, type, sql FROM ombrex_master "
                "WHERE type!='meta' AND sql NOT NULL "
                "ORDER BY substr(type,2,1), name",
                dumpCallback, p, &zErrMsg);
  } else {
    for (int i = 1; i < nArg && zErrMsg == nullptr; i++) {
      ombrex_exec_printf(p->db,
                         "SELECT name, type, sql FROM ombrex_master "
                         "WHERE tbl_name LIKE '%q' AND type!='meta' AND sql NOT NULL "
                         "ORDER BY substr(type,2,1), name",
                         dumpCallback, p, &zErrMsg, azArg[i]);
    }
  }
  if (zErrMsg != nullptr) {
    reportError(zErrMsg);
  } else {
    fputs("COMMIT;\n", p->out);
  }
  return 0;
}

static int cmdEcho(ShellState *p, int, char **azArg) {
  p->echoOn = booleanValue(azArg[1]);
  return 0;
}

static int cmdExit(ShellState *, int, char **) { return 1; }

static int cmdExplain(ShellState *p, int nArg, char **azArg) {
  char zOne[] = "1";
  int val = booleanValue(nArg >= 2 ? azArg[1] : zOne);
  ExplainSaved &saved = p->explainSaved;
  if (val == 1) {
    if (!saved.valid) {
      saved.valid = 1;
      saved.mode = p->mode;
      saved.showHeader = p->showHeader;
      memcpy(saved.colWidth, p->colWidth, sizeof(p->colWidth));
    }
    // One width for each column of an EXPLAIN listing: addr, opcode, p1, p2, p3.
    p->mode = MODE_COLUMN;
    p->showHeader = 1;
    memset(p->colWidth, 0, sizeof(p->colWidth));
    p->colWidth[0] = 4;
    p->colWidth[1] = 12;
    p->colWidth[2] = 10;
    p->colWidth[3] = 10;
    p->colWidth[4] = 35;
  } else if (saved.valid) {
    saved.valid = 0;
    p->mode = saved.mode;
    p->showHeader = saved.showHeader;
    memcpy(p->colWidth, saved.colWidth, sizeof(p->colWidth));
  }
  return 0;
}

static int cmdHeaders(ShellState *p, int, char **azArg) {
  p->showHeader = booleanValue(azArg[1]);
  return 0;
}

static int cmdHelp(ShellState *, int, char **);

static int cmdIndices(ShellState *p, int, char **azArg) {
  ShellState data = listingState(p, MODE_LIST, 0);
  char *zErrMsg = nullptr;
  ombrex_exec_printf(p->db,
                     "SELECT name FROM ombrex_master "
                     "WHERE type='index' AND tbl_name LIKE '%q' "
                     "UNION ALL "
                     "SELECT name FROM ombrex_temp_master "
                     "WHERE type='index' AND tbl_name LIKE '%q' "
                     "ORDER BY 1",
                     printRow, &data, &zErrMsg, azArg[1], azArg[1]);
  reportError(zErrMsg);
  return 0;
}

static int cmdMode(ShellState *p, int nArg, char **azArg) {
  const char *zMode = azArg[1];
  size_t n = strlen(zMode);
  if (strncmp(zMode, "lines", n) == 0) {
    p->mode = MODE_LINE;
  } else if (strncmp(zMode, "columns", n) == 0) {
    p->mode = MODE_COLUMN;
  } else if (strncmp(zMode, "list", n) == 0) {
    p->mode = MODE_LIST;
  } else if (strncmp(zMode, "html", n) == 0) {
    p->mode = MODE_HTML;
  } else if (strncmp(zMode, "insert", n) == 0) {
    p->mode = MODE_INSERT;
    setDestTable(p, nArg >= 3 ? azArg[2] : "table");
  } else if (strcmp(zMode, "csv") == 0) {
    // The modes added later are chosen by their full names only, so that every
    // abbreviation keeps the meaning it always had.
    p->mode = MODE_CSV;
  } else if (strcmp(zMode, "json") == 0) {
    p->mode = MODE_JSON;
  } else if (strcmp(zMode, "markdown") == 0) {
    p->mode = MODE_MARKDOWN;
  } else if (strcmp(zMode, "box") == 0) {
    p->mode = MODE_BOX;
  } else {
    fprintf(stderr, "mode should be on of: column html insert line list\n");
  }
  return 0;
}

static int cmdNullValue(ShellState *p, int, char **azArg) {
  shellSetShortText(p->nullValue, azArg[1]);
  return 0;
}

static int cmdOutput(ShellState *p, int, char **azArg) {
  const char *zName = azArg[1];
  if (p->out != stdout) fclose(p->out);
  if (strcmp(zName, "stdout") == 0) {
    p->out = stdout;
    strcpy(p->outFile, "stdout");
    return 0;
  }
  FILE *f = fopen(zName, "wb");
  if (f == nullptr) {
    fprintf(stderr, "can't write to \"%s\"\n", zName);
    p->out = stdout;
    return 0;
  }
  p->out = f;
  // A name too long for outFile is kept as its first 256 bytes and "...", so that
  // .show tells that it was cut; the output itself goes to the full name.
  size_t n = strlen(zName);
  if (n < sizeof(p->outFile)) {
    memcpy(p->outFile, zName, n + 1);
  } else {
    memcpy(p->outFile, zName, sizeof(p->outFile) - 4);
    strcpy(p->outFile + sizeof(p->outFile) - 4, "...");
  }
  return 0;
}

static int cmdPrompt(ShellState *, int nArg, char **azArg) {
  shellSetShortText(shellMainPrompt, azArg[1]);
  if (nArg >= 3) shellSetShortText(shellContinuePrompt, azArg[2]);
  return 0;
}

// .read files reading .read files, one input level each (an open file and a frame of
// the input loop): a file that reads itself stops here instead of exhausting the stack
// or the open files.
static constexpr int kMaxReadDepth = 32;
static int readDepth = 0;

static int cmdRead(ShellState *p, int, char **azArg) {
  if (readDepth >= kMaxReadDepth) {
    fprintf(stderr, "can't read \"%s\": .read files nested too deeply (maximum depth %d)\n",
            azArg[1], kMaxReadDepth);
    if (shellRun.bail) {
      shellRun.stopAll = 1;
      shellRun.exitStatus = 1;
    }
    return 0;
  }
  FILE *f = fopen(azArg[1], "rb");
  if (f == nullptr) {
    fprintf(stderr, "can't open \"%s\"\n", azArg[1]);
    return 0;
  }
  readDepth++;
  processInput(p, f);  // an .exit inside the file ends only the file
  readDepth--;
  fclose(f);
  return 0;
}

static int cmdSchema(ShellState *p, int nArg, char **azArg) {
  ShellState data = listingState(p, MODE_SEMI, 0);
  char *zErrMsg = nullptr;
  if (nArg >= 2) {
    const char *zTable = azArg[1];
    if (ombrexStrICmp(zTable, "ombrex_master") == 0 ||
        ombrexStrICmp(zTable, "ombrex_temp_master") == 0) {
      static char zMaster[] =
          "CREATE TABLE ombrex_master (\n"
          "  type text,\n"
          "  name text,\n"
          "  tbl_name text,\n"
          "  rootpage integer,\n"
          "  sql text\n"
          ")";
      static char zTempMaster[] =
          "CREATE TEMP TABLE ombrex_temp_master (\n"
          "  type text,\n"
          "  name text,\n"
          "  tbl_name text,\n"
          "  rootpage integer,\n"
          "  sql text\n"
          ")";
      static char zSqlName[] = "sql";
      char *azValue[1] = {ombrexStrICmp(zTable, "ombrex_master") == 0 ? zMaster : zTempMaster};
      char *azCol[1] = {zSqlName};
      printRow(&data, 1, azValue, azCol);
    } else {
      ombrex_exec_printf(p->db,
                         "SELECT sql FROM "
                         "  (SELECT * FROM ombrex_master UNION ALL"
                         "   SELECT * FROM ombrex_temp_master) "
                         "WHERE tbl_name LIKE '%q' AND type!='meta' AND sql NOTNULL "
                         "ORDER BY substr(type,2,1), name",
                         printRow, &data, &zErrMsg, zTable);
    }
  } else {
    ombrex_exec(p->db,
                "SELECT sql FROM "
                "  (SELECT * FROM ombrex_master UNION ALL"
                "   SELECT * FROM ombrex_temp_master) "
                "WHERE type!='meta' AND sql NOTNULL "
                "ORDER BY substr(type,2,1), name",
                printRow, &data, &zErrMsg);
  }
  reportError(zErrMsg);
  return 0;
}

static int cmdSeparator(ShellState *p, int, char **azArg) {
  shellSetShortText(p->separator, azArg[1]);
  return 0;
}

static int cmdShow(ShellState *p, int, char **) {
  FILE *out = p->out;
  fprintf(out, "%9.9s: %s\n", "echo", p->echoOn ? "on" : "off");
  fprintf(out, "%9.9s: %s\n", "explain", p->explainSaved.valid ? "on" : "off");
  fprintf(out, "%9.9s: %s\n", "headers", p->showHeader ? "on" : "off");
  fprintf(out, "%9.9s: %s\n", "mode", shellModeNames[p->mode]);
  fprintf(out, "%9.9s: %s\n", "nullvalue", p->nullValue);
  fprintf(out, "%9.9s: %s\n", "output", p->outFile[0] ? p->outFile : "stdout");
  fprintf(out, "%9.9s: %s\n", "separator", p->separator);
  fprintf(out, "%9.9s: ", "width");
  for (int i = 0; i < SHELL_MAX_COLUMNS && p->colWidth[i] != 0; i++) {
    fprintf(out, "%d ", p->colWidth[i]);
  }
  fputs("\n\n", out);
  return 0;
}

// Prints the names azName[1..n] (null counts as empty) to standard output in columns
// of equal width, running down each column.
static void printNameColumns(char **azName, int n) {
  int w = 0;
  for (int i = 1; i <= n; i++) {
    int len = azName[i] ? (int)strlen(azName[i]) : 0;
    if (len > w) w = len;
  }
  int nPrintCol = 80 / (w + 2);
  if (nPrintCol < 1) nPrintCol = 1;
  int nPrintRow = (n + nPrintCol - 1) / nPrintCol;
  for (int i = 0; i < nPrintRow; i++) {
    for (int j = i + 1; j <= n; j += nPrintRow) {
      printf("%s%-*s", j <= nPrintRow ? "" : "  ", w, azName[j] ? azName[j] : "");
    }
    printf("\n");
  }
}

static int cmdTables(ShellState *p, int nArg, char **azArg) {
  char **azResult = nullptr;
  int nRow = 0;
  char *zErrMsg = nullptr;
  int rc;
  if (nArg == 1) {
    rc = ombrex_get_table(p->db,
                          "SELECT name FROM ombrex_master "
                          "WHERE type IN ('table','view') "
                          "UNION ALL "
                          "SELECT name FROM ombrex_temp_master "
                          "WHERE type IN ('table','view') "
                          "ORDER BY 1",
                          &azResult, &nRow, nullptr, &zErrMsg);
  } else {
    rc = ombrex_get_table_printf(p->db,
                                 "SELECT name FROM ombrex_master "
                                 "WHERE type IN ('table','view') AND name LIKE '%%%q%%' "
                                 "UNION ALL "
                                 "SELECT name FROM ombrex_temp_master "
                                 "WHERE type IN ('table','view') AND name LIKE '%%%q%%' "
                                 "ORDER BY 1",
                                 &azResult, &nRow, nullptr, &zErrMsg, azArg[1], azArg[1]);
  }
  reportError(zErrMsg);
  if (rc == OMBREX_OK && azResult != nullptr) printNameColumns(azResult, nRow);
  ombrex_free_table(azResult);
  return 0;
}

static int cmdImport(ShellState *p, int nArg, char **azArg) {
  if (shellImport(p, nArg, azArg) != 0 && shellRun.bail) {
    shellRun.stopAll = 1;
    shellRun.exitStatus = 1;
  }
  return 0;
}

static int cmdOnce(ShellState *p, int, char **azArg) {
  FILE *f = fopen(azArg[1], "wb");
  if (f == nullptr) {
    fprintf(stderr, "can't write to \"%s\"\n", azArg[1]);
    return 0;
  }
  if (p->onceOut != nullptr) fclose(p->onceOut);
  p->onceOut = f;
  return 0;
}

static int cmdTimer(ShellState *p, int, char **azArg) {
  p->timer = booleanValue(azArg[1]);
  return 0;
}

static int cmdBail(ShellState *, int, char **azArg) {
  shellRun.bail = booleanValue(azArg[1]);
  return 0;
}

static int cmdTimeout(ShellState *p, int, char **azArg) {
  ombrex_busy_timeout(p->db, readInt(azArg[1]));
  return 0;
}

static int cmdWidth(ShellState *p, int nArg, char **azArg) {
  for (int j = 1; j < nArg && j < SHELL_MAX_COLUMNS; j++) {
    p->colWidth[j - 1] = readInt(azArg[j]);
  }
  return 0;
}

// --- the command table ---------------------------------------------------------------

struct DotCommand {
  const char *name;  // a command word must be a prefix of it (case-sensitive)
  int minWordLen;    // the command word must be at least this long (-1: the whole name)
  int minArgs;       // arguments after the command word
  int maxArgs;       // -1: no limit
  bool opensDb;      // openDatabase before running
  int (*run)(ShellState *p, int nWord, char **azWord);
  const char *help;  // lines of the .help text
};

// Tried in this order; the first match runs. So ".e" with an argument is .echo and
// without one .exit, ".h" likewise .headers or .help, ".t" alone matches nothing.
static const DotCommand kCommands[] = {
    {"databases", 2, 0, -1, true, cmdDatabases,
     ".databases             List names and files of attached databases\n"},
    {"dump", 0, 0, -1, true, cmdDump,
     ".dump ?TABLE? ...      Dump the database in a text format\n"},
    {"echo", 0, 1, -1, false, cmdEcho,
     ".echo ON|OFF           Turn command echo on or off\n"},
    {"exit", 0, 0, -1, false, cmdExit,
     ".exit                  Exit this program\n"},
    {"explain", 0, 0, -1, false, cmdExplain,
     ".explain ON|OFF        Turn output mode suitable for EXPLAIN on or off.\n"},
    {"headers", 0, 1, -1, false, cmdHeaders,
     ".header(s) ON|OFF      Turn display of headers on or off\n"},
    {"help", 0, 0, -1, false, cmdHelp,
     ".help                  Show this message\n"},
    {"indices", 0, 1, -1, true, cmdIndices,
     ".indices TABLE         Show names of all indices on TABLE\n"},
    {"mode", 0, 1, -1, false, cmdMode,
     ".mode MODE             Set mode to one of \"line(s)\", \"column(s)\", \n"
     "                       \"insert\", \"list\", or \"html\"\n"
     ".mode insert TABLE     Generate SQL insert statements for TABLE\n"},
    {"nullvalue", 0, 1, 1, false, cmdNullValue,
     ".nullvalue STRING      Print STRING instead of nothing for NULL data\n"},
    {"output", 0, 1, 1, false, cmdOutput,
     ".output FILENAME       Send output to FILENAME\n"
     ".output stdout         Send output to the screen\n"},
    {"prompt", 0, 1, 2, false, cmdPrompt,
     ".prompt MAIN CONTINUE  Replace the standard prompts\n"},
    {"quit", 0, 0, -1, false, cmdExit,
     ".quit                  Exit this program\n"},
    {"read", 0, 1, 1, false, cmdRead,
     ".read FILENAME         Execute SQL in FILENAME\n"},
    {"schema", 0, 0, -1, true, cmdSchema,
     ".schema ?TABLE?        Show the CREATE statements\n"},
    {"separator", 0, 1, 1, false, cmdSeparator,
     ".separator STRING      Change separator string for \"list\" mode\n"},
    {"show", 0, 0, -1, false, cmdShow,
     ".show                  Show the current values for various settings\n"},
    {"tables", 2, 0, -1, true, cmdTables,
     ".tables ?PATTERN?      List names of tables matching a pattern\n"},
    {"timeout", 2, 1, -1, true, cmdTimeout,
     ".timeout MS            Try opening locked tables for MS milliseconds\n"},
    {"width", 0, 0, -1, false, cmdWidth,
     ".width NUM NUM ...     Set column widths for \"column\" mode\n"},
    // Commands added after the classic twenty. They come last and are matched by their
    // whole names only, so every abbreviation above keeps its meaning.
    {"bail", -1, 1, 1, false, cmdBail,
     ".bail ON|OFF           Stop at the first error (exit status 1)\n"},
    {"import", -1, 2, 6, true, cmdImport,
     ".import FILE TABLE     Load CSV data from FILE into TABLE (one transaction)\n"
     "     --csv             fields separated by commas (else by .separator)\n"
     "     --tab             fields separated by tabs\n"
     "     --skip N          skip the first N lines of FILE\n"},
    {"once", -1, 1, 1, false, cmdOnce,
     ".once FILENAME         Send the next result only to FILENAME\n"},
    {"timer", -1, 1, 1, false, cmdTimer,
     ".timer ON|OFF          Show the run time after each statement\n"},
};
constexpr int kCommandCount = (int)(sizeof(kCommands) / sizeof(kCommands[0]));

// The output modes added beside the classic ones, listed after the command table.
static const char kMoreModesHelp[] =
    ".mode csv|json|markdown|box  More output modes (full names only)\n";

static int cmdHelp(ShellState *, int, char **) {
  for (const DotCommand &c : kCommands) fputs(c.help, stderr);
  fputs(kMoreModesHelp, stderr);
  return 0;
}

int shellFindCommand(const char *zWord, int nArg) {
  size_t n = strlen(zWord);
  for (int i = 0; i < kCommandCount; i++) {
    const DotCommand &c = kCommands[i];
    if (strncmp(c.name, zWord, n) != 0) continue;
    if (c.minWordLen < 0 ? c.name[n] != 0 : (int)n < c.minWordLen) continue;
    if (nArg < c.minArgs) continue;
    if (c.maxArgs >= 0 && nArg > c.maxArgs) continue;
    return i;
  }
  return -1;
}

const char *shellCommandName(int i) {
  return i >= 0 && i < kCommandCount ? kCommands[i].name : nullptr;
}

int doMetaCommand(char *zLine, ShellState *p) {
  char *azArg[SHELL_MAX_WORDS];
  int nWord = shellSplitWords(zLine[0] == '.' ? zLine + 1 : zLine, azArg);
  if (nWord == 0) return 0;
  int i = shellFindCommand(azArg[0], nWord - 1);
  if (i < 0) {
    fprintf(stderr,
            "unknown command or invalid arguments:  \"%s\". Enter \".help\" for help\n",
            azArg[0]);
    return 0;
  }
  if (kCommands[i].opensDb) openDatabase(p);
  return kCommands[i].run(p, nWord, azArg);
}

int dumpCallback(void *pArg, int nArg, char **azArg, char **) {
  ShellState *p = (ShellState *)pArg;
  if (nArg != 3) return 1;
  if (azArg == nullptr) return 0;  // a query without rows, reported by the library
  const char *zName = azArg[0];
  const char *zType = azArg[1];
  fprintf(p->out, "%s;\n", azArg[2] ? azArg[2] : "");
  if (zType != nullptr && zName != nullptr && strcmp(zType, "table") == 0) {
    ShellState d2 = *p;
    d2.mode = MODE_INSERT;
    d2.destTable = nullptr;
    setDestTable(&d2, zName);
    ombrex_exec_printf(p->db, "SELECT * FROM '%q'", printRow, &d2, nullptr, zName);
    free(d2.destTable);
  }
  return 0;
}
