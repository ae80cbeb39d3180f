// The virtual machine on hand-built programs: value conversions, control flow and
// the loop's exits, arithmetic and comparison tables, the row record and key byte
// layouts, and the program builder with make-ready, EXPLAIN, bind and reset.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "storage/btree.h"
#include "storage/btree_rb.h"
#include "vm/func.h"
#include "vm_program.h"
#include "util/hash.h"
#include "api/main.h"
#include "util/testhooks.h"
#include "util/util.h"
#include "vm/vdbe.h"

namespace {

// The value borrows z without copying it, as VAL_STATIC marks, so z must outlive the value.
// byteLength counts the terminating zero byte: "12abc" gives 6.
StackValue Text(const char *z) {
  StackValue v{};
  v.text = (char *)z;
  v.byteLength = (int)strlen(z) + 1;
  v.typeFlags = VAL_STR | VAL_STATIC;
  return v;
}

// ---------------------------------------------------------------------------
// Conversions

TEST(ValueConversion, ToTextToIntAndInt32Limits) {
  struct {
    double r;
    const char *text;
  } reals[] = {{0.1, "0.1"}, {1.0, "1"}, {1e20, "1e+20"}, {-2.5, "-2.5"}, {1.0 / 3, "0.333333333333333"}};
  // The conversion replaces the value's type: afterwards VAL_REAL is gone and the number text sits
  // in the value's own short buffer (VAL_SHORT). One third shows the precision, 15 significant
  // digits.
  for (auto &c : reals) {
    StackValue v{};
    v.realValue = c.r;
    v.typeFlags = VAL_REAL;
    ombrexValueToText(&v);
    EXPECT_STREQ(c.text, v.text);
    EXPECT_EQ((int)strlen(c.text) + 1, v.byteLength);
    EXPECT_EQ(VAL_STR | VAL_SHORT, v.typeFlags);
  }
  // The smallest int is the longest text here, "-2147483648" with 11 characters plus the
  // terminator, and it cannot be formed by negating a positive int.
  for (int i : {-5, 0, 2147483647, (int)0x80000000u}) {
    StackValue v{};
    v.intValue = i;
    v.typeFlags = VAL_INT;
    ombrexValueToText(&v);
    EXPECT_EQ(std::to_string(i), v.text);
  }
  // Digits are read from the first character up to the first one that does not fit, so a leading
  // blank gives 0 and "1e5" gives 1. Too many digits wrap instead of clamping: 4294967297 is 2^32
  // + 1 and becomes 1.
  struct {
    const char *text;
    int value;
  } texts[] = {{"  12", 0}, {"-12x", -12}, {"12abc", 12}, {"abc", 0}, {"", 0}, {"1e5", 1},
               {"+7", 7}, {"4294967297", 1}};
  for (auto &c : texts) {
    StackValue v = Text(c.text);
    ombrexValueToInt(&v);
    EXPECT_EQ(c.value, v.intValue) << c.text;
    EXPECT_EQ(VAL_INT, v.typeFlags);
  }
  for (double r : {-2.7, 2.7, 1e100, -1e100, (double)NAN}) {
    StackValue v{};
    v.realValue = r;
    v.typeFlags = VAL_REAL;
    ombrexValueToInt(&v);
    // Reals are cut toward zero and clamped to the int range, unlike the wrapping of texts above.
    // NaN must be sorted out first by r != r: both range comparisons are false for it, and casting
    // it to int is undefined in C++.
    int expect = r != r ? 0 : r > 2147483647.0 ? 2147483647 : r < -2147483648.0 ? (int)0x80000000u : (int)r;
    EXPECT_EQ(expect, v.intValue) << r;
  }
  int x = 0;
  EXPECT_TRUE(ombrexTextToInt32("2147483647", &x));
  EXPECT_EQ(2147483647, x);
  EXPECT_TRUE(ombrexTextToInt32("-2147483647", &x));
  EXPECT_EQ(-2147483647, x);
  // Unlike ombrexValueToInt, this function answers whether the whole text is an integer in range.
  // A blank, a trailing letter or a lone sign makes it refuse, and so does -2147483648, although
  // an int could hold it: the accepted range is symmetric.
  for (const char *z : {"2147483648", "-2147483648", "12a", "", "-", " 1", "99999999999"}) {
    EXPECT_FALSE(ombrexTextToInt32(z, &x)) << z;
  }
}

// ---------------------------------------------------------------------------
// Arithmetic, bits, comparisons, logic

TEST_F(VmFixture, ArithmeticTable) {
  // Operand a is pushed first and b lies on top, so the result is a op b, except for the shifts.
  // Two integers stay in 32-bit arithmetic and wrap; a text operand switches add, subtract,
  // multiply and divide to reals, which is why 7 / 2 is 3 but "7.0" / 2 is 3.5. Remainder cuts
  // both sides to integers first: 7.9 and 2.5 become 7 % 2 = 1, while 0.5 becomes 0 and gives
  // NULL. A shift count of 33 acts like 1.
  struct Case {
    int opcode;
    const char *a, *b;  // texts: "i:7" is the integer 7 (Integer opcode), else String
    const char *result;
  } cases[] = {
      {OP_Divide, "i:7", "i:2", "3"},
      {OP_Divide, "7.0", "i:2", "3.5"},
      {OP_Remainder, "i:7", "i:0", "NULL"},
      {OP_Divide, "7.5", "i:0", "NULL"},
      {OP_Divide, "i:7", "i:0", "NULL"},
      {OP_Remainder, "i:-7", "i:3", "-1"},
      {OP_Remainder, "i:7", "i:-3", "1"},
      {OP_Remainder, "7.9", "2.5", "1"},
      {OP_Remainder, "7.9", "0.5", "NULL"},
      {OP_Add, "i:2147483647", "i:1", "-2147483648"},
      {OP_Subtract, "i:-2147483648", "i:1", "2147483647"},
      {OP_Multiply, "i:65536", "i:65536", "0"},
      {OP_Divide, "i:-2147483648", "i:-1", "-2147483648"},
      {OP_Remainder, "i:-2147483648", "i:-1", "0"},
      {OP_Add, "abc", "i:1", "1"},
      {OP_Add, "12abc", "0.5", "12.5"},
      {OP_Add, nullptr, "i:1", "NULL"},
      {OP_Multiply, "i:3", nullptr, "NULL"},
      {OP_Subtract, "i:1", "0.9", "0.1"},
      {OP_BitAnd, "i:12", "i:10", "8"},
      {OP_BitOr, "12", "i:3", "15"},
      {OP_BitAnd, nullptr, "i:3", "NULL"},
      // Shifts move tos by the count in nos.
      {OP_ShiftLeft, "i:2", "i:1", "4"},
      {OP_ShiftLeft, "i:33", "i:1", "2"},
      {OP_ShiftRight, "i:1", "i:-8", "-4"},
      {OP_ShiftLeft, "i:31", "i:1", "-2147483648"},
  };
  for (const Case &c : cases) {
    std::vector<Op> ops;
    for (const char *z : {c.a, c.b}) {
      // The null test must come before strncmp. A null operand then takes the String branch, where
      // an OP_String without p3 pushes NULL.
      if (z && strncmp(z, "i:", 2) == 0) {
        ops.push_back({OP_Integer, atoi(z + 2)});
      } else {
        ops.push_back({OP_String, 0, 0, z});
      }
    }
    ops.push_back({c.opcode});
    EXPECT_EQ(c.result, Eval(ops)) << ombrexOpcodeNames[c.opcode] << " " << (c.a ? c.a : "NULL")
                                   << ", " << (c.b ? c.b : "NULL");
  }
}

// An OP_String without a text is the NULL operand, and NULL passes through these operations as
// NULL. The smallest int negated stays itself, since its positive counterpart does not fit. AddImm
// turns a text into an integer first, so "2147483647" plus 1 wraps.
TEST_F(VmFixture, UnaryOperations) {
  struct Case {
    std::vector<Op> ops;
    const char *result;
  } cases[] = {
      {{{OP_Integer, 5}, {OP_AddImm, -7}}, "-2"},
      {{{OP_String, 0, 0, "2147483647"}, {OP_AddImm, 1}}, "-2147483648"},
      {{{OP_Integer, -5}, {OP_Negative}}, "5"},
      {{{OP_Integer, (int)0x80000000u}, {OP_Negative}}, "-2147483648"},
      {{{OP_String, 0, 0, "2.5"}, {OP_Negative}}, "-2.5"},
      {{{OP_String, 0, 0, "abc"}, {OP_Negative}}, "0"},
      {{{OP_Integer, -5}, {OP_AbsValue}}, "5"},
      {{{OP_String, 0, 0, "-1.5"}, {OP_AbsValue}}, "1.5"},
      {{{OP_String}, {OP_Negative}}, "NULL"},
      {{{OP_Integer, 0}, {OP_Not}}, "1"},
      {{{OP_String, 0, 0, "7"}, {OP_Not}}, "0"},
      {{{OP_String}, {OP_Not}}, "NULL"},
      {{{OP_Integer, 5}, {OP_BitNot}}, "-6"},
      {{{OP_String}, {OP_BitNot}}, "NULL"},
  };
  for (const Case &c : cases) EXPECT_EQ(c.result, Eval(c.ops)) << c.result;
}

// The plain opcodes compare by value when both sides look like numbers, the Str ones always
// compare the text bytes: 2 is below 10 as a number, but "2" is above "10" as text. 2147483647
// against -1 catches a comparison done by subtraction, which would overflow. "\xe9" against "z"
// catches signed bytes, where 0xe9 would count as negative.
TEST_F(VmFixture, ComparisonTable) {
  struct Case {
    int opcode;
    std::vector<Op> operands;
    const char *result;
  } cases[] = {
      {OP_Lt, {{OP_Integer, 2}, {OP_String, 0, 0, "10"}}, "1"},
      {OP_StrLt, {{OP_Integer, 2}, {OP_String, 0, 0, "10"}}, "0"},
      {OP_Gt, {{OP_Integer, 2147483647}, {OP_Integer, -1}}, "1"},
      {OP_Eq, {{OP_String, 0, 0, "1.0"}, {OP_String, 0, 0, "1"}}, "1"},
      {OP_StrEq, {{OP_String, 0, 0, "1.0"}, {OP_String, 0, 0, "1"}}, "0"},
      {OP_Lt, {{OP_String, 0, 0, "9"}, {OP_String, 0, 0, "abc"}}, "1"},
      {OP_Ge, {{OP_String, 0, 0, "b"}, {OP_String, 0, 0, "abc"}}, "1"},
      {OP_Le, {{OP_Integer, 3}, {OP_String, 0, 0, "3"}}, "1"},
      {OP_Ne, {{OP_String, 0, 0, "2.5"}, {OP_Integer, 2}}, "1"},
      {OP_StrGt, {{OP_String, 0, 0, "\xe9"}, {OP_String, 0, 0, "z"}}, "1"},
      {OP_StrNe, {{OP_String, 0, 0, "a"}, {OP_String, 0, 0, "a"}}, "0"},
      {OP_StrGe, {{OP_String, 0, 0, "a"}, {OP_String, 0, 0, "a"}}, "1"},
      {OP_StrLe, {{OP_String, 0, 0, "b"}, {OP_String, 0, 0, "a"}}, "0"},
      {OP_Eq, {{OP_String}, {OP_Integer, 1}}, "NULL"},
      {OP_StrEq, {{OP_Integer, 1}, {OP_String}}, "NULL"},
  };
  for (const Case &c : cases) {
    std::vector<Op> ops = c.operands;
    // With p2 left at 0 the comparison has no jump target and pushes its outcome 1, 0 or NULL
    // instead.
    ops.push_back({c.opcode});
    EXPECT_EQ(c.result, Eval(ops)) << ombrexOpcodeNames[c.opcode] << " -> " << c.result;
  }
}

TEST_F(VmFixture, ComparisonJumpsAndTheNullFlag) {
  // 0: operands, 2: compare (jump to 5), 3: "fell", 4: Goto 6, 5: "jumped", 6: hand out
  auto jumpResult = [&](Op a, Op b, int opcode, int jumpOnNull) {
    // Both paths meet at the Noop at address 6, and whichever text was pushed on the way shows the
    // path taken. p1 decides what a NULL operand does, because such a comparison is neither true
    // nor false: 1 jumps, 0 falls through.
    return Eval({a, b, {opcode, jumpOnNull, 5}, {OP_String, 0, 0, "fell"}, {OP_Goto, 0, 6},
                 {OP_String, 0, 0, "jumped"}, {OP_Noop}});
  };
  EXPECT_EQ("jumped", jumpResult({OP_String}, {OP_Integer, 1}, OP_Eq, 1));
  EXPECT_EQ("fell", jumpResult({OP_String}, {OP_Integer, 1}, OP_Eq, 0));
  EXPECT_EQ("jumped", jumpResult({OP_Integer, 1}, {OP_String}, OP_StrNe, 1));
  EXPECT_EQ("jumped", jumpResult({OP_Integer, 1}, {OP_Integer, 2}, OP_Lt, 0));
  EXPECT_EQ("fell", jumpResult({OP_Integer, 2}, {OP_Integer, 1}, OP_Lt, 0));
}

TEST_F(VmFixture, ThreeValuedLogic) {
  // Operand order nos, tos; 0 false, 1 true, "" NULL.
  const char *vals[3] = {"1", "0", nullptr};
  // Rows follow the operand pushed first, columns the one on top, in the order true, false, NULL
  // of vals. NULL counts as unknown: NULL AND false is false and NULL OR true is true, since the
  // other side settles it, and the remaining pairs with NULL stay NULL.
  const char *andResult[3][3] = {{"1", "0", "NULL"}, {"0", "0", "0"}, {"NULL", "0", "NULL"}};
  const char *orResult[3][3] = {{"1", "1", "1"}, {"1", "0", "NULL"}, {"1", "NULL", "NULL"}};
  for (int a = 0; a < 3; a++) {
    for (int b = 0; b < 3; b++) {
      // The failure message prints table indexes, not values: "0 AND 2" means true AND NULL.
      EXPECT_EQ(andResult[a][b], Apply(OP_And, vals[a], vals[b])) << a << " AND " << b;
      EXPECT_EQ(orResult[a][b], Apply(OP_Or, vals[a], vals[b])) << a << " OR " << b;
    }
  }
}

TEST_F(VmFixture, ForceIntAndMustBeInt) {
  // With roundUp 0 the result is the smallest integer not below the operand, with 1 the smallest
  // integer above it. So 2.5 gives 3 both ways, while 3.0 gives 3 and then 4, and -2.5 gives -2. A
  // real that is too large clamps to 2147483647; a text that is no number, or NULL, jumps.
  struct Case {
    Op operand;
    int roundUp;
    const char *result;  // "jump" when it jumped to the target
  } force[] = {
      {{OP_String, 0, 0, "2.5"}, 0, "3"}, {{OP_String, 0, 0, "2.5"}, 1, "3"},
      {{OP_String, 0, 0, "3.0"}, 0, "3"}, {{OP_String, 0, 0, "3.0"}, 1, "4"},
      {{OP_String, 0, 0, "-2.5"}, 0, "-2"}, {{OP_Integer, 7}, 0, "7"},
      {{OP_Integer, 7}, 1, "8"},           {{OP_String, 0, 0, "abc"}, 0, "jump"},
      {{OP_String}, 0, "jump"},            {{OP_String, 0, 0, "1e30"}, 0, "2147483647"},
  };
  for (const Case &c : force) {
    // The Noop at address 3 is never reached; it is there so that the "jump" marker stands at
    // address 4, the p2 of ForceInt. A converted operand skips the marker through the Goto to 5.
    EXPECT_EQ(c.result, Eval({c.operand, {OP_ForceInt, c.roundUp, 4}, {OP_Goto, 0, 5},
                              {OP_Noop}, {OP_String, 0, 0, "jump"}, {OP_Noop}}))
        << c.result;
  }
  // MustBeInt takes a text written as a real if its value is a whole number in the int range:
  // "1e3" becomes 1000, but 1.5 and 1e10 jump.
  struct Must {
    const char *text;
    const char *result;
  } must[] = {{"12", "12"}, {"-2147483647", "-2147483647"}, {"1.0", "1"}, {"1e3", "1000"},
              {"1.5", "jump"}, {"abc", "jump"}, {nullptr, "jump"}, {"1e10", "jump"}};
  for (const Must &c : must) {
    // p1 = 1 pops the operand before jumping; the stack then holds only the marker.
    EXPECT_EQ(c.result, Eval({{OP_String, 0, 0, c.text}, {OP_MustBeInt, 1, 4}, {OP_Goto, 0, 5},
                              {OP_Noop}, {OP_String, 0, 0, "jump"}, {OP_Noop}}))
        << (c.text ? c.text : "NULL");
  }
  // Without a jump target in p2 the failed conversion ends the program with an error.
  EXPECT_EQ("error: 20 datatype mismatch", Eval({{OP_String, 0, 0, "x"}, {OP_MustBeInt}}));
}

TEST_F(VmFixture, NullTestsOverSeveralEntries) {
  // The entries left on the stack show in the handed-out row.
  auto run = [&](int opcode, int n, const char *a, const char *b) {
    // A positive n pops the n tested entries before going on, a negative one tests as many and
    // leaves them. That is why Callback hands out one entry in the first case and three in the
    // second. IsNull jumps if one tested entry is NULL, NotNull if none is.
    return Run({{OP_String, 0, 0, a}, {OP_String, 0, 0, b}, {opcode, n, 5},
                {OP_String, 0, 0, "fell"}, {OP_Goto, 0, 6}, {OP_String, 0, 0, "jumped"},
                {OP_Callback, n > 0 ? 1 : 3}});
  };
  EXPECT_EQ("jumped\n", run(OP_IsNull, 2, "a", nullptr));
  // The test covers the top entry alone, so the NULL below "b" goes unseen and stays on the stack.
  EXPECT_EQ("fell\n", run(OP_IsNull, 1, nullptr, "b"));
  EXPECT_EQ("a|NULL|jumped\n", run(OP_IsNull, -2, "a", nullptr));
  EXPECT_EQ("jumped\n", run(OP_NotNull, 2, "a", "b"));
  EXPECT_EQ("fell\n", run(OP_NotNull, 2, nullptr, "b"));
  EXPECT_EQ("a|b|jumped\n", run(OP_NotNull, -2, "a", "b"));
  // A count of 0 tests nothing, so NotNull finds no NULL and jumps although the top entry is one.
  // Nothing is popped either.
  EXPECT_EQ("a|NULL|jumped\n", Run({{OP_String, 0, 0, "a"}, {OP_String}, {OP_NotNull, 0, 5},
                                    {OP_String, 0, 0, "fell"}, {OP_Goto, 0, 6},
                                    {OP_String, 0, 0, "jumped"}, {OP_Callback, 3}}));
}

// ---------------------------------------------------------------------------
// Stack operations and Concat

TEST_F(VmFixture, StackShuffling) {
  // Each short program starts with a, b, c on the stack, c on top. The long program at the end
  // arranges entries with different storage: after the second Pull the stack is x, 7, long text;
  // Dup 1 and Push 3 overwrite x with a copy of 7, and Pull 1 brings the other 7 to the top. A
  // move that kept a pointer into the old entry's short buffer would show a wrong text there.
  std::vector<Op> three = {{OP_String, 0, 0, "a"}, {OP_String, 0, 0, "b"}, {OP_String, 0, 0, "c"}};
  auto with = [&](std::vector<Op> tail) {
    std::vector<Op> ops = three;
    ops.insert(ops.end(), tail.begin(), tail.end());
    return Run(ops);
  };
  EXPECT_EQ("a|b|c|a\n", with({{OP_Dup, 2}, {OP_Callback, 4}}));
  // Pull takes the entry out of the depth given by p1 and puts it on top, closing the gap, whereas
  // Dup 2 above leaves the original where it was.
  EXPECT_EQ("b|c|a\n", with({{OP_Pull, 2}, {OP_Callback, 3}}));
  EXPECT_EQ("a|c|b\n", with({{OP_Pull, 1}, {OP_Callback, 3}}));
  // Push writes the top entry over the one p1 places below and then pops it: c replaces a, leaving
  // c and b.
  EXPECT_EQ("c|b\n", with({{OP_Push, 2}, {OP_Callback, 2}}));
  EXPECT_EQ("a\n", with({{OP_Pop, 2}, {OP_Callback, 1}}));
  // Owned and short texts survive moves: a Concat result (heap) and a number text.
  // "7" is made text in its own short buffer by a keeping Concat.
  EXPECT_EQ("7|abcabcabcabcabcabcabcabcabcabcabcabc|7\n",
            Run({{OP_Integer, 7},
                 {OP_Concat, 1, 1},
                 {OP_Pop, 1},
                 {OP_String, 0, 0, "abcabcabcabcabcabc"},
                 {OP_Dup, 0},
                 {OP_Concat, 2},
                 {OP_String, 0, 0, "x"},
                 {OP_Pull, 2},
                 {OP_Pull, 2},
                 {OP_Dup, 1},
                 {OP_Push, 3},
                 {OP_Pull, 1},
                 {OP_Callback, 3}}));
}

TEST_F(VmFixture, ConcatJoinsWithSeparatorAndPropagatesNull) {
  // p1 is the number of entries joined, p3 the text put between them. Numbers are made text first,
  // so the integer 5 joins as "5".
  EXPECT_EQ("a, 5, 2.5\n",
            Run({{OP_String, 0, 0, "a"}, {OP_Integer, 5}, {OP_String, 0, 0, "2.5"},
                 {OP_Concat, 3, 0, ", "}, {OP_Callback, 1}}));
  // With p2 set the operands stay below the result.
  EXPECT_EQ("x|y|xy\n", Run({{OP_String, 0, 0, "x"}, {OP_String, 0, 0, "y"}, {OP_Concat, 2, 1},
                             {OP_Callback, 3}}));
  // One NULL operand makes the whole result NULL; it is not skipped or joined as empty text.
  EXPECT_EQ("NULL\n", Run({{OP_String, 0, 0, "x"}, {OP_String}, {OP_Concat, 2}, {OP_Callback, 1}}));
}

TEST_F(VmFixture, VariablesPushBoundTexts) {
  Build({{OP_Variable, 1}, {OP_Variable, 2}, {OP_Variable, 3}, {OP_Variable, 0},
         {OP_Callback, 4}});
  // Two variables are declared, so Variable 3 and Variable 0 are outside the range and push NULL
  // rather than failing.
  ombrexVdbeMakeReady(p, 2, 0);
  char zOwned[] = "copied";
  // A length of -1 means the text is measured up to its zero byte. The last argument 1 asks for a
  // copy, 0 keeps the caller's pointer, which then has to stay valid while the program runs.
  EXPECT_EQ(OMBREX_OK, ombrex_bind(p, 1, zOwned, -1, 1));
  zOwned[0] = 'X';  // the program kept its own copy
  EXPECT_EQ(OMBREX_OK, ombrex_bind(p, 2, "kept", -1, 0));
  // A second bind before the first step replaces the earlier value.
  EXPECT_EQ(OMBREX_OK, ombrex_bind(p, 2, "rebound", -1, 0));
  EXPECT_EQ("copied|rebound|NULL|NULL\n", Steps());
}

// ---------------------------------------------------------------------------
// Row records

std::string RecordHex(VmFixture &f, std::vector<Op> fields, int unique) {
  // The size is taken before the new operation is appended, so p1 counts the operands alone.
  fields.push_back({OP_MakeRecord, (int)fields.size(), unique});
  f.Build(fields);
  ombrexVdbeMakeReady(f.p, 0, 0);
  // A known counter value makes its four bytes recognizable in the expected output, as 05 00 00
  // 00.
  f.p->uniqueCounter = 5;
  // Run up to the Halt; the record stays on the stack.
  EXPECT_EQ(OMBREX_DONE, ombrexVdbeExec(f.p));
  // The stack entry belongs to the program, so its bytes must be turned into hex before finalize.
  // The length is passed because a record contains zero bytes.
  std::string hex = Hex(f.p->stackTop->text, f.p->stackTop->byteLength);
  ombrexVdbeFinalize(f.p, nullptr);
  // Finalize has released the program; clearing the pointer keeps the fixture from holding on to
  // it.
  f.p = nullptr;
  return hex;
}

TEST_F(VmFixture, RecordLayout) {
  std::vector<Op> fields = {{OP_Integer, 1}, {OP_String}, {OP_String, 0, 0, ""}};
  // Three fields need four offsets, here one byte each: 4, 6, 6, 7. Field 0 spans 4 to 6 ("1" and
  // its zero byte). Field 1 spans 6 to 6, and such an empty span means NULL. Field 2 spans 6 to 7,
  // a lone zero byte, which is the empty text.
  EXPECT_EQ("04 06 06 07 31 00 00", RecordHex(*this, fields, 0));
  // The four counter bytes stand between the offsets and the data, so all offsets grow by 4: 04 06
  // 06 07 becomes 08 0a 0a 0b.
  EXPECT_EQ("08 0a 0a 0b 05 00 00 00 31 00 00", RecordHex(*this, fields, 1));
  // The counter is only added when some field is NULL.
  EXPECT_EQ("03 05 06 31 00 00", RecordHex(*this, {{OP_Integer, 1}, {OP_String, 0, 0, ""}}, 1));
  // Fields read back: text, NULL, empty text.
  EXPECT_EQ("1|NULL|\n", Run({{OP_Integer, 1}, {OP_String}, {OP_String, 0, 0, ""},
                              {OP_MakeRecord, 3}, {OP_Column, -1, 0}, {OP_Column, -2, 1},
                              {OP_Column, -3, 2}, {OP_Callback, 3}}));
}

TEST_F(VmFixture, RecordOffsetWidthSwitchesAt255) {
  // Two fields "x...x" and "y": D + N + 1 = textLen + 1 + 2 + 3, exactly 255 at 249.
  for (int textLen : {248, 249, 250, 251}) {
    std::string text(textLen, 'x');
    // A negative p1 counts from the top of the stack, -1 being the top entry. The original record
    // is at -2 after the Dup, and at -3 once the first Column has pushed "y", so both reads use
    // the same record.
    std::string out = Run({{OP_String, 0, 0, text.c_str()}, {OP_String, 0, 0, "y"},
                           {OP_MakeRecord, 2}, {OP_Dup, 0}, {OP_Column, -2, 1},
                           {OP_Column, -3, 0}, {OP_Callback, 3}});
    // The record's own bytes end the first column of the row early; check the fields.
    size_t bar = out.find('|');
    // The first bar is the column separator, because neither the offset bytes for these lengths
    // nor the x bytes contain a bar.
    ASSERT_NE(std::string::npos, bar);
    EXPECT_EQ("y|" + text + "\n", out.substr(bar + 1)) << textLen;
  }
  // Check the raw bytes at the boundary.
  std::string at(249, 'x'), over(250, 'x');
  // 249 characters: the offsets are 3, 3 + 250 = 253 (fd) and 253 + 2 = 255 (ff), the largest
  // value one byte can hold.
  EXPECT_EQ("03 fd ff", RecordHex(*this, {{OP_String, 0, 0, at.c_str()}, {OP_String, 0, 0, "y"}}, 0)
                            .substr(0, 8));
  // One character more and each offset takes two bytes, low byte first. The three offsets now fill
  // 6 bytes, so they are 6, 6 + 251 = 257 (01 01) and 259 (03 01).
  EXPECT_EQ("06 00 01 01 03 01",
            RecordHex(*this, {{OP_String, 0, 0, over.c_str()}, {OP_String, 0, 0, "y"}}, 0)
                .substr(0, 17));
}

TEST_F(VmFixture, ColumnRejectsMalformedRecords) {
  // Offsets beyond the record, decreasing offsets, a field beyond the offset array,
  // a field without its zero byte.
  const char *records[] = {"\x02\x09", "\x03\x02\x01", "\x02\x02", "\x02\x03" "ab"};
  // The field read from the record of the same index. The terminator of a pushed text counts as
  // its last byte, so 02 09 is a 3-byte record whose field 0 would end at 9. 03 02 ends before it
  // starts. In 02 02, field 2 would take its offsets from behind the array, which ends at 2. In 02
  // 03 followed by "ab", field 0 is the single byte "a" with no zero at its end.
  int fields[] = {0, 0, 2, 0};
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ("error: 11 database disk image is malformed",
              Eval({{OP_String, 0, 0, records[i]}, {OP_Column, -1, fields[i]}}))
        << i;
  }
  // A one-byte record cannot even hold the two offsets of field 0.
  EXPECT_EQ("error: 11 database disk image is malformed",
            Eval({{OP_String, 0, 0, ""}, {OP_Column, -1, 0}}));
}

