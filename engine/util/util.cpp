// Memory and string helpers, and the library's version words and result-code
// messages (every layer reports through them).
#include "util/util.h"

#include <float.h>
#include <math.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "util/testhooks.h"

extern "C" {
OMBREX_TLS int ombrex_malloc_failed = 0;

const char ombrex_version[] = "2.8.15";
const char ombrex_encoding[] = "iso8859";

const char *ombrex_error_string(int rc) {
  static const char *const kMessages[] = {
      "not an error",
      "SQL logic error or missing database",
      "internal Ombrex implementation flaw",
      "access permission denied",
      "callback requested query abort",
      "database is locked",
      "database table is locked",
      "out of memory",
      "attempt to write a readonly database",
      "interrupted",
      "disk I/O error",
      "database disk image is malformed",
      "table or record not found",
      "database is full",
      "unable to open database file",
      "database locking protocol failure",
      "table contains no data",
      "database schema has changed",
      "too much data for one table row",
      "constraint failed",
      "datatype mismatch",
      "library routine called out of sequence",
      "kernel lacks large file support",
      "authorization denied",
      "auxiliary database format error",
      "bind index out of range",
      "file is encrypted or is not a database",
  };
  static_assert(sizeof(kMessages) / sizeof(kMessages[0]) == OMBREX_NOTADB + 1);
  if (rc < 0 || rc > OMBREX_NOTADB) return "unknown error";
  return kMessages[rc];
}
}  // extern "C"
OMBREX_TLS int ombrexMallocFailedBase = 0;

// The connection of the innermost library call running on this thread, and how deep
// the calls are nested.
static OMBREX_TLS const void *scopeConn = nullptr;
static OMBREX_TLS int scopeDepth = 0;
// Frame address of the outermost call's scope; 0 outside any call. The stack grows
// downward on every platform the engine runs on.
static OMBREX_TLS uintptr_t stackBase = 0;

size_t ombrexStackUsed() {
  uintptr_t here = (uintptr_t)__builtin_frame_address(0);
  return stackBase > here ? (size_t)(stackBase - here) : 0;
}

ApiCallScope::ApiCallScope(const void *conn)
    : savedConn_(scopeConn),
      savedBase_(ombrexMallocFailedBase),
      entryCount_(ombrex_malloc_failed),
      foreign_(scopeDepth > 0 && conn != nullptr && conn != scopeConn) {
  if (scopeDepth == 0) stackBase = (uintptr_t)__builtin_frame_address(0);
  scopeDepth++;
  if (conn != nullptr || scopeDepth == 1) scopeConn = conn;
  ombrexMallocFailedBase = ombrex_malloc_failed;
}

void ApiCallScope::adopt(const void *conn) { scopeConn = conn; }

ApiCallScope::~ApiCallScope() {
  scopeDepth--;
  scopeConn = savedConn_;
  if (scopeDepth == 0) {
    ombrexMallocFailedBase = 0;
    stackBase = 0;
  } else if (foreign_) {
    // The failures of a call on another connection are that call's alone.
    ombrexMallocFailedBase = savedBase_ + (ombrex_malloc_failed - entryCount_);
  } else {
    ombrexMallocFailedBase = savedBase_;
  }
}

const unsigned char ombrexUpperToLower[256] = {
#define R8(b) b, b + 1, b + 2, b + 3, b + 4, b + 5, b + 6, b + 7
    R8(0),   R8(8),   R8(16),  R8(24),  R8(32),  R8(40),  R8(48),  R8(56),
    64,      97,      98,      99,      100,     101,     102,     103,
    104,     105,     106,     107,     108,     109,     110,     111,
    112,     113,     114,     115,     116,     117,     118,     119,
    120,     121,     122,     91,      92,      93,      94,      95,
    R8(96),  R8(104), R8(112), R8(120), R8(128), R8(136), R8(144), R8(152),
    R8(160), R8(168), R8(176), R8(184), R8(192), R8(200), R8(208), R8(216),
    R8(224), R8(232), R8(240), R8(248)
#undef R8
};
static_assert(sizeof(ombrexUpperToLower) == 256);

// Fault injection: when ombrexTestFailAt is positive, the allocation that brings the
// countdown to zero fails. Only the test build sets it; production leaves it 0.
int ombrexTestMallocCountdown = 0;
long long ombrexTestMallocOutstanding = 0;

