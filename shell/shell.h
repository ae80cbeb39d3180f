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
  // Modes added beside the six above; chosen with .mode by their full names.
  MODE_CSV = 6,       // RFC 4180 fields, read back by .import
  MODE_JSON = 7,      // one JSON array of objects per statement text
  MODE_MARKDOWN = 8,  // a Markdown table sized from all rows
  MODE_BOX = 9,       // a table drawn with box characters, sized from all rows
};
constexpr int SHELL_MODE_COUNT = 10;
extern const char *const shellModeNames[SHELL_MODE_COUNT];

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
  // Settings beyond the classic ones.
  int timer;          // .timer: print the run time after each statement text
  FILE *onceOut;      // .once: the file the next result goes to, or null
};

// Process-wide flags of the run (set from options, dot-commands and signals).
struct ShellRun {
  int bail;                          // -bail / .bail: stop at the first error, status 1
  int interactive;                   // standard input and output are terminals
  volatile int stopAll;              // stop every input level (bail, fatal signal)
  int exitStatus;                    // status to end with when stopAll is set
};
extern ShellRun shellRun;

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

// --- interrupt.cpp ----------------------------------------------------------------

// Installs the SIGINT and SIGHUP handlers. Interactive runs (shellRun.interactive)
// interrupt a running statement and return to the prompt; other runs interrupt it and
// end with status 130 (129 for a hang-up).
void shellInstallSignals();
// Brackets a statement run: while it runs, Ctrl-C calls ombrex_interrupt on db.
// Returns: true when a Ctrl-C has already come (the statement is not to be started).
bool shellStatementBegin(ombrex *db);
// Returns: true when Ctrl-C interrupted the statement since shellStatementBegin.
bool shellStatementEnd();
// True when Ctrl-C arrived at the prompt or while reading a line (consumed by the call).
bool shellTakeInterrupt();
// True while a Ctrl-C has asked the current input files (.read) to be abandoned.
bool shellCancelPending();
// True while a Ctrl-C waits to be taken by shellTakeInterrupt.
bool shellInterruptPending();
void shellClearCancel();
// A descriptor that becomes readable when a signal arrives (poll it beside the input).
int shellWakeFd();

// The progress indicator of long statements on a terminal (standard error): installs
// the progress handler on db once; shellProgressStart/End bracket one statement text.
void shellProgressInstall(ombrex *db);
void shellProgressStart();
void shellProgressEnd();

// --- lineedit.cpp -----------------------------------------------------------------

// Line editing, history and completion for interactive input. shellEditInit reads the
// history file; shellEditReadLine shows the prompt and returns a malloc'd line, or null
// at end of input or when Ctrl-C discarded the line (shellTakeInterrupt tells which);
// shellEditAddHistory records one complete entry (a whole statement).
void shellEditInit(ShellState *p);
char *shellEditReadLine(const char *zPrompt);
void shellEditAddHistory(const char *zEntry);
void shellEditFinish();

// --- csv.cpp ----------------------------------------------------------------------

// The .import command: loads a CSV file into a table in one transaction.
// Returns: 0 on success, 1 after printing an error (nothing is loaded then).
int shellImport(ShellState *p, int nArg, char **azArg);

// Writes one CSV field: quoted when it holds the separator, a quote, CR or LF.
void shellCsvField(FILE *out, const char *z, char sep);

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

// Ends the result of one statement text: closes the JSON array, prints the rows held
// by the markdown and box modes. Call after every ombrex_exec that used printRow.
void shellFinishResult(ShellState *p);

// Runs one statement text with the row printer, .once, the timer and Ctrl-C handling,
// and reports an error where the way it came in puts it: interactive and stream input
// print "SQL error: ..." on standard output (a stream also echoes the text first when
// echo is off); the command-line SQL argument prints it on standard error.
// With bail set, an error stops every input level with status 1.
// Returns: 1 when an error was reported, else 0.
enum { SHELL_RUN_INTERACTIVE, SHELL_RUN_STREAM, SHELL_RUN_COMMAND_LINE };
int shellRunSql(ShellState *p, const char *zSql, int how);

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
