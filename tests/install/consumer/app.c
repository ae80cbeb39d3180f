/* A program built against the installed tree: the header's version macros, a table
** made with ombrex_exec, a row inserted through a bound parameter and read back, and
** the other calls exported beside the table (hooks, ombrex_snprintf, change counts). */
#include <stdio.h>
#include <string.h>

#include <ombrex.h>

static int commits = 0, progress = 0;
static int count_commit(void *arg) {
  (void)arg;
  commits++;
  return 0;
}
static int count_progress(void *arg) {
  (void)arg;
  progress++;
  return 0;
}

static int print_row(void *arg, int n, char **values, char **names) {
  (void)arg;
  for (int i = 0; i < n; i++) printf("%s%s=%s", i ? " " : "", names[i], values[i] ? values[i] : "NULL");
  printf("\n");
  return 0;
}

int main(void) {
  if (strcmp(OMBREX_VERSION, ombrex_libversion()) != 0 || OMBREX_VERSION_NUMBER != 2008015) {
    printf("version mismatch: header %s, library %s\n", OMBREX_VERSION, ombrex_libversion());
    return 1;
  }
  char *err = 0;
  ombrex *db = ombrex_open(":memory:", 0, &err);
  if (db == 0) {
    printf("open: %s\n", err);
    return 1;
  }
  ombrex_commit_hook(db, count_commit, 0);
  ombrex_progress_handler(db, 1, count_progress, 0);
  ombrex_exec(db, "CREATE TABLE t(a, b)", 0, 0, &err);
  ombrex_vm *vm = 0;
  const char *text = "bound 'text'";
  if (ombrex_compile(db, "INSERT INTO t VALUES(1, ?)", 0, &vm, &err) != OMBREX_OK ||
      ombrex_bind(vm, 1, text, (int)strlen(text), 0) != OMBREX_OK ||
      ombrex_step(vm, 0, 0, 0) != OMBREX_DONE || ombrex_finalize(vm, &err) != OMBREX_OK) {
    printf("insert failed: %s\n", err ? err : "?");
    return 1;
  }
  int changed = ombrex_last_statement_changes(db);
  int rc = ombrex_exec(db, "SELECT a, b, length(b) AS n FROM t", print_row, 0, &err);
  char buf[64];
  ombrex_snprintf(sizeof buf, buf, "%q", "it's");
  printf("library %s, rc %d, changed %d, commits %d, progress %s, %s\n", ombrex_libversion(),
         rc, changed, commits, progress > 0 ? "yes" : "no", buf);
  ombrex_close(db);
  return rc;
}
