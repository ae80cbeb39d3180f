// The date and time SQL functions: julianday, date, time, datetime and strftime.
//
// A call reads its time value (an ISO date with an optional time of day, a time of
// day alone, "now", or a Julian day number), applies its modifiers in order and
// prints the result. All arithmetic is on a Julian day number held as a real; the
// calendar date and the time of day are derived from it, and it from them, only when
// needed. Every unreadable argument gives NULL; nothing is reported as an error.
//
// The calendar is the proleptic Gregorian one in both directions, for years before 1
// too (written and printed with a "-" and four digits: -0005-06-15); a day number
// below 0 (before -4713-11-24 12:00) or above 1e9 prints as NULL. Printed fields come
// from the instant rounded once to the millisecond, so they agree with each other.
//
// Threading: each call works on its own record. The runtime's local-time conversion
// keeps process-wide state, so it is called only while the OS layer's mutex is held.
#include <math.h>
#include <string.h>
#include <time.h>

#include "vm/func.h"
#include "os/os.h"
#include "util/printf.h"
#include "util/util.h"

namespace {

// The working record of one call (zero-filled at the start).
struct DateParts {
  double jd;           // Julian day number (days since noon, 4713 BC, time as fraction)
  int year, month, day;
  int hour, minute;
  int tzOffset;        // time-zone offset written with the time, in minutes
  double second;       // seconds with fraction
  char haveDate;       // year, month, day are valid
  char haveTime;       // hour, minute, second are valid
  char haveJd;         // jd is valid
  char haveTz;         // tzOffset still has to be applied
  char givenAsNumber;  // jd is a number given as the time value, no modifier applied
  // The instant rounded once to the millisecond and split, set with year..day and
  // hour..second whenever they are derived from jd: every printed field comes from
  // these, so that the fields of one instant agree (59.9996 s is the next minute).
  double dayNumber;    // int(jd + 0.5) of the rounded instant
  int msOfDay;         // 0 .. 86399999
};

// Julian day of 1970-01-01 00:00:00, the origin of Unix time.
constexpr double UNIX_EPOCH_JD = 2440587.5;
// The day numbers whose calendar date and time of day are computed: from day 0
// (24 November 4714 BC), below which the conversion's truncating steps give no
// sensible date, up to about 2.7 million years ahead, beyond which the year no
// longer fits an int. Any other value (also an infinity or NaN) prints as NULL.
constexpr double MAX_JD = 1e9;
static bool printableJd(double jd) { return jd >= 0.0 && jd <= MAX_JD; }

// One group of fixed-width digits for readDigits.
struct DigitGroup {
  int count;   // exactly this many digits
  int min, max;
  char sep;    // character that must follow, or 0 (then reading stops)
  int *out;
};

}  // namespace

// Reads consecutive digit groups from z. Returns: the number of groups read
// successfully (a group out of range or not followed by its separator stops it).
static int readDigits(const char *z, DigitGroup *aGroup, int nGroup) {
  int n = 0;
  for (int g = 0; g < nGroup; g++) {
    const DigitGroup &d = aGroup[g];
    int val = 0;
    for (int i = 0; i < d.count; i++) {
      if (!ombrexIsDigit(z[i])) return n;
      val = val * 10 + (z[i] - '0');
    }
    if (val < d.min || val > d.max) return n;
    if (d.sep != 0 && z[d.count] != d.sep) return n;
    *d.out = val;
    n++;
    if (d.sep == 0) break;
    z += d.count + 1;
  }
  return n;
}

static const char *skipSpace(const char *z) {
  while (ombrexIsSpace(*z)) z++;
  return z;
}

static int computeJd(DateParts *p);

// Returns: 1 when the time of day read is 24:00 or later (the next day's).
static int pastMidnight(const DateParts *p) {
  return p->haveTime && p->hour * 3600.0 + p->minute * 60.0 + p->second >= 86400.0;
}

