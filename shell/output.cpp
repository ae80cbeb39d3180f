// The row printer and its helpers: the six output modes, HTML escaping, SQL quoting
// and the insert-mode table name. Output goes through the stream's own buffer and is
// never flushed here, so large results print at the speed of buffered stdio.
#include <stdlib.h>
#include <string.h>

#include "shell.h"

// Turns result rows into text on p->out in the format that p->mode selects. printRow is the entry
// point: it hands the row to one print function and then raises rowCount, which several of those
// functions read to decide on headers, column widths or blank lines. The count must therefore be
// back at 0 before a new result starts, or its headers are left out. A null azArg brings at most
// headers, and a null value inside a row is shown as nullValue except in insert mode.
const char *const shellModeNames[6] = {"line", "column", "list", "semi", "html", "insert"};

// Column widths of more than 93 get 93 dashes padded with spaces.
static const char kDashes[] =
    "---------------------------------------------------------------------------------------------";
// 93 dashes and the terminating zero.
static_assert(sizeof(kDashes) == 94);

// ASCII classes of the "C" locale; bytes of 128 and above are none of them.
static bool isAsciiAlpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
static bool isAsciiAlnum(int c) { return isAsciiAlpha(c) || (c >= '0' && c <= '9'); }

// Text without a single quote goes out in one call. Otherwise the loop writes byte by byte, so
// it's comes out as 'it''s'. z must not be null.
void outputQuotedString(FILE *out, const char *z) {
  if (strchr(z, '\'') == nullptr) {
    fprintf(out, "'%s'", z);
    return;
  }
  fputc('\'', out);
  for (; *z; z++) {
    if (*z == '\'') fputc('\'', out);
    fputc(*z, out);
  }
  fputc('\'', out);
}

void outputHtmlString(FILE *out, const char *z) {
  while (*z) {
    // The run ends at '<', '&' or the terminator; at the terminator neither branch below applies
    // and the outer loop stops.
    size_t n = strcspn(z, "<&");
    fwrite(z, 1, n, out);
    z += n;
    if (*z == '<') {
      fputs("&lt;", out);
      z++;
    } else if (*z == '&') {
      fputs("&amp;", out);
      z++;
    }
  }
}

void setDestTable(ShellState *p, const char *zName) {
  // The old name is freed before zName is read, so zName must not point into it.
  free(p->destTable);
  p->destTable = nullptr;
  if (zName == nullptr) return;
  const unsigned char *z = (const unsigned char *)zName;
  // A leading digit forces quotes although digits are plain further on. An empty name is quoted
  // too.
  bool needQuote = !isAsciiAlpha(z[0]) && z[0] != '_';
  size_t nQuote = 0;
  size_t n = 0;
  for (; z[n]; n++) {
    if (!isAsciiAlnum(z[n]) && z[n] != '_') {
      needQuote = true;
      if (z[n] == '\'') nQuote++;
    }
  }
  // Quoting adds the two outer quotes and one more for each inner quote: it's has n = 4 and nQuote
  // = 1, so nOut is 7, the length of 'it''s'.
  size_t nOut = n + (needQuote ? 2 + nQuote : 0);
  char *zOut = (char *)malloc(nOut + 1);
  if (zOut == nullptr) {
    fprintf(stderr, "Out of memory!\n");
    exit(1);
  }
  if (!needQuote) {
    memcpy(zOut, zName, n + 1);
  } else {
    size_t j = 0;
    zOut[j++] = '\'';
    for (size_t i = 0; i < n; i++) {
      zOut[j++] = zName[i];
      if (zName[i] == '\'') zOut[j++] = '\'';
    }
    zOut[j++] = '\'';
    zOut[j] = 0;
  }
  p->destTable = zOut;
}

static const char *orNull(const ShellState *p, const char *z) { return z ? z : p->nullValue; }
static const char *orEmpty(const char *z) { return z ? z : ""; }

static void printLineMode(ShellState *p, int nArg, char **azArg, char **azCol) {
  if (azArg == nullptr) return;
  int w = 5;
  for (int i = 0; i < nArg; i++) {
    int len = (int)strlen(orEmpty(azCol[i]));
    if (len > w) w = len;
  }
  // The blank line goes before each row but the first, so none trails the last one.
  if (p->rowCount > 0) fputc('\n', p->out);
  for (int i = 0; i < nArg; i++) {
    fprintf(p->out, "%*s = %s\n", w, orEmpty(azCol[i]), orNull(p, azArg[i]));
  }
}

