// The engine's own formatting engine: every message, generated SQL text and number
// to text conversion of the engine goes through it. Beside the usual conversions
// (d i u o x X p c s f e E g G n %) it knows %q (doubles single quotes), %Q (the same
// inside quotes, NULL for a null pointer) and, for the engine only, %z (a string
// freed with ombrexFree after use), %T (a Token's text) and %S (a SrcList entry given
// as two arguments, the list and an index: "db.table" or "table"). %T and %S print
// records of the parse tree, which the compiler describes to the formatter through a
// FormatRecords (ombrexParseTreeRecords, sql/build.h); without one they are not
// conversions and print themselves.
// Integers are 32-bit ints ('l' is accepted and ignored); reals are doubles printed
// with at most 16 significant digits by the engine's own digit generation.
//
// The exported wrappers (ombrex_mprintf, ombrex_vmprintf, ombrex_snprintf, the
// exec and get_table variants) are declared in ombrex.h; they refuse %z %T %S, which
// print themselves.
// Threading: stateless; safe from any thread.
#ifndef OMBREX_PRINTF_H
#define OMBREX_PRINTF_H

#include <stdarg.h>

// Receives each piece of output: (argument, text, length). Pieces are not terminated.
typedef void (*ombrexFormatConsumer)(void *pArg, const char *z, int n);

// How %T and %S print their arguments: each sends the text to the consumer in pieces
// and returns the number of characters sent. token gets the (non-null) %T argument;
// fromItem the (non-null) list and the index of %S.
struct FormatRecords {
  int (*token)(const void *pToken, ombrexFormatConsumer xConsumer, void *pArg);
  int (*fromItem)(const void *pList, int k, ombrexFormatConsumer xConsumer, void *pArg);
};

// Formats zFormat with ap, sending the output to xConsumer in pieces (the first piece
// is always empty). bExtended allows %z, and with pRecords also %T and %S.
// Returns: the number of characters produced, or -1 when the format ends in a lone
// '%' or the block for a long %q/%Q text could not be allocated (output stops there).
int ombrexFormat(ombrexFormatConsumer xConsumer, void *pArg, int bExtended,
                 const FormatRecords *pRecords, const char *zFormat, va_list ap);

// Returns: a new heap string with the formatted text (all conversions, %z included),
// or null when out of memory (ombrex_malloc_failed is raised).
// Caller frees with: ombrexFree.
char *ombrexMPrintf(const char *zFormat, ...);
char *ombrexVMPrintf(const char *zFormat, va_list ap);
// As ombrexVMPrintf, with %T and %S printed through pRecords.
char *ombrexVMPrintfRecords(const FormatRecords *pRecords, const char *zFormat, va_list ap);

#endif  // OMBREX_PRINTF_H
