/* Result tables: ombrex_get_table hands back the column names and every row in one
** array, released with ombrex_free_table; ombrex_get_table_printf formats the SQL
** first, with %q doubling the quotes of a value pasted into a literal. */
#include <stdio.h>

#include "ombrex.h"

static void print_table(char **table, int rows, int columns) {
  for (int r = 0; r <= rows; r++) { /* row 0 holds the column names */
    for (int c = 0; c < columns; c++) {
      const char *v = table[r * columns + c];
      printf("%s%-8s", c ? " " : "", v ? v : "NULL");
    }
    printf("\n");
  }
}

int main(void) {
  char *err = 0;
  ombrex *db = ombrex_open(":memory:", 0, &err);
  if (db == 0) return 1;
  ombrex_exec(db,
              "CREATE TABLE item(name, price);"
              "INSERT INTO item VALUES('tea', 3.5); INSERT INTO item VALUES('rice', 2);"
              "INSERT INTO item VALUES('Earl''s jam', 4);",
              0, 0, &err);
  char **table;
  int rows, columns;
  if (ombrex_get_table(db, "SELECT name, price FROM item ORDER BY price", &table, &rows,
                       &columns, &err) == OMBREX_OK) {
    printf("%d rows, %d columns\n", rows, columns);
    print_table(table, rows, columns);
    ombrex_free_table(table);
  }
  const char *wanted = "Earl's jam";
  if (ombrex_get_table_printf(db, "SELECT price FROM item WHERE name = '%q'", &table, &rows,
                              &columns, &err, wanted) == OMBREX_OK) {
    printf("price of %s: %s\n", wanted, rows ? table[1] : "none");
    ombrex_free_table(table);
  }
  int rc = ombrex_get_table(db, "SELECT 1; SELECT 1, 2", &table, &rows, &columns, &err);
  printf("rc %d: %s\n", rc, err);
  ombrex_freemem(err);
  ombrex_close(db);
  return 0;
}