static bool injectFailure() {
  if (ombrexTestMallocCountdown > 0) {
    if (--ombrexTestMallocCountdown == 0) return true;
  }
  return false;
}

// Blocks come straight from the C library with no header of their own: the count of
// outstanding blocks (for leak checks) needs no per-block size, and a header would
// push many small blocks (tree nodes, undo records) into the next size class.
static void *rawAlloc(size_t n, bool zero) {
  if (injectFailure()) return nullptr;
  void *p = zero ? calloc(1, n) : malloc(n);
  if (p == nullptr) return nullptr;
  ombrexTestMallocOutstanding++;
  return p;
}

void *ombrexMalloc(long long n) {
  if (n <= 0) return nullptr;
  void *p = rawAlloc((size_t)n, true);
  if (p == nullptr) ombrex_malloc_failed++;
  return p;
}

void *ombrexMallocRaw(long long n) {
  if (n <= 0) return nullptr;
  void *p = rawAlloc((size_t)n, false);
  if (p == nullptr) ombrex_malloc_failed++;
  return p;
}

void ombrexFree(void *p) {
  if (p == nullptr) return;
  ombrexTestMallocOutstanding--;
  free(p);
}

// Resizes a block (null p: allocates a zero-filled one) without counting a failure.
static void *resizeBlock(void *p, long long n) {
  if (p == nullptr) return n > 0 ? rawAlloc((size_t)n, true) : nullptr;
  if (n <= 0) {
    ombrexFree(p);
    return nullptr;
  }
  if (injectFailure()) return nullptr;
  return realloc(p, (size_t)n);
}

void *ombrexRealloc(void *p, long long n) {
  void *q = resizeBlock(p, n);
  if (q == nullptr && n > 0) ombrex_malloc_failed++;
  return q;
}

void *ombrexReallocUncounted(void *p, long long n) { return resizeBlock(p, n); }

extern "C" void ombrex_freemem(void *p) { ombrexFree(p); }

char *ombrexStrDup(const char *z) {
  if (z == nullptr) return nullptr;
  size_t n = strlen(z) + 1;
  char *p = (char *)ombrexMallocRaw((long long)n);
  if (p) memcpy(p, z, n);
  return p;
}

char *ombrexStrNDup(const char *z, int n) {
  if (z == nullptr) return nullptr;
  if (n < 0) n = 0;
  char *p = (char *)ombrexMallocRaw((long long)n + 1);
  if (p) {
    memcpy(p, z, (size_t)n);
    p[n] = 0;
  }
  return p;
}

void ombrexSetString(char **pz, const char *zFirst, ...) {
  if (pz == nullptr) return;
  va_list ap;
  size_t nByte = strlen(zFirst) + 1;
  va_start(ap, zFirst);
  for (const char *z = va_arg(ap, const char *); z; z = va_arg(ap, const char *)) nByte += strlen(z);
  va_end(ap);
  ombrexFree(*pz);
  char *zResult = (char *)ombrexMallocRaw((long long)nByte);
  *pz = zResult;
  if (zResult == nullptr) return;
  size_t n = strlen(zFirst);
  memcpy(zResult, zFirst, n);
  zResult += n;
  va_start(ap, zFirst);
  for (const char *z = va_arg(ap, const char *); z; z = va_arg(ap, const char *)) {
    n = strlen(z);
    memcpy(zResult, z, n);
    zResult += n;
  }
  va_end(ap);
  *zResult = 0;
}

void ombrexSetNString(char **pz, ...) {
  if (pz == nullptr) return;
  va_list ap;
  long long nByte = 0;
  va_start(ap, pz);
  for (const char *z = va_arg(ap, const char *); z; z = va_arg(ap, const char *)) {
    int n = va_arg(ap, int);
    nByte += n <= 0 ? (long long)strlen(z) : n;
  }
  va_end(ap);
  ombrexFree(*pz);
  char *zResult = (char *)ombrexMalloc(nByte + 1);
  *pz = zResult;
  if (zResult == nullptr) return;
  va_start(ap, pz);
  for (const char *z = va_arg(ap, const char *); z; z = va_arg(ap, const char *)) {
    int n = va_arg(ap, int);
    if (n <= 0) n = (int)strlen(z);
    // Bounded copy: a piece shorter than its length ends at its zero byte and the
    // rest of its span stays zero (the block is zero-filled).
    size_t k = strnlen(z, (size_t)n);
    memcpy(zResult, z, k);
    zResult += n;
  }
  va_end(ap);
  *zResult = 0;
}

