// The formatting engine and its wrappers.
//
// ombrexFormat walks the format once, building each conversion's text in a 1000-byte
// work buffer (the width and precision caps below keep every field inside it; only a
// long %q/%Q text goes to the heap) and handing the pieces to a consumer. The wrappers
// use an accumulator as the consumer: it starts in a buffer on the caller's stack and
// moves to the heap on the first piece that does not fit, growing to the text length
// plus twice the piece plus one, so a long output is built in few reallocations.
//
// Reals are printed by our own digit generation, never by the platform: the exact
// decimal expansion of the double is computed (a double is an integer times a power of
// two, so its expansion is finite), rounded once at the requested place (an exact half
// rounds away from zero), and printed; beyond 16 significant digits every digit is 0.
// An infinity prints as "Inf" (with its sign), a NaN as "NaN". Exact digits make the
// result correctly rounded: scaling by powers of ten in floating point, even extended,
// misrounds values that lie near a half at the last place printed.
#include "util/printf.h"

#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "ombrex.h"
#include "util/util.h"

// ---- Conversion table ----------------------------------------------------------

enum FormatKind : unsigned char {
  KIND_RADIX,        // d i u o x X p
  KIND_FIXED,        // f
  KIND_EXP,          // e E
  KIND_GENERIC,      // g G
  KIND_STRING,       // s
  KIND_DYNSTRING,    // z: a string freed after use
  KIND_SQLESCAPE,    // q
  KIND_SQLESCAPE2,   // Q
  KIND_CHARX,        // c
  KIND_PERCENT,      // %
  KIND_SIZE,         // n
  KIND_TOKEN,        // T
  KIND_SRCLIST,      // S
  KIND_INVALID,
};

enum : unsigned char { FMT_SIGNED = 1, FMT_INTERNAL = 2 };

struct FormatInfo {
  char fmttype;
  unsigned char base;
  unsigned char flags;
  FormatKind kind;
  const char *charset;  // digits, or for the real kinds the exponent letter
  const char *prefix;   // alternate-form prefix, or null
};

static const char kDigitsLower[] = "0123456789abcdef";
static const char kDigitsUpper[] = "0123456789ABCDEF";

static const FormatInfo kFormats[] = {
    {'d', 10, FMT_SIGNED, KIND_RADIX, kDigitsLower, nullptr},
    {'s', 0, 0, KIND_STRING, nullptr, nullptr},
    {'z', 0, FMT_INTERNAL, KIND_DYNSTRING, nullptr, nullptr},
    {'q', 0, 0, KIND_SQLESCAPE, nullptr, nullptr},
    {'Q', 0, 0, KIND_SQLESCAPE2, nullptr, nullptr},
    {'c', 0, 0, KIND_CHARX, nullptr, nullptr},
    {'o', 8, 0, KIND_RADIX, kDigitsLower, "0"},
    {'u', 10, 0, KIND_RADIX, kDigitsLower, nullptr},
    {'x', 16, 0, KIND_RADIX, kDigitsLower, "0x"},
    {'X', 16, 0, KIND_RADIX, kDigitsUpper, "0X"},
    {'f', 0, FMT_SIGNED, KIND_FIXED, nullptr, nullptr},
    {'e', 0, FMT_SIGNED, KIND_EXP, "e", nullptr},
    {'E', 0, FMT_SIGNED, KIND_EXP, "E", nullptr},
    {'g', 0, FMT_SIGNED, KIND_GENERIC, "e", nullptr},
    {'G', 0, FMT_SIGNED, KIND_GENERIC, "E", nullptr},
    {'i', 10, FMT_SIGNED, KIND_RADIX, kDigitsLower, nullptr},
    {'n', 0, 0, KIND_SIZE, nullptr, nullptr},
    {'%', 0, 0, KIND_PERCENT, nullptr, nullptr},
    {'p', 10, 0, KIND_RADIX, kDigitsLower, nullptr},
    {'T', 0, FMT_INTERNAL, KIND_TOKEN, nullptr, nullptr},
    {'S', 0, FMT_INTERNAL, KIND_SRCLIST, nullptr, nullptr},
};
static_assert(sizeof(kFormats) / sizeof(kFormats[0]) == 21);