// Random bytes as a pseudo-table row (an exact-size heap block, so the sanitizers
// catch any read past it): Column answers a value, NULL or "malformed", nothing else.
TEST_F(VmFixture, ColumnNeverReadsOutsideARandomRecord) {
  // The seed comes from the test runner, so a failing sequence can be repeated by running with the
  // same seed.
  std::mt19937 rng(::testing::UnitTest::GetInstance()->random_seed());
  for (int round = 0; round < 2000; round++) {
    // Most records stay below 300 bytes; one round in ten may go up to 70000, so that offsets
    // wider than one byte are met too. The length is at least 1.
    int len = 1 + (int)(rng() % (round % 10 == 0 ? 70000 : 300));
    int field = (int)(rng() % 6);
    Build({{OP_Column, 0, field}, {OP_Callback, 1}});
    ombrexVdbeMakeReady(p, 0, 0);
    // The cursor is set up by hand, after make-ready, in place of an operation that would open it.
    // The test frees neither this array nor the row data; both are left to finalize.
    p->cursors = (VdbeCursor *)ombrexMalloc(sizeof(VdbeCursor));
    p->cursorCount = 1;
    p->cursors[0].pseudoTable = 1;
    p->cursors[0].pseudoLength = len;
    p->cursors[0].pseudoData = (char *)ombrexMallocRaw(len);
    // About one byte in eight is forced to zero. Purely random bytes would rarely put a zero byte
    // at the end of a field, and hardly any record would be accepted.
    for (int i = 0; i < len; i++) p->cursors[0].pseudoData[i] = (char)(rng() % 8 == 0 ? 0 : rng());
    int rc = ombrexVdbeExec(p);
    if (rc == OMBREX_ERROR) {
      // Exec reports just OMBREX_ERROR; the precise code is kept in p->rc.
      EXPECT_EQ(OMBREX_CORRUPT, p->rc);
    } else {
      ASSERT_EQ(OMBREX_ROW, rc);
      if (p->resultRow[0]) {
        // A text handed out must end inside the record. Since at least one offset byte stands
        // before it, it is shorter than the record itself.
        EXPECT_LT(strlen(p->resultRow[0]), (size_t)len);
      }
    }
    ombrexVdbeFinalize(p, nullptr);
    p = nullptr;
  }
}