void ombrexDequote(char *z) {
  if (z == nullptr) return;
  char quote = z[0];
  switch (quote) {
    case '\'': break;
    case '"': break;
    case '[': quote = ']'; break;
    default: return;
  }
  int j = 0;
  for (int i = 1; z[i]; i++) {
    if (z[i] == quote) {
      if (z[i + 1] == quote) {
        z[j++] = quote;
        i++;
      } else {
        z[j] = 0;
        return;
      }
    } else {
      z[j++] = z[i];
    }
  }
  z[j] = 0;
}

extern "C" int ombrexStrICmp(const char *zLeft, const char *zRight) {
  const unsigned char *a = (const unsigned char *)zLeft;
  const unsigned char *b = (const unsigned char *)zRight;
  while (*a != 0 && ombrexUpperToLower[*a] == ombrexUpperToLower[*b]) {
    a++;
    b++;
  }
  return (int)ombrexUpperToLower[*a] - (int)ombrexUpperToLower[*b];
}

extern "C" int ombrexStrNICmp(const char *zLeft, const char *zRight, int n) {
  const unsigned char *a = (const unsigned char *)zLeft;
  const unsigned char *b = (const unsigned char *)zRight;
  while (n-- > 0 && *a != 0 && ombrexUpperToLower[*a] == ombrexUpperToLower[*b]) {
    a++;
    b++;
  }
  return n < 0 ? 0 : (int)ombrexUpperToLower[*a] - (int)ombrexUpperToLower[*b];
}

int ombrexHashNoCase(const char *z, int n) {
  unsigned int h = 0;
  const unsigned char *p = (const unsigned char *)z;
  if (n <= 0) n = (int)strlen(z);
  while (n-- > 0) h = (h << 3) ^ h ^ ombrexUpperToLower[*p++];
  return (int)(h & 0x7fffffff);
}

// ---------------------------------------------------------------------------
// Value comparison

// Returns: 1 when z, after an optional sign, is exactly "Inf": the text an infinite
// real prints as, which reads back as that infinity.
static int isInfinityText(const char *z) {
  if (*z == '-' || *z == '+') z++;
  return z[0] == 'I' && z[1] == 'n' && z[2] == 'f' && z[3] == 0;
}

extern "C" int ombrexIsNumber(const char *z) {
  if (isInfinityText(z)) return 1;
  if (*z == '-' || *z == '+') z++;
  if (!ombrexIsDigit(*z)) return 0;
  while (ombrexIsDigit(*z)) z++;
  if (*z == '.') {
    z++;
    if (!ombrexIsDigit(*z)) return 0;
    while (ombrexIsDigit(*z)) z++;
  }
  if (*z == 'e' || *z == 'E') {
    z++;
    if (*z == '-' || *z == '+') z++;
    if (!ombrexIsDigit(*z)) return 0;
    while (ombrexIsDigit(*z)) z++;
  }
  return *z == 0;
}

// Extended precision (a 64-bit significand) keeps decimal texts of up to 19 digits
// exact before the single rounding to double at the end.
double ombrexAtoF(const char *z, const char **pzEnd) {
  if (isInfinityText(z)) {
    if (pzEnd) *pzEnd = z + strlen(z);
    return *z == '-' ? -HUGE_VAL : HUGE_VAL;
  }
  // An integer of up to 19 digits, not followed by a fraction or an exponent, is exact
  // in 64 bits: one conversion to double rounds it as the general path below does.
  {
    const char *p = z + (*z == '-' || *z == '+');
    uint64_t u = 0;
    int n = 0;
    while (n < 19 && ombrexIsDigit(p[n])) {
      u = u * 10 + (uint64_t)(p[n] - '0');
      n++;
    }
    if (n > 0 && !ombrexIsDigit(p[n]) && p[n] != '.' && p[n] != 'e' && p[n] != 'E') {
      if (pzEnd) *pzEnd = p + n;
      double d = (double)u;
      return *z == '-' ? -d : d;
    }
  }
  int negative = 0;
  long double v = 0.0L;
  if (*z == '-') {
    negative = 1;
    z++;
  } else if (*z == '+') {
    z++;
  }
  while (ombrexIsDigit(*z)) {
    v = v * 10.0L + (*z - '0');
    z++;
  }
  if (*z == '.') {
    long double divisor = 1.0L;
    z++;
    while (ombrexIsDigit(*z)) {
      v = v * 10.0L + (*z - '0');
      divisor *= 10.0L;
      z++;
    }
    v = v / divisor;
  }
  if (*z == 'e' || *z == 'E') {
    int esign = 1;
    int n = 0;
    long double scale = 1.0L;
    z++;
    if (*z == '-') {
      esign = -1;
      z++;
    } else if (*z == '+') {
      z++;
    }
    while (ombrexIsDigit(*z)) {
      // Saturate instead of overflowing: any exponent this large already gives 0 or
      // an infinity.
      if (n < 100000) n = n * 10 + (*z - '0');
      z++;
    }
    while (n >= 64) {
      scale *= 1e64L;
      n -= 64;
    }
    while (n >= 16) {
      scale *= 1e16L;
      n -= 16;
    }
    while (n >= 4) {
      scale *= 1e4L;
      n -= 4;
    }
    while (n >= 1) {
      scale *= 10.0L;
      n -= 1;
    }
    if (esign < 0) {
      v = v / scale;
    } else {
      v = v * scale;
    }
  }
  if (pzEnd) *pzEnd = z;
  if (negative) v = -v;
  return (double)v;
}

