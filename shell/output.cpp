// The row printer and its helpers: the six output modes, HTML escaping, SQL quoting
// and the insert-mode table name. Output goes through the stream's own buffer and is
// never flushed here, so large results print at the speed of buffered stdio.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "shell.h"

const char *const shellModeNames[SHELL_MODE_COUNT] = {
    "line", "column", "list", "semi", "html", "insert", "csv", "json", "markdown", "box"};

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

// Returns: 1 when the number z is written in digits, so that it reads back as SQL
// ("Inf", an infinity, is a number but no literal: it is written as a quoted text).
static int isNumeral(const char *z) {
  size_t n = strlen(z);
  return n > 0 && z[n - 1] >= '0' && z[n - 1] <= '9';
}

static void printInsertMode(ShellState *p, int nArg, char **azArg) {
  if (azArg == nullptr) return;
  FILE *out = p->out;
  fprintf(out, "INSERT INTO %s VALUES(", orEmpty(p->destTable));
  for (int i = 0; i < nArg; i++) {
    const char *zSep = i > 0 ? "," : "";
    if (azArg[i] == nullptr) {
      fprintf(out, "%sNULL", zSep);
    } else if (ombrexIsNumber(azArg[i]) && isNumeral(azArg[i])) {
      fprintf(out, "%s%s", zSep, azArg[i]);
    } else {
      fputs(zSep, out);
      outputQuotedString(out, azArg[i]);
    }
  }
  fputs(");\n", out);
}

// --- csv ------------------------------------------------------------------------------

void shellCsvField(FILE *out, const char *z, char sep) {
  bool quote = false;
  for (const char *c = z; *c && !quote; c++) {
    quote = *c == sep || *c == '"' || *c == '\r' || *c == '\n';
  }
  if (!quote) {
    fputs(z, out);
    return;
  }
  fputc('"', out);
  for (; *z; z++) {
    if (*z == '"') fputc('"', out);
    fputc(*z, out);
  }
  fputc('"', out);
}

// Fields separated by commas, quoted where needed; a NULL is the null text. Rows end
// with a line feed.
static void printCsvMode(ShellState *p, int nArg, char **azArg, char **azCol) {
  FILE *out = p->out;
  if (p->rowCount == 0 && p->showHeader) {
    for (int i = 0; i < nArg; i++) {
      if (i > 0) fputc(',', out);
      shellCsvField(out, orEmpty(azCol[i]), ',');
    }
    fputc('\n', out);
  }
  if (azArg == nullptr) return;
  for (int i = 0; i < nArg; i++) {
    if (i > 0) fputc(',', out);
    shellCsvField(out, orNull(p, azArg[i]), ',');
  }
  fputc('\n', out);
}

// --- json -----------------------------------------------------------------------------

// Length of the UTF-8 sequence that starts at z, or 0 when z does not start a
// well-formed one (overlong forms, surrogates and values past U+10FFFF included).
static int utf8Length(const unsigned char *z) {
  unsigned c = z[0];
  int n;
  unsigned min;
  if (c < 0x80) return 1;
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2, min = 0x80;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3, min = 0x800;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4, min = 0x10000;
  } else {
    return 0;
  }
  unsigned v = c & (0x7f >> n);
  for (int i = 1; i < n; i++) {
    if ((z[i] & 0xc0) != 0x80) return 0;
    v = (v << 6) | (z[i] & 0x3f);
  }
  if (v < min || v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff)) return 0;
  return n;
}

// A JSON string. Control bytes are escaped; a byte that is not part of well-formed
// UTF-8 is written as the character of the same number (\u0080 .. \u00ff), so the
// output is always valid JSON.
static void jsonString(FILE *out, const char *zText) {
  const unsigned char *z = (const unsigned char *)zText;
  fputc('"', out);
  while (*z) {
    unsigned c = *z;
    if (c == '"' || c == '\\') {
      fputc('\\', out);
      fputc((int)c, out);
      z++;
    } else if (c < 0x20) {
      switch (c) {
        case '\n': fputs("\\n", out); break;
        case '\r': fputs("\\r", out); break;
        case '\t': fputs("\\t", out); break;
        case '\b': fputs("\\b", out); break;
        case '\f': fputs("\\f", out); break;
        default: fprintf(out, "\\u%04x", c); break;
      }
      z++;
    } else if (c < 0x80) {
      fputc((int)c, out);
      z++;
    } else {
      int n = utf8Length(z);
      if (n == 0) {
        fprintf(out, "\\u%04x", c);
        z++;
      } else {
        fwrite(z, 1, (size_t)n, out);
        z += n;
      }
    }
  }
  fputc('"', out);
}