// The work buffer and the caps that keep every field inside it.
constexpr int FORMAT_BUFSIZE = 1000;
constexpr int MAX_WIDTH = FORMAT_BUFSIZE - 10;
constexpr int MAX_PRECISION = FORMAT_BUFSIZE - 40;
// A fixed-point text needs about precision + exponent + 3 bytes; at or beyond this
// sum the value is printed in the exponent form instead.
constexpr int MAX_FIXED_DIGITS = FORMAT_BUFSIZE - 30;
constexpr int MAX_SIGNIFICANT = 16;
constexpr int MAX_EXPONENT = 350;
static_assert(MAX_WIDTH == 990 && MAX_PRECISION == 960 && MAX_FIXED_DIGITS == 970);
static_assert(MAX_PRECISION + 3 * 3 < FORMAT_BUFSIZE, "exponent form fits the buffer");

// ---- Exact decimal digits of a double ----------------------------------------

// The longest exact expansion: a 53-bit integer times 5^1074 (the smallest subnormal
// power) has 767 digits.
constexpr int MAX_EXACT_DIGITS = 800;
constexpr int EXACT_LIMBS = 96;  // base 1e9 limbs: 9 digits each, 864 digits in all
static_assert(EXACT_LIMBS * 9 >= MAX_EXACT_DIGITS && MAX_EXACT_DIGITS >= 767);

// The significant digits of a value, most significant first: value =
// 0.d1 d2 ... dn x 10^(exp10 + 1), that is d1 is the digit of 10^exp10.
struct DecimalDigits {
  char digits[MAX_EXACT_DIGITS];
  int count;    // 0 for the value 0
  int exp10;
  int next;     // the next digit nextDigit hands out
  bool lowered; // only the leading digits were kept: the value lies a little above them
};

// The leading limbs a short expansion keeps while it multiplies (at least 46 digits).
constexpr int SHORT_LIMBS = 6;
// A brief expansion lies below the exact value by less than 83 x 1e9 units of its last
// digit (at most 83 multiplications, each dropping less than one unit of the lowest
// limb kept, while the kept value spans at least SHORT_LIMBS - 1 whole limbs): its last
// SHORT_UNSURE digits may be wrong, the others are exact but for a carry into them.
constexpr int SHORT_UNSURE = 12;
// Digits a brief expansion must hold past the place it is rounded at.
constexpr int SHORT_GUARD = SHORT_UNSURE + 8;
static_assert((SHORT_LIMBS - 1) * 9 + 1 >= 16 + 1 + SHORT_GUARD, "room for the guard");

// Multiplies the base-1e9 number a (n limbs, least significant first) by m. With
// keepLimbs > 0 only that many leading limbs are kept: the limbs below are dropped and
// counted in *pDropped (the result is then a little below the exact product).
static void multiplyLimbs(uint32_t *a, int *n, uint32_t m, int keepLimbs = 0,
                          int *pDropped = nullptr) {
  uint64_t carry = 0;
  for (int i = 0; i < *n; i++) {
    uint64_t t = (uint64_t)a[i] * m + carry;
    a[i] = (uint32_t)(t % 1000000000u);
    carry = t / 1000000000u;
  }
  while (carry != 0 && *n < EXACT_LIMBS) {
    a[(*n)++] = (uint32_t)(carry % 1000000000u);
    carry /= 1000000000u;
  }
  if (keepLimbs > 0 && *n > keepLimbs) {
    int drop = *n - keepLimbs;
    memmove(a, a + drop, (size_t)keepLimbs * sizeof(a[0]));
    *n = keepLimbs;
    *pDropped += drop;
  }
}