// a / b rounded toward minus infinity. REQUIRES: b > 0.
static int floorDiv(int a, int b) { return a >= 0 ? a / b : -((-(a + 1)) / b) - 1; }

// "HH:MM", "HH:MM:SS" or "HH:MM:SS.fff", then an optional "+HH:MM" / "-HH:MM" offset.
// Returns: 0 when the whole text was read, 1 otherwise.
static int parseTimeOfDay(const char *z, DateParts *p) {
  int h, m;
  DigitGroup hm[] = {{2, 0, 24, ':', &h}, {2, 0, 59, 0, &m}};
  if (readDigits(z, hm, 2) != 2) return 1;
  z += 5;
  int s = 0;
  double frac = 0.0;
  if (*z == ':') {
    z++;
    DigitGroup sec[] = {{2, 0, 59, 0, &s}};
    if (readDigits(z, sec, 1) != 1) return 1;
    z += 2;
    if (*z == '.' && ombrexIsDigit(z[1])) {
      double scale = 1.0;
      z++;
      // Digits beyond the 18th cannot change a double's seconds; they are read and
      // dropped so that a long run cannot overflow the accumulator.
      for (int nDigit = 0; ombrexIsDigit(*z); z++, nDigit++) {
        if (nDigit < 18) {
          frac = frac * 10.0 + (*z - '0');
          scale *= 10.0;
        }
      }
      frac /= scale;
    }
  }
  p->haveJd = 0;
  p->haveTime = 1;
  p->hour = h;
  p->minute = m;
  p->second = s + frac;
  z = skipSpace(z);
  p->tzOffset = 0;
  if (*z == '+' || *z == '-') {
    int sign = *z == '-' ? -1 : 1;
    int oh, om;
    DigitGroup tz[] = {{2, 0, 14, ':', &oh}, {2, 0, 59, 0, &om}};
    if (readDigits(z + 1, tz, 2) != 2) return 1;
    z += 6;
    p->tzOffset = sign * (oh * 60 + om);
    z = skipSpace(z);
  }
  if (*z != 0) return 1;
  p->haveTz = p->tzOffset != 0;
  return 0;
}

// "YYYY-MM-DD" (a leading "-" for years before 1), optionally followed by white space
// and a time of day. No day-of-month check beyond 1..31: Feb 30 is 1 or 2 March.
// Returns: 0 when the whole text was read, 1 otherwise.
static int parseIsoDate(const char *z, DateParts *p) {
  int neg = 0;
  if (*z == '-') {
    neg = 1;
    z++;
  }
  int y, m, d;
  DigitGroup ymd[] = {{4, 0, 9999, '-', &y}, {2, 1, 12, '-', &m}, {2, 1, 31, 0, &d}};
  if (readDigits(z, ymd, 3) != 3) return 1;
  z = skipSpace(z + 10);
  if (parseTimeOfDay(z, p) != 0) {
    if (*z != 0) return 1;
    p->haveTime = 0;
  }
  p->haveJd = 0;
  p->haveDate = 1;
  p->year = neg ? -y : y;
  p->month = m;
  p->day = d;
  // An offset is applied at once, and so is a time of 24:00 or later, so that every
  // later step sees the day it falls in.
  if (p->haveTz || pastMidnight(p)) return computeJd(p);
  return 0;
}