// True when z is a number as JSON writes one: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
static bool isJsonNumber(const char *z) {
  if (*z == '-') z++;
  if (*z == '0') {
    z++;
  } else if (*z >= '1' && *z <= '9') {
    while (*z >= '0' && *z <= '9') z++;
  } else {
    return false;
  }
  if (*z == '.') {
    z++;
    if (!(*z >= '0' && *z <= '9')) return false;
    while (*z >= '0' && *z <= '9') z++;
  }
  if (*z == 'e' || *z == 'E') {
    z++;
    if (*z == '+' || *z == '-') z++;
    if (!(*z >= '0' && *z <= '9')) return false;
    while (*z >= '0' && *z <= '9') z++;
  }
  return *z == 0;
}

// One object per row, in one array per statement text (closed by shellFinishResult).
// Values that read as JSON numbers are written as numbers, NULL as null, the rest as
// strings.
static void printJsonMode(ShellState *p, int nArg, char **azArg, char **azCol) {
  if (azArg == nullptr) return;
  FILE *out = p->out;
  fputs(p->rowCount == 0 ? "[" : ",\n", out);
  fputc('{', out);
  for (int i = 0; i < nArg; i++) {
    if (i > 0) fputc(',', out);
    jsonString(out, orEmpty(azCol[i]));
    fputc(':', out);
    if (azArg[i] == nullptr) {
      fputs("null", out);
    } else if (isJsonNumber(azArg[i])) {
      fputs(azArg[i], out);
    } else {
      jsonString(out, azArg[i]);
    }
  }
  fputc('}', out);
}

// --- markdown and box: tables sized from all their rows -------------------------------

// Rows are held until the statement text ends, so that every column is as wide as its
// widest value. Past kHoldRows rows or kHoldBytes bytes the table is drawn with the
// widths found so far and later rows stream, a value too long for its column cut and
// marked with an ellipsis.
static constexpr size_t kHoldRows = 10000;
static constexpr size_t kHoldBytes = 16u << 20;

struct HeldTable {
  ShellState *owner = nullptr;
  std::vector<std::string> names;
  std::vector<std::vector<std::string>> rows;
  std::vector<std::vector<char>> numeric;  // right-aligned in box mode
  std::vector<size_t> width;
  size_t bytes = 0;
  bool streaming = false;  // the header is out; rows go straight to the output
};
static HeldTable gHeld;

// Display width: one column per UTF-8 character.
static size_t displayWidth(const std::string &z) {
  size_t n = 0;
  for (unsigned char c : z) n += (c & 0xc0) != 0x80;
  return n;
}

// A value as a table cell shows it: line breaks and tabs as \n, \r and \t, other control
// bytes as '?', and in markdown '|' escaped, so that one row stays one line.
static std::string cellText(const char *z, bool markdown) {
  std::string out;
  for (; *z; z++) {
    unsigned char c = (unsigned char)*z;
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += '?';
    } else if (c == '|' && markdown) {
      out += "\\|";
    } else {
      out += (char)c;
    }
  }
  return out;
}

// The first `width` display columns of z, the last replaced by an ellipsis when cut.
static std::string cutToWidth(const std::string &z, size_t width) {
  if (displayWidth(z) <= width) return z;
  std::string out;
  size_t n = 0;
  for (size_t i = 0; i < z.size(); i++) {
    unsigned char c = (unsigned char)z[i];
    if ((c & 0xc0) != 0x80) {
      if (n + 1 == width) break;
      n++;
    }
    out += z[i];
  }
  return out + (width > 0 ? "\u2026" : "");
}

static void putPadded(FILE *out, const std::string &z, size_t width, bool right) {
  size_t w = displayWidth(z);
  if (right) {
    for (size_t i = w; i < width; i++) fputc(' ', out);
  }
  fputs(z.c_str(), out);
  if (!right) {
    for (size_t i = w; i < width; i++) fputc(' ', out);
  }
}

