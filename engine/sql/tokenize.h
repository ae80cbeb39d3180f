// The tokenizer: cuts SQL text into tokens for the statement driver (parse.h), looks up
// keywords, and answers ombrex_complete (declared in ombrex.h) for the shell.
//
// Text is 8-bit and zero-terminated; a token never covers the terminating zero, and
// no function here reads past it, whatever the bytes before it.
// Threading: the keyword index is built once per process, at the first lookup, under
// the OS layer's process-wide lock; after that everything here is read-only and safe
// from any thread. The scanner and ombrex_complete keep no state between calls.
#ifndef OMBREX_TOKENIZE_H
#define OMBREX_TOKENIZE_H

#include "sql/tokens.h"

// Scans the token that starts at z.
// REQUIRES: z[0] is not the terminating zero.
// Returns: the token's length in bytes (at least 1, never covering the terminator);
// its code (a TK_ value) is stored in *pTokenType.
int ombrexGetToken(const unsigned char *z, int *pTokenType);

// Returns: the token code of the keyword spelled by exactly the n bytes at z, compared
// case-insensitively, or TK_IDENTIFIER when they spell no keyword. n may be any length.
int ombrexKeywordCode(const char *z, int n);

#endif  // OMBREX_TOKENIZE_H