// Julian day from the calendar date (2000-01-01 when none) and the time of day.
// Returns: 0, or 1 when the date is too far out to compute.
static int computeJd(DateParts *p) {
  if (p->haveJd) return 0;
  int Y = 2000, M = 1, D = 1;
  if (p->haveDate) {
    Y = p->year;
    M = p->month;
    D = p->day;
  }
  // Years come from text (four digits) or from the year and month modifiers, which
  // keep them inside this range.
  if (Y < -2000000000 || Y > 2000000000) return 1;
  if (M <= 2) {
    Y--;
    M += 12;
  }
  // Floor divisions keep the proleptic Gregorian calendar exact for years before 1 too
  // (for later years they are the truncating ones).
  int A = floorDiv(Y, 100);
  int B = 2 - A + floorDiv(A, 4);
  double X1 = floor(365.25 * ((double)Y + 4716));
  double X2 = floor(30.6001 * (M + 1));
  p->jd = X1 + X2 + D + B - 1524.5;
  p->haveJd = 1;
  p->haveDate = 0;
  if (p->haveTime) {
    double daySeconds = p->hour * 3600.0 + p->minute * 60.0 + p->second;
    p->jd += daySeconds / 86400.0;
    if (p->haveTz) p->jd += p->tzOffset * 60 / 86400.0;
    // An applied offset, or a time of 24:00 or later (which is in the next day), is
    // now carried by jd alone: the time of day is derived from it again when needed.
    if (p->haveTz || daySeconds >= 86400.0) {
      p->haveTime = 0;
      p->haveTz = 0;
    }
  }
  return 0;
}

// Rounds the instant in jd once to the millisecond and splits it into a day number and
// the milliseconds of that day (a time that rounds up to midnight is the next day).
// REQUIRES: printableJd(p->jd).
static void splitInstant(DateParts *p) {
  double Z = floor(p->jd + 0.5);
  double ms = floor((p->jd + 0.5 - Z) * 86400000.0 + 0.5);
  if (ms >= 86400000.0) {
    Z += 1;
    ms -= 86400000.0;
  }
  p->dayNumber = Z;
  p->msOfDay = (int)ms;
}

// Calendar date from the Julian day (2000-01-01 when there is none).
// Returns: 0, or 1 when the day number is out of range.
static int computeYmd(DateParts *p) {
  if (p->haveDate) return 0;
  if (!p->haveJd) {
    p->year = 2000;
    p->month = 1;
    p->day = 1;
  } else {
    if (!printableJd(p->jd)) return 1;
    splitInstant(p);
    double Z = p->dayNumber;
    // Floor, not truncation: before the year 400 the first quotient is negative.
    double A = floor((Z - 1867216.25) / 36524.25);
    A = Z + 1 + A - floor(A / 4);
    double B = A + 1524;
    double K = floor((B - 122.1) / 365.25);
    double L = floor(365.25 * K);
    double E = floor((B - L) / 30.6001);
    p->day = (int)(B - L - floor(30.6001 * E));
    p->month = (int)(E < 14 ? E - 1 : E - 13);
    p->year = (int)(p->month > 2 ? K - 4716 : K - 4715);
  }
  p->haveDate = 1;
  return 0;
}

// Time of day from the Julian day (00:00:00 when there is none), to the millisecond.
// Returns: 0, or 1 when the day number is out of range.
static int computeHms(DateParts *p) {
  if (p->haveTime) return 0;
  if (!p->haveJd) {
    p->hour = 0;
    p->minute = 0;
    p->second = 0.0;
    p->msOfDay = 0;
  } else {
    if (!printableJd(p->jd)) return 1;
    splitInstant(p);
    double ms = p->msOfDay;
    double s = ms * 0.001;
    int whole = (int)s;
    p->hour = whole / 3600;
    p->minute = (whole % 3600) / 60;
    p->second = (s - whole) + (whole % 3600) % 60;
  }
  p->haveTime = 1;
  return 0;
}

static int computeYmdHms(DateParts *p) { return computeYmd(p) || computeHms(p); }

// Remainder of the whole part of x by 7, in 0..6 (x must be finite and in range).
static int weekdayOf(double x) {
  long long n = (long long)x % 7;
  return (int)(n < 0 ? n + 7 : n);
}

