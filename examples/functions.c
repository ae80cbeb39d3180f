/* A user function and a user aggregate. Arguments arrive as texts (null for NULL);
** results are set through the function context. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ombrex.h"

/* reverse(text): the bytes in the other order; NULL stays NULL. */
static void reverse(ombrex_func *ctx, int argc, const char **argv) {
  (void)argc;
  if (argv[0] == 0) return;
  int n = (int)strlen(argv[0]);
  char *z = ombrex_set_result_string(ctx, argv[0], n); /* the stored copy */
  if (z == 0) return;
  for (int i = 0; i < n / 2; i++) {
    char c = z[i];
    z[i] = z[n - 1 - i];
    z[n - 1 - i] = c;
  }
}

/* half(x): x / 2, or an error for a negative x. */
static void checked_half(ombrex_func *ctx, int argc, const char **argv) {
  (void)argc;
  if (argv[0] == 0) return;
  double x = atof(argv[0]);
  if (x < 0) {
    ombrex_set_result_error(ctx, "half() of a negative number", -1);
    return;
  }
  ombrex_set_result_double(ctx, x / 2);
}

/* spread(x): the largest minus the smallest non-NULL value of a group. */
struct Spread {
  int seen;
  double lo, hi;
};

static void spread_step(ombrex_func *ctx, int argc, const char **argv) {
  (void)argc;
  struct Spread *s = ombrex_aggregate_context(ctx, sizeof(struct Spread));
  if (s == 0 || argv[0] == 0) return;
  double x = atof(argv[0]);
  if (!s->seen || x < s->lo) s->lo = x;
  if (!s->seen || x > s->hi) s->hi = x;
  s->seen = 1;
}

static void spread_final(ombrex_func *ctx) {
  struct Spread *s = ombrex_aggregate_context(ctx, sizeof(struct Spread));
  if (s && s->seen) ombrex_set_result_double(ctx, s->hi - s->lo);
}

static int print_row(void *arg, int n, char **values, char **names) {
  (void)arg;
  (void)names;
  for (int i = 0; i < n; i++) printf("%s%s", i ? "|" : "", values[i] ? values[i] : "NULL");
  printf("\n");
  return 0;
}

int main(void) {
  char *err = 0;
  ombrex *db = ombrex_open(":memory:", 0, &err);
  if (db == 0) return 1;
  ombrex_create_function(db, "reverse", 1, reverse, 0);
  ombrex_function_type(db, "reverse", OMBREX_TYPE_TEXT);
  ombrex_create_function(db, "half", 1, checked_half, 0);
  ombrex_create_aggregate(db, "spread", 1, spread_step, spread_final, 0);
  ombrex_exec(db,
              "CREATE TABLE reading(sensor, value);"
              "INSERT INTO reading VALUES('a', 3); INSERT INTO reading VALUES('a', 10);"
              "INSERT INTO reading VALUES('b', 7); INSERT INTO reading VALUES('b', NULL);",
              0, 0, &err);
  ombrex_exec(db, "SELECT reverse('stressed'), reverse(NULL), half(5)", print_row, 0, &err);
  ombrex_exec(db,
              "SELECT sensor, spread(value), count(value) FROM reading"
              " GROUP BY sensor ORDER BY sensor",
              print_row, 0, &err);
  int rc = ombrex_exec(db, "SELECT half(-1)", print_row, 0, &err);
  printf("rc %d: %s\n", rc, err);
  ombrex_freemem(err);
  ombrex_close(db);
  return 0;
}