// The exact decimal expansion of a finite x >= 0; with brief, only its leading digits
// (the multiplications keep the leading limbs alone), which is much cheaper for large
// and small magnitudes and enough unless the place of rounding is next to a half.
static void exactDigits(double x, DecimalDigits *d, bool brief) {
  d->count = 0;
  d->exp10 = 0;
  d->next = 0;
  d->lowered = false;
  if (x == 0.0) return;
  int e2;
  double fraction = frexp(x, &e2);  // x = fraction * 2^e2, 0.5 <= fraction < 1
  uint64_t mantissa = (uint64_t)ldexp(fraction, 53);
  e2 -= 53;  // x = mantissa * 2^e2 exactly
  while (e2 < 0 && (mantissa & 1) == 0) {  // fewer powers of 5 to multiply in
    mantissa >>= 1;
    e2++;
  }
  uint32_t limbs[EXACT_LIMBS];
  int n = 0;
  for (uint64_t m = mantissa; m != 0; m /= 1000000000u) limbs[n++] = (uint32_t)(m % 1000000000u);
  int shift10 = 0;   // x = limbs * 10^(9 * dropped - shift10)
  int dropped = 0;   // low limbs left out by a brief expansion
  int keepLimbs = brief ? SHORT_LIMBS : 0;
  if (e2 >= 0) {
    for (int k = e2; k > 0; k -= 30) {
      multiplyLimbs(limbs, &n, 1u << (k < 30 ? k : 30), keepLimbs, &dropped);
    }
  } else {
    // mantissa / 2^k = mantissa * 5^k / 10^k.
    shift10 = -e2;
    for (int k = shift10; k > 0; k -= 13) {
      uint32_t m = 1;
      for (int i = 0; i < (k < 13 ? k : 13); i++) m *= 5;
      multiplyLimbs(limbs, &n, m, keepLimbs, &dropped);
    }
  }
  d->lowered = dropped > 0;
  char *z = d->digits;
  int len = 0;
  for (int i = n - 1; i >= 0; i--) {
    char group[10];
    int g = 0;
    for (uint32_t v = limbs[i]; g < 9; v /= 10) group[g++] = (char)('0' + v % 10);
    if (i == n - 1) {
      while (g > 1 && group[g - 1] == '0') g--;  // no leading zeros
    }
    while (g > 0 && len < MAX_EXACT_DIGITS) z[len++] = group[--g];
  }
  while (len > 0 && z[len - 1] == '0') len--;  // trailing zeros carry nothing
  d->count = len;
  // The last limb digit written is that of 10^-shift10 before trailing zeros were cut.
  int totalDigits = 0;
  for (uint32_t v = limbs[n - 1]; v != 0; v /= 10) totalDigits++;
  totalDigits += (n - 1) * 9;
  d->exp10 = totalDigits - 1 - shift10 + 9 * dropped;
}

// Returns: true when rounding a brief expansion at keep gives what rounding the exact
// one would. The exact value is the brief one plus less than one unit of the last sure
// digit: a digit of 5 or more at keep rounds up either way (a carry from below only
// makes the same rounded value), 3 or less rounds down either way, and a 4 is in doubt
// only when nothing but 9s follow it up to the unsure digits.
static bool briefRoundsRight(const DecimalDigits *d, int keep) {
  if (!d->lowered || keep < 0) return true;
  if (keep + SHORT_GUARD > d->count) return false;
  if (d->digits[keep] != '4') return true;
  for (int i = keep + 1; i < d->count - SHORT_UNSURE; i++) {
    if (d->digits[i] != '9') return true;
  }
  return false;
}

// Keeps the first keep significant digits, rounding the rest away (an exact half
// rounds up in magnitude). keep may be 0 or negative: the value then rounds to a
// single 1 one place above its first digit, or to 0.
static void roundDigits(DecimalDigits *d, int keep) {
  if (keep >= d->count) return;
  if (keep < 0) {
    d->count = 0;
    return;
  }
  bool up = d->digits[keep] >= '5';
  d->count = keep;
  if (!up) {
    while (d->count > 0 && d->digits[d->count - 1] == '0') d->count--;
    return;
  }
  int i = keep - 1;
  while (i >= 0 && d->digits[i] == '9') i--;
  if (i < 0) {
    // 99..9 rounds up to 1 at the next power of ten.
    d->digits[0] = '1';
    d->count = 1;
    d->exp10++;
  } else {
    d->digits[i]++;
    d->count = i + 1;
  }
}

// The next digit to print; after 16 significant digits, and past the last one, zeros.
static char nextDigit(DecimalDigits *d, int *nDigits) {
  int i = d->next++;
  if ((*nDigits)++ >= MAX_SIGNIFICANT || i >= d->count) return '0';
  return d->digits[i];
}

static void sendSpaces(ombrexFormatConsumer x, void *arg, int n) {
  static const char kSpaces[] = "                                                  ";
  static_assert(sizeof(kSpaces) - 1 == 50);
  while (n > 0) {
    int k = n > 50 ? 50 : n;
    x(arg, kSpaces, k);
    n -= k;
  }
}

// Reads an unsigned decimal number at *pz, saturating at cap + 1 so that an absurd
// width or precision can neither overflow nor escape the cap.
static int readNumber(const char **pz, int cap) {
  const char *z = *pz;
  int v = 0;
  while (ombrexIsDigit(*z)) {
    if (v <= cap) v = v * 10 + (*z - '0');
    z++;
  }
  *pz = z;
  return v;
}

