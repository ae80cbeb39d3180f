/* A query with a callback: ombrex_exec calls print_row once per result row. */
#include <stdio.h>

#include "ombrex.h"

static int print_row(void *arg, int n, char **values, char **names) {
  int *rows = (int *)arg;
  for (int i = 0; i < n; i++) {
    printf("%s%s = %s", i ? ", " : "", names[i], values[i] ? values[i] : "NULL");
  }
  printf("\n");
  (*rows)++;
  return 0; /* non-zero would stop the query with OMBREX_ABORT */
}

int main(void) {
  char *err = 0;
  ombrex *db = ombrex_open(":memory:", 0, &err);
  if (db == 0) {
    fprintf(stderr, "open: %s\n", err);
    return 1;
  }
  int rc = ombrex_exec(db,
                       "CREATE TABLE city(name, country, people);"
                       "INSERT INTO city VALUES('Lisbon', 'PT', 545000);"
                       "INSERT INTO city VALUES('Porto', 'PT', 232000);"
                       "INSERT INTO city VALUES('Oslo', 'NO', 709000);"
                       "INSERT INTO city VALUES('Bergen', 'NO', NULL);",
                       0, 0, &err);
  int rows = 0;
  if (rc == OMBREX_OK) {
    rc = ombrex_exec(db, "SELECT name, people FROM city WHERE country = 'NO' ORDER BY name",
                     print_row, &rows, &err);
  }
  printf("%d rows\n", rows);
  /* An error comes back as a code and a message that the caller frees. */
  rc = ombrex_exec(db, "SELECT * FROM town", print_row, &rows, &err);
  printf("rc %d: %s\n", rc, err);
  ombrex_freemem(err);
  ombrex_close(db);
  return 0;
}
