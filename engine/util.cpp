// Memory and string helpers.
#include "util.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include "testhooks.h"

extern "C" {
// Goes up by one for each failed allocation, injected ones included, and no function here resets
// it. A request of zero or fewer bytes returns null without counting.
int ombrex_malloc_failed = 0;
}

// Maps a byte to its lower-case form: 'A' (65) gives 97, while 64, 91 to 96 and everything from
// 123 up map to themselves. Only ASCII letters fold.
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

// With the countdown at 3, two allocations pass and the third fails; the countdown then rests at
// 0, so later ones pass again.
static bool injectFailure() {
  if (ombrexTestMallocCountdown > 0) {
    if (--ombrexTestMallocCountdown == 0) return true;
  }
  return false;
}

// Every block carries an 8-byte header holding its size so that the outstanding count
// can be tracked for leak checks; the header keeps 8-byte alignment.
static constexpr size_t kHeader = 8;

// The returned pointer lies kHeader bytes into the real block, so it must be released through
// ombrexFree, never plain free. The stored size excludes the header.
static void *rawAlloc(size_t n, bool zero) {
  if (injectFailure()) return nullptr;
  unsigned char *p = (unsigned char *)(zero ? calloc(1, n + kHeader) : malloc(n + kHeader));
  if (p == nullptr) return nullptr;
  memcpy(p, &n, sizeof(n));
  ombrexTestMallocOutstanding++;
  return p + kHeader;
}

void *ombrexMalloc(long long n) {
  if (n <= 0) return nullptr;
  void *p = rawAlloc((size_t)n, true);
  if (p == nullptr) ombrex_malloc_failed++;
  return p;
}

// The contents are uninitialised, so the caller must fill the block before reading it.
void *ombrexMallocRaw(long long n) {
  if (n <= 0) return nullptr;
  void *p = rawAlloc((size_t)n, false);
  if (p == nullptr) ombrex_malloc_failed++;
  return p;
}

void ombrexFree(void *p) {
  if (p == nullptr) return;
  ombrexTestMallocOutstanding--;
  free((unsigned char *)p - kHeader);
}

// On failure the old block stays valid and still belongs to the caller. Bytes gained by growing
// are not zeroed, unlike a block obtained through a null p.
void *ombrexRealloc(void *p, long long n) {
  if (p == nullptr) return ombrexMalloc(n);
  if (n <= 0) {
    ombrexFree(p);
    return nullptr;
  }
  if (injectFailure()) {
    ombrex_malloc_failed++;
    return nullptr;
  }
  unsigned char *q = (unsigned char *)realloc((unsigned char *)p - kHeader, (size_t)n + kHeader);
  if (q == nullptr) {
    ombrex_malloc_failed++;
    return nullptr;
  }
  // realloc carried the old size along in the header, so it is rewritten; the outstanding count
  // stays, as one block replaced another.
  size_t sz = (size_t)n;
  memcpy(q, &sz, sizeof(sz));
  return q + kHeader;
}

extern "C" void ombrex_freemem(void *p) { ombrexFree(p); }

char *ombrexStrDup(const char *z) {
  if (z == nullptr) return nullptr;
  size_t n = strlen(z) + 1;
  char *p = (char *)ombrexMallocRaw((long long)n);
  if (p) memcpy(p, z, n);
  return p;
}

// Exactly n bytes are copied without looking for a terminator, so z must have n readable bytes.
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

// Joins zFirst and the following strings up to a null pointer, which must end the list. *pz must
// be null or a block from this allocator.
void ombrexSetString(char **pz, const char *zFirst, ...) {
  if (pz == nullptr) return;
  va_list ap;
  size_t nByte = strlen(zFirst) + 1;
  va_start(ap, zFirst);
  for (const char *z = va_arg(ap, const char *); z; z = va_arg(ap, const char *)) nByte += strlen(z);
  va_end(ap);
  // The old string goes before the pieces are copied, so no piece may point into it. If the
  // allocation then fails, *pz is left null.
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

// Takes pairs of string and int length, ended by a lone null pointer. A length of zero or less
// means the whole string: "abc", 2, "de", 0 gives "abde".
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

// Strips quotes in place; text not starting with a quote character or '[' is unchanged. A doubled
// closing quote stands for one, so 'it''s' becomes it's. Writing is secure because j stays behind
// i.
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
        // Anything after the closing quote is dropped.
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
  // Testing only *a for the end suffices: if b ends first, its zero differs from a's byte and
  // stops the loop.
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
  // n is -1 only when the count ran out with all bytes equal. A mismatch on the last permitted
  // byte leaves n at 0, so the difference is still returned.
  return n < 0 ? 0 : (int)ombrexUpperToLower[*a] - (int)ombrexUpperToLower[*b];
}

// Folds through the same table as ombrexStrICmp, so names equal there hash alike. For "Ab", h goes
// from 97 to 776 ^ 97 ^ 98 = 779.
int ombrexHashNoCase(const char *z, int n) {
  unsigned int h = 0;
  const unsigned char *p = (const unsigned char *)z;
  if (n <= 0) n = (int)strlen(z);
  while (n-- > 0) h = (h << 3) ^ h ^ ombrexUpperToLower[*p++];
  // Clearing the top bit keeps the result non-negative as an int.
  return (int)(h & 0x7fffffff);
}