TEST_F(VmFixture, RecordsAndKeysAboveOneMegabyteFail) {
  // The text alone already reaches the limit, so its terminator and the record's offsets, or the
  // key's type letter, push the total over it.
  std::string big(MAX_RECORD_BYTES, 'x');
  EXPECT_EQ("error: 18 too much data for one table row",
            Eval({{OP_String, 0, 0, big.c_str()}, {OP_MakeRecord, 1}}));
  EXPECT_EQ("error: 18 too much data for one table row",
            Eval({{OP_String, 0, 0, big.c_str()}, {OP_MakeKey, 1}}));
}

// Column on a cursor reads the two offsets and the field's bytes from the tree:
// short fields land in the value's buffer, long ones in a heap block; a deferred seek
// is carried out first; a null row and a malformed stored record are handled.
TEST_F(VmFixture, ColumnReadsRowsThroughTreeCursors) {
  Tree *tree = nullptr;
  ASSERT_EQ(OMBREX_OK, ombrexRbtreeOpen(nullptr, 0, 0, &tree));
  ASSERT_EQ(OMBREX_OK, ombrexBtreeBeginTrans(tree));
  int table = 0;
  ASSERT_EQ(OMBREX_OK, ombrexBtreeCreateTable(tree, &table));
  std::string longText(40, 'L');
  // The row record of (7, NULL, longText), built by MakeRecord.
  Build({{OP_Integer, 7}, {OP_String}, {OP_String, 0, 0, longText.c_str()}, {OP_MakeRecord, 3}});
  ombrexVdbeMakeReady(p, 0, 0);
  ASSERT_EQ(OMBREX_DONE, ombrexVdbeExec(p));
  // The explicit length is needed, as the record has zero bytes inside, and the copy has to be
  // made before finalize releases the stack.
  std::string row(p->stackTop->text, p->stackTop->byteLength);
  ombrexVdbeFinalize(p, nullptr);
  TreeCursor *writer = nullptr;
  ASSERT_EQ(OMBREX_OK, ombrexBtreeCursor(tree, table, 1, &writer));
  // Makes the 4-byte key of a record number: flipping the sign bit places negative numbers below
  // positive ones, and the swap puts the high byte first in memory on a little-endian machine.
  // Record 1 becomes 80 00 00 01.
  auto keyOf = [](int recno) {
    int k = ombrexVdbeByteSwap((int)((uint32_t)recno ^ 0x80000000u));
    return std::string((const char *)&k, 4);
  };
  std::string k1 = keyOf(1), k2 = keyOf(2);
  ASSERT_EQ(OMBREX_OK, ombrexBtreeInsert(writer, k1.data(), 4, row.data(), (int)row.size()));
  // Row 2 is malformed on purpose: with the literal's terminator it is 3 bytes long, yet its field
  // 0 claims to end at offset 9.
  ASSERT_EQ(OMBREX_OK, ombrexBtreeInsert(writer, k2.data(), 4, "\x02\x09", 3));
  ombrexBtreeCloseCursor(writer);

  // Runs ops with cursor 0 opened on the table but not yet placed on a row. The first Column has
  // to carry out the pending seek to recno, so a forgotten seek would show in the result.
  auto runOn = [&](int recno, int nullRow, int keyAsData, std::vector<Op> ops) {
    Build(ops);
    ombrexVdbeMakeReady(p, 0, 0);
    p->cursors = (VdbeCursor *)ombrexMalloc(sizeof(VdbeCursor));
    p->cursorCount = 1;
    EXPECT_EQ(OMBREX_OK, ombrexBtreeCursor(tree, table, 0, &p->cursors[0].treeCursor));
    // The seek target is held in the same swapped form as the stored keys, so it can be compared
    // with them byte by byte.
    p->cursors[0].seekTarget = ombrexVdbeByteSwap((int)((uint32_t)recno ^ 0x80000000u));
    p->cursors[0].seekPending = 1;
    p->cursors[0].nullRow = (unsigned char)nullRow;
    p->cursors[0].keyAsData = (unsigned char)keyAsData;
    std::string out = Steps();
    ombrexVdbeFinalize(p, nullptr);  // closes the cursor
    p = nullptr;
    return out;
  };
  std::vector<Op> threeFields = {{OP_Column, 0, 0}, {OP_Column, 0, 1}, {OP_Column, 0, 2},
                                 {OP_Callback, 3}};
  EXPECT_EQ("7|NULL|" + longText + "\n", runOn(1, 0, 0, threeFields));
  // Row 1 exists and has values, yet with nullRow set all its fields read as NULL.
  EXPECT_EQ("NULL|NULL|NULL\n", runOn(1, 1, 0, threeFields));
  EXPECT_EQ("error: 11 database disk image is malformed",
            runOn(2, 0, 0, {{OP_Column, 0, 0}, {OP_Callback, 1}}));
  // Reading the 4-byte key as a record: its bytes do not form valid offsets.
  EXPECT_EQ("error: 11 database disk image is malformed",
            runOn(1, 0, 1, {{OP_Column, 0, 3}, {OP_Callback, 1}}));
  // Each runOn has closed its cursor through finalize, so none is left open on the tree here.
  ombrexBtreeClose(tree);
}

