// The date and time functions through SQL: reading time values, modifiers, output
// formats, "now" from the OS layer's clock, and local time under a fixed time zone.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <string>
#include <vector>

#include "os/os.h"
#include "sql_runner.h"
#include "util/testhooks.h"

using ombrex_test::MemoryDb;

namespace {

struct Case {
  const char *expr;
  const char *want;  // "NULL" for SQL NULL
};

class Dates : public MemoryDb {
 protected:
  // Every case of the table, with the failing expression named.
  void Check(const std::vector<Case> &cases) {
    for (const Case &c : cases) {
      EXPECT_EQ(c.want, Run(std::string("SELECT ") + c.expr)) << c.expr;
    }
  }
};

TEST_F(Dates, TimeValuesAreRead) {
  Check({
      {"julianday('2000-01-01')", "2451544.5"},
      {"julianday('2000-01-01 12:00')", "2451545"},
      {"julianday('2000-01-01   12:00:30')", "2451545.00034722"},
      {"datetime('2004-01-01')", "2004-01-01 00:00:00"},
      {"time('2004-01-01')", "00:00:00"},
      {"date('2004-02-30')", "2004-03-01"},
      {"date('12:30')", "2000-01-01"},
      {"time('12:30:45.678')", "12:30:45"},
      {"datetime('2004-01-01 24:00')", "2004-01-02 00:00:00"},
      {"time('12:30:59.9996')", "12:31:00"},
      {"datetime('-0044-03-15 12:00')", "-0044-03-15 12:00:00"},
      {"datetime(2453237.28548611)", "2004-08-19 18:51:06"},
      {"datetime('2453237.5')", "2004-08-20 00:00:00"},
      // The offset moves the time later by its own amount.
      {"datetime('2004-01-01 12:00+05:00')", "2004-01-01 17:00:00"},
      {"datetime('2004-01-01 12:00 -01:30 ')", "2004-01-01 10:30:00"},
      {"abs((julianday('2004-01-01 12:00+05:00') - julianday('2004-01-01 12:00')) * 24 - 5)"
       " < 1e-6",
       "1"},
      {"time('12:00+05:00')", "17:00:00"},
  });
}

TEST_F(Dates, UnreadableValuesGiveNull) {
  Check({
      {"date('2004-13-01')", "NULL"},      {"date('2004-00-10')", "NULL"},
      {"date('2004-01-32')", "NULL"},      {"date('2004-1-01')", "NULL"},
      {"date('04-01-01')", "NULL"},        {"date('2004-01-01x')", "NULL"},
      {"date('2004-01-01T12:00')", "NULL"}, {"time('25:00')", "NULL"},
      {"time('12:60')", "NULL"},           {"time('12:30:60')", "NULL"},
      {"time('12:30:')", "NULL"},          {"time('1:30')", "NULL"},
      {"time('12:30+15:00')", "NULL"},     {"time('12:30+05')", "NULL"},
      {"date('yesterday')", "NULL"},       {"date('')", "NULL"},
      {"date(NULL)", "NULL"},              {"date()", "NULL"},
      {"date('2004-01-01', NULL)", "NULL"}, {"julianday('1e400')", "NULL"},
      // Before day 0, or too far ahead for a calendar year.
      {"date(-1)", "NULL"},                {"datetime(1e300)", "NULL"},
      {"date('2004-01-01', '+1e300 years')", "NULL"},
      {"date('2004-01-01', '+1e300 months')", "NULL"},
      {"date('2004-01-01', '+1e300 days')", "NULL"},
  });
}

TEST_F(Dates, Modifiers) {
  Check({
      {"datetime('2004-01-31', '+1 month')", "2004-03-02 00:00:00"},
      {"datetime('2004-01-01', '-1 month')", "2003-12-01 00:00:00"},
      {"datetime('2004-03-15', '-14 months')", "2003-01-15 00:00:00"},
      {"datetime('2004-03-15', '-15 months')", "2002-12-15 00:00:00"},
      {"datetime('2004-01-01', '+1.5 months')", "2004-02-16 00:00:00"},
      {"datetime('2004-02-29', '+1 year')", "2005-03-01 00:00:00"},
      {"datetime('2004-01-01', '+1.5 years')", "2005-01-01 00:00:00"},
      {"datetime('2004-01-01 12:00', '+90 minutes')", "2004-01-01 13:30:00"},
      {"datetime('2004-01-01 12:00', '-1 days')", "2003-12-31 12:00:00"},
      {"datetime('2004-01-01 12:00', '-1 day')", "2003-12-31 12:00:00"},
      {"datetime('2004-01-01 12:00', '+36 hours')", "2004-01-03 00:00:00"},
      {"datetime('2004-01-01 12:00', '+3600 seconds')", "2004-01-01 13:00:00"},
      {"datetime('2004-01-01 12:00', '+1  DAY')", "2004-01-02 12:00:00"},
      {"datetime('2004-01-01 12:00', '+01:30')", "2004-01-01 13:30:00"},
      {"datetime('2004-01-01 12:00', '-01:30:30')", "2004-01-01 10:29:30"},
      {"datetime('2004-01-01', '12:00')", "2004-01-01 12:00:00"},
      {"datetime(0, 'unixepoch')", "1970-01-01 00:00:00"},
      {"datetime(1092941466, 'unixepoch')", "2004-08-19 18:51:06"},
      {"datetime('1092941466', 'unixepoch')", "2004-08-19 18:51:06"},
      {"datetime(2147483648, 'unixepoch')", "2038-01-19 03:14:08"},
      {"datetime('2004-01-01', 'unixepoch')", "NULL"},
      {"date('2004-08-19', 'weekday 0')", "2004-08-22"},
      {"date('2004-08-22', 'weekday 0')", "2004-08-22"},
      {"date('2004-08-19', 'weekday 4')", "2004-08-19"},
      {"date('2004-08-19', 'weekday 3')", "2004-08-25"},
      {"date('2004-08-19', 'weekday 1.0')", "2004-08-23"},
      {"date('2004-08-19', 'weekday 7')", "NULL"},
      {"date('2004-08-19', 'weekday -1')", "NULL"},
      {"date('2004-08-19', 'weekday 1.5')", "NULL"},
      {"date('2004-08-19', 'weekday x')", "NULL"},
      {"datetime('2004-08-19 18:51', 'start of month')", "2004-08-01 00:00:00"},
      {"datetime('2004-08-19 18:51', 'Start Of Year')", "2004-01-01 00:00:00"},
      {"datetime('2004-08-19 18:51', 'start of day')", "2004-08-19 00:00:00"},
      {"date('2004-08-19', 'start of week')", "NULL"},
      {"date('2004-08-19', 'start of month', '+1 month', '-1 day')", "2004-08-31"},
      // Units must be 3 to 10 characters long, before a trailing "s" is dropped.
      {"date('2004-08-19', '+1 da')", "NULL"},
      {"date('2004-08-19', '+1 fortnights')", "NULL"},
      {"date('2004-08-19', '+1 secondsxxxx')", "NULL"},
      {"date('2004-08-19', '+1 dayss')", "NULL"},
      {"date('2004-08-19', '+1')", "NULL"},
      {"date('2004-08-19', '+x days')", "NULL"},
      {"date('2004-08-19', '+1:30')", "NULL"},
      {"date('2004-08-19', 'tomorrow')", "NULL"},
      {"date('2004-08-19', 'localtimes')", "NULL"},
      {"date('2004-08-19', '')", "NULL"},
      // Only the first 29 characters of a modifier count.
      {"date('2004-08-19', '+1 day                      xyz')", "NULL"},
      {"date('2004-08-19', '+00000000000000000000001 daysX')", "2004-08-20"},
  });
}

TEST_F(Dates, StrftimeConversions) {
  Check({
      {"strftime('%Y-%m-%d %H:%M:%S', '2004-08-19 18:51:06')", "2004-08-19 18:51:06"},
      {"strftime('%f', '12:30:45.5')", "45.500"},
      // The whole seconds of the instant, as time() prints them.
      {"strftime('%S', '12:30:45.5')", "45"},
      {"strftime('%j', '2004-12-31')", "366"},
      {"strftime('%j', '2005-01-01 23:59')", "001"},
      {"strftime('%w', '2004-08-22')", "0"},
      {"strftime('%w', '2004-08-21')", "6"},
      {"strftime('%W', '2004-01-04')", "00"},
      {"strftime('%W', '2004-01-05')", "01"},
      {"strftime('%W', '2004-12-31')", "52"},
      {"strftime('%J', '2000-01-01 12:00')", "2451545"},
      {"strftime('%J', '2004-08-19 18:51:06')", "2453237.285486111"},
      {"strftime('%s', '2004-08-19 18:51:06')", "1092941466"},
      {"strftime('%s', '2100-01-01')", "4102444800"},
      {"strftime('%s', '1969-12-31 23:59:59')", "-1"},
      {"strftime('100%% at %H', '2004-01-01 07:00')", "100% at 07"},
      {"strftime('', '2004-01-01')", ""},
      {"strftime('%q', '2004-01-01')", "NULL"},
      {"strftime('%', '2004-01-01')", "NULL"},
      {"strftime('%Y %', '2004-01-01')", "NULL"},
      {"strftime(NULL, '2004-01-01')", "NULL"},
      {"strftime('%Y')", "NULL"},
      {"strftime('%Y', 'nonsense')", "NULL"},
  });
}

TEST_F(Dates, LongStrftimeOutputIsComplete) {
  std::string fmt, want;
  for (int i = 0; i < 40; i++) {
    fmt += "%J|";
    want += "2453237.285486111|";
  }
  EXPECT_EQ(want, Run("SELECT strftime('" + fmt + "', '2004-08-19 18:51:06')"));
}

TEST_F(Dates, ResultTypes) {
  Check({
      {"typeof(julianday('2004-01-01'))", "numeric"},
      {"typeof(date('2004-01-01'))", "text"},
      {"typeof(strftime('%s', '2004-01-01'))", "text"},
  });
}

// "now" reads the OS layer's clock, replaced here by a fixed instant.
class FixedClock {
 public:
  explicit FixedClock(double jd, int rc = OMBREX_OK) {
    jd_ = jd;
    rc_ = rc;
    methods_ = *ombrexTestOsSystemMethods();
    methods_.xCurrentTime = [](double *p) {
      *p = jd_;
      return rc_;
    };
    previous_ = ombrexTestOsSetMethods(&methods_);
  }
  ~FixedClock() { ombrexTestOsSetMethods(previous_); }

