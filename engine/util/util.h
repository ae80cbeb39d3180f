// Memory and string helpers used by every layer of the engine.
//
// Allocation failure is never raised at the point of failure: the helper returns
// null and adds one to the calling thread's counter ombrex_malloc_failed. The parser,
// compiler, virtual machine and library interface test ombrexMallocFailed() at their
// checkpoints and turn it into OMBREX_NOMEM. A failure belongs to the library call
// that met it: each call (open, compile, step, reset, finalize, close) runs inside a
// ApiCallScope, so the next call, and every other connection, starts clean.
// All blocks come from the runtime heap, so any of them may be released with
// ombrexFree or, by an application, with ombrex_freemem.
// Threading: stateless except for the per-thread failure words; safe from any thread.
// Destructors (ombrexFree) accept null.
#ifndef OMBREX_UTIL_H
#define OMBREX_UTIL_H

#include <stddef.h>

#include "ombrex.h"


// The engine's thread-local words use the initial-exec model: a handful of bytes of the
// static TLS block, reached without a call on every allocation and library call (the
// default model for a shared library calls the runtime's TLS lookup each time).
#define OMBREX_TLS thread_local __attribute__((tls_model("initial-exec")))

extern "C" {
// Number of failed allocations on the calling thread; the engine never clears it
// (tests read it, and may reset it between runs).
extern OMBREX_TLS int ombrex_malloc_failed;
}

// The value ombrex_malloc_failed had when the library call now running on this
// thread began (0 outside any call, so code driven directly sees every failure).
extern OMBREX_TLS int ombrexMallocFailedBase;

// Whether an allocation has failed during the library call running on this thread.
inline bool ombrexMallocFailed() { return ombrex_malloc_failed != ombrexMallocFailedBase; }

// Brackets one library call on connection conn (null: a connection being opened).
// The outermost call on a thread marks where its machine stack begins, for
// ombrexStackUsed. The call sees only the allocation failures that happen inside it. A call nested inside another
// on the same connection (the schema loader's statements, VACUUM's) or opening a new
// one hands its failures on to the outer call, which reports them; a nested call on a
// different connection (a user function using a second connection) keeps them, so the
// outer statement never notices.
// Bytes of machine stack used so far by the library calls running on this thread,
// counted from the outermost one (0 outside any call, so code driven directly is not
// measured). The compiler's nesting levels (selects, triggers) check it against
// OMBREX_STACK_BUDGET, so that a statement can never exhaust a small thread stack.
size_t ombrexStackUsed();
constexpr size_t OMBREX_STACK_BUDGET = 256 * 1024;

class ApiCallScope {
 public:
  explicit ApiCallScope(const void *conn);
  ~ApiCallScope();
  // Names the connection that a call begun with null has just created.
  // REQUIRES: this is the innermost scope of the thread.
  void adopt(const void *conn);
  ApiCallScope(const ApiCallScope &) = delete;
  ApiCallScope &operator=(const ApiCallScope &) = delete;

 private:
  const void *savedConn_;
  int savedBase_;
  int entryCount_;
  bool foreign_;
};

// Folds ASCII 'A'..'Z' to 'a'..'z'; every other byte maps to itself.
extern const unsigned char ombrexUpperToLower[256];

// Returns: a zero-filled block of n bytes, or null (a failure is counted when n > 0).
// Caller frees with: ombrexFree.
void *ombrexMalloc(long long n);
// As ombrexMalloc but the block is not cleared.
void *ombrexMallocRaw(long long n);
void ombrexFree(void *p);
// p null: as ombrexMalloc(n). n == 0: frees p, returns null, counts nothing.
// On failure: returns null, counts a failure and p stays allocated.
void *ombrexRealloc(void *p, long long n);
// As ombrexRealloc, but a failure is not counted in ombrex_malloc_failed: for blocks
// built for the application (the exported formatting wrappers), whose failure is the
// application's business, not the engine's.
void *ombrexReallocUncounted(void *p, long long n);
// Returns: a heap copy of z, or null (z null, or out of memory).
char *ombrexStrDup(const char *z);
// Returns: n bytes of z (zero bytes included) plus a terminator; null for a null z.
char *ombrexStrNDup(const char *z, int n);

// Concatenates the strings up to a null pointer into a new block stored in *pz,
// freeing what *pz held. A null pz does nothing. On failure *pz is null.
void ombrexSetString(char **pz, const char *zFirst, ...);
// As ombrexSetString with (string, int length) pairs ended by a null string; a length
// <= 0 means the whole string.
void ombrexSetNString(char **pz, ...);


// Removes SQL quotes ('...', "...", [...]) in place; doubled quotes become one.
void ombrexDequote(char *z);

// Case-insensitive hash of the first n bytes (n <= 0: the whole string); never negative.
int ombrexHashNoCase(const char *z, int n);

// ASCII-only character classes; the engine never uses the locale-dependent ones.
inline bool ombrexIsSpace(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '\v';
}
inline bool ombrexIsDigit(int c) { return c >= '0' && c <= '9'; }
inline bool ombrexIsAlpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline int ombrexToLower(int c) { return ombrexUpperToLower[(unsigned char)c]; }
inline int ombrexToUpper(int c) { return (c >= 'a' && c <= 'z') ? c - 32 : c; }

// ---------------------------------------------------------------------------
// Value comparison
//
// Every stored value is a zero-terminated text or NULL (a null pointer). These
// routines give such texts their meaning and order: the numeric-text test and its
// conversion, the numeric-aware value order, the sorter's multi-field key order, the
// order-preserving text of a real used in every index key, the 32-bit literal test and
// the GLOB and LIKE matchers. Digits are '0'..'9' only. Stateless, any thread.

// ombrexIsNumber (ombrex.h) answers 1 for: optional sign, digits, optionally "."
// and digits, optionally e/E, optional sign and digits; nothing before or after. The
// texts "Inf", "+Inf" and "-Inf" (an infinite real's text) are numbers too.

// Returns: the real value of the longest numeric-looking prefix of z (0.0 when there
// is none), computed in extended precision; an infinity for a whole text "Inf",
// "+Inf" or "-Inf". *pzEnd (when given) receives the position after the last
// character used.
double ombrexAtoF(const char *z, const char **pzEnd);
// Returns: <0, 0, >0. NULL (null) first (two nulls give -1), then numbers by value,
// then other texts by their unsigned bytes.
int ombrexCompare(const char *zA, const char *zB);
// Compares two sorter keys (fields of a letter "+", "-", "A" or "D", the text and a
// zero byte, or "N" and a zero byte for NULL; a final zero byte). Returns: <0, 0, >0.
int ombrexSortCompare(const char *zA, const char *zB);
// Bytes ombrexRealToSortable may write, zero byte included.
constexpr int SORTABLE_REAL_SIZE = 14;
// Writes the order-preserving text of r into z (at least SORTABLE_REAL_SIZE bytes):
// byte comparison of two outputs orders them as the numbers.
void ombrexRealToSortable(double r, char *z);
// Returns: 1 when the integer literal z (one optional sign) fits in 32 bits.
int ombrexFitsIn32Bits(const char *z);
// Returns: 1 when zString matches the GLOB pattern (case-sensitive, *, ?, [...]).
int ombrexGlobCompare(const unsigned char *zPattern, const unsigned char *zString);
// Returns: 1 when zString matches the LIKE pattern (%, _, ASCII case folding).
int ombrexLikeCompare(const unsigned char *zPattern, const unsigned char *zString);

#endif  // OMBREX_UTIL_H