// Local time minus universal time at the moment p holds, in days.
// Returns: 0, or 1 when the moment cannot be computed.
static int localOffset(const DateParts *p, double *pOffset) {
  DateParts x = *p;
  if (computeYmdHms(&x)) return 1;
  if (x.year < 1971 || x.year >= 2038) {
    x.year = 2000;
    x.month = 1;
    x.day = 1;
    x.hour = 0;
    x.minute = 0;
    x.second = 0.0;
  } else {
    x.second = (int)(x.second + 0.5);
  }
  x.tzOffset = 0;
  x.haveTz = 0;
  x.haveJd = 0;
  computeJd(&x);
  time_t t = (time_t)(long long)((x.jd - UNIX_EPOCH_JD) * 86400.0 + 0.5);
  struct tm tmLocal;
  ombrexOsEnterMutex();
  struct tm *pTm = localtime_r(&t, &tmLocal);
  ombrexOsLeaveMutex();
  if (pTm == nullptr) return 1;
  DateParts y;
  memset(&y, 0, sizeof(y));
  y.year = tmLocal.tm_year + 1900;
  y.month = tmLocal.tm_mon + 1;
  y.day = tmLocal.tm_mday;
  y.hour = tmLocal.tm_hour;
  y.minute = tmLocal.tm_min;
  y.second = tmLocal.tm_sec;
  y.haveDate = 1;
  y.haveTime = 1;
  computeJd(&y);
  *pOffset = y.jd - x.jd;
  return 0;
}

