// Fuzz target: the tokenizer and ombrex_complete over arbitrary bytes. The input
// becomes a zero-terminated text in a block of exactly its size plus one, so the
// address sanitizer catches any read past the terminator; every token must have a
// length of at least 1 and end at or before the terminator, and a keyword lookup of
// an identifier's bytes must agree with the scanner.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "ombrex.h"
#include "sql/tokenize.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  unsigned char *z = (unsigned char *)malloc(size + 1);
  if (!z) return 0;
  memcpy(z, data, size);
  z[size] = 0;
  size_t len = strlen((const char *)z);
  size_t i = 0;
  while (z[i] != 0) {
    int type = -1;
    int n = ombrexGetToken(z + i, &type);
    if (n < 1 || i + (size_t)n > len || type < 0 || type > TK_INDEX) abort();
    int c = z[i];
    bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 128;
    if (word && ombrexKeywordCode((const char *)z + i, n) != type) abort();
    i += (size_t)n;
  }
  int complete = ombrex_complete((const char *)z);
  if (complete != 0 && complete != 1) abort();
  free(z);
  return 0;
}
