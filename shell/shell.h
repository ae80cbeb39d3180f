// The shell: a console program that opens one database, reads SQL statements and
// dot-commands from the terminal, a start-up file, .read files or standard input,
// runs them through the library and prints the rows in one of six output modes.
//
// It sees only the library's public interface (ombrex.h) and the C/C++ runtime.
// main.cpp holds the command line and start-up; state.cpp the prompts and opening
// the database on demand; input.cpp the line reader and the
// input loop; output.cpp the row printer and its quoting; dotcmd.cpp the word
// splitter, the command table and the commands.
// Threading: single-threaded; the state below is process-wide in effect.
#ifndef OMBREX_SHELL_H
#define OMBREX_SHELL_H

#include <stdio.h>

#include "ombrex.h"

// Output modes, numbered as .mode sets them and named as .show prints them.
enum {
  MODE_LINE = 0,
  MODE_COLUMN = 1,
  MODE_LIST = 2,
  MODE_SEMI = 3,  // list with ";" after each row; used by .schema only
  MODE_HTML = 4,
  MODE_INSERT = 5,
};
extern const char *const shellModeNames[6];

constexpr int SHELL_MAX_COLUMNS = 100;  // entries of colWidth / actualWidth
constexpr int SHELL_SHORT_TEXT = 20;    // separator, nullValue and the prompts
constexpr int SHELL_OUTFILE_SIZE = 260;

// Settings saved by ".explain on" and restored by ".explain off".
struct ExplainSaved {
  int valid;
  int mode;
  int showHeader;
  int colWidth[SHELL_MAX_COLUMNS];
};

struct ShellState {
  ombrex *db;              // null until first needed (openDatabase)
  int echoOn;              // print each input line before processing it
  int rowCount;            // rows printed since the current text went to the library
  FILE *out;               // where results go
  int mode;                // MODE_*
  int showHeader;
  char *destTable;         // insert-mode table name, already quoted; malloc'd or null
  char separator[SHELL_SHORT_TEXT];
  int colWidth[SHELL_MAX_COLUMNS];     // requested with .width; <= 0 means automatic
  int actualWidth[SHELL_MAX_COLUMNS];  // chosen for the current statement (column mode)
  char nullValue[SHELL_SHORT_TEXT];
  ExplainSaved explainSaved;
  char outFile[SHELL_OUTFILE_SIZE];    // name given to .output, or "stdout"; "" at start
  const char *dbFileName;              // from the command line, or ":memory:"
};

// The two prompts: shown when no statement is pending / while one is being typed.
extern char shellMainPrompt[SHELL_SHORT_TEXT];
extern char shellContinuePrompt[SHELL_SHORT_TEXT];
// The program name as given in the first command-line word (for messages).
extern const char *shellProgramName;
// The connection once opened, kept for the final close.
extern ombrex *shellDb;

// --- state.cpp --------------------------------------------------------------------

// Sets the start-up defaults: everything zero, list mode, separator "|", headers off,
// and the two prompts.
void shellInitState(ShellState *p);

// Copies at most 19 bytes of z into a 20-byte setting, always terminated.
void shellSetShortText(char *zDest, const char *z);

// Opens p->dbFileName unless a connection is open. On failure prints "Unable to open
// database ..." to standard error and ends the program with status 1.
void openDatabase(ShellState *p);

// Prints "<program>: out of memory!" to standard error and ends with status 1.
[[noreturn]] void shellOutOfMemory();

// --- input.cpp --------------------------------------------------------------------

// Reads one line of any length, without its newline. With in null the line comes from
// standard input after the main or continuation prompt (chosen by havePending).
// Returns: a malloc'd line, or null at end of input with nothing read.
// Caller frees with: free.
char *shellReadLine(FILE *in, int havePending);

// True when z holds only white space and comments ("--" to the end of a line, closed
// "/* */"); an unclosed "/*" is not blank.
bool shellIsBlank(const char *z);

// True when the line is a command terminator: after leading white space, "/" or "go"
// (any case), followed only by white space and comments.
bool shellIsTerminator(const char *zLine);

// Gathers lines of `in` (null: interactive standard input) into complete statements
// and runs them; dot-command lines go to doMetaCommand. Stops at end of input or when
// a dot-command asks to stop (.exit, .quit).
void processInput(ShellState *p, FILE *in);

// --- output.cpp -------------------------------------------------------------------

// The row callback of ombrex_exec: prints one row (azArg null: a query without rows,
// only headers where the mode has them) in p->mode to p->out. Always returns 0.
int printRow(void *pArg, int nArg, char **azArg, char **azCol);

// Writes z in single quotes with every single quote doubled.
void outputQuotedString(FILE *out, const char *z);

// Writes z with '<' as "&lt;" and '&' as "&amp;".
void outputHtmlString(FILE *out, const char *z);

// Replaces p->destTable by zName, quoted when it is not a plain identifier (null
// leaves it null). Out of memory ends the program with status 1.
void setDestTable(ShellState *p, const char *zName);

// --- dotcmd.cpp -------------------------------------------------------------------

constexpr int SHELL_MAX_WORDS = 50;

// Splits a dot-command line (starting after its leading ".") into at most 50 words,
// in place. Returns: the number of words; azArg[0..n-1] point into zLine.
int shellSplitWords(char *zLine, char *azArg[SHELL_MAX_WORDS]);

// Returns: the index in the command table of the command that the word names with
// nArg arguments (first match in table order), or -1 when none matches.
int shellFindCommand(const char *zWord, int nArg);
// Returns: the name of command number i of the table.
const char *shellCommandName(int i);

// Runs one dot-command line (modified in place). Returns: 1 when the shell is to stop
// reading the current input (.exit, .quit), else 0.
int doMetaCommand(char *zLine, ShellState *p);

// The row callback of .dump: prints one schema entry and, for a table, its rows as
// INSERT statements.
int dumpCallback(void *pArg, int nArg, char **azArg, char **azCol);

#endif  // OMBREX_SHELL_H
