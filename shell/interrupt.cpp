// Ctrl-C, hang-ups and the sign of life of long statements.
//
// A signal handler may only set flags and call ombrex_interrupt (the one library call
// that is safe from another thread or a handler). Everything else happens in the
// input loop when the interrupted call returns:
//   - during a statement, Ctrl-C interrupts it; an interactive run then prints
//     "Interrupted" and shows the prompt again, any other run ends with status 130;
//   - at the prompt, the read returns early (the handlers are installed without
//     SA_RESTART) and the input loop discards the unfinished statement;
//   - a hang-up (the terminal went away) interrupts the statement and ends the run
//     with status 129, closing the database so nothing is left half done.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "shell.h"

ShellRun shellRun;

static ombrex *volatile gRunningDb = nullptr;  // the connection of the running statement
static volatile sig_atomic_t gInterrupted = 0;  // Ctrl-C since the last check
static volatile sig_atomic_t gStatementHit = 0;  // Ctrl-C during the running statement
static volatile sig_atomic_t gCancelInput = 0;   // abandon .read files up to the prompt
// The handler also writes a byte here, so that a read of the terminal that is about to
// start (and so cannot be interrupted) still wakes up: readers poll it beside their fd.
static int gWakePipe[2] = {-1, -1};

static void onSignal(int sig) {
  if (gWakePipe[1] >= 0) (void)!write(gWakePipe[1], "", 1);
  ombrex *db = gRunningDb;
  if (db != nullptr) {
    ombrex_interrupt(db);
    gStatementHit = 1;
  }
  gInterrupted = 1;
  gCancelInput = 1;
  if (sig == SIGHUP || !shellRun.interactive) {
    shellRun.stopAll = 1;
    shellRun.exitStatus = sig == SIGHUP ? 129 : 130;
  }
}

// While a statement runs, system calls restart after the handler (the library's file
// operations are not to see EINTR); between statements they do not, so that a read at
// the prompt or of piped input returns and the loop can react.
static void setHandlers(bool restart) {
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = restart ? SA_RESTART : 0;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
}

void shellInstallSignals() {
  if (pipe(gWakePipe) == 0) {
    fcntl(gWakePipe[0], F_SETFL, O_NONBLOCK);
    fcntl(gWakePipe[1], F_SETFL, O_NONBLOCK);
    fcntl(gWakePipe[0], F_SETFD, FD_CLOEXEC);
    fcntl(gWakePipe[1], F_SETFD, FD_CLOEXEC);
  }
  setHandlers(false);
}

int shellWakeFd() { return gWakePipe[0]; }

static void drainWakePipe() {
  char buf[64];
  if (gWakePipe[0] < 0) return;
  while (read(gWakePipe[0], buf, sizeof(buf)) > 0) {
  }
}

bool shellStatementBegin(ombrex *db) {
  gStatementHit = 0;
  setHandlers(true);
  gRunningDb = db;
  // A Ctrl-C that came after the statement's last line was read, but before it
  // started, is meant for the statement: it does not start.
  if (gInterrupted) gStatementHit = 1;
  return gStatementHit != 0;
}

bool shellStatementEnd() {
  gRunningDb = nullptr;
  setHandlers(false);
  bool hit = gStatementHit != 0;
  gStatementHit = 0;
  if (hit) gInterrupted = 0;  // this Ctrl-C is accounted for by the statement
  return hit;
}

bool shellTakeInterrupt() {
  bool hit = gInterrupted != 0;
  gInterrupted = 0;
  return hit;
}

bool shellCancelPending() { return gCancelInput != 0; }
bool shellInterruptPending() { return gInterrupted != 0; }
// At the prompt: the .read files are gone, so their cancel is done. A Ctrl-C not yet
// taken stays pending, so that one pressed between two prompts still counts.
void shellClearCancel() {
  drainWakePipe();
  gCancelInput = 0;
}

// --- the progress indicator -----------------------------------------------------------

// Shown on standard error once a statement text has run for two seconds, redrawn at
// most four times a second, and erased when the statement ends.
static constexpr int kProgressOps = 1000;
static constexpr double kProgressDelay = 2.0;

static struct {
  bool installed;
  bool running;
  bool shown;
  double start;
  double lastDraw;
  unsigned long long steps;
} gProgress;

static double monotonicSeconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static int onProgress(void *) {
  if (!gProgress.running) return 0;
  gProgress.steps += kProgressOps;
  double now = monotonicSeconds();
  double elapsed = now - gProgress.start;
  if (elapsed < kProgressDelay || now - gProgress.lastDraw < 0.25) return 0;
  gProgress.lastDraw = now;
  gProgress.shown = true;
  fprintf(stderr, "\r[running %.1f s, %llu steps; Ctrl-C cancels]\x1b[K", elapsed,
          gProgress.steps);
  fflush(stderr);
  return 0;
}

void shellProgressInstall(ombrex *db) {
  if (gProgress.installed || db == nullptr) return;
  if (!shellRun.interactive || !isatty(2)) return;
  ombrex_progress_handler(db, kProgressOps, onProgress, nullptr);
  gProgress.installed = true;
}

void shellProgressStart() {
  gProgress.running = true;
  gProgress.shown = false;
  gProgress.steps = 0;
  gProgress.start = monotonicSeconds();
  gProgress.lastDraw = 0;
}

void shellProgressEnd() {
  gProgress.running = false;
  if (gProgress.shown) {
    fputs("\r\x1b[K", stderr);
    fflush(stderr);
    gProgress.shown = false;
  }
}