static int compareBytes(const char *zA, const char *zB) { return strcmp(zA, zB); }

// Reads a text made only of an optional sign and 1 to 15 digits, whose value a double
// holds exactly. Returns: true with *pValue set, else false (any other text).
static bool readShortInteger(const char *z, long long *pValue) {
  int negative = *z == '-';
  if (*z == '-' || *z == '+') z++;
  long long v = 0;
  int n = 0;
  for (; ombrexIsDigit(z[n]); n++) {
    if (n == 15) return false;
    v = v * 10 + (z[n] - '0');
  }
  if (n == 0 || z[n] != 0) return false;
  *pValue = negative ? -v : v;
  return true;
}

// Numeric-aware order of two non-null texts.
static int compareTexts(const char *zA, const char *zB) {
  // Integer texts are the common case of sorting and comparing: their order is the
  // order of their real values, found without the conversion below.
  long long iA, iB;
  if (readShortInteger(zA, &iA) && readShortInteger(zB, &iB)) {
    return iA < iB ? -1 : (iA > iB ? 1 : 0);
  }
  int aNum = ombrexIsNumber(zA);
  int bNum = ombrexIsNumber(zB);
  if (aNum && !bNum) return -1;
  if (bNum && !aNum) return +1;
  if (aNum) {
    double a = ombrexAtoF(zA, nullptr);
    double b = ombrexAtoF(zB, nullptr);
    if (a < b) return -1;
    if (a > b) return +1;
    return 0;
  }
  return compareBytes(zA, zB);
}

int ombrexCompare(const char *zA, const char *zB) {
  if (zA == nullptr) return -1;
  if (zB == nullptr) return +1;
  return compareTexts(zA, zB);
}

int ombrexSortCompare(const char *zA, const char *zB) {
  int r = 0;
  char dir = 0;
  while (zA[0] != 0 && zB[0] != 0) {
    if (zA[0] == 'N' || zB[0] == 'N') {
      if (zA[0] == zB[0]) {
        zA += 2;
        zB += 2;
        continue;
      }
      if (zA[0] == 'N') {
        dir = zB[0];
        r = -1;
      } else {
        dir = zA[0];
        r = +1;
      }
      break;
    }
    dir = zA[0];
    if (dir == 'A' || dir == 'D') {
      r = compareBytes(zA + 1, zB + 1);
    } else {
      r = compareTexts(zA + 1, zB + 1);
    }
    if (r != 0) break;
    zA += strlen(zA + 1) + 2;
    zB += strlen(zB + 1) + 2;
  }
  if (dir == '-' || dir == 'D') r = -r;
  return r;
}

// Digit values 0..63; the byte values rise with the digit values.
static const char kSortableDigits[] =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz|~";
static_assert(sizeof(kSortableDigits) == 65, "64 sortable digits");