// ---------------------------------------------------------------------------
// Keys

std::string KeyHex(VmFixture &f, std::vector<Op> ops) {
  // The operations must leave the key on top of the stack, because the hex is read from there
  // after the program has ended.
  f.Build(ops);
  ombrexVdbeMakeReady(f.p, 0, 0);
  EXPECT_EQ(OMBREX_DONE, ombrexVdbeExec(f.p));
  std::string hex = Hex(f.p->stackTop->text, f.p->stackTop->byteLength);
  ombrexVdbeFinalize(f.p, nullptr);
  f.p = nullptr;
  return hex;
}

// The sortable form contains no zero byte of its own, so strlen finds its end, and the + 1 adds
// the zero byte that closes the field in a key. Expected keys use the same encoder as the program:
// these tests check the layout around a number, not its digits.
std::string SortableHex(double r) {
  char z[SORTABLE_REAL_SIZE];
  ombrexRealToSortable(r, z);
  return Hex(z, (int)strlen(z) + 1);
}

TEST_F(VmFixture, KeyLayouts) {
  // A key field is a type letter, the value and a closing zero byte. The letters are a (61) for
  // NULL, b (62) for numbers and c (63) for texts, and their order is what makes NULL sort before
  // numbers and numbers before texts.
  EXPECT_EQ("61 00 62 " + SortableHex(10.0) + " 63 61 62 63 00",
            KeyHex(*this, {{OP_String}, {OP_Integer, 10}, {OP_String, 0, 0, "abc"},
                           {OP_MakeKey, 3}}));
  // Type letters: "t" makes a number a text field.
  EXPECT_EQ("63 31 30 00 62 " + SortableHex(10.0),
            KeyHex(*this, {{OP_String, 0, 0, "10"}, {OP_String, 0, 0, "10.0"},
                           {OP_MakeKey, 2, 0, "tn"}}));
  // The record number is pushed below the fields and ends up behind them, as four bytes with the
  // sign bit flipped: 7 becomes 80 00 00 07. It has no type letter and no closing zero.
  EXPECT_EQ("63 78 00 80 00 00 07",
            KeyHex(*this, {{OP_Integer, 7}, {OP_String, 0, 0, "x"}, {OP_MakeIdxKey, 1}}));
  // -1 becomes 7f ff ff ff, which compares below the 80 00 00 00 of record 0.
  EXPECT_EQ("63 78 00 7f ff ff ff",
            KeyHex(*this, {{OP_Integer, -1}, {OP_String, 0, 0, "x"}, {OP_MakeIdxKey, 1}}));
  // IncrKey turns the final zero byte into 01.
  EXPECT_EQ("63 78 01", KeyHex(*this, {{OP_String, 0, 0, "x"}, {OP_MakeKey, 1}, {OP_IncrKey}}));
  // A computed real is encoded through its stored text, so keys match rows.
  EXPECT_EQ("62 " + SortableHex(ombrexAtoF("0.333333333333333", nullptr)),
            KeyHex(*this, {{OP_Integer, 1}, {OP_String, 0, 0, "3.0"}, {OP_Divide},
                           {OP_MakeKey, 1}}));
}