// Formats the real value into buf (FORMAT_BUFSIZE bytes); returns the text length.
static int formatReal(char *buf, const FormatInfo *info, double argument, int precision,
                      int width, bool flagPlus, bool flagBlank, bool flagAlt,
                      bool flagZero, bool flagLeft) {
  char prefix = 0;
  FormatKind kind = info->kind;
  char letter = info->charset ? info->charset[0] : 'e';
  if (precision < 0) precision = 6;
  double value = argument;
  if (value < 0) {
    value = -value;
    prefix = '-';
  } else if (flagPlus) {
    prefix = '+';
  } else if (flagBlank) {
    prefix = ' ';
  }
  if (value != value) {  // not a number: no digits to generate
    memcpy(buf, "NaN", 3);
    return 3;
  }
  if (value - value != 0.0) {  // an infinity, with its sign
    int n = 0;
    if (prefix) buf[n++] = prefix;
    memcpy(buf + n, "Inf", 3);
    return n + 3;
  }
  if (kind == KIND_GENERIC && precision > 0) precision--;

  // One rounding, at the place the conversion prints last: for the fixed-point form
  // the precision-th decimal, for the others the precision-th digit after the first.
  DecimalDigits digits;
  exactDigits(value, &digits, true);
  int exp = digits.count > 0 ? digits.exp10 : 0;
  int keep = kind == KIND_FIXED ? exp + 1 + precision : precision + 1;
  if (!briefRoundsRight(&digits, keep)) {
    exactDigits(value, &digits, false);
    exp = digits.count > 0 ? digits.exp10 : 0;
    keep = kind == KIND_FIXED ? exp + 1 + precision : precision + 1;
  }
  roundDigits(&digits, keep);
  if (digits.count > 0) exp = digits.exp10;
  static_assert(MAX_EXPONENT > 324, "every finite double's exponent prints");
  bool removeZeros = false;
  bool exponentAlways = (kind == KIND_EXP);
  if (kind == KIND_GENERIC) {
    removeZeros = !flagAlt;
    if (exp < -4 || exp > precision) {
      kind = KIND_EXP;
    } else {
      precision -= exp;
      kind = KIND_FIXED;
    }
  }
  if (kind == KIND_FIXED && precision + exp >= MAX_FIXED_DIGITS) {
    // Too many places for the work buffer: print the exponent form instead.
    kind = KIND_EXP;
    exponentAlways = true;
  }

  char *p = buf;
  int nDigits = 0;
  bool hasPoint = false;
  if (prefix) *p++ = prefix;
  if (kind == KIND_FIXED) {
    if (exp < 0) {
      *p++ = '0';
    } else {
      for (; exp >= 0; exp--) *p++ = nextDigit(&digits, &nDigits);
    }
    if (precision > 0 || flagAlt) {
      *p++ = '.';
      hasPoint = true;
    }
    for (exp++; exp < 0 && precision > 0; precision--, exp++) *p++ = '0';
    while (precision-- > 0) *p++ = nextDigit(&digits, &nDigits);
    if (removeZeros && hasPoint) {
      while (p[-1] == '0') p--;
      if (p[-1] == '.') p--;
    }
  } else {
    *p++ = nextDigit(&digits, &nDigits);
    if (precision > 0 || flagAlt) {
      *p++ = '.';
      hasPoint = true;
    }
    while (precision-- > 0) *p++ = nextDigit(&digits, &nDigits);
    if (removeZeros && hasPoint) {
      while (p[-1] == '0') p--;
      if (p[-1] == '.') p--;
    }
    if (exp != 0 || exponentAlways) {
      *p++ = letter;
      if (exp < 0) {
        *p++ = '-';
        exp = -exp;
      } else {
        *p++ = '+';
      }
      if (exp > 99) {
        *p++ = (char)('0' + exp / 100);
        exp %= 100;
      }
      *p++ = (char)('0' + exp / 10);
      *p++ = (char)('0' + exp % 10);
    }
  }
  int length = (int)(p - buf);
  if (flagZero && !flagLeft && length < width) {
    int nPad = width - length;
    int keep = prefix ? 1 : 0;
    memmove(buf + keep + nPad, buf + keep, (size_t)(length - keep));
    memset(buf + keep, '0', (size_t)nPad);
    length = width;
  }
  return length;
}