// Layout: sign ('-' or '0'), two base-64 digits of the biased base-64 exponent, up to
// ten base-64 mantissa digits, a zero byte. The mantissa m = 1/2 +- r, with r scaled
// by powers of 64 into [1/128, 1/2), needs up to 59 significant bits below the binary
// point. For finite values it is kept as a 64-bit binary fraction, where every step is
// exact integer work; infinities and NaN take the long double path below.
static void realToSortableNonFinite(double x, char *z) {
  static_assert(LDBL_MANT_DIG >= 64,
                "the sortable form needs a 64-bit significand");
  int negative = x < 0.0;
  long double r = negative ? -(long double)x : (long double)x;
  int e = 0;
  int i = 0;
  z[i++] = negative ? '-' : '0';
  if (r == 0.0L) {
    e = -1024;
  } else if (r < 1.0L / 128) {
    while (r < 1.0L / 128 && e > -1024) {
      r *= 64;
      e--;
    }
  } else if (r >= 0.5L) {
    while (r >= 0.5L && e < 1023) {
      r /= 64;
      e++;
    }
  }
  long double m;
  if (negative) {
    e = -e;
    m = 0.5L - r;
  } else {
    m = 0.5L + r;
  }
  int E = e + 1024;
  if (E >= 2048 || m >= 1.0L) {
    memcpy(z + i, "~~~~~~~~~~~~", 12);
    z[i + 12] = 0;
    return;
  }
  z[i++] = kSortableDigits[(E / 64) % 64];
  z[i++] = kSortableDigits[E % 64];
  for (int n = 0; n < 10 && m > 0.0L; n++) {
    m *= 64;
    int d = (int)m;
    z[i++] = kSortableDigits[d & 63];
    m -= d;
  }
  z[i] = 0;
}

void ombrexRealToSortable(double x, char *z) {
  if (!(x - x == 0.0)) {  // infinite or NaN
    realToSortableNonFinite(x, z);
    return;
  }
  int negative = x < 0.0;
  double r = negative ? -x : x;
  int e = 0;
  int i = 0;
  z[i++] = negative ? '-' : '0';
  // Scaling by powers of two is exact in a double: no result leaves the normal range.
  if (r == 0.0) {
    e = -1024;
  } else if (r < 1.0 / 128) {
    while (r < 1.0 / 128) {
      r *= 64;
      e--;
    }
  } else if (r >= 0.5) {
    while (r >= 0.5) {
      r *= 1.0 / 64;
      e++;
    }
  }
  // r * 2^64 is an integer below 2^63: r's lowest bit is at least 2^-59.
  uint64_t scaled = (uint64_t)(r * 18446744073709551616.0);
  uint64_t m = negative ? (UINT64_C(1) << 63) - scaled : (UINT64_C(1) << 63) + scaled;
  if (negative) e = -e;
  int E = e + 1024;
  z[i++] = kSortableDigits[(E / 64) % 64];
  z[i++] = kSortableDigits[E % 64];
  for (int n = 0; n < 10 && m != 0; n++) {
    z[i++] = kSortableDigits[m >> 58];
    m <<= 6;
  }
  z[i] = 0;
}

int ombrexFitsIn32Bits(const char *z) {
  if (*z == '-' || *z == '+') z++;
  int n = 0;
  while (ombrexIsDigit(z[n])) n++;
  if (n < 10) return 1;
  if (n > 10) return 0;
  return strncmp(z, "2147483647", 10) <= 0;
}

// Matches one GLOB character class starting at zPattern ('['), against byte c.
// Returns: the position after the closing ']' when c is accepted, zPattern itself when
// it is not, and null when the class is never closed.
static const unsigned char *matchClass(const unsigned char *zPattern, unsigned c) {
  const unsigned char *z = zPattern + 1;
  int invert = 0;
  int seen = 0;
  int prior = -1;  // last single member, -1 when none or when it ended a range
  if (*z == '^') {
    invert = 1;
    z++;
  }
  if (*z == ']') {
    if (c == ']') seen = 1;
    prior = ']';
    z++;
  }
  while (*z != 0 && *z != ']') {
    if (*z == '-' && prior >= 0 && z[1] != 0 && z[1] != ']') {
      if ((unsigned)prior <= c && c <= z[1]) seen = 1;
      prior = -1;
      z += 2;
    } else {
      if (c == *z) seen = 1;
      prior = *z;
      z++;
    }
  }
  if (*z == 0) return nullptr;
  return (seen ^ invert) ? z + 1 : zPattern;
}

