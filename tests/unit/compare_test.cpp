// Value comparison and matching: the numeric-text test and conversion, the value and
// sorter-key collations, the order-preserving text of reals, the 32-bit literal test,
// and the GLOB and LIKE matchers.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "util/util.h"

namespace {

// Runs the comparison, conversion and matching functions mostly over tables of inputs with their
// expected results. Orderings are usually checked by sign through Sign, and often in both
// directions. Sortable turns a real into its text and also checks the length limit; the real tests
// use it both for exact texts and for order. Sorter keys are written as readable strings that Key
// turns into zero-separated fields, and the two matchers share one case type.
std::string Sortable(double r) {
  char z[SORTABLE_REAL_SIZE + 8];
  // The filler holds no zero byte, so the length measured below depends on the terminator that
  // ombrexRealToSortable writes itself.
  memset(z, 0x7f, sizeof(z));
  ombrexRealToSortable(r, z);
  // SORTABLE_REAL_SIZE has to cover the terminator too, hence the added one.
  EXPECT_LE(strlen(z) + 1, (size_t)SORTABLE_REAL_SIZE);
  return z;
}

// Reduces a result to -1, 0 or 1, because these tests rely on the sign of a comparison and not its
// size.
int Sign(int c) { return c < 0 ? -1 : (c > 0 ? 1 : 0); }

TEST(IsNumber, AcceptsOnlyTheNumericForm) {
  for (const char *z : {"5", "-5", "+5", "1.5", "1e10", "2.5E-3", "-0", "+1e5", "1.0E+10",
                        "Inf", "-Inf", "+Inf"}) {
    EXPECT_TRUE(ombrexIsNumber(z)) << z;
  }
  for (const char *z : {".5", "5.", "1e", "1e+", " 5", "5 ", "", "-", "0x10", "1.", ".1",
                        "1,5", "١", "inf", "INF", "Infinity", "Inf ", "NaN", "--Inf"}) {
    EXPECT_FALSE(ombrexIsNumber(z)) << z;
  }
}

TEST(AtoF, ConvertsTheLongestPrefix) {
  const char *zEnd = nullptr;
  EXPECT_EQ(12.0, ombrexAtoF("12abc", &zEnd));
  EXPECT_STREQ("abc", zEnd);
  EXPECT_EQ(0.0, ombrexAtoF("abc", nullptr));
  EXPECT_EQ(0.0, ombrexAtoF("", nullptr));
  double negZero = ombrexAtoF("-0", nullptr);
  EXPECT_EQ(0.0, negZero);
  EXPECT_TRUE(signbit(negZero));
  EXPECT_TRUE(isinf(ombrexAtoF("1e400", nullptr)));
  EXPECT_GT(ombrexAtoF("1e400", nullptr), 0);
  EXPECT_EQ(0.0, ombrexAtoF("1e-400", nullptr));
  EXPECT_EQ(2.5e-3, ombrexAtoF("2.5E-3", nullptr));
  EXPECT_EQ(0.1, ombrexAtoF("0.1", nullptr));
  EXPECT_EQ(123456789012345678.0, ombrexAtoF("123456789012345678", nullptr));
  EXPECT_EQ(5.0, ombrexAtoF("5.", &zEnd));  // a bare "." is used and changes nothing
  EXPECT_STREQ("", zEnd);
  // The text of an infinite real reads back as that infinity, only as a whole text.
  EXPECT_EQ(HUGE_VAL, ombrexAtoF("Inf", &zEnd));
  EXPECT_STREQ("", zEnd);
  EXPECT_EQ(-HUGE_VAL, ombrexAtoF("-Inf", nullptr));
  EXPECT_EQ(HUGE_VAL, ombrexAtoF("+Inf", nullptr));
  EXPECT_EQ(0.0, ombrexAtoF("Information", &zEnd));
  EXPECT_STREQ("Information", zEnd);
  // An absurd exponent neither overflows the exponent counter nor hangs.
  EXPECT_TRUE(isinf(ombrexAtoF("1e99999999999999999999", nullptr)));
}

TEST(Compare, NullThenNumbersThenTexts) {
  std::vector<const char *> order = {nullptr, "-Inf", "-1e308", "2", "10", "1e308", "Inf",
                                     "9abc", "abc"};
  for (size_t i = 0; i < order.size(); i++) {
    for (size_t j = 0; j < order.size(); j++) {
      if (i == j) continue;
      EXPECT_EQ(i < j ? -1 : 1, Sign(ombrexCompare(order[i], order[j])))
          << (order[i] ? order[i] : "NULL") << " vs " << (order[j] ? order[j] : "NULL");
    }
  }
  EXPECT_EQ(0, ombrexCompare("1.0", "1"));
  // Integer texts order as their values, whatever their sign, zeros or length.
  struct Case {
    const char *a, *b;
    int sign;
  } numbers[] = {
      {"-3", "2", -1},   {"-0", "0", 0},       {"+5", "5", 0},     {"007", "7", 0},
      {"10", "9.5", 1},  {"-10", "-9", -1},    {"5", "+5x", -1},
      {"999999999999999", "1000000000000000", -1},
      {"-999999999999999", "-1000000000000000", 1},
      // Beyond what a double holds exactly, the values are compared as doubles.
      {"9007199254740993", "9007199254740992", 0},
  };
  for (const Case &c : numbers) {
    EXPECT_EQ(c.sign, Sign(ombrexCompare(c.a, c.b))) << c.a << " vs " << c.b;
    EXPECT_EQ(-c.sign, Sign(ombrexCompare(c.b, c.a))) << c.b << " vs " << c.a;
  }
  EXPECT_EQ(-1, ombrexCompare(nullptr, nullptr));
  EXPECT_LT(ombrexCompare("abc", "abd"), 0);
  EXPECT_LT(ombrexCompare("ab", "abc"), 0);
  EXPECT_LT(ombrexCompare("z", "\xe9"), 0);  // bytes compare unsigned
}

// Sorter keys are written here with '|' standing for each zero byte.
std::string Key(std::string s) {
  std::replace(s.begin(), s.end(), '|', '\0');
  // Adds one more zero after the last field to end the key: "+1|" becomes the bytes +, 1, 0, 0.
  return s + std::string(1, '\0');
}

// The first character of a field says how to compare it: + and - are numeric, A and D are text,
// each pair ascending then descending, and N is a null. "D10" against "D9" gives 1 because text
// order puts "10" first and the descending letter reverses it.
TEST(SortCompare, FieldLettersChooseTheOrder) {
  struct Case {
    const char *a, *b;
    int sign;
  } cases[] = {
      {"+10|", "+9|", 1},          // numeric
      {"A10|", "A9|", -1},         // plain text
      {"-10|", "-9|", -1},         // numeric descending
      {"D10|", "D9|", 1},          // text descending
      {"N|", "+5|", -1},           // NULL first when ascending
      {"N|", "D5|", 1},            // and last when descending
      {"+5|", "N|", 1},
      {"N|+1|", "N|+2|", -1},      // equal NULL fields are skipped
      {"+1|Ab|", "+1|Aa|", 1},     // second field decides
      {"+1|", "+1|A9|", 0},        // a prefix compares equal
      {"+abc|", "+5|", 1},         // numbers before texts in a numeric field
      {"+1.0|", "+1|", 0},
  };
  for (const Case &c : cases) {
    // The keys contain zero bytes, so they are passed as raw pointers. The temporary strings live
    // until the call has returned.
    EXPECT_EQ(c.sign, Sign(ombrexSortCompare(Key(c.a).c_str(), Key(c.b).c_str())))
        << c.a << " vs " << c.b;
  }
}

// Zero and negative zero must give the same text, so that they are equal as keys. The infinities
// have texts of their own.
TEST(RealToSortable, KnownTexts) {
  struct Case {
    double r;
    const char *text;
  } cases[] = {
      {0.0, "000W"},        {-0.0, "000W"},        {1.0, "0G1X"},
      {2.0, "0G1Y"},        {0.25, "0G0m"},        {100.0, "0G2Xa"},
      {-1.0, "-F~V"},       {-100.0, "-F|US"},     {0.0078125, "0G0WW"},
      {0.0078124, "0F~~~|Ke3ML3"},                 {-INFINITY, "-01"},
      {INFINITY, "0~~~~~~~~~~~~"},
  };
  for (const Case &c : cases) EXPECT_EQ(c.text, Sortable(c.r)) << c.r;
}

TEST(RealToSortable, ByteOrderIsNumericOrder) {
  // Includes the neighbours where an encoding is likely to slip: the smallest subnormal and normal
  // values, the double just above 1, and both sides of 64, 4096 and 2^31.
  std::vector<double> values = {-INFINITY, -1.7976931348623157e308, -1e300, -1e20,
                                -2147483648.0, -1000.5, -100, -2, -1.5, -1, -0.5,
                                -1.0 / 3, -0.0078125, -1e-10, -5e-324, 0.0, 5e-324,
                                2.2250738585072014e-308, 1e-300, 1e-10, 0.0078124,
                                0.0078125, 0.1, 1.0 / 3, 0.5, 1, 1.0000000000000002,
                                1.5, 2, 10, 63, 64, 65, 100, 4095, 4096, 1e15,
                                2147483647.0, 2147483648.0, 9007199254740993.0, 1e20,
                                1e300, 1.7976931348623157e308, INFINITY};
  // Seeding from the test framework lets a failing run be repeated with the same seed.
  std::mt19937 rng(::testing::UnitTest::GetInstance()->random_seed());
  std::uniform_real_distribution<double> exponent(-300, 300);
  for (int i = 0; i < 2000; i++) {
    // The last factor is at most 1 + 999/7, about 144, so an exponent of 300 stays far below the
    // largest double.
    double v = pow(10.0, exponent(rng)) * (rng() % 2 ? 1 : -1) * (1 + (rng() % 1000) / 7.0);
    values.push_back(v);
    // Adds the very next double, so texts must differ even for values one bit apart.
    values.push_back(nextafter(v, INFINITY));
  }
  std::sort(values.begin(), values.end());
  // Checking neighbours in the sorted list is enough, since the order of strings is transitive.
  for (size_t i = 1; i < values.size(); i++) {
    std::string a = Sortable(values[i - 1]), b = Sortable(values[i]);
    // Duplicates can occur, and equal values must give identical texts.
    if (values[i - 1] == values[i]) {
      EXPECT_EQ(a, b) << values[i];
    } else {
      EXPECT_LT(a, b) << values[i - 1] << " < " << values[i];
    }
  }
}

TEST(FitsIn32Bits, TenDigitBoundary) {
  for (const char *z : {"2147483647", "-2147483647", "123456789", "-999999999", "0", "+5"}) {
    EXPECT_TRUE(ombrexFitsIn32Bits(z)) << z;
  }
  // "-2147483648" is refused although 32 bits can hold it, and "000000000001" although its value
  // is 1. A false result therefore does not prove that the value is out of range.
  for (const char *z : {"2147483648", "-2147483648", "12345678901", "000000000001",
                        "9999999999"}) {
    EXPECT_FALSE(ombrexFitsIn32Bits(z)) << z;
  }
}

struct MatchCase {
  const char *pattern, *text;
  // Compared exactly, so a matcher has to return 1 for a match and not just any non-zero value.
  int match;
};

TEST(Glob, Table) {
  MatchCase cases[] = {
      {"a*c", "abc", 1},     {"a*c", "ac", 1},       {"a*c", "ABC", 0},
      {"a?c", "abc", 1},     {"a?c", "ac", 0},       {"a?c", "abbc", 0},
      {"[a-c]x", "bx", 1},   {"[^a-c]x", "bx", 0},   {"[^a-c]x", "dx", 1},
      // Both ends of a range belong to it; the bytes just outside do not.
      {"[a-c]", "a", 1},     {"[a-c]", "c", 1},      {"[a-c]", "`", 0},
      {"[a-c]", "d", 0},     {"[^a-c]", "a", 0},     {"[^a-c]", "c", 0},
      {"[]]x", "]x", 1},     {"[a-]x", "-x", 1},     {"[a-]x", "bx", 0},
      {"*", "", 1},          {"[ab", "a", 0},        {"*[ab", "xa", 0},
      {"", "", 1},           {"", "a", 0},           {"a", "", 0},
      {"*a", "bba", 1},      {"*a", "bab", 0},       {"a*b*c", "aXbYc", 1},
      {"*?", "", 0},         {"*?", "x", 1},         {"**a", "a", 1},
      {"[-a]", "-", 1},      {"[]-a]", "^", 1},      {"[z-a]", "m", 0},
      {"[\x80-\xff]", "\xe9", 1},                     {"\xe9*", "\xe9t\xe9", 1},
      {"*[0-9]", "abc7", 1}, {"*[0-9]", "abc", 0},   {"a[*]c", "a*c", 1},
      {"a[?]c", "abc", 0},   {"*ab*ab", "abxab", 1}, {"*ab*ab", "abab", 1},
  };
  for (const MatchCase &c : cases) {
    EXPECT_EQ(c.match, ombrexGlobCompare((const unsigned char *)c.pattern,
                                         (const unsigned char *)c.text))
        << c.pattern << " ~ " << c.text;
  }
}

TEST(Like, Table) {
  MatchCase cases[] = {
      {"A%c", "abC", 1},     {"a_c", "aXc", 1},      {"a_c", "ac", 0},
      {"%", "", 1},          {"100%", "100", 1},     {"100%", "1000", 1},
      {"100%", "10", 0},     {"%b%", "abc", 1},      {"%_", "", 0},
      {"_%_", "ab", 1},      {"_%_", "a", 0},        {"ABC", "abc", 1},
      {"\xc9", "\xe9", 0},   {"\xe9", "\xe9", 1},    {"[a]", "a", 0},
      {"[a]", "[A]", 1},     {"%a%b%c%", "xAyBzC", 1}, {"%a%b%c%", "cba", 0},
      // One run between wildcards: a folded substring search.
      {"%one%", "ONE", 1},   {"%one%", "xxOnEyy", 1}, {"%one%", "on", 0},
      {"%one%", "oonee", 1}, {"%aab%", "aaab", 1},    {"%aab%", "aaba", 1},
      {"%aab%", "abab", 0},  {"%%ab%%", "xAbx", 1},   {"%\xc9%", "a\xe9", 0},
      {"%\xe9t%", "\xe9T", 1}, {"%ab%", "", 0},       {"%a_b%", "xaZb", 1},
  };
  for (const MatchCase &c : cases) {
    EXPECT_EQ(c.match, ombrexLikeCompare((const unsigned char *)c.pattern,
                                         (const unsigned char *)c.text))
        << c.pattern << " ~ " << c.text;
  }
}

// The one-run search against a plain reference (fold both, look for the run) on
// texts of every length around the eight-byte steps, over an alphabet holding both
// cases of the letters and the bytes that setting bit 0x20 turns into them.
TEST(Like, OneRunSearchAgreesWithAPlainSearch) {
  const char kAlphabet[] = {'o', 'O', 'n', 'N', 'e', 'O' ^ 0x20, '/', '\x0f', '@', '`', ' '};
  auto fold = [](std::string s) {
    for (char &c : s) {
      if (c >= 'A' && c <= 'Z') c = (char)(c + 32);
    }
    return s;
  };
  std::mt19937 rng(7);
  for (int round = 0; round < 4000; round++) {
    std::string text, run;
    int nText = (int)(rng() % 26), nRun = 1 + (int)(rng() % 4);
    for (int i = 0; i < nText; i++) text += kAlphabet[rng() % sizeof(kAlphabet)];
    for (int i = 0; i < nRun; i++) run += kAlphabet[rng() % sizeof(kAlphabet)];
    std::string pattern = "%" + run + "%";
    int want = fold(text).find(fold(run)) != std::string::npos;
    ASSERT_EQ(want, ombrexLikeCompare((const unsigned char *)pattern.c_str(),
                                      (const unsigned char *)text.c_str()))
        << pattern << " ~ " << text;
  }
}

// Many wildcards against a long text that almost matches: an exhaustive search of
// every split would never finish; the matchers must stay polynomial and flat.
TEST(Matchers, ManyWildcardsAgainstLongTextStayFast) {
  std::string text(20000, 'a');
  std::string glob, like;
  for (int i = 0; i < 30; i++) {
    glob += "*a";
    like += "%a";
  }
  // The text has no "b", so these patterns fail at the very end, after each "*a" could have been
  // placed in thousands of ways.
  std::string globMiss = glob + "b", likeMiss = like + "b";
  EXPECT_EQ(1, ombrexGlobCompare((const unsigned char *)glob.c_str(),
                                 (const unsigned char *)text.c_str()));
  EXPECT_EQ(0, ombrexGlobCompare((const unsigned char *)globMiss.c_str(),
                                 (const unsigned char *)text.c_str()));
  EXPECT_EQ(1, ombrexLikeCompare((const unsigned char *)like.c_str(),
                                 (const unsigned char *)text.c_str()));
  EXPECT_EQ(0, ombrexLikeCompare((const unsigned char *)likeMiss.c_str(),
                                 (const unsigned char *)text.c_str()));
  // The pattern is five times longer than the text. A matcher that recursed for each character
  // would go very deep here; it has to stop when the text runs out.
  std::string longPattern(100000, '?');
  EXPECT_EQ(0, ombrexGlobCompare((const unsigned char *)longPattern.c_str(),
                                 (const unsigned char *)text.c_str()));
}

}  // namespace