// Formats an integer conversion into buf; returns the start of the text (the digits
// are written from the right end of the buffer) and its length in *pLength.
static char *formatInteger(char *buf, const FormatInfo *info, unsigned long long v,
                           bool negative, int precision, int width, bool flagPlus,
                           bool flagBlank, bool flagAlt, bool flagZero, int *pLength) {
  char prefix = 0;
  if (info->flags & FMT_SIGNED) {
    if (negative) prefix = '-';
    else if (flagPlus) prefix = '+';
    else if (flagBlank) prefix = ' ';
  }
  if (v == 0) flagAlt = false;
  if (flagZero) {
    int want = prefix ? width - 1 : width;
    if (want > precision) precision = want;
  }
  char *end = buf + FORMAT_BUFSIZE - 1;
  char *p = end;
  *p = 0;
  do {
    *--p = info->charset[v % info->base];
    v /= info->base;
  } while (v > 0);
  while ((int)(end - p) < precision) *--p = '0';
  if (prefix) *--p = prefix;
  if (flagAlt && info->prefix && p[0] != info->prefix[0]) {
    size_t n = strlen(info->prefix);
    p -= n;
    memcpy(p, info->prefix, n);
  }
  *pLength = (int)(end - p);
  return p;
}

int ombrexFormat(ombrexFormatConsumer xConsumer, void *pArg, int bExtended,
                 const FormatRecords *pRecords, const char *zFormat, va_list ap) {
  char buf[FORMAT_BUFSIZE];
  int count = 0;
  const char *fmt = zFormat;
  xConsumer(pArg, "", 0);
  for (;;) {
    const char *zStart = fmt;
    while (*fmt && *fmt != '%') fmt++;
    if (fmt > zStart) {
      xConsumer(pArg, zStart, (int)(fmt - zStart));
      count += (int)(fmt - zStart);
    }
    if (*fmt == 0) return count;
    fmt++;  // the '%'
    if (*fmt == 0) {
      xConsumer(pArg, "%", 1);
      return -1;
    }
    bool flagLeft = false, flagPlus = false, flagBlank = false, flagAlt = false;
    bool flagZero = false;
    for (;; fmt++) {
      if (*fmt == '-') flagLeft = true;
      else if (*fmt == '+') flagPlus = true;
      else if (*fmt == ' ') flagBlank = true;
      else if (*fmt == '#') flagAlt = true;
      else if (*fmt == '0') flagZero = true;
      else break;
    }
    int width = 0;
    if (*fmt == '*') {
      int w = va_arg(ap, int);
      if (w < 0) {
        flagLeft = true;
        width = w == INT32_MIN ? MAX_WIDTH : -w;
      } else {
        width = w;
      }
      fmt++;
    } else {
      width = readNumber(&fmt, MAX_WIDTH);
    }
    if (width > MAX_WIDTH) width = MAX_WIDTH;
    int precision = -1;
    if (*fmt == '.') {
      fmt++;
      if (*fmt == '*') {
        int pr = va_arg(ap, int);
        precision = pr == INT32_MIN ? MAX_PRECISION : (pr < 0 ? -pr : pr);
        fmt++;
      } else {
        precision = readNumber(&fmt, MAX_PRECISION);
      }
      if (precision > MAX_PRECISION) precision = MAX_PRECISION;
    }
    if (*fmt == 'l') fmt++;
    char c = *fmt;
    const FormatInfo *info = nullptr;
    if (c != 0) {
      for (const FormatInfo &f : kFormats) {
        if (f.fmttype == c) {
          if (bExtended || (f.flags & FMT_INTERNAL) == 0) info = &f;
          // %T and %S print records of a higher layer, which it must supply.
          if ((f.kind == KIND_TOKEN || f.kind == KIND_SRCLIST) && pRecords == nullptr) {
            info = nullptr;
          }
          break;
        }
      }
    }
    FormatKind kind = info ? info->kind : KIND_INVALID;

    const char *text = buf;
    int length = 0;
    char *toFree = nullptr;   // from the engine's allocator, freed after sending
    bool pad = true;
    switch (kind) {
      case KIND_RADIX: {
        unsigned long long v;
        bool negative = false;
        if (c == 'p') {
          v = (unsigned long long)(uintptr_t)va_arg(ap, void *);
        } else {
          int iv = va_arg(ap, int);
          if ((info->flags & FMT_SIGNED) && iv < 0) {
            negative = true;
            v = 0ull - (unsigned long long)(unsigned int)iv;
            v &= 0xffffffffull;
          } else {
            v = (unsigned int)iv;
          }
        }
        text = formatInteger(buf, info, v, negative, precision, width, flagPlus, flagBlank,
                             flagAlt, flagZero, &length);
        break;
      }
      case KIND_FIXED:
      case KIND_EXP:
      case KIND_GENERIC:
        length = formatReal(buf, info, va_arg(ap, double), precision, width, flagPlus,
                            flagBlank, flagAlt, flagZero, flagLeft);
        break;
      case KIND_SIZE:
        *va_arg(ap, int *) = count;
        pad = false;
        break;
      case KIND_PERCENT:
        buf[0] = '%';
        length = 1;
        break;
      case KIND_CHARX: {
        char ch = (char)(unsigned char)va_arg(ap, int);
        int n = precision < 0 ? 1 : precision;
        memset(buf, ch, (size_t)n);
        length = n;
        break;
      }
      case KIND_STRING:
      case KIND_DYNSTRING: {
        char *z = va_arg(ap, char *);
        if (kind == KIND_DYNSTRING) toFree = z;
        text = z ? z : "";
        if (precision >= 0) {
          while (length < precision && text[length]) length++;
        } else {
          length = (int)strlen(text);
        }
        break;
      }
      case KIND_SQLESCAPE:
      case KIND_SQLESCAPE2: {
        const char *z = va_arg(ap, const char *);
        bool isNull = (z == nullptr);
        bool quote = (kind == KIND_SQLESCAPE2) && !isNull;
        if (isNull) z = (kind == KIND_SQLESCAPE2) ? "NULL" : "(NULL)";
        long long nQuotes = 0, n = 0;
        for (; z[n]; n++) {
          if (z[n] == '\'') nQuotes++;
        }
        long long need = n + nQuotes + 3;
        char *out = buf;
        if (need > FORMAT_BUFSIZE) {
          out = (char *)ombrexMallocRaw(need);
          if (out == nullptr) return -1;
          toFree = out;
        }
        long long j = 0;
        if (quote) out[j++] = '\'';
        for (long long i = 0; i < n; i++) {
          out[j++] = z[i];
          if (z[i] == '\'') out[j++] = '\'';
        }
        if (quote) out[j++] = '\'';
        out[j] = 0;
        text = out;
        length = (int)j;
        if (precision >= 0 && precision < length) length = precision;
        break;
      }
      case KIND_TOKEN: {
        const void *tok = va_arg(ap, const void *);
        if (tok) count += pRecords->token(tok, xConsumer, pArg);
        pad = false;
        break;
      }
      case KIND_SRCLIST: {
        const void *src = va_arg(ap, const void *);
        int k = va_arg(ap, int);
        if (src) count += pRecords->fromItem(src, k, xConsumer, pArg);
        pad = false;
        break;
      }
      case KIND_INVALID:
        buf[0] = '%';
        buf[1] = c;
        length = c ? 2 : 1;
        break;
    }
    if (pad) {
      int nSpace = width - length;
      if (nSpace > 0 && !flagLeft) sendSpaces(xConsumer, pArg, nSpace);
      if (length > 0) xConsumer(pArg, text, length);
      if (nSpace > 0 && flagLeft) sendSpaces(xConsumer, pArg, nSpace);
      count += length + (nSpace > 0 ? nSpace : 0);
    }
    ombrexFree(toFree);
    if (c == 0) return count;  // the format ended inside the conversion
    fmt++;
  }
}