// A key wider than the fields kept from its sizing pass encodes the later ones the same.
TEST_F(VmFixture, WideKeyEncodesEveryField) {
  std::vector<Op> ops;
  std::string expect, types;
  for (int i = 0; i < 20; i++) {
    // Four kinds of field take turns: NULL, integer, a number forced to text by the letter t, and
    // plain text. With 20 fields each kind also occurs late in the key.
    switch (i % 4) {
      case 0: ops.push_back({OP_String}); expect += "61 00 "; break;
      case 1: ops.push_back({OP_Integer, i}); expect += "62 " + SortableHex(i) + " "; break;
      case 2: ops.push_back({OP_String, 0, 0, "7"}); expect += "63 37 00 "; break;
      default: ops.push_back({OP_String, 0, 0, "ab"}); expect += "63 61 62 00 "; break;
    }
    // Fields 2, 6, 10 and so on hold "7" with the letter t, so they are encoded as text (63 37
    // 00). With n the same operand would become a number field.
    types += i % 4 == 2 ? 't' : 'n';
  }
  ops.push_back({OP_MakeKey, 20, 0, types.c_str()});
  // Drops the blank after the last byte, which Hex does not produce.
  expect.pop_back();
  EXPECT_EQ(expect, KeyHex(*this, ops));
}

TEST_F(VmFixture, MakeKeyKeepsOperandsAndIdxKeyJumpsOnNull) {
  // With p2 set MakeKey leaves its operands on the stack; after the key is popped they can be
  // handed out unchanged.
  EXPECT_EQ("a|b\n", Run({{OP_String, 0, 0, "a"}, {OP_String, 0, 0, "b"}, {OP_MakeKey, 2, 1},
                          {OP_Pop, 1}, {OP_Callback, 2}}));
  EXPECT_EQ("jumped\n",
            Run({{OP_Integer, 3}, {OP_String}, {OP_MakeIdxKey, 1, 5}, {OP_String, 0, 0, "fell"},
                 {OP_Goto, 0, 6}, {OP_Pop, 1}, {OP_String, 0, 0, "jumped"}, {OP_Callback, 1}}));
}

TEST_F(VmFixture, KeysSortLikeValues) {
  // NULL, then numbers by value, then texts by bytes; equal fields by record number.
  std::vector<std::vector<Op>> values = {
      {{OP_String}},          {{OP_String, 0, 0, "-1e10"}}, {{OP_Integer, -3}},
      {{OP_String, 0, 0, "0"}}, {{OP_String, 0, 0, "2.5"}}, {{OP_Integer, 10}},
      {{OP_String, 0, 0, "1e300"}}, {{OP_String, 0, 0, ""}}, {{OP_String, 0, 0, "10abc"}},
      {{OP_String, 0, 0, "abc"}}};
  std::vector<std::string> keys;
  for (auto &v : values) {
    // All keys carry the record number 1, so two neighbours can differ in the field's encoding
    // alone.
    std::vector<Op> ops = {{OP_Integer, 1}};
    ops.insert(ops.end(), v.begin(), v.end());
    ops.push_back({OP_MakeIdxKey, 1});
    Build(ops);
    ombrexVdbeMakeReady(p, 0, 0);
    ASSERT_EQ(OMBREX_DONE, ombrexVdbeExec(p));
    // Built with an explicit length, since keys contain zero bytes that would otherwise cut them
    // short.
    keys.emplace_back(p->stackTop->text, p->stackTop->byteLength);
    ombrexVdbeFinalize(p, nullptr);
    p = nullptr;
  }
  // std::string compares chars as unsigned bytes and then by length, the same order as memcmp on
  // the keys. Strictly rising neighbours prove the order of the whole list. The text "10abc" has
  // to come after the number 1e300, because it is no number.
  for (size_t i = 1; i < keys.size(); i++) EXPECT_LT(keys[i - 1], keys[i]) << i;
}

// ---------------------------------------------------------------------------
// The loop: control flow and exits

TEST_F(VmFixture, GosubNestsOneHundredDeep) {
  // 0: Gosub 0 (recurse) until the depth is reached; counting through the depth field.
  for (int depth : {100, 101}) {
    std::vector<Op> ops;
    // Each Gosub jumps to the operation right behind it, so it stacks one return address and
    // nothing takes one off. With 101 of them the last one finds the address stack full.
    for (int i = 0; i < depth; i++) ops.push_back({OP_Gosub, 0, i + 1});
    ops.push_back({OP_String, 0, 0, "deep"});
    ops.push_back({OP_Callback, 1});
    Build(ops);
    ombrexVdbeMakeReady(p, 0, 0);
    int rc = ombrexVdbeExec(p);
    if (depth == 100) {
      EXPECT_EQ(OMBREX_ROW, rc);
    } else {
      EXPECT_EQ(OMBREX_ERROR, rc);
      EXPECT_EQ(OMBREX_INTERNAL, p->rc);
      EXPECT_STREQ("return address stack overflow", p->errorMessage);
      // Unlike the value stack faults tested further on, which leave the program halted, this
      // error leaves it in the ready state.
      EXPECT_EQ(PROGRAM_READY, p->stateMagic);
    }
    ombrexVdbeFinalize(p, nullptr);
    p = nullptr;
  }
  // A Return without an open Gosub is reported as an error instead of using an address that was
  // never stored.
  EXPECT_EQ("error: 2 return address stack underflow", Run({{OP_Return}}));
}

