// The shell's command line and start-up: options (in two passes, so that the command
// line overrides the start-up file), the start-up file, opening the database on
// demand, and the choice between one command, interactive input and a stream.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "shell.h"

static const char kOptions[] =
    "   -init filename       read/process named file\n"
    "   -echo                print commands before execution\n"
    "   -[no]header          turn headers on or off\n"
    "   -column              set output mode to 'column'\n"
    "   -html                set output mode to HTML\n"
    "   -line                set output mode to 'line'\n"
    "   -list                set output mode to 'list'\n"
    "   -separator 'x'       set output field separator (|)\n"
    "   -nullvalue 'text'    set text string for NULL values\n"
    "   -version             show Ombrex version\n"
    "   -help                show this text, also show dot-commands\n";

// Options beyond the classic summary, listed by --help only (the -help text above is
// kept as it always was).
static const char kMoreOptions[] =
    "   -bail                stop at the first error, with exit status 1\n"
    "   -csv                 set output mode to 'csv'\n"
    "   -json                set output mode to 'json'\n"
    "   -box                 set output mode to 'box'\n"
    "   -markdown            set output mode to 'markdown'\n"
    "   --help               show this text on standard output\n"
    "   --version            show the version on standard output\n";

// --help and --version: looked for before anything else runs (the start-up file
// included), answered on standard output with status 0.
static void answerLongOptions(int argc, char **argv) {
  for (int i = 1; i < argc && argv[i][0] == '-'; i++) {
    if (strcmp(argv[i], "--help") == 0) {
      printf("Usage: %s [OPTIONS] FILENAME [SQL]\nOptions are:\n%s%s", shellProgramName,
             kOptions, kMoreOptions);
      printf("Enter \".help\" in the shell for its dot-commands.\n");
      exit(0);
    }
    if (strcmp(argv[i], "--version") == 0) {
      printf("%s\n", ombrex_version);
      exit(0);
    }
  }
}

// Help (showDetail) or a short pointer to it, on standard error; ends with status 1.
[[noreturn]] static void usage(int showDetail) {
  fprintf(stderr, "Usage: %s [OPTIONS] FILENAME [SQL]\n", shellProgramName);
  if (showDetail) {
    fprintf(stderr, "Options are:\n%s", kOptions);
  } else {
    fprintf(stderr, "Use the -help option for additional information\n");
  }
  exit(1);
}

// Reads the start-up file: zInitFile, or .ombrexrc in the home directory.
static void processStartupFile(ShellState *p, const char *zInitFile) {
  char *zFile = nullptr;
  if (zInitFile != nullptr) {
    zFile = strdup(zInitFile);
    if (zFile == nullptr) shellOutOfMemory();
  } else {
    const char *zHome = getenv("HOME");
    if (zHome == nullptr) zHome = getenv("HOMEPATH");
    if (zHome == nullptr) zHome = "c:";
    char *zDir = strdup(zHome);
    if (zDir == nullptr) {
      fprintf(stderr, "%s: cannot locate your home directory!\n", shellProgramName);
      return;
    }
    size_t n = strlen(zDir) + sizeof("/.ombrexrc");
    zFile = (char *)malloc(n);
    if (zFile == nullptr) {
      free(zDir);
      shellOutOfMemory();
    }
    snprintf(zFile, n, "%s/.ombrexrc", zDir);
    free(zDir);
  }
  FILE *in = fopen(zFile, "rb");
  if (in != nullptr) {
    if (isatty(1)) printf("Loading resources from %s\n", zFile);
    processInput(p, in);
    fclose(in);
  }
  free(zFile);
}

// The argument of an option, or null when the option is the last word.
static const char *optionArg(int argc, char **argv, int *pi) {
  if (*pi + 1 >= argc) return nullptr;
  return argv[++*pi];
}