// ---- The accumulator -----------------------------------------------------------

// Grows a heap block (null: a new one). Returns: the block or null, the old block
// staying allocated on failure.
typedef void *(*AccumRealloc)(void *p, int n);

struct Accumulator {
  char *base;            // the initial buffer, on the caller's stack
  char *text;            // the text so far: base, or a heap block
  int length;            // characters in text
  int total;             // characters produced, including any cut off
  int alloc;             // size of the block text points into
  AccumRealloc xRealloc; // null: a fixed buffer (ombrex_snprintf), cut what overflows
  bool failed;           // an allocation failed: the result is null
};

static void accumConsume(void *pArg, const char *z, int n) {
  Accumulator *acc = (Accumulator *)pArg;
  acc->total += n;
  if (acc->failed) return;
  if ((long long)acc->length + n + 1 > acc->alloc) {
    if (acc->xRealloc == nullptr) {
      n = acc->alloc - acc->length - 1;
      if (n <= 0) return;
    } else {
      long long want = (long long)acc->length + 2LL * n + 1;
      if (want > 0x7fffffff) {
        acc->failed = true;
        return;
      }
      char *p;
      if (acc->text == acc->base) {
        p = (char *)acc->xRealloc(nullptr, (int)want);
        if (p && acc->length > 0) memcpy(p, acc->base, (size_t)acc->length);
      } else {
        p = (char *)acc->xRealloc(acc->text, (int)want);
      }
      if (p == nullptr) {
        acc->failed = true;
        return;
      }
      acc->text = p;
      acc->alloc = (int)want;
    }
  }
  if (n > 0) memcpy(acc->text + acc->length, z, (size_t)n);
  acc->length += n;
  acc->text[acc->length] = 0;
}