 private:
  static inline double jd_;
  static inline int rc_;
  OsMethods methods_;
  const OsMethods *previous_;
};

TEST_F(Dates, NowComesFromTheClock) {
  FixedClock clock(2453236.5 + 67866 / 86400.0);  // 2004-08-19 18:51:06
  Check({
      {"datetime('now')", "2004-08-19 18:51:06"},
      {"datetime('NOW', '+1 second')", "2004-08-19 18:51:07"},
      {"date('now', 'start of year')", "2004-01-01"},
      {"julianday('now')", "2453237.28548611"},
      {"strftime('%Y', 'Now')", "2004"},
      // Only a number given as the time value is a count of seconds.
      {"datetime('now', 'unixepoch')", "NULL"},
  });
}

TEST_F(Dates, NowIsNullWhenTheClockFails) {
  FixedClock clock(2453237.5, OMBREX_IOERR);
  EXPECT_EQ("NULL", Run("SELECT date('now')"));
}

// Local time under POSIX time-zone rules (no zone files needed).
class LocalTime : public Dates {
 protected:
  void SetZone(const char *zone) {
    setenv("TZ", zone, 1);
    tzset();
  }
  void SetUp() override {
    Dates::SetUp();
    const char *old = getenv("TZ");
    hadZone_ = old != nullptr;
    if (old) oldZone_ = old;
  }
  void TearDown() override {
    if (hadZone_) {
      setenv("TZ", oldZone_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
    Dates::TearDown();
  }
  bool hadZone_ = false;
  std::string oldZone_;
};

TEST_F(LocalTime, FixedOffset) {
  SetZone("XST-3");  // three hours ahead of universal time
  Check({
      {"datetime('2004-01-01 12:00', 'localtime')", "2004-01-01 15:00:00"},
      {"datetime('2004-01-01 12:00', 'utc')", "2004-01-01 09:00:00"},
      {"datetime('2004-01-01 12:00', 'localtime', 'utc')", "2004-01-01 12:00:00"},
      {"datetime('2004-01-01 22:30', 'LocalTime')", "2004-01-02 01:30:00"},
  });
}

TEST_F(LocalTime, SummerTimeFollowsTheMoment) {
  SetZone("EST5EDT,M3.2.0,M11.1.0");
  Check({
      {"datetime('2004-01-15 12:00', 'localtime')", "2004-01-15 07:00:00"},
      {"datetime('2004-07-15 12:00', 'localtime')", "2004-07-15 08:00:00"},
      {"datetime('2004-07-15 08:00', 'utc')", "2004-07-15 12:00:00"},
      {"datetime('2004-01-15 07:00', 'utc')", "2004-01-15 12:00:00"},
      // Outside 1971..2037 the offset of 2000-01-01 is used.
      {"datetime('2050-07-15 12:00', 'localtime')", "2050-07-15 07:00:00"},
      {"datetime('1900-07-15 12:00', 'localtime')", "1900-07-15 07:00:00"},
  });
}

}  // namespace