// A program that leaks an entry per turn of a loop, or pops more than it pushed, is
// stopped with an internal error before it writes outside its stack (under the
// sanitizers a write past the block would be reported here).
TEST_F(VmFixture, ValueStackBoundsStopTheProgram) {
  // Each turn pushes one integer and pops nothing.
  EXPECT_EQ("error: 2 value stack overflow", Run({{OP_Integer, 7}, {OP_Goto, 0, 0}}));
  // Each turn adds two entries: the Dup, and the result of a Concat that keeps its operands.
  EXPECT_EQ("error: 2 value stack overflow",
            Run({{OP_Integer, 1}, {OP_Dup, 0, 0}, {OP_Concat, 2, 1}, {OP_Goto, 0, 1}}));
  EXPECT_EQ("error: 2 value stack underflow", Run({{OP_Pop, 1}, {OP_Integer, 1}}));
  // A program may fill every entry: one push per operation, none popped.
  std::vector<Op> ops(20, Op{OP_Integer, 5});
  // Callback takes one entry for the row; the other 19 stay on the stack until the program is
  // cleaned up.
  ops.push_back({OP_Callback, 1});
  EXPECT_EQ("5\n", Run(ops));
  // After the fault the program is halted and its entries are freed by finalize.
  Build({{OP_String, 0, 0, "a long text that does not fit in a short buffer"},
         {OP_Concat, 1, 1},
         {OP_Goto, 0, 1}});
  ombrexVdbeMakeReady(p, 0, 0);
  EXPECT_EQ(OMBREX_ERROR, ombrexVdbeExec(p));
  EXPECT_EQ(OMBREX_INTERNAL, p->rc);
  EXPECT_EQ(PROGRAM_HALTED, p->stateMagic);
  // A halted program refuses to run on until it has been reset and made ready again.
  EXPECT_EQ(OMBREX_MISUSE, ombrexVdbeExec(p));
  ombrexVdbeFinalize(p, nullptr);
  p = nullptr;
}

TEST_F(VmFixture, GosubReturnsBehindTheCall) {
  // Gosub enters at 4, hands out "a", and Return goes to address 1, right behind the call. The row
  // is given out inside the subroutine, so the return address must survive from one Exec call to
  // the next. The Halt at 3 keeps the main part from running into the subroutine.
  EXPECT_EQ("a\nb\n", Run({{OP_Gosub, 0, 4}, {OP_String, 0, 0, "b"}, {OP_Callback, 1},
                           {OP_Halt}, {OP_String, 0, 0, "a"}, {OP_Callback, 1}, {OP_Return}}));
}

TEST_F(VmFixture, HaltWithErrorAndUnknownOpcodes) {
  // p1 is the error code the program ends with and p3 the message. The next case has no p3, so
  // nothing follows the code.
  EXPECT_EQ("error: 19 custom failure", Run({{OP_Halt, OMBREX_CONSTRAINT, 1, "custom failure"}}));
  EXPECT_EQ("error: 19 ", Run({{OP_Halt, OMBREX_CONSTRAINT, 2}}));
  Build({{OP_Noop}});
  // The number is written straight into the built operation, since there is no opcode constant for
  // it.
  p->ops[0].opcode = 200;
  ombrexVdbeMakeReady(p, 0, 0);
  EXPECT_EQ("error: 2 unknown opcode 200", Steps());
  // Build puts a new program into p, so the old one has to be deleted first.
  ombrexVdbeDelete(p);
  Build({{OP_Noop}});
  p->ops[0].opcode = 0;
  ombrexVdbeMakeReady(p, 0, 0);
  EXPECT_EQ("error: 2 unknown opcode 0", Steps());
  ombrexVdbeDelete(p);
}

// Counts its calls through arg; returning 0 lets the program go on.
int CountingProgress(void *arg) {
  ++*(int *)arg;
  return 0;
}

TEST_F(VmFixture, ProgressCallbackIntervalRestartsEveryCall) {
  int calls = 0;
  db.progressHandler = CountingProgress;
  db.progressArg = &calls;
  db.progressOps = 3;
  // Ten operations per call: the callback runs before the 4th, 7th and 10th.
  std::vector<Op> ops;
  for (int i = 0; i < 9; i++) ops.push_back({OP_Noop});
  ops.push_back({OP_Callback, 0});
  for (int i = 0; i < 9; i++) ops.push_back({OP_Noop});
  ops.push_back({OP_Callback, 0});
  Build(ops);
  ombrexVdbeMakeReady(p, 0, 0);
  EXPECT_EQ(OMBREX_ROW, ombrexVdbeExec(p));
  // calls is not cleared between the two runs, so the three callbacks of each add up to 6.
  EXPECT_EQ(3, calls);
  EXPECT_EQ(OMBREX_ROW, ombrexVdbeExec(p));
  EXPECT_EQ(6, calls);
  ombrexVdbeFinalize(p, nullptr);
  p = nullptr;
}

// A nonzero return asks the machine to stop the program.
int AbortingProgress(void *) { return 1; }

TEST_F(VmFixture, ProgressCallbackAbortsAndInterruptStops) {
  db.progressHandler = AbortingProgress;
  db.progressOps = 1;
  Build({{OP_Noop}, {OP_Noop}, {OP_Noop}});
  ombrexVdbeMakeReady(p, 0, 0);
  EXPECT_EQ(OMBREX_ERROR, ombrexVdbeExec(p));
  EXPECT_EQ(OMBREX_ABORT, p->rc);
  // Exec records the code without a text; the message below is supplied by finalize, and the
  // caller must free it.
  EXPECT_EQ(nullptr, p->errorMessage);
  char *zErr = nullptr;
  EXPECT_EQ(OMBREX_ABORT, ombrexVdbeFinalize(p, &zErr));
  EXPECT_STREQ("callback requested query abort", zErr);
  ombrexFree(zErr);
  // Otherwise the handler would also abort the programs of the second half, before their Goto
  // could see the interrupt.
  db.progressHandler = nullptr;

  // An interrupt is seen at Goto; with the connection not busy it reads as misuse.
  for (uint32_t magic : {CONN_MAGIC_BUSY, CONN_MAGIC_OPEN}) {
    db.magic = magic;
    // The Goto jumps to itself, so the interrupt is what ends this program.
    Build({{OP_Goto, 0, 0}});
    ombrexVdbeMakeReady(p, 0, 0);
    db.flags |= FLAG_INTERRUPT;
    EXPECT_EQ(OMBREX_ERROR, ombrexVdbeExec(p));
    EXPECT_EQ(magic == CONN_MAGIC_BUSY ? OMBREX_INTERRUPT : OMBREX_MISUSE, p->rc);
    // The machine clears the flag when it acts on it, so the next program on the connection is not
    // stopped by the same interrupt.
    EXPECT_EQ(0u, db.flags & FLAG_INTERRUPT);
    ombrexVdbeFinalize(p, nullptr);
  }
  // The last turn of the loop left the connection marked open; this marks it busy again.
  db.magic = CONN_MAGIC_BUSY;
  p = nullptr;
}

TEST_F(VmFixture, RowEntriesArePoppedOnTheNextCallOrFreedByReset) {
  std::vector<Op> ops = {{OP_String, 0, 0, "a long text that must live on the heap"},
                         {OP_Dup, 0},
                         {OP_Concat, 2},
                         {OP_Callback, 1},
                         {OP_Goto, 0, 0}};
  Build(ops);
  ombrexVdbeMakeReady(p, 0, 0);
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(OMBREX_ROW, ombrexVdbeExec(p));
    // The top being the first entry means the row of the previous call was popped before the new
    // one was built. Without that the stack would grow by one heap text per row.
    EXPECT_EQ(p->stack, p->stackTop);  // only the row's entry
  }
  // Reset arrives while a row is still handed out; its heap text has to be released here too.
  EXPECT_EQ(OMBREX_OK, ombrexVdbeReset(p, nullptr));
  // A reset program cannot be stepped until it is made ready again; after that it starts from
  // address 0.
  ombrexVdbeMakeReady(p, -1, 0);
  EXPECT_EQ(OMBREX_ROW, ombrexVdbeExec(p));
  EXPECT_EQ(OMBREX_OK, ombrexVdbeFinalize(p, nullptr));  // frees the pending row
  p = nullptr;
  // Misuse after the end.
  Build({});
  // The empty program gets a Halt from make-ready, so it ends normally on the first call.
  ombrexVdbeMakeReady(p, 0, 0);
  EXPECT_EQ(OMBREX_DONE, ombrexVdbeExec(p));
  EXPECT_EQ(OMBREX_MISUSE, ombrexVdbeExec(p));
  ombrexVdbeFinalize(p, nullptr);
  p = nullptr;
}

// ---------------------------------------------------------------------------
// Builder, make-ready, EXPLAIN, bind, reset