static void accumInit(Accumulator *acc, char *base, int size, AccumRealloc xRealloc) {
  acc->base = base;
  acc->text = base;
  acc->length = 0;
  acc->total = 0;
  acc->alloc = size;
  acc->xRealloc = xRealloc;
  acc->failed = false;
}

// Returns: the accumulated text as its own heap block, or null after a failure.
static char *accumFinish(Accumulator *acc) {
  if (acc->failed) {
    if (acc->text != acc->base) acc->xRealloc(acc->text, 0);
    return nullptr;
  }
  if (acc->text == acc->base) {
    char *p = (char *)acc->xRealloc(nullptr, acc->length + 1);
    if (p) memcpy(p, acc->base, (size_t)acc->length + 1);
    return p;
  }
  if (acc->alloc - acc->length - 1 > 10) {
    char *p = (char *)acc->xRealloc(acc->text, acc->length + 1);
    if (p == nullptr) acc->xRealloc(acc->text, 0);  // any failed allocation gives null
    return p;
  }
  return acc->text;
}

// The internal wrappers allocate through the counted allocator, which raises
// ombrex_malloc_failed on failure.
static void *internalRealloc(void *p, int n) { return ombrexRealloc(p, n); }

// The exported wrappers hand their result to the application, which releases it with
// ombrex_freemem, so the block comes from the same allocator; but an application's
// failed call does not raise the engine's out-of-memory word.
static void *exportedRealloc(void *p, int n) { return ombrexReallocUncounted(p, n); }

constexpr int INTERNAL_INITIAL = 1000;
constexpr int EXPORTED_INITIAL = 200;

static char *printToHeap(int bExtended, const FormatRecords *pRecords, const char *zFormat,
                         va_list ap) {
  char zBase[INTERNAL_INITIAL];
  Accumulator acc;
  if (bExtended) accumInit(&acc, zBase, INTERNAL_INITIAL, internalRealloc);
  else accumInit(&acc, zBase, EXPORTED_INITIAL, exportedRealloc);
  ombrexFormat(accumConsume, &acc, bExtended, pRecords, zFormat, ap);
  return accumFinish(&acc);
}

char *ombrexVMPrintf(const char *zFormat, va_list ap) {
  return printToHeap(1, nullptr, zFormat, ap);
}

char *ombrexVMPrintfRecords(const FormatRecords *pRecords, const char *zFormat, va_list ap) {
  return printToHeap(1, pRecords, zFormat, ap);
}

char *ombrexMPrintf(const char *zFormat, ...) {
  va_list ap;
  va_start(ap, zFormat);
  char *z = printToHeap(1, nullptr, zFormat, ap);
  va_end(ap);
  return z;
}

extern "C" {

char *ombrex_vmprintf(const char *zFormat, va_list ap) {
  return printToHeap(0, nullptr, zFormat, ap);
}

char *ombrex_mprintf(const char *zFormat, ...) {
  va_list ap;
  va_start(ap, zFormat);
  char *z = printToHeap(0, nullptr, zFormat, ap);
  va_end(ap);
  return z;
}

char *ombrex_snprintf(int n, char *zBuf, const char *zFormat, ...) {
  if (n <= 0 || zBuf == nullptr) return zBuf;
  Accumulator acc;
  accumInit(&acc, zBuf, n, nullptr);
  va_list ap;
  va_start(ap, zFormat);
  ombrexFormat(accumConsume, &acc, 0, nullptr, zFormat, ap);
  va_end(ap);
  return zBuf;
}

}  // extern "C"