int main(int argc, char **argv) {
  ShellState data;
  shellInitState(&data);
  shellProgramName = argv[0] ? argv[0] : "shell";
  answerLongOptions(argc, argv);
  shellRun.interactive = isatty(0) && isatty(1);
  shellInstallSignals();

  // First pass: only what must be known before the start-up file runs. The last word
  // is never an option here, so that it can always serve as the file name.
  const char *zInitFile = nullptr;
  int i;
  for (i = 1; i < argc - 1; i++) {
    if (argv[i][0] != '-') break;
    if (strcmp(argv[i], "-separator") == 0 || strcmp(argv[i], "-nullvalue") == 0 ||
        strcmp(argv[i], "-key") == 0) {
      i++;
    } else if (strcmp(argv[i], "-init") == 0) {
      i++;
      zInitFile = argv[i];
    }
  }
  data.dbFileName = i < argc ? argv[i++] : ":memory:";
  char *zFirstCmd = i < argc ? argv[i++] : nullptr;

  data.out = stdout;
  if (ombrexOsFileExists(data.dbFileName)) openDatabase(&data);

  processStartupFile(&data, zInitFile);

  // Second pass: apply the options, overriding the start-up file. A file name that
  // begins with '-' is applied as an option too.
  for (i = 1; i < argc && argv[i][0] == '-'; i++) {
    const char *z = argv[i];
    if (strcmp(z, "-init") == 0 || strcmp(z, "-key") == 0) {
      i++;
    } else if (strcmp(z, "-html") == 0) {
      data.mode = MODE_HTML;
    } else if (strcmp(z, "-list") == 0) {
      data.mode = MODE_LIST;
    } else if (strcmp(z, "-line") == 0) {
      data.mode = MODE_LINE;
    } else if (strcmp(z, "-column") == 0) {
      data.mode = MODE_COLUMN;
    } else if (strcmp(z, "-separator") == 0) {
      const char *zArg = optionArg(argc, argv, &i);
      if (zArg) shellSetShortText(data.separator, zArg);
    } else if (strcmp(z, "-nullvalue") == 0) {
      const char *zArg = optionArg(argc, argv, &i);
      if (zArg) shellSetShortText(data.nullValue, zArg);
    } else if (strcmp(z, "-header") == 0) {
      data.showHeader = 1;
    } else if (strcmp(z, "-noheader") == 0) {
      data.showHeader = 0;
    } else if (strcmp(z, "-echo") == 0) {
      data.echoOn = 1;
    } else if (strcmp(z, "-bail") == 0) {
      shellRun.bail = 1;
    } else if (strcmp(z, "-csv") == 0) {
      data.mode = MODE_CSV;
    } else if (strcmp(z, "-json") == 0) {
      data.mode = MODE_JSON;
    } else if (strcmp(z, "-box") == 0) {
      data.mode = MODE_BOX;
    } else if (strcmp(z, "-markdown") == 0) {
      data.mode = MODE_MARKDOWN;
    } else if (strcmp(z, "--help") == 0 || strcmp(z, "--version") == 0) {
      // answered before start-up
    } else if (strcmp(z, "-version") == 0) {
      printf("%s\n", ombrex_version);
      return 1;
    } else if (strcmp(z, "-help") == 0) {
      usage(1);
    } else {
      fprintf(stderr, "%s: unknown option: %s\n", shellProgramName, z);
      fprintf(stderr, "Use -help for a list of options.\n");
      return 1;
    }
  }

  int status = 0;
  if (zFirstCmd != nullptr) {
    if (zFirstCmd[0] == '.') {
      doMetaCommand(zFirstCmd, &data);
    } else {
      status = shellRunSql(&data, zFirstCmd, SHELL_RUN_COMMAND_LINE);
    }
  } else if (shellRun.interactive) {
    printf("Ombrex version %s\nEnter \".help\" for instructions\n", ombrex_version);
    shellEditInit(&data);
    processInput(&data, nullptr);
    shellEditFinish();
  } else {
    processInput(&data, stdin);
  }
  if (shellRun.stopAll) status = shellRun.exitStatus;

  setDestTable(&data, nullptr);
  if (shellDb != nullptr) ombrex_close(shellDb);
  if (data.out != stdout) fclose(data.out);
  return status;
}
