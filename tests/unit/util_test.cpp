// Memory and string helpers: case folding, dequoting, message building and the
// counted allocator's failure accounting.
#include <gtest/gtest.h>
#include <string.h>

#include "util/testhooks.h"
#include "util/util.h"

namespace {

// Calls the string helpers and the counted allocator directly and compares exact results.
// Comparison functions are checked through sign, because only the order of two strings counts and
// not the size of the difference. The allocator tests work on process-wide counters, so they
// compare against values read beforehand and put the failure word back at the end.
int sign(int v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }

// "[" (0x5B) and "{" (0x7B) differ by 0x20 just like a letter pair, so folding by that bit alone
// would wrongly make them equal.
TEST(StrICmp, FoldsOnlyAsciiLetters) {
  struct Case { const char *a, *b; int want; } cases[] = {
      {"ABC", "abc", 0}, {"ab", "abc", -1}, {"a", "B", -1}, {"", "", 0},
      {"abc", "ab", 1}, {"\xc4", "\xe4", -1},  // bytes above 127 are not folded
      {"[", "{", -1},                          // punctuation next to the letters stays
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(c.want, sign(ombrexStrICmp(c.a, c.b)));
  }
}

TEST(StrNICmp, StopsAfterNPositions) {
  EXPECT_EQ(0, ombrexStrNICmp("abcX", "ABCY", 3));
  EXPECT_LT(ombrexStrNICmp("abcX", "ABCY", 4), 0);
  EXPECT_EQ(0, ombrexStrNICmp("abcX", "zzz", 0));
  // The shared zero byte ends the comparison before the limit of 10 is reached.
  EXPECT_EQ(0, ombrexStrNICmp("abc", "abc", 10));
  EXPECT_LT(ombrexStrNICmp("ab", "abc", 3), 0);
}

TEST(HashNoCase, IgnoresCaseAndNeverNegative) {
  EXPECT_EQ(ombrexHashNoCase("Main", 0), ombrexHashNoCase("MAIN", 0));
  // A length of 0 means up to the zero byte, which is why "abc" with length 2 hashes like "ab"
  // with 0 below.
  EXPECT_EQ(0, ombrexHashNoCase("", 0));
  EXPECT_EQ(97, ombrexHashNoCase("a", 0));
  EXPECT_EQ(ombrexHashNoCase("abc", 2), ombrexHashNoCase("ab", 0));
  std::string longName(200, 'z');
  EXPECT_GE(ombrexHashNoCase(longName.c_str(), 0), 0);
}

// A doubled closing quote stands for one, and a single one ends the text: "'a'b'" becomes "a". A
// missing closing quote is tolerated.
TEST(Dequote, Cases) {
  struct Case { const char *in, *out; } cases[] = {
      {"abc", "abc"},       {"'it''s'", "it's"}, {"[order]", "order"},
      {"[a]]b]", "a]b"},    {"\"x\"\"y\"", "x\"y"}, {"[a b]", "a b"},
      {"'abc", "abc"},      {"'", ""},            {"'a'b'", "a"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.in);
    // Dequoting rewrites the text in place, so it needs a writable copy and not the literal.
    char buf[64];
    strcpy(buf, c.in);
    ombrexDequote(buf);
    EXPECT_STREQ(c.out, buf);
  }
  ombrexDequote(nullptr);
}

TEST(SetString, ConcatenatesAndFreesOldValue) {
  char *z = nullptr;
  ombrexSetString(&z, "abc", "def", (char *)nullptr);
  EXPECT_STREQ("abcdef", z);
  long long before = ombrexTestMallocOutstanding;
  ombrexSetString(&z, "x", (char *)nullptr);
  EXPECT_STREQ("x", z);
  // One string is freed and one allocated, so the balance stays level.
  EXPECT_EQ(before, ombrexTestMallocOutstanding);  // old string released
  ombrexFree(z);
  before = ombrexTestMallocOutstanding;
  ombrexSetString(nullptr, "x", (char *)nullptr);
  EXPECT_EQ(before, ombrexTestMallocOutstanding);
}

TEST(SetNString, BoundsEachPiece) {
  char *z = nullptr;
  // Pieces come as text and length pairs, where 0 takes the whole piece: "abc" and then "ab".
  ombrexSetNString(&z, "abcdef", 3, "ab", 0, (char *)nullptr);
  EXPECT_STREQ("abcab", z);
  // A piece shorter than its length ends the visible text at its zero byte.
  ombrexSetNString(&z, "ab", 4, "cd", 0, (char *)nullptr);
  EXPECT_STREQ("ab", z);
  ombrexFree(z);
}

TEST(Allocator, CountsFailuresButNotZeroSizes) {
  int failed = ombrex_malloc_failed;
  void *p = ombrexMalloc(16);
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(nullptr, ombrexRealloc(p, 0));
  EXPECT_EQ(nullptr, ombrexMalloc(0));
  EXPECT_EQ(failed, ombrex_malloc_failed);

  // The second allocation from here fails: a brings the countdown to 1, b to 0, where it rests.
  ombrexTestMallocCountdown = 2;
  void *a = ombrexMalloc(8);
  void *b = ombrexMalloc(8);
  EXPECT_NE(nullptr, a);
  EXPECT_EQ(nullptr, b);
  EXPECT_EQ(failed + 1, ombrex_malloc_failed);
  EXPECT_EQ(0, ombrexTestMallocCountdown);
  ombrexFree(a);
  ombrex_malloc_failed = failed;  // tests reset the word between runs
}

TEST(Allocator, ReallocKeepsContentsAndBlockOnFailure) {
  char *p = (char *)ombrexMalloc(4);
  memcpy(p, "abc", 4);
  p = (char *)ombrexRealloc(p, 4096);
  ASSERT_NE(nullptr, p);
  EXPECT_STREQ("abc", p);
  int failed = ombrex_malloc_failed;
  ombrexTestMallocCountdown = 1;
  // The result is not stored in p, as the null would lose the only pointer to the old block.
  EXPECT_EQ(nullptr, ombrexRealloc(p, 8192));
  EXPECT_STREQ("abc", p);  // still allocated and intact
  ombrexFree(p);
  ombrex_malloc_failed = failed;
}

TEST(StrDup, CopiesAndAcceptsNull) {
  EXPECT_EQ(nullptr, ombrexStrDup(nullptr));
  EXPECT_EQ(nullptr, ombrexStrNDup(nullptr, 3));
  char *z = ombrexStrNDup("a\0bc", 3);
  // Three bytes plus an added zero; memcmp is needed because a string comparison would stop at the
  // inner zero.
  EXPECT_EQ(0, memcmp(z, "a\0b\0", 4));
  ombrexFree(z);
  z = ombrexStrDup("hello");
  EXPECT_STREQ("hello", z);
  ombrexFree(z);
}

}  // namespace