static void printColumnMode(ShellState *p, int nArg, char **azArg, char **azCol) {
  FILE *out = p->out;
  auto sepAfter = [nArg](int i) { return i == nArg - 1 ? "\n" : "  "; };
  if (p->rowCount == 0) {
    // The first row fixes the widths for the rest of the statement text; columns past
    // the width table use their computed width for this row only.
    int *firstWidth = (int *)malloc(sizeof(int) * (nArg > 0 ? nArg : 1));
    if (firstWidth == nullptr) shellOutOfMemory();
    for (int i = 0; i < nArg; i++) {
      // A positive .width setting is taken as it is. Otherwise the largest of the header's length,
      // 10 and this first value's length counts: header id with a 12-byte value gives 12.
      int w = i < SHELL_MAX_COLUMNS ? p->colWidth[i] : 0;
      if (w <= 0) {
        w = (int)strlen(orEmpty(azCol[i]));
        if (w < 10) w = 10;
        int n = (int)strlen(orNull(p, azArg ? azArg[i] : nullptr));
        if (w < n) w = n;
      }
      firstWidth[i] = w;
      if (i < SHELL_MAX_COLUMNS) p->actualWidth[i] = w;
    }
    if (p->showHeader) {
      for (int i = 0; i < nArg; i++) {
        // Width and precision are the same number, so short text is padded and long text is cut:
        // at width 10, a 12-byte name loses its last two bytes.
        fprintf(out, "%-*.*s%s", firstWidth[i], firstWidth[i], orEmpty(azCol[i]), sepAfter(i));
      }
      for (int i = 0; i < nArg; i++) {
        fprintf(out, "%-*.*s%s", firstWidth[i], firstWidth[i], kDashes, sepAfter(i));
      }
    }
    if (azArg != nullptr) {
      for (int i = 0; i < nArg; i++) {
        fprintf(out, "%-*.*s%s", firstWidth[i], firstWidth[i], orNull(p, azArg[i]), sepAfter(i));
      }
    }
    free(firstWidth);
    return;
  }
  if (azArg == nullptr) return;
  for (int i = 0; i < nArg; i++) {
    // Columns past the table have no stored width, so later rows use 10.
    int w = i < SHELL_MAX_COLUMNS ? p->actualWidth[i] : 10;
    fprintf(out, "%-*.*s%s", w, w, orNull(p, azArg[i]), sepAfter(i));
  }
}

static void printListMode(ShellState *p, int nArg, char **azArg, char **azCol) {
  FILE *out = p->out;
  if (p->rowCount == 0 && p->showHeader) {
    for (int i = 0; i < nArg; i++) {
      fputs(orEmpty(azCol[i]), out);
      fputs(i == nArg - 1 ? "\n" : p->separator, out);
    }
  }
  if (azArg == nullptr) return;
  // The hot path of large results: a one-character separator goes out as a character.
  const char *zSep = p->separator;
  // Testing zSep[0] as well keeps an empty separator from being written as a zero byte.
  bool oneCharSep = zSep[0] != 0 && zSep[1] == 0;
  for (int i = 0; i < nArg; i++) {
    fputs(orNull(p, azArg[i]), out);
    if (i < nArg - 1) {
      if (oneCharSep) {
        putc(zSep[0], out);
      } else {
        fputs(zSep, out);
      }
    } else if (p->mode == MODE_SEMI) {
      fputs(";\n", out);
    } else {
      putc('\n', out);
    }
  }
}

static void printHtmlMode(ShellState *p, int nArg, char **azArg, char **azCol) {
  FILE *out = p->out;
  if (p->rowCount == 0 && p->showHeader) {
    fputs("<TR>", out);
    for (int i = 0; i < nArg; i++) fprintf(out, "<TH>%s</TH>", orEmpty(azCol[i]));
    fputs("</TR>\n", out);
  }
  if (azArg == nullptr) return;
  fputs("<TR>", out);
  for (int i = 0; i < nArg; i++) {
    fputs("<TD>", out);
    // Escaping comes after orNull, so markup characters in nullValue are escaped too.
    outputHtmlString(out, orNull(p, azArg[i]));
    fputs("</TD>\n", out);
  }
  fputs("</TR>\n", out);
}

static void printInsertMode(ShellState *p, int nArg, char **azArg) {
  if (azArg == nullptr) return;
  FILE *out = p->out;
  // setDestTable has already quoted the name, so it is written unchanged.
  fprintf(out, "INSERT INTO %s VALUES(", orEmpty(p->destTable));
  for (int i = 0; i < nArg; i++) {
    const char *zSep = i > 0 ? "," : "";
    if (azArg[i] == nullptr) {
      // A null becomes the SQL keyword instead of nullValue, so running the statement stores a
      // null again.
      fprintf(out, "%sNULL", zSep);
    } else if (ombrexIsNumber(azArg[i])) {
      fprintf(out, "%s%s", zSep, azArg[i]);
    } else {
      fputs(zSep, out);
      outputQuotedString(out, azArg[i]);
    }
  }
  fputs(");\n", out);
}

int printRow(void *pArg, int nArg, char **azArg, char **azCol) {
  ShellState *p = (ShellState *)pArg;
  switch (p->mode) {
    case MODE_LINE:
      printLineMode(p, nArg, azArg, azCol);
      break;
    case MODE_COLUMN:
      printColumnMode(p, nArg, azArg, azCol);
      break;
    case MODE_LIST:
    case MODE_SEMI:
      printListMode(p, nArg, azArg, azCol);
      break;
    case MODE_HTML:
      printHtmlMode(p, nArg, azArg, azCol);
      break;
    case MODE_INSERT:
      printInsertMode(p, nArg, azArg);
      return 0;  // insert mode does not count rows
    default:
      return 0;
  }
  // A call with a null azArg counts too, so its headers are not printed twice.
  p->rowCount++;
  return 0;
}