// Both matchers use the iterative wildcard walk: every pattern element other than the
// wildcard consumes exactly one byte, so on a mismatch only the most recent wildcard
// needs to be retried one byte further. That gives the same answers as trying every
// split of the text, in O(pattern x text) time and constant stack.
// `star` is the wildcard that matches any run of bytes; element(p, c)
// tells what the pattern element at p (neither `star` nor the end) does with text byte
// c: the pattern position after the element when it matches, p itself when it does not,
// or null when the pattern can never match.
template <class Element>
static int wildcardMatch(const unsigned char *zPattern, const unsigned char *zString,
                         unsigned char star, Element element) {
  const unsigned char *p = zPattern;
  const unsigned char *s = zString;
  const unsigned char *starP = nullptr;  // pattern position after the last wildcard
  const unsigned char *starS = nullptr;  // text position that the wildcard was tried up to
  for (;;) {
    if (*p == star) {
      while (*p == star) p++;
      starP = p;
      starS = s;
      continue;
    }
    if (*s == 0) {
      // A wildcard matches the empty rest; anything else needs a byte.
      while (*p == star) p++;
      return *p == 0;
    }
    const unsigned char *next = element(p, *s);
    if (next == nullptr) return 0;
    if (next != p) {
      p = next;
      s++;
    } else if (starP != nullptr) {
      p = starP;
      s = ++starS;
    } else {
      return 0;
    }
  }
}

int ombrexGlobCompare(const unsigned char *zPattern, const unsigned char *zString) {
  return wildcardMatch(zPattern, zString, '*',
                       [](const unsigned char *p, unsigned char c) -> const unsigned char * {
                         if (*p == '?') return p + 1;
                         if (*p == '[') return matchClass(p, c);  // null: unclosed class
                         return *p != 0 && *p == c ? p + 1 : p;
                       });
}

// Whether the folded text contains the folded n bytes at zLit somewhere.
// The places where the first byte matches are found eight text bytes at a time: for a
// letter, bit 0x20 is set in every text byte (which folds exactly its two cases onto
// it); any other byte is looked for as itself. Each place found is then checked
// through the folding table.
static int foldedContains(const unsigned char *zString, const unsigned char *zLit, size_t n) {
  const unsigned char first = ombrexUpperToLower[zLit[0]];
  const size_t len = strlen((const char *)zString);
  if (len < n) return 0;
  const size_t lastStart = len - n;
  const bool isLetter = first >= 'a' && first <= 'z';
  const uint64_t lows = 0x7f7f7f7f7f7f7f7full;
  const uint64_t fold = isLetter ? 0x2020202020202020ull : 0;
  const uint64_t want = 0x0101010101010101ull * first;
  for (size_t pos = 0; pos <= lastStart; pos += 8) {
    size_t span = lastStart - pos + 1;
    if (span > 8) span = 8;
    // Byte k of the group in bits 8k..8k+7 (missing bytes are 0, which never matches).
    const unsigned char *g = zString + pos;
    uint64_t w = 0;
    if (span == 8) {
      for (int k = 0; k < 8; k++) w |= (uint64_t)g[k] << (8 * k);
    } else {
      for (size_t k = 0; k < span; k++) w |= (uint64_t)g[k] << (8 * k);
    }
    uint64_t x = (w | fold) ^ want;  // zero bytes where the first byte matches
    // Bit 7 of byte k set exactly when byte k of x is zero (no carry between bytes).
    uint64_t z = ~(((x & lows) + lows) | x | lows);
    while (z != 0) {
      size_t k = (size_t)__builtin_ctzll(z) >> 3;
      z &= z - 1;
      if (k >= span) break;
      const unsigned char *s = g + k;
      size_t i = 1;
      while (i < n && ombrexUpperToLower[s[i]] == ombrexUpperToLower[zLit[i]]) i++;
      if (i == n && ombrexUpperToLower[s[0]] == first) return 1;
    }
  }
  return 0;
}

int ombrexLikeCompare(const unsigned char *zPattern, const unsigned char *zString) {
  // "%text%" (wildcards only around one run without "_"): every element of the run
  // consumes one byte, so the match is a folded substring search.
  if (zPattern[0] == '%') {
    const unsigned char *a = zPattern;
    while (*a == '%') a++;
    const unsigned char *b = a;
    while (*b && *b != '%' && *b != '_') b++;
    const unsigned char *e = b;
    while (*e == '%') e++;
    if (b > a && e > b && *e == 0) return foldedContains(zString, a, (size_t)(b - a));
  }
  return wildcardMatch(zPattern, zString, '%',
                       [](const unsigned char *p, unsigned char c) -> const unsigned char * {
                         if (*p == '_') return p + 1;
                         bool same = *p != 0 && ombrexUpperToLower[*p] == ombrexUpperToLower[c];
                         return same ? p + 1 : p;
                       });
}
