// The formatting engine: every conversion with its flags, widths and precisions, the
// real-number digit generation, the SQL quoting conversions, the engine-only ones and
// the wrappers' buffers.
#include <gtest/gtest.h>

#include <math.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "sql/build.h"
#include "ombrex.h"
#include "util/printf.h"
#include "util/testhooks.h"
#include "util/util.h"

namespace {

// Takes over a heap string from the formatter.
std::string Take(char *z) {
  // EXPECT_NE is non-fatal, so a null result still reaches the next line. The placeholder text
  // keeps std::string from being built from a null pointer, and the comparison in the calling test
  // then fails with a readable value.
  EXPECT_NE(z, nullptr);
  std::string s = z ? z : "<null>";
  // The copy is taken first because the formatter's block belongs to the caller and has to go back
  // through ombrexFree, or the outstanding-allocation counts compared in later tests would be off.
  ombrexFree(z);
  return s;
}

// Goes through the internal wrapper, which accepts engine-only conversions such as %z. The
// arguments are forwarded into a C variadic call, so they must be plain values or pointers: a
// std::string has to be passed as c_str().
template <typename... A>
std::string M(const char *zFormat, A... args) {
  return Take(ombrexMPrintf(zFormat, args...));
}

// Through the compiler's description of the parse-tree records (%T, %S).
std::string R(const char *zFormat, ...) {
  // A va_list is needed here because the records variant takes one instead of variable arguments.
  // It is closed before Take so that every path through the function has ended it.
  va_list ap;
  va_start(ap, zFormat);
  char *z = ombrexVMPrintfRecords(&ombrexParseTreeRecords, zFormat, ap);
  va_end(ap);
  return Take(z);
}

// The same shape as M but through the exported wrapper, where %z, %T and %S are not recognised and
// come out as literal text. Comparing M and X on one format shows which conversions are
// engine-only.
template <typename... A>
std::string X(const char *zFormat, A... args) {
  return Take(ombrex_mprintf(zFormat, args...));
}

// The call is held as a function rather than a finished string, so the formatting happens inside
// the loop under that case's trace and a failure is reported with its name.
struct Case {
  const char *name;
  const char *want;
  std::function<std::string()> run;
};

// Also the source of the other special values: -kInf gives the negative infinity and kInf - kInf
// gives a NaN.
const double kInf = HUGE_VAL;

// Some rows fix choices that are easy to break. %g switches to the exponent form when the exponent
// reaches the precision: 100000 has exponent 5, below the default 6, and stays plain, while
// 1000000 has exponent 6 and becomes 1e+06. Precision on %q limits the text after doubling, so
// %.3q of O'Brien stops at O''. Reals carry 16 significant digits and are filled with zeros after
// that, as in fixed_16_digits.
TEST(Printf, Conversions) {
  const std::vector<Case> cases = {
      // Integers.
      {"width", "   42", [] { return M("%5d", 42); }},
      {"left", "42   |", [] { return M("%-5d|", 42); }},
      {"zero_negative", "-0042", [] { return M("%05d", -42); }},
      {"zero_positive", "00042", [] { return M("%05d", 42); }},
      {"plus", "+5", [] { return M("%+d", 5); }},
      {"blank", " 5", [] { return M("% d", 5); }},
      {"plus_beats_blank", "+5", [] { return M("%+ d", 5); }},
      {"int_min", "-2147483648", [] { return M("%d", (int)0x80000000u); }},
      {"unsigned", "4294967295", [] { return M("%u", -1); }},
      {"precision", "00042", [] { return M("%.5d", 42); }},
      {"long_flag", "7", [] { return M("%ld", 7L); }},
      {"i", "-3", [] { return M("%i", -3); }},
      {"octal_alt", "010", [] { return M("%#o", 8); }},
      {"octal_alt_zero", "0", [] { return M("%#o", 0); }},
      {"hex", "ff", [] { return M("%x", 255); }},
      {"hex_alt", "0xff", [] { return M("%#x", 255); }},
      {"hex_upper_alt", "0XFF", [] { return M("%#X", 255); }},
      {"hex_alt_zero", "0", [] { return M("%#x", 0); }},
      {"hex_negative", "ffffffff", [] { return M("%x", -1); }},
      {"pointer", "1234", [] { return M("%p", (void *)1234); }},
      {"star_width", "   7", [] { return M("%*d", 4, 7); }},
      {"star_negative_width", "7   |", [] { return M("%*d|", -4, 7); }},
      {"star_precision", "ab", [] { return M("%.*s", 2, "abcdef"); }},
      {"star_negative_precision", "abc", [] { return M("%.*s", -3, "abcdef"); }},
      // Reals.
      {"fixed", "3.142", [] { return M("%.3f", 3.14159); }},
      {"fixed_default", "0.000000", [] { return M("%f", 0.0); }},
      {"fixed_neg_zero_pad", "-00003.142", [] { return M("%010.3f", -3.14159); }},
      {"fixed_left", "3.142     |", [] { return M("%-10.3f|", 3.14159); }},
      {"fixed_width", "     3.142", [] { return M("%10.3f", 3.14159); }},
      {"fixed_rounds_up", "1.00", [] { return M("%.2f", 0.999); }},
      {"fixed_small", "0.001234", [] { return M("%f", 0.0012341); }},
      {"fixed_no_places", "3", [] { return M("%.0f", 3.14159); }},
      {"fixed_alt_point", "3.", [] { return M("%#.0f", 3.14159); }},
      {"fixed_large", "100000000000000000000", [] { return M("%.0f", 1e20); }},
      {"fixed_16_digits", "0.33333333333333330000", [] { return M("%.20f", 1.0 / 3.0); }},
      {"exp", "1.234568e+04", [] { return M("%e", 12345.678); }},
      {"exp_upper", "1.5E-07", [] { return M("%.1E", 1.5e-7); }},
      {"exp_zero", "0.000000e+00", [] { return M("%e", 0.0); }},
      {"exp_rounds_to_ten", "1.000000e+01", [] { return M("%e", 9.99999999); }},
      {"exp_hundreds", "1.000000e+100", [] { return M("%e", 1e100); }},
      {"exp_tiny", "1.000000e-300", [] { return M("%e", 1e-300); }},
      {"exp_plus", "+2.5e+00", [] { return M("%+.1e", 2.5); }},
      {"general_100000", "100000", [] { return M("%g", 100000.0); }},
      {"general_1000000", "1e+06", [] { return M("%g", 1000000.0); }},
      {"general_small", "0.0001", [] { return M("%g", 0.0001); }},
      {"general_smaller", "1e-05", [] { return M("%g", 0.00001); }},
      {"general_upper", "1E-10", [] { return M("%G", 1e-10); }},
      {"general_zero", "0", [] { return M("%g", 0.0); }},
      {"general_alt_keeps_zeros", "1.00000", [] { return M("%#g", 1.0); }},
      {"general_negative", "-2.5", [] { return M("%g", -2.5); }},
      {"g15_tenth", "0.1", [] { return M("%.15g", 0.1); }},
      {"g15_third", "0.333333333333333", [] { return M("%.15g", 1.0 / 3.0); }},
      {"g15_integer", "100", [] { return M("%.15g", 100.0); }},
      {"g15_large", "1.23456789012346e+17", [] { return M("%.15g", 123456789012345678.0); }},
      {"g15_exp15", "1e+15", [] { return M("%.15g", 1e15); }},
      {"g15_negative_small", "-1.5e-07", [] { return M("%.15g", -1.5e-7); }},
      // Digits come from extended-precision arithmetic: these lose their last digit
      // when the scaling is done in double precision.
      {"g15_extended_1", "5514.19778942464", [] { return M("%.15g", 5514.19778942464); }},
      {"g15_extended_2", "16518520.8330895", [] { return M("%.15g", 16518520.8330895); }},
      {"g15_extended_3", "50990548656768.2", [] { return M("%.15g", 50990548656768.2); }},
      {"fixed_past_16_digits", "99999999999999990000000.00", [] { return M("%.2f", 1e23); }},
      {"infinity_fixed", "Inf", [] { return M("%f", kInf); }},
      {"infinity_general", "-Inf", [] { return M("%g", -kInf); }},
      {"infinity_plus", "+Inf", [] { return M("%+e", kInf); }},
      {"nan", "NaN", [] { return M("%f", kInf - kInf); }},
      // Exact digits: the double nearest 2467039.333344907499... is not a half.
      {"near_half_general", "2467039.333344907", [] { return M("%.16g", 2467039.3333449075); }},
      {"near_half_fixed", "449083.717762429", [] { return M("%.9f", 449083.7177624295); }},
      {"exact_half_rounds_up", "1234567890123446", [] { return M("%.16g", 1234567890123445.5); }},
      {"many_places_then_zeros", "0.10000000000000000000", [] { return M("%.20f", 0.1); }},
      {"smallest_subnormal", "4.940656458412465e-324", [] { return M("%.16g", 4.9406564584124654e-324); }},
      {"largest_double", "1.797693134862316e+308", [] { return M("%.16g", 1.7976931348623157e308); }},
      {"subnormal_at_960_places", "962|4940656458412465|0000",
       [] {
         // The result is 0. followed by 960 places, hence 962 characters. The first non-zero digit
         // stands at decimal place 324, which is index 2 + 323 = 325. The 16 significant digits
         // fill 325 to 340, and the zeros start at 341.
         std::string r = M("%.960f", 4.9406564584124654e-324);
         return std::to_string(r.size()) + "|" + r.substr(325, 16) + "|" + r.substr(341, 4);
       }},
      {"rounds_to_zero_places", "0.001|0.000", [] { return M("%.3f|%.3f", 0.0006, 0.0004); }},
      {"carry_to_next_power", "10.00|1e+01", [] { return M("%.2f|%.0e", 9.999, 9.6); }},
      {"not_a_number", "NaN", [] { return M("%g", nan("")); }},
      // Text.
      {"string", "abc", [] { return M("%s", "abc"); }},
      {"string_null", "[]", [] { return M("[%s]", (char *)nullptr); }},
      {"string_precision", "ab", [] { return M("%.2s", "abcdef"); }},
      {"string_width", "   ab|ab   |", [] { return M("%5s|%-5s|", "ab", "ab"); }},
      {"char", "x", [] { return M("%c", 'x'); }},
      {"char_repeat", "xxx", [] { return M("%.3c", 'x'); }},
      {"char_precision_zero", "[]", [] { return M("[%.0c]", 'x'); }},
      {"percent", "100%", [] { return M("100%%"); }},
      {"quote", "O''Brien", [] { return M("%q", "O'Brien"); }},
      {"quote2", "'O''Brien'", [] { return M("%Q", "O'Brien"); }},
      {"quote_null", "(NULL)", [] { return M("%q", (char *)nullptr); }},
      {"quote2_null", "NULL", [] { return M("%Q", (char *)nullptr); }},
      {"quote_precision", "O''", [] { return M("%.3q", "O'Brien"); }},
      {"quote_only_quotes", "''''''", [] { return M("%q", "'''"); }},
      {"invalid", "%y|", [] { return M("%y|"); }},
      {"ends_in_flags", "ab%", [] { return M("ab%-+"); }},
      {"ends_in_percent", "abc%", [] { return M("abc%"); }},
      {"empty", "", [] { return M(""); }},
      // Through the exported wrappers the engine-only conversions print themselves.
      {"exported_z", "%z", [] { return X("%z"); }},
      {"exported_T", "%T", [] { return X("%T"); }},
      {"exported_S", "%S", [] { return X("%S"); }},
      // Without the parse tree's records %T and %S are no conversions either.
      {"internal_T", "%T", [] { return M("%T"); }},
      {"internal_S", "%S", [] { return M("%S"); }},
      {"exported_q", "'it''s' 3 1.5", [] { return X("%Q %d %g", "it's", 3, 1.5); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // One side is a std::string, so this compares contents and not addresses.
    EXPECT_EQ(c.want, c.run());
  }
}

TEST(Printf, WidthAndPrecisionAreCapped) {
  // A width of 2000 yields 990 characters in total: 989 spaces and the digit.
  EXPECT_EQ(std::string(989, ' ') + "1", M("%2000d", 1));
  // A width taken from an argument meets the same limit as one written in the format, even at 1 <<
  // 30.
  EXPECT_EQ(std::string(989, ' ') + "1", M("%*d", 1 << 30, 1));
  // The precision has far more digits than an int can hold, so reading it must not overflow. It
  // ends at the cap of 960, which here means 960 zeros for the value 0.
  EXPECT_EQ(std::string(960, '0'), M("%.99999999999999999999d", 0));
  // The cap counts decimal places only, so the leading digit and the point come on top of the 960.
  EXPECT_EQ("1." + std::string(960, '0'), M("%.2000f", 1.0));
  // A fixed-point text beyond the work buffer falls back to the exponent form.
  EXPECT_EQ("1." + std::string(15, '0') + std::string(945, '0') + "e+100",
            M("%.960f", 1e100));
  // For %c the precision is a repeat count, and it is capped at 960 as well.
  EXPECT_EQ(std::string(960, 'x'), M("%.5000c", 'x'));
}

TEST(Printf, ExtendedConversions) {
  // Taken before the owned string is allocated. The duplicate, freed by %z, and the result, freed
  // by Take, must both be gone for the count to match again.
  long long before = ombrexTestMallocOutstanding;
  EXPECT_EQ("[owned]", M("[%z]", ombrexStrDup("owned")));
  EXPECT_EQ(before, ombrexTestMallocOutstanding) << "%z frees its argument";
  EXPECT_EQ("[]", M("[%z]", (char *)nullptr));

  // The text runs on past the token, as it would inside a statement, so the output has to stop at
  // length 5 and not at a terminator. The width of 10 in the format is ignored.
  Token tok{};
  tok.text = "users WHERE";
  tok.length = 5;
  EXPECT_EQ("no such table: users|", R("no such table: %10T|", &tok)) << "no padding";
  // A token without text and a null token pointer both print nothing instead of failing.
  Token none{};
  EXPECT_EQ("[]", R("[%T]", &none));
  EXPECT_EQ("[]", R("[%T]", (Token *)nullptr));

  // The items trail the header in a single block, so the size includes room for two. Zeroing
  // leaves every field that is not set below null or 0.
  SrcList *src = (SrcList *)calloc(1, sizeof(SrcList) + 2 * sizeof(SrcListItem));
  src->count = 2;
  src->capacity = 2;
  src->items[0].database = (char *)"aux";
  src->items[0].name = (char *)"t1";
  src->items[1].database = (char *)"";
  src->items[1].name = (char *)"t2";
  // %S consumes two arguments, the list and an index into it. The closing %d shows that both were
  // taken, since a miscount would print something other than 5.
  EXPECT_EQ("aux.t1 t2 5", R("%S %S %d", src, 0, src, 1, 5));
  // Index 2 equals the count and so is the first one out of range. Its two arguments are still
  // consumed, which is why 7 follows correctly.
  EXPECT_EQ("[] 7", R("[%S] %d", src, 2, 7)) << "an index past the list prints nothing";
  // Only the block itself is released, as the names point at string literals.
  free(src);
}

TEST(Printf, SizeConversionStoresCountSoFar) {
  // Starting at -1 makes a store that never happened visible. The first %n sees the 2 characters
  // of ab; the second sees 2 + 4 + 2 = 8, because padding counts and %n itself prints nothing.
  int n1 = -1, n2 = -1;
  EXPECT_EQ("ab   7cd", M("ab%n%4dcd%n", &n1, 7, &n2));
  EXPECT_EQ(2, n1);
  EXPECT_EQ(8, n2);
}

TEST(Printf, LongOutputsGrowTheHeapBlock) {
  std::string big(5000, 'a');
  // The text appears twice so that the block, having grown for the first 5000 characters, has to
  // take another large piece without losing what it holds.
  EXPECT_EQ("<" + big + ">" + big, M("<%s>%s", big.c_str(), big.c_str()));
  EXPECT_EQ(big + big, X("%s%s", big.c_str(), big.c_str()));
  // A %q text longer than the work buffer is built in its own block.
  std::string quotes(3000, '\'');
  // Every one of the 3000 quotes is doubled and %Q adds one at each end, giving 6002 characters.
  EXPECT_EQ("'" + std::string(6000, '\'') + "'", M("%Q", quotes.c_str()));
}

TEST(Printf, EngineReportsCountAndLoneTrailingPercent) {
  // Records what the engine hands to its consumer: the joined text, the number of calls and the
  // longest single piece.
  struct Sink {
    std::string text;
    int pieces = 0;
    int largest = 0;
  };
  // Captures nothing, so it converts to the plain function pointer the engine expects, and the
  // Sink travels through the void pointer. The length is used for the append because a piece need
  // not end in a terminator.
  auto consume = [](void *p, const char *z, int n) {
    Sink *s = (Sink *)p;
    s->text.append(z, (size_t)n);
    s->pieces++;
    if (n > s->largest) s->largest = n;
  };
  // Calls the engine directly, as the wrappers return a string and would hide its return value.
  // The records argument is null, so %T and %S are unavailable here.
  auto run = [&](Sink *s, int bExtended, const char *zFormat, ...) {
    va_list ap;
    va_start(ap, zFormat);
    int rc = ombrexFormat(consume, s, bExtended, nullptr, zFormat, ap);
    va_end(ap);
    return rc;
  };
  Sink a;
  // The return value is the number of characters sent: 122 spaces and one digit.
  EXPECT_EQ(123, run(&a, 1, "%123d", 5));
  EXPECT_EQ(50, a.largest) << "padding goes out in pieces of at most 50";
  Sink b;
  // A format ending in a lone percent returns -1 instead of a count, yet all of its text has
  // already reached the consumer.
  EXPECT_EQ(-1, run(&b, 1, "50%"));
  EXPECT_EQ("50%", b.text);
  Sink c;
  // A consumer therefore has to accept a call with length 0.
  EXPECT_EQ(0, run(&c, 1, ""));
  EXPECT_EQ(1, c.pieces) << "an empty piece comes first";
}

TEST(Printf, SnprintfNeverOverruns) {
  char buf[8];
  // The filler makes any byte written beyond the given size show up.
  memset(buf, '#', sizeof(buf));
  // The size comes before the buffer and includes the terminator, so 4 leaves room for three
  // characters. The buffer itself is returned.
  EXPECT_EQ(buf, ombrex_snprintf(4, buf, "abcdef"));
  EXPECT_STREQ("abc", buf);
  // Index 4 is the first byte outside the stated size and must keep its filler.
  EXPECT_EQ('#', buf[4]);
  // Seven characters and the terminator fill the buffer exactly, cutting xyzzy to its first
  // letter.
  ombrex_snprintf(8, buf, "%d-%s", 12345, "xyzzy");
  EXPECT_STREQ("12345-x", buf);
  // With size 1 only the terminator fits.
  ombrex_snprintf(1, buf, "abc");
  EXPECT_STREQ("", buf);
  // The exported wrapper does not know %z, so it must neither print nor free the argument, which
  // here is a literal.
  ombrex_snprintf(8, buf, "%z", "x");
  EXPECT_STREQ("%z", buf);
}

TEST(Printf, AllocationFailureGivesNull) {
  // The starting value is kept in original for the end of the test, while failed is refreshed
  // before each later comparison.
  int failed = ombrex_malloc_failed;
  int original = failed;
  long long before = ombrexTestMallocOutstanding;
  // The countdown selects which upcoming allocation fails; 1 means the very next one.
  ombrexTestMallocCountdown = 1;
  EXPECT_EQ(nullptr, ombrexMPrintf("%d", 1));
  EXPECT_GT(ombrex_malloc_failed, failed) << "internal wrappers raise the flag";

  // The failure of a growth (the first block is the growth, the second the result).
  std::string big(3000, 'b');
  // In round 1 the growth itself fails. In round 2 the growth succeeds and the final allocation
  // fails, so the grown block has to be released on the way out.
  for (int n = 1; n <= 2; n++) {
    SCOPED_TRACE(n);
    failed = ombrex_malloc_failed;
    ombrexTestMallocCountdown = n;
    EXPECT_EQ(nullptr, ombrex_mprintf("%s!", big.c_str()));
    EXPECT_EQ(failed, ombrex_malloc_failed) << "exported wrappers leave the flag alone";
  }
  // Disarms the countdown so that no allocation in a later test fails.
  ombrexTestMallocCountdown = 0;
  // Covers all the failures above: none of them may leave a block behind.
  EXPECT_EQ(before, ombrexTestMallocOutstanding);
  ombrex_malloc_failed = original;  // the word is never cleared in the engine
}

}  // namespace