static void boxRule(FILE *out, const std::vector<size_t> &width, const char *zLeft,
                    const char *zMid, const char *zRight) {
  fputs(zLeft, out);
  for (size_t i = 0; i < width.size(); i++) {
    if (i > 0) fputs(zMid, out);
    for (size_t j = 0; j < width[i] + 2; j++) fputs("\u2500", out);
  }
  fputs(zRight, out);
  fputc('\n', out);
}

static void tableRow(ShellState *p, const std::vector<std::string> &cells,
                     const std::vector<char> *numeric) {
  FILE *out = p->out;
  bool box = p->mode == MODE_BOX;
  const char *zBar = box ? "\u2502" : "|";
  for (size_t i = 0; i < gHeld.width.size(); i++) {
    fputs(zBar, out);
    fputc(' ', out);
    std::string z = cutToWidth(i < cells.size() ? cells[i] : std::string(), gHeld.width[i]);
    putPadded(out, z, gHeld.width[i], box && numeric != nullptr && (*numeric)[i]);
    fputc(' ', out);
  }
  fputs(zBar, out);
  fputc('\n', out);
}

static void tableHeader(ShellState *p) {
  FILE *out = p->out;
  if (p->mode == MODE_BOX) {
    boxRule(out, gHeld.width, "\u250c", "\u252c", "\u2510");
    tableRow(p, gHeld.names, nullptr);
    boxRule(out, gHeld.width, "\u251c", "\u253c", "\u2524");
  } else {
    tableRow(p, gHeld.names, nullptr);
    for (size_t i = 0; i < gHeld.width.size(); i++) {
      fputs("|", out);
      for (size_t j = 0; j < gHeld.width[i] + 2; j++) fputc('-', out);
    }
    fputs("|\n", out);
  }
}

static void flushHeld(ShellState *p) {
  if (!gHeld.streaming) {
    tableHeader(p);
    gHeld.streaming = true;
  }
  for (size_t r = 0; r < gHeld.rows.size(); r++) tableRow(p, gHeld.rows[r], &gHeld.numeric[r]);
  gHeld.rows.clear();
  gHeld.numeric.clear();
  gHeld.bytes = 0;
}

static void printTableMode(ShellState *p, int nArg, char **azArg, char **azCol) {
  bool markdown = p->mode == MODE_MARKDOWN;
  if (p->rowCount == 0 || gHeld.owner != p) {
    gHeld = HeldTable();
    gHeld.owner = p;
    for (int i = 0; i < nArg; i++) {
      gHeld.names.push_back(cellText(orEmpty(azCol[i]), markdown));
      gHeld.width.push_back(displayWidth(gHeld.names.back()));
    }
  }
  if (azArg == nullptr) return;
  std::vector<std::string> cells;
  std::vector<char> numeric;
  for (int i = 0; i < nArg; i++) {
    cells.push_back(cellText(orNull(p, azArg[i]), markdown));
    numeric.push_back(azArg[i] != nullptr && ombrexIsNumber(azArg[i]));
    if (!gHeld.streaming && (size_t)i < gHeld.width.size()) {
      size_t w = displayWidth(cells.back());
      if (w > gHeld.width[i]) gHeld.width[i] = w;
    }
    gHeld.bytes += cells.back().size();
  }
  if (gHeld.streaming) {
    tableRow(p, cells, &numeric);
    return;
  }
  gHeld.rows.push_back(std::move(cells));
  gHeld.numeric.push_back(std::move(numeric));
  if (gHeld.rows.size() >= kHoldRows || gHeld.bytes >= kHoldBytes) flushHeld(p);
}

void shellFinishResult(ShellState *p) {
  if (p->mode == MODE_JSON && p->rowCount > 0) {
    fputs("]\n", p->out);
  } else if ((p->mode == MODE_MARKDOWN || p->mode == MODE_BOX) && gHeld.owner == p &&
             p->rowCount > 0) {
    flushHeld(p);
    if (p->mode == MODE_BOX) boxRule(p->out, gHeld.width, "\u2514", "\u2534", "\u2518");
  }
  if (gHeld.owner == p) gHeld = HeldTable();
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
    case MODE_CSV:
      printCsvMode(p, nArg, azArg, azCol);
      break;
    case MODE_JSON:
      printJsonMode(p, nArg, azArg, azCol);
      if (azArg == nullptr) return 0;  // no row: no array to open
      break;
    case MODE_MARKDOWN:
    case MODE_BOX:
      printTableMode(p, nArg, azArg, azCol);
      break;
    default:
      return 0;
  }
  p->rowCount++;
  return 0;
}
