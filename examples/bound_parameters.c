/* Compile once, then bind, step and reset for each row: values go in through
** ombrex_bind, never pasted into the SQL text, so quotes need no escaping. */
#include <stdio.h>
#include <string.h>

#include "ombrex.h"

static int fail(ombrex *db, const char *what, char *err) {
  fprintf(stderr, "%s: %s\n", what, err ? err : "?");
  ombrex_freemem(err);
  ombrex_close(db);
  return 1;
}

int main(void) {
  char *err = 0;
  ombrex *db = ombrex_open(":memory:", 0, &err);
  if (db == 0) return fail(0, "open", err);
  if (ombrex_exec(db, "CREATE TABLE person(id INTEGER PRIMARY KEY, name, note)", 0, 0, &err))
    return fail(db, "create", err);

  const char *names[] = {"Ann", "O'Brien", "Robert'); DROP TABLE person; --"};
  ombrex_vm *insert = 0;
  if (ombrex_compile(db, "INSERT INTO person(name, note) VALUES(?, ?)", 0, &insert, &err))
    return fail(db, "compile", err);
  for (int i = 0; i < 3; i++) {
    /* Length strlen() (no terminator counted) or -1: the same text is stored. */
    ombrex_bind(insert, 1, names[i], (int)strlen(names[i]), 0);
    ombrex_bind(insert, 2, i == 1 ? 0 : "ok", -1, 0); /* null binds NULL */
    if (ombrex_step(insert, 0, 0, 0) != OMBREX_DONE) break;
    if (ombrex_reset(insert, &err) != OMBREX_OK) return fail(db, "reset", err);
    printf("inserted row %d\n", ombrex_last_insert_rowid(db));
  }
  if (ombrex_finalize(insert, &err) != OMBREX_OK) return fail(db, "insert", err);

  ombrex_vm *query = 0;
  if (ombrex_compile(db, "SELECT id, name, note FROM person WHERE id >= ? ORDER BY id", 0,
                     &query, &err))
    return fail(db, "compile", err);
  ombrex_bind(query, 1, "2", -1, 1);
  int n;
  const char **values, **columns;
  while (ombrex_step(query, &n, &values, &columns) == OMBREX_ROW) {
    for (int i = 0; i < n; i++)
      printf("%s%s=%s", i ? " " : "", columns[i], values[i] ? values[i] : "NULL");
    printf("\n");
  }
  if (ombrex_finalize(query, &err) != OMBREX_OK) return fail(db, "query", err);

  /* Binding outside the statement's parameters is refused. */
  ombrex_compile(db, "SELECT ?", 0, &query, 0);
  printf("bind 2 of 1: %s\n", ombrex_error_string(ombrex_bind(query, 2, "x", -1, 1)));
  ombrex_finalize(query, 0);
  ombrex_close(db);
  return 0;
}
