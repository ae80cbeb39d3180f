// The shell state's process-wide parts: the prompts, the program name, opening the
// database on demand and the fatal out-of-memory exit.
#include <stdlib.h>
#include <string.h>

#include "shell.h"

// Sets up the shell's state and opens its connection. shellInitState has to run before
// openDatabase, and dbFileName must be set in between, because the clearing wipes it. The zeroed
// db is what makes openDatabase connect; later calls return at once.
char shellMainPrompt[SHELL_SHORT_TEXT];
char shellContinuePrompt[SHELL_SHORT_TEXT];
const char *shellProgramName = "shell";

ombrex *shellDb = nullptr;

void shellInitState(ShellState *p) {
  memset(p, 0, sizeof(*p));
  p->mode = MODE_LIST;
  strcpy(p->separator, "|");
  p->showHeader = 0;
  strcpy(shellMainPrompt, "ombrex> ");
  strcpy(shellContinuePrompt, "   ...> ");
}

void shellSetShortText(char *zDest, const char *z) {
  // The precision also stops the read of z after 19 bytes, leaving room for the terminator.
  snprintf(zDest, SHELL_SHORT_TEXT, "%.*s", SHELL_SHORT_TEXT - 1, z);
}

void shellOutOfMemory() {
  fprintf(stderr, "%s: out of memory!\n", shellProgramName);
  exit(1);
}

void openDatabase(ShellState *p) {
  if (p->db != nullptr) return;
  char *zErrMsg = nullptr;
  p->db = ombrex_open(p->dbFileName, 0, &zErrMsg);
  shellDb = p->db;
  if (p->db == nullptr) {
    if (zErrMsg != nullptr) {
      fprintf(stderr, "Unable to open database \"%s\": %s\n", p->dbFileName, zErrMsg);
    } else {
      fprintf(stderr, "Unable to open database %s\n", p->dbFileName);
    }
    exit(1);
  }
}