TEST_F(VmFixture, LabelsResolveBackwardAndForward) {
  p = ombrexVdbeCreate(&db);
  // Labels are negative numbers counting down from -1, so a p2 can hold either an address, which
  // is never negative, or a label still to be resolved.
  int label = ombrexVdbeMakeLabel(p);
  EXPECT_EQ(-1, label);
  EXPECT_EQ(-2, ombrexVdbeMakeLabel(p));
  ombrexVdbeAddOp(p, OP_Goto, 0, label);      // 0: before resolution
  ombrexVdbeAddOp(p, OP_Noop, 0, 0);          // 1
  // Resolving binds the label to the next address and patches the jumps already added. Operations
  // added later with the same label get the address at once, as address 2 shows.
  ombrexVdbeResolveLabel(p, label);           // label -> 2
  ombrexVdbeAddOp(p, OP_Goto, 0, label);      // 2: after resolution
  ombrexVdbeAddOp(p, OP_If, 0, -2);           // 3: another, unresolved label
  EXPECT_EQ(2, p->ops[0].p2);
  EXPECT_EQ(2, p->ops[2].p2);
  EXPECT_EQ(-2, p->ops[3].p2);
  ombrexVdbeResolveLabel(p, 5);               // not a label: nothing
  ombrexVdbeResolveLabel(p, -7);              // unknown label: nothing
  // The result is the address plus one, so that 0 can mean "not found": the Goto with p2 = 2 is at
  // address 0 and gives 1. The p2 must match as well as the opcode.
  EXPECT_EQ(1, ombrexVdbeFindOp(p, OP_Goto, 2));
  EXPECT_EQ(2, ombrexVdbeFindOp(p, OP_Noop, 0));
  EXPECT_EQ(0, ombrexVdbeFindOp(p, OP_Halt, 0));
  EXPECT_EQ(4, ombrexVdbeCurrentAddr(p));
  ombrexVdbeChangeP1(p, 1, 9);
  ombrexVdbeChangeP2(p, 99, 9);  // out of range: nothing
  EXPECT_EQ(9, ombrexVdbeGetOp(p, 1)->p1);

  // In a list a negative p2 is no label but a position within the list: -1 - p2 is added to the
  // address of its first entry. For -3 that is 4 + 2 = 6.
  static const OpListEntry list[] = {{OP_Integer, 1, 0, nullptr},
                                     {OP_If, 0, -3, nullptr},
                                     {OP_String, 0, 0, "static"}};
  int first = ombrexVdbeAddOpList(p, 3, list);
  EXPECT_EQ(4, first);
  EXPECT_EQ(6, p->ops[5].p2);  // relative -3: the list's third operation
  EXPECT_EQ(P3K_STATIC, p->ops[6].p3kind);
  // The operations follow as triples of opcode, p1 and p2, and a 0 in place of an opcode ends
  // them. The address of the first one is returned, and label arguments are replaced here too.
  EXPECT_EQ(7, ombrexVdbeCode(p, OP_Noop, 0, 0, OP_Goto, 0, label, 0));
  EXPECT_EQ(2, p->ops[8].p2);
  ombrexVdbeDelete(p);
  p = nullptr;
}

TEST_F(VmFixture, P3KindsDequoteAndCompressSpace) {
  p = ombrexVdbeCreate(&db);
  // With 0 as the last argument the text is copied up to its zero byte and the program owns the
  // copy; a positive number, as in the next call, copies that many bytes.
  ombrexVdbeOp3(p, OP_String, 0, 0, "'it''s'", 0);
  EXPECT_EQ(P3K_OWNED, p->ops[0].p3kind);
  ombrexVdbeDequoteP3(p, -1);  // out of range: the last operation
  EXPECT_STREQ("it's", p->ops[0].p3);
  ombrexVdbeOp3(p, OP_String, 0, 0, "abcdef", 3);
  EXPECT_STREQ("abc", p->ops[1].p3);
  // The text is a literal and must not be changed in place, so compressing it makes an owned copy.
  // Runs of blanks, tabs and line ends become one blank, and those at either end disappear.
  ombrexVdbeOp3(p, OP_String, 0, 0, "\t CREATE \n  TABLE\tt ( x )  \r\n", P3K_STATIC);
  ombrexVdbeCompressSpace(p, 2);
  EXPECT_EQ(P3K_OWNED, p->ops[2].p3kind);
  EXPECT_STREQ("CREATE TABLE t ( x )", p->ops[2].p3);
  ombrexVdbeCompressSpace(p, 7);  // out of range: nothing
  int marker = 0;
  ombrexVdbeOp3(p, OP_Function, 0, 0, (const char *)&marker, P3K_POINTER);
  // A pointer p3 is no text, so dequoting must neither read nor change it.
  ombrexVdbeDequoteP3(p, 3);
  EXPECT_EQ((char *)&marker, p->ops[3].p3);
  // Clearing p3 also resets its kind; otherwise the later delete would still treat the operation
  // as owning a text.
  ombrexVdbeChangeP3(p, 0, nullptr, 0);
  EXPECT_EQ(nullptr, p->ops[0].p3);
  EXPECT_EQ(P3K_NONE, p->ops[0].p3kind);
  ombrexVdbeDelete(p);  // frees the owned p3 texts
  p = nullptr;
}

TEST_F(VmFixture, MakeReadyAddsHaltOnlyWhenNeeded) {
  Build({{OP_Noop}});
  ombrexVdbeMakeReady(p, 0, 0);
  // The added Halt is what stops a program whose last operation would otherwise run past the end.
  // A program that already ends in Halt stays as long as it was.
  EXPECT_EQ(2, p->opCount);
  EXPECT_EQ(OP_Halt, p->ops[1].opcode);
  ombrexVdbeDelete(p);
  Build({{OP_Noop}, {OP_Halt}});
  ombrexVdbeMakeReady(p, 0, 0);
  EXPECT_EQ(2, p->opCount);
  ombrexVdbeDelete(p);
  Build({});
  ombrexVdbeMakeReady(p, 0, 0);
  EXPECT_EQ(1, p->opCount);
  ombrexVdbeDelete(p);
  p = nullptr;
}

TEST_F(VmFixture, ExplainListsEveryOperation) {
  int marker = 0;
  Build({{OP_Integer, 5, 0, "five"}, {OP_Goto, 0, 3}, {OP_Noop}});
  ombrexVdbeOp3(p, OP_Function, 2, 0, (const char *)&marker, P3K_POINTER);
  ombrexVdbeMakeReady(p, 0, 1);
  // Four operations and the Halt that make-ready added, which is listed like the others.
  EXPECT_EQ(5, p->opCount);
  std::vector<std::string> rows;
  int rc;
  // For EXPLAIN the program is stepped with ombrexVdbeList, which describes one operation per row
  // and runs none of them.
  while ((rc = ombrexVdbeList(p)) == OMBREX_ROW) {
    EXPECT_EQ(5, p->resultColumnCount);
    std::string row;
    for (int i = 0; i < 5; i++) {
      if (i) row += '|';
      row += p->resultRow[i] ? p->resultRow[i] : "NULL";
    }
    rows.push_back(row);
  }
  EXPECT_EQ(OMBREX_DONE, rc);
  ASSERT_EQ(5u, rows.size());
  EXPECT_EQ("0|Integer|5|0|five", rows[0]);
  EXPECT_EQ("1|Goto|0|3|NULL", rows[1]);
  char ptr[64];
  // A pointer p3 is shown as its address. The expected text is formatted at run time, since the
  // address changes from run to run.
  snprintf(ptr, sizeof(ptr), "3|Function|2|0|ptr(%#lx)", (unsigned long)(uintptr_t)&marker);
  EXPECT_EQ(ptr, rows[3]);
  EXPECT_EQ("4|Halt|0|0|NULL", rows[4]);
  EXPECT_STREQ("addr", p->columnNames[0]);
  EXPECT_STREQ("text", p->columnNames[9]);
  ombrexVdbeFinalize(p, nullptr);
  p = nullptr;
}

TEST_F(VmFixture, OpcodeNamesFollowTheNumbering) {
  // The name table is indexed by opcode number, so an opcode inserted or dropped in one place
  // shifts the names behind it. These samples, from the first entry to 137, would notice that.
  EXPECT_STREQ("???", ombrexOpcodeNames[0]);
  EXPECT_STREQ("Goto", ombrexOpcodeNames[1]);
  EXPECT_STREQ("MakeRecord", ombrexOpcodeNames[51]);
  EXPECT_STREQ("Column", ombrexOpcodeNames[82]);
  EXPECT_STREQ("IntegrityCk", ombrexOpcodeNames[101]);
  EXPECT_STREQ("StackReset", ombrexOpcodeNames[137]);
  EXPECT_EQ(82, OP_Column);
  EXPECT_EQ(120, OP_MemStore);
}