// Applies one modifier. Returns: 0, or 1 when the modifier cannot be applied.
static int applyModifier(const char *zMod, DateParts *p) {
  char z[30];
  int n;
  for (n = 0; n < (int)sizeof(z) - 1 && zMod[n]; n++) z[n] = (char)ombrexToLower(zMod[n]);
  z[n] = 0;
  switch (z[0]) {
    case 'l':
      if (strcmp(z, "localtime") != 0) return 1;
      {
        double offset;
        if (computeJd(p) || localOffset(p, &offset)) return 1;
        p->jd += offset;
      }
      break;
    case 'u':
      if (strcmp(z, "unixepoch") == 0) {
        // Only a number given as the time value, before any other modifier, is a count
        // of seconds.
        if (!p->givenAsNumber) return 1;
        p->jd = p->jd / 86400.0 + UNIX_EPOCH_JD;
      } else if (strcmp(z, "utc") == 0) {
        double c1, c2;
        if (computeJd(p) || localOffset(p, &c1)) return 1;
        p->jd -= c1;
        p->haveDate = p->haveTime = p->haveTz = 0;
        if (localOffset(p, &c2)) return 1;
        p->jd += c1 - c2;
      } else {
        return 1;
      }
      break;
    case 'w': {
      // "weekday N": forward to the next day with weekday N (0 Sunday), or stay.
      if (strncmp(z, "weekday ", 8) != 0) return 1;
      const char *zEnd;
      double r = ombrexAtoF(&z[8], &zEnd);
      if (zEnd == &z[8] || *skipSpace(zEnd) != 0) return 1;
      if (!(r >= 0 && r < 7) || r != (int)r) return 1;
      int N = (int)r;
      if (p->haveTz && computeJd(p)) return 1;  // the offset first, then the day
      if (computeYmdHms(p)) return 1;
      p->haveTz = 0;
      p->haveJd = 0;
      if (computeJd(p)) return 1;
      int w = weekdayOf(p->jd + 1.5);
      if (w > N) w -= 7;
      p->jd += N - w;
      break;
    }
    case 's': {
      // "start of month|year|day": midnight of that day, a calendar date remains.
      if (strncmp(z, "start of ", 9) != 0) return 1;
      const char *zWhat = &z[9];
      if (strcmp(zWhat, "month") != 0 && strcmp(zWhat, "year") != 0 &&
          strcmp(zWhat, "day") != 0) {
        return 1;
      }
      if (p->haveTz && computeJd(p)) return 1;  // the offset first, then the day
      if (computeYmd(p)) return 1;
      p->haveTime = 1;
      p->hour = p->minute = 0;
      p->second = 0.0;
      p->haveTz = 0;
      p->haveJd = 0;
      if (zWhat[0] == 'm') {
        p->day = 1;
      } else if (zWhat[0] == 'y') {
        p->month = 1;
        p->day = 1;
      }
      p->givenAsNumber = 0;
      return 0;
    }
    case '+': case '-': case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      const char *zEnd;
      double r = ombrexAtoF(z, &zEnd);
      if (zEnd == z) return 1;
      if (*zEnd == ':') {
        // "[+-]HH:MM[:SS[.fff]]": shift by that time of day.
        const char *zTime = (z[0] == '+' || z[0] == '-') ? z + 1 : z;
        DateParts tx;
        memset(&tx, 0, sizeof(tx));
        if (parseTimeOfDay(zTime, &tx)) return 1;
        computeJd(&tx);
        double dayFrac = tx.jd - 0.5;
        dayFrac -= trunc(dayFrac);
        if (tx.hour >= 24) dayFrac += 1.0;  // "+24:00" is a whole day, not none
        if (z[0] == '-') dayFrac = -dayFrac;
        if (computeJd(p)) return 1;
        p->jd += dayFrac;
        break;
      }
      const char *zUnit = skipSpace(zEnd);
      int nUnit = (int)strlen(zUnit);
      if (nUnit < 3 || nUnit > 10) return 1;
      if (zUnit[nUnit - 1] == 's') nUnit--;
      if (computeJd(p)) return 1;
      if (!isfinite(r)) return 1;
      if (nUnit == 3 && memcmp(zUnit, "day", 3) == 0) {
        p->jd += r;
      } else if (nUnit == 4 && memcmp(zUnit, "hour", 4) == 0) {
        p->jd += r / 24.0;
      } else if (nUnit == 6 && memcmp(zUnit, "minute", 6) == 0) {
        p->jd += r / 1440.0;
      } else if (nUnit == 6 && memcmp(zUnit, "second", 6) == 0) {
        p->jd += r / 86400.0;
      } else if (nUnit == 5 && memcmp(zUnit, "month", 5) == 0) {
        if (computeYmdHms(p)) return 1;
        // The whole months of r move the month; its fraction adds days below.
        double m = p->month + trunc(r);
        if (!(fabs(m) < 2e9)) return 1;
        p->month = (int)m;
        int x = p->month > 0 ? (p->month - 1) / 12 : (p->month - 12) / 12;
        p->year += x;
        p->month -= x * 12;
        p->haveJd = 0;
        if (computeJd(p)) return 1;
        double frac = r - trunc(r);
        if (frac != 0.0) p->jd += frac * 30.0;
      } else if (nUnit == 4 && memcmp(zUnit, "year", 4) == 0) {
        if (computeYmdHms(p)) return 1;
        double y = p->year + trunc(r);  // the fraction of r is dropped
        if (!(fabs(y) < 2e9)) return 1;
        p->year = (int)y;
        p->haveJd = 0;
        if (computeJd(p)) return 1;
      } else {
        return 1;
      }
      break;
    }
    default:
      return 1;
  }
  // The result is carried by jd alone.
  p->haveDate = p->haveTime = p->haveTz = 0;
  p->givenAsNumber = 0;
  return 0;
}