TEST_F(VmFixture, BindRangesAndStates) {
  Build({{OP_Variable, 1}, {OP_Callback, 1}});
  EXPECT_EQ(OMBREX_MISUSE, ombrex_bind(p, 1, "x", -1, 0));  // still building
  ombrexVdbeMakeReady(p, 2, 0);
  // Variables are numbered from 1 up to the count given to make-ready, here 2, so 0 and 3 are both
  // outside.
  EXPECT_EQ(OMBREX_RANGE, ombrex_bind(p, 0, "x", -1, 0));
  EXPECT_EQ(OMBREX_RANGE, ombrex_bind(p, 3, "x", -1, 0));
  // A null value is accepted even when a copy is asked for: there is nothing to copy.
  EXPECT_EQ(OMBREX_OK, ombrex_bind(p, 2, nullptr, -1, 1));
  EXPECT_EQ(OMBREX_OK, ombrex_bind(p, 1, "abc", 2, 1));
  EXPECT_EQ(3, p->varLengths[0]);  // the two bytes and the terminator added to them
  // Comparing three bytes includes the terminator, which the copy needs because the source goes on
  // with "c" after the two bytes taken.
  EXPECT_EQ(0, memcmp(p->varValues[0], "ab", 3));
  EXPECT_EQ(OMBREX_OK, ombrex_bind(p, 1, "abc", -1, 1));
  EXPECT_EQ(4, p->varLengths[0]);
  EXPECT_EQ(OMBREX_ROW, ombrexVdbeExec(p));
  // Once the program has been stepped its variables are fixed until it is reset.
  EXPECT_EQ(OMBREX_MISUSE, ombrex_bind(p, 1, "late", -1, 0));
  ombrexVdbeFinalize(p, nullptr);  // frees the copy
  p = nullptr;
}

TEST_F(VmFixture, ResetHandsOverTheErrorAndChecksState) {
  Build({{OP_Halt, OMBREX_CONSTRAINT, 2, "first"}});
  ombrexVdbeMakeReady(p, 0, 0);
  ombrexVdbeExec(p);
  char *zErr = nullptr;
  // Reset returns the error the run ended with and passes its message to the caller, who has to
  // free it.
  EXPECT_EQ(OMBREX_CONSTRAINT, ombrexVdbeReset(p, &zErr));
  EXPECT_STREQ("first", zErr);
  // A slot already holding a text keeps it; the program's text is freed.
  ombrexVdbeMakeReady(p, -1, 0);
  ombrexVdbeExec(p);
  char *zMine = ombrexStrDup("mine");
  char *zSlot = zMine;
  // The slot is not empty this time. Overwriting it would lose the caller's own text, so the
  // pointer must come back unchanged.
  EXPECT_EQ(OMBREX_CONSTRAINT, ombrexVdbeReset(p, &zSlot));
  EXPECT_EQ(zMine, zSlot);
  EXPECT_STREQ("mine", zSlot);
  ombrexFree(zMine);
  // Reset of a program that was just reset, and finalize while building: misuse.
  ombrexFree(zErr);
  zErr = nullptr;
  EXPECT_EQ(OMBREX_MISUSE, ombrexVdbeReset(p, &zErr));
  EXPECT_STREQ("library routine called out of sequence", zErr);
  ombrexFree(zErr);
  zErr = nullptr;
  // Finalize refuses a program in this state and leaves it alive, which is why the test can go on
  // using p below.
  EXPECT_EQ(OMBREX_MISUSE, ombrexVdbeFinalize(p, &zErr));
  ombrexFree(zErr);
  zErr = nullptr;
  // Without a message the caller gets the standard text of the code.
  ombrexVdbeMakeReady(p, -1, 0);
  // With the message removed the Halt fails with its code alone.
  p->ops[0].p3 = nullptr;
  ombrexVdbeExec(p);
  EXPECT_EQ(OMBREX_CONSTRAINT, ombrexVdbeFinalize(p, &zErr));
  EXPECT_STREQ("constraint failed", zErr);
  ombrexFree(zErr);
  p = nullptr;
}

TEST_F(VmFixture, ProgramListLinksAndUnlinks) {
  VdbeProgram *a = ombrexVdbeCreate(&db);
  VdbeProgram *b = ombrexVdbeCreate(&db);
  VdbeProgram *c = ombrexVdbeCreate(&db);
  // New programs go to the head of the connection's list, so it now reads c, b, a. The deletions
  // that follow take out the middle, then the head, then the last one left.
  EXPECT_EQ(c, db.programs);
  ombrexVdbeDelete(b);
  EXPECT_EQ(a, c->next);
  EXPECT_EQ(c, a->prev);
  ombrexVdbeDelete(c);
  EXPECT_EQ(a, db.programs);
  // The new head must not point back to the deleted c.
  EXPECT_EQ(nullptr, a->prev);
  ombrexVdbeDelete(a);
  EXPECT_EQ(nullptr, db.programs);
  ombrexVdbeDelete(nullptr);
}

// Fails the Nth allocation of building, running and finalizing a program with labels,
// an op list, owned p3 texts and heap values, for N = 1, 2, ... until it runs
// untouched. No run may crash or leak, and a failed run reports out of memory.
TEST_F(VmFixture, OutOfMemoryAnywhereLeaksNothing) {
  static const OpListEntry list[] = {{OP_Integer, 3, 0, nullptr}, {OP_Pop, 1, 0, nullptr}};
  std::string longText(100, 'z');
  for (int n = 1;; n++) {
    ASSERT_LT(n, 1000) << "sweep did not end";
    SCOPED_TRACE("failing allocation " + std::to_string(n));
    long long before = ombrexTestMallocOutstanding;
    // The flag may still be set from the previous turn, whose allocation failed; each turn has to
    // begin without it.
    ombrex_malloc_failed = 0;
    ombrexTestMallocCountdown = n;
    VdbeProgram *q = ombrexVdbeCreate(&db);
    // Stands as the expected result when even creating the program fails and q is null.
    int rc = OMBREX_NOMEM;
    if (q) {
      int done = ombrexVdbeMakeLabel(q);
      // Enough operations to make the operation array grow, so that the sweep can also hit a
      // failure during building. None of the calls below is checked: the builder must bear being
      // called on after a failed allocation.
      for (int i = 0; i < 60; i++) ombrexVdbeAddOp(q, OP_Noop, 0, 0);
      ombrexVdbeAddOpList(q, 2, list);
      ombrexVdbeOp3(q, OP_String, 0, 0, longText.c_str(), 0);
      ombrexVdbeAddOp(q, OP_Dup, 0, 0);
      ombrexVdbeAddOp(q, OP_Concat, 2, 0);
      // Two references to the heap text, owned one by one as Pull moves them.
      ombrexVdbeAddOp(q, OP_Dup, 0, 1);
      ombrexVdbeAddOp(q, OP_Dup, 1, 1);
      ombrexVdbeAddOp(q, OP_Pull, 2, 0);
      ombrexVdbeAddOp(q, OP_Pop, 2, 0);
      ombrexVdbeAddOp(q, OP_Integer, 1, 0);
      ombrexVdbeAddOp(q, OP_MakeRecord, 2, 0);
      // The label has no address yet, so the pending label table takes part in the sweep as well.
      ombrexVdbeAddOp(q, OP_Goto, 0, done);
      ombrexVdbeResolveLabel(q, done);
      ombrexVdbeAddOp(q, OP_Callback, 1, 0);
      ombrexVdbeMakeReady(q, 1, 0);
      ombrex_bind(q, 1, "bound", -1, 1);
      while ((rc = ombrexVdbeExec(q)) == OMBREX_ROW) {
      }
      // The code from finalize replaces that of the last step, as the step itself reports a
      // general error rather than out of memory.
      rc = ombrexVdbeFinalize(q, nullptr);
    }
    // The countdown reaches 0 when the chosen allocation is made to fail. If some of it is left,
    // the run needed fewer than n allocations, was not disturbed, and ends the sweep.
    bool injected = ombrexTestMallocCountdown == 0;
    ombrexTestMallocCountdown = 0;
    // Checked for the failed runs too: whatever was allocated up to the failure must have been
    // given back.
    EXPECT_EQ(before, ombrexTestMallocOutstanding);
    if (!injected) {
      EXPECT_EQ(OMBREX_OK, rc);
      break;
    }
    EXPECT_EQ(OMBREX_NOMEM, rc);
  }
}

TEST(ByteSwap, IntegerKeysSortAsNumbers) {
  EXPECT_EQ(0x78563412, ombrexVdbeByteSwap(0x12345678));
  // The values rise from the smallest int to the largest. 255 and 256 show why the bytes are
  // swapped: their keys are 80 00 00 ff and 80 00 01 00, while in little-endian order the ff would
  // come first and 255 would sort higher.
  int values[] = {(int)0x80000000u, -1000, -1, 0, 1, 255, 256, 2147483647};
  std::string prev;
  for (int v : values) {
    int k = ombrexVdbeByteSwap((int)((uint32_t)v ^ 0x80000000u));
    std::string key((const char *)&k, 4);
    if (!prev.empty()) {
      EXPECT_LT(prev, key) << v;
    }
    prev = key;
    // The swap is its own inverse, so swapping again and flipping the sign bit back gives the
    // original number.
    EXPECT_EQ(v, (int)((uint32_t)ombrexVdbeByteSwap(k) ^ 0x80000000u));
  }
}

}  // namespace