// Reads the time value argv[0] and applies the modifiers argv[1..n-1].
// Returns: 0, or 1 when something cannot be understood.
static int parseDateArgs(int n, const char **argv, DateParts *p) {
  if (n <= 0 || argv[0] == nullptr) return 1;
  const char *z = argv[0];
  memset(p, 0, sizeof(*p));
  if (parseIsoDate(z, p) != 0) {
    memset(p, 0, sizeof(*p));
    if (parseTimeOfDay(z, p) != 0) {
      memset(p, 0, sizeof(*p));
      if (ombrexStrICmp(z, "now") == 0) {
        if (ombrexOsCurrentTime(&p->jd) != OMBREX_OK) return 1;
        p->haveJd = 1;
      } else if (ombrexIsNumber(z)) {
        p->jd = ombrexAtoF(z, nullptr);
        p->haveJd = 1;
        p->givenAsNumber = 1;
      } else {
        return 1;
      }
    } else if (pastMidnight(p) && computeJd(p)) {
      return 1;  // a time alone of 24:00 is midnight of 2000-01-02
    }
  }
  for (int i = 1; i < n; i++) {
    if (argv[i] == nullptr || applyModifier(argv[i], p)) return 1;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// The SQL functions. Each prints the date and time derived from the Julian day, so
// that an offset is applied, a day beyond the month's end rolls over into the next
// month and 24:00 is midnight of the next day.

static void juliandayFunc(ombrex_func *ctx, int argc, const char **argv) {
  DateParts x;
  if (parseDateArgs(argc, argv, &x) || computeJd(&x) || !isfinite(x.jd)) return;
  ombrex_set_result_double(ctx, x.jd);
}

// Reads the arguments and settles them into a Julian day from which the calendar
// date and the time of day are derived. Returns: 0, or 1 when they cannot be read.
static int readMoment(int argc, const char **argv, DateParts *p) {
  if (parseDateArgs(argc, argv, p) || computeJd(p)) return 1;
  p->haveDate = 0;
  p->haveTime = 0;
  return computeYmdHms(p);
}

// The whole seconds (0..59) and the milliseconds of the rounded instant.
static int wholeSeconds(const DateParts *p) { return p->msOfDay / 1000 % 60; }
static int milliseconds(const DateParts *p) { return p->msOfDay % 1000; }

// Writes the year as at least four digits, a year before 1 with a "-" in front of
// them ("-0005"), so that it reads back as the same year. Returns: the length.
static int formatYear(char *z, int room, int year) {
  ombrex_snprintf(room, z, year < 0 ? "-%04d" : "%04d", year < 0 ? 0 - year : year);
  return (int)strlen(z);
}

static void dateFunc(ombrex_func *ctx, int argc, const char **argv) {
  DateParts x;
  if (readMoment(argc, argv, &x)) return;
  char zBuf[100];
  int n = formatYear(zBuf, sizeof(zBuf), x.year);
  ombrex_snprintf(sizeof(zBuf) - n, zBuf + n, "-%02d-%02d", x.month, x.day);
  ombrex_set_result_string(ctx, zBuf, -1);
}

static void timeFunc(ombrex_func *ctx, int argc, const char **argv) {
  DateParts x;
  if (readMoment(argc, argv, &x)) return;
  char zBuf[100];
  ombrex_snprintf(sizeof(zBuf), zBuf, "%02d:%02d:%02d", x.hour, x.minute, wholeSeconds(&x));
  ombrex_set_result_string(ctx, zBuf, -1);
}

static void datetimeFunc(ombrex_func *ctx, int argc, const char **argv) {
  DateParts x;
  if (readMoment(argc, argv, &x)) return;
  char zBuf[100];
  int n = formatYear(zBuf, sizeof(zBuf), x.year);
  ombrex_snprintf(sizeof(zBuf) - n, zBuf + n, "-%02d-%02d %02d:%02d:%02d", x.month, x.day,
                  x.hour, x.minute, wholeSeconds(&x));
  ombrex_set_result_string(ctx, zBuf, -1);
}

// Longest text one strftime conversion produces ("%J" of a real, "%s" of 64 bits).
constexpr int MAX_CONVERSION = 32;

// Writes v in decimal (64-bit, so that seconds after 2038 print correctly).
static int formatInt64(char *z, long long v) {
  char tmp[24];
  int n = 0;
  unsigned long long u = v < 0 ? 0ull - (unsigned long long)v : (unsigned long long)v;
  do {
    tmp[n++] = (char)('0' + u % 10);
    u /= 10;
  } while (u);
  int len = 0;
  if (v < 0) z[len++] = '-';
  while (n) z[len++] = tmp[--n];
  z[len] = 0;
  return len;
}

static void strftimeFunc(ombrex_func *ctx, int argc, const char **argv) {
  if (argc < 1 || argv[0] == nullptr) return;
  const char *zFmt = argv[0];
  DateParts x;
  long long nOut = 1;
  for (const char *z = zFmt; *z; z++) {
    if (*z != '%') {
      nOut++;
      continue;
    }
    z++;
    if (*z == 0 || strchr("dfHjJmMsSwWY%", *z) == nullptr) return;
    nOut += MAX_CONVERSION;
  }
  if (readMoment(argc - 1, argv + 1, &x)) return;
  char zBuf[100];
  char *zOut = zBuf;
  if (nOut > (long long)sizeof(zBuf)) {
    zOut = (char *)ombrexMallocRaw(nOut);
    if (zOut == nullptr) return;
  }
  // The day of the year counts whole days from 1 January of the same year.
  DateParts jan1;
  memset(&jan1, 0, sizeof(jan1));
  jan1.year = x.year;
  jan1.month = 1;
  jan1.day = 1;
  jan1.haveDate = 1;
  computeJd(&jan1);
  int dayOfYear = (int)(x.dayNumber - (jan1.jd + 0.5));  // from 0
  long long j = 0;
  for (const char *z = zFmt; *z; z++) {
    if (*z != '%') {
      zOut[j++] = *z;
      continue;
    }
    char *zAt = &zOut[j];
    const int room = MAX_CONVERSION + 1;
    z++;
    switch (*z) {
      case 'd': ombrex_snprintf(room, zAt, "%02d", x.day); break;
      case 'f':
        ombrex_snprintf(room, zAt, "%02d.%03d", wholeSeconds(&x), milliseconds(&x));
        break;
      case 'H': ombrex_snprintf(room, zAt, "%02d", x.hour); break;
      case 'j': ombrex_snprintf(room, zAt, "%03d", dayOfYear + 1); break;
      case 'J': ombrex_snprintf(room, zAt, "%.16g", x.jd); break;
      case 'm': ombrex_snprintf(room, zAt, "%02d", x.month); break;
      case 'M': ombrex_snprintf(room, zAt, "%02d", x.minute); break;
      case 's':
        // Rounded to the nearest second on both sides of 1970.
        formatInt64(zAt, (long long)floor((x.jd - UNIX_EPOCH_JD) * 86400.0 + 0.5));
        break;
      case 'S': ombrex_snprintf(room, zAt, "%02d", wholeSeconds(&x)); break;
      case 'w': ombrex_snprintf(room, zAt, "%d", weekdayOf(x.dayNumber + 1)); break;
      case 'W': {
        int wd = weekdayOf(x.dayNumber);  // 0 for Monday
        ombrex_snprintf(room, zAt, "%02d", (dayOfYear + 7 - wd) / 7);
        break;
      }
      case 'Y': formatYear(zAt, room, x.year); break;
      default: zAt[0] = '%'; zAt[1] = 0; break;
    }
    j += (long long)strlen(zAt);
  }
  zOut[j] = 0;
  ombrex_set_result_string(ctx, zOut, (int)j);
  if (zOut != zBuf) ombrexFree(zOut);
}

void ombrexRegisterDateTimeFunctions(Connection *db) {
  static const struct {
    const char *name;
    ombrexScalarFn fn;
    int resultType;
  } kFuncs[] = {
      {"julianday", juliandayFunc, OMBREX_TYPE_NUMERIC},
      {"date", dateFunc, OMBREX_TYPE_TEXT},
      {"time", timeFunc, OMBREX_TYPE_TEXT},
      {"datetime", datetimeFunc, OMBREX_TYPE_TEXT},
      {"strftime", strftimeFunc, OMBREX_TYPE_TEXT},
  };
  for (const auto &f : kFuncs) {
    FunctionEntry *q = ombrexFindFunction(db, f.name, (int)strlen(f.name), -1, 1);
    if (q == nullptr) continue;
    q->scalarFn = f.fn;
    q->stepFn = nullptr;
    q->finalFn = nullptr;
    q->userData = nullptr;
    q->builtin = 1;
    ombrex_function_type(db, f.name, f.resultType);
  }
}
