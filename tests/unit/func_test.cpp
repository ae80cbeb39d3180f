// SQL functions: the registry's lookup with placeholders and any-count overloads, the
// registration calls and their refusals, the Function opcode with user functions, and
// the built-in scalar and aggregate functions.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "vm/func.h"
#include "vm_program.h"

namespace {

// Checks SQL functions on the connection db that the base fixture supplies, finding each function
// through the same registry lookup the tests examine. Scalar functions go through the real
// machine: Call builds a three-instruction program around the entry that Find returns and gives
// back the row it prints. Aggregate skips the machine and calls the step and final functions
// itself, keeping the running context in one local cell between rows. Both hand back plain text,
// with a NULL result as "NULL" and a failed lookup as a marker in angle brackets, so a test
// compares strings only. The last tests change the registry or the connection state of their own
// fixture.
struct FuncFixture : VmFixture {
  FunctionEntry *Find(const char *name, int nArg) {
    return ombrexFindFunction(&db, name, (int)strlen(name), nArg, 0);
  }

  // Calls the overload of name for nArg arguments through the Function opcode with
  // the texts args (null: NULL), which include the type names where the function
  // wants them.
  std::string Call(const char *name, int nArg, const std::vector<const char *> &args) {
    // nArg only selects the overload. The number of texts pushed is args.size(), which is larger
    // where type names are passed: min with nArg 3 gets six texts.
    FunctionEntry *f = Find(name, nArg);
    if (f == nullptr) return "<no function>";
    p = ombrexVdbeCreate(&db);
    for (const char *a : args) ombrexVdbeOp3(p, OP_String, 0, 0, a, P3K_STATIC);
    // The first operand tells the opcode how many stack entries are arguments, so it has to equal
    // the number of String instructions before it.
    ombrexVdbeOp3(p, OP_Function, (int)args.size(), 0, (const char *)f, P3K_POINTER);
    ombrexVdbeAddOp(p, OP_Callback, 1, 0);
    ombrexVdbeMakeReady(p, 0, 0);
    std::string out = Steps();
    ombrexVdbeFinalize(p, nullptr);
    p = nullptr;
    // Drops the newline that ends the row, so an empty text result compares as "" and not as a
    // bare line end.
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // Steps an aggregate over the values (each a one-argument row, or no argument when
  // nArg is 0) and finalizes it, holding the context in a group cell as the
  // aggregate opcodes do.
  std::string Aggregate(const char *name, int nArg, const std::vector<const char *> &values,
                        const char *typeName = nullptr) {
    FunctionEntry *f = Find(name, nArg);
    if (f == nullptr || f->stepFn == nullptr) return "<no aggregate>";
    // The cell carries three things from row to row: the context pointer in text, the step count
    // in intValue, and shortBuf, which can hold a small context in place.
    StackValue cell{};
    cell.typeFlags = VAL_NULL;
    for (const char *v : values) {
      FunctionContext ctx{};
      ctx.function = f;
      ctx.result.typeFlags = VAL_NULL;
      ctx.result.text = cell.shortBuf;
      // Null on the first row, because the cell is still VAL_NULL; from then on it is whatever
      // pointer the previous step left.
      ctx.aggContext = (cell.typeFlags & VAL_AGGCTX) ? cell.text : nullptr;
      ctx.isStep = 1;
      // Counted up before the call, so the first step sees 1.
      ctx.stepCount = ++cell.intValue;
      const char *argv[2] = {v, typeName};
      // With nArg 0 each value still causes one step but is not passed on; that is how count over
      // "x", NULL, "y" comes to 3.
      f->stepFn(&ctx, nArg == 0 ? 0 : (typeName ? 2 : 1), argv);
      ombrexValueRelease(&ctx.result);
      // The step may have set or moved its context, so the pointer is stored back after each call.
      // Without this the next row would start from a stale block.
      cell.text = (char *)ctx.aggContext;
      cell.typeFlags = VAL_AGGCTX;
    }
    // With no values the loop never runs, and the final function sees a null context and a step
    // count of 0. Count must still answer "0" from that.
    FunctionContext ctx{};
    ctx.function = f;
    ctx.result.typeFlags = VAL_NULL;
    ctx.result.text = cell.shortBuf;
    ctx.aggContext = (cell.typeFlags & VAL_AGGCTX) ? cell.text : nullptr;
    ctx.stepCount = cell.intValue;
    f->finalFn(&ctx);
    // Only a context outside the cell's own buffer came from the heap. It is freed before the
    // result is read, so a final function must not leave a result pointing into its context.
    if (ctx.aggContext != cell.shortBuf) ombrexFree(ctx.aggContext);
    std::string out;
    if (ctx.result.typeFlags & VAL_NULL) {
      out = "NULL";
    } else {
      ombrexValueToText(&ctx.result);
      out = ctx.result.text;
    }
    ombrexValueRelease(&ctx.result);
    return out;
  }
};

TEST_F(FuncFixture, LookupHonoursPlaceholdersAndAnyCountOverloads) {
  // No overload of min takes exactly five arguments, so the lookup falls back to the one
  // registered with -1.
  FunctionEntry *minAny = Find("min", 5);
  ASSERT_NE(nullptr, minAny);
  EXPECT_EQ(-1, minAny->argCount);
  EXPECT_NE(nullptr, minAny->scalarFn);
  // An exact match on a placeholder ends the lookup with null; without it the -1 overload would
  // accept zero arguments.
  EXPECT_EQ(nullptr, Find("min", 0));  // blocked by its placeholder
  FunctionEntry *minAgg = Find("MIN", 1);  // names match without regard to case
  ASSERT_NE(nullptr, minAgg);
  EXPECT_NE(nullptr, minAgg->stepFn);
  EXPECT_EQ(nullptr, Find("coalesce", 1));
  EXPECT_EQ(-1, Find("coalesce", 3)->argCount);
  EXPECT_EQ(nullptr, Find("nosuch", 1));
  EXPECT_EQ(nullptr, Find("length", 2));
  EXPECT_NE(nullptr, Find("round", 2));
  EXPECT_NE(nullptr, Find("count", -1));  // any count: the first real overload
  for (const char *name : {"min", "max", "typeof"}) {
    // Walks the raw overload chain instead of using Find, so placeholders are checked too.
    for (FunctionEntry *q = (FunctionEntry *)ombrexHashFind(&db.functions, name, (int)strlen(name));
         q; q = q->nextOverload) {
      EXPECT_EQ(1, q->includeTypes) << name;
    }
  }
  EXPECT_EQ(0, Find("length", 1)->includeTypes);
  EXPECT_EQ(OMBREX_TYPE_ARGS, Find("min", 2)->resultType);
  EXPECT_EQ(OMBREX_TYPE_TEXT, Find("substr", 3)->resultType);
  EXPECT_EQ(OMBREX_TYPE_NUMERIC, Find("count", 0)->resultType);
  // The entry carries the connection as its user data, which is how the function can reach
  // db.lastRowid without an argument.
  EXPECT_EQ(&db, Find("last_insert_rowid", 0)->userData);
}

TEST_F(FuncFixture, ScalarBuiltins) {
  // Three different values, so a function that reads the wrong counter gives a visibly wrong
  // answer.
  db.lastRowid = 42;
  db.changeCount = 7;
  db.lastStatementChanges = 3;
  std::string longText(40, 'q');
  // Opening quote, the 40 letters, the embedded quote doubled, then the closing quote.
  std::string quotedLong = "'" + longText + "'''";
  std::string withQuote = longText + "'";
  // Some rows worked out: substr("abcdef", -10, 6) starts four characters before the text, so only
  // two of the six asked for remain, "ab". Asking round for 50 digits gives 30, and -1 gives none.
  // As text, max of 3, 10 and 2 is "3", because the first characters decide.
  struct Case {
    const char *name;
    int nArg;
    // For min, max and typeof each value is followed by its type name; a null pointer stands for
    // SQL NULL.
    std::vector<const char *> args;
    std::string result;
  } cases[] = {
      {"min", 3, {"3", "numeric", "10", "numeric", "2", "numeric"}, "2"},
      {"max", 3, {"3", "numeric", "10", "numeric", "2", "numeric"}, "10"},
      {"max", 3, {"3", "text", "10", "text", "2", "text"}, "3"},
      {"min", 3, {"1", "numeric", nullptr, "numeric", "2", "numeric"}, "NULL"},
      {"max", 2, {nullptr, "numeric", "1", "numeric"}, "NULL"},
      {"typeof", 1, {"5", "numeric"}, "numeric"},
      {"length", 1, {"\xe9\xe8\xe7"}, "3"},
      {"length", 1, {nullptr}, "NULL"},
      {"substr", 3, {"abcdef", "2", "3"}, "bcd"},
      {"substr", 3, {"abcdef", "0", "3"}, "abc"},
      {"substr", 3, {"abcdef", "-2", "5"}, "ef"},
      {"substr", 3, {"abcdef", "10", "2"}, ""},
      {"substr", 3, {"abcdef", "-10", "6"}, "ab"},
      {"substr", 3, {"abcdef", " +2", "x"}, ""},
      {"substr", 3, {nullptr, "1", "1"}, "NULL"},
      {"abs", 1, {"-5"}, "5"},
      {"abs", 1, {"-x"}, "-x"},
      {"abs", 1, {"7"}, "7"},
      {"round", 2, {"3.14159", "2"}, "3.14"},
      {"round", 2, {"3.14159", "50"}, "3.141589999999999882618340052431"},
      {"round", 2, {"3.7", "-1"}, "4"},
      {"round", 1, {"-3.7"}, "-4"},
      {"round", 1, {nullptr}, "NULL"},
      {"round", 2, {"1", nullptr}, "NULL"},
      {"upper", 1, {"aBc\xe9z"}, "ABC\xe9Z"},
      {"lower", 1, {"AbC\xc9Z"}, "abc\xc9z"},
      {"upper", 1, {longText.c_str()}, std::string(40, 'Q')},
      {"coalesce", 3, {nullptr, "b", "c"}, "b"},
      {"coalesce", 2, {nullptr, nullptr}, "NULL"},
      {"ifnull", 2, {nullptr, "x"}, "x"},
      {"like", 2, {"A%c", "abC"}, "1"},
      {"like", 2, {"a_c", nullptr}, "NULL"},
      {"glob", 2, {"a*c", "ABC"}, "0"},
      {"glob", 2, {"a*c", "abc"}, "1"},
      {"nullif", 2, {"1", "1.0"}, "NULL"},
      {"nullif", 2, {"1", "2"}, "1"},
      {"nullif", 2, {"a", nullptr}, "a"},
      {"nullif", 2, {nullptr, "a"}, "NULL"},
      {"ombrex_version", 0, {}, "2.8.15"},
      {"quote", 1, {"O'Neil"}, "'O''Neil'"},
      {"quote", 1, {"12"}, "12"},
      {"quote", 1, {"-1.5e3"}, "-1.5e3"},
      {"quote", 1, {nullptr}, "NULL"},
      {"quote", 1, {withQuote.c_str()}, quotedLong},
      {"last_insert_rowid", 0, {}, "42"},
      {"change_count", 0, {}, "7"},
      {"last_statement_change_count", 0, {}, "3"},
  };
  for (const Case &c : cases) {
    std::string argText;
    for (const char *a : c.args) argText += std::string(a ? a : "NULL") + ",";
    EXPECT_EQ(c.result, Call(c.name, c.nArg, c.args)) << c.name << "(" << argText << ")";
  }
  // The value can't be predicted, so only its form as a number is checked.
  std::string r = Call("random", 0, {});
  EXPECT_TRUE(ombrexIsNumber(r.c_str())) << r;
}

TEST_F(FuncFixture, AggregateBuiltins) {
  std::string longA(60, 'a'), longB(60, 'b');
  // With no argument every row counts, the NULL one included; the one-argument form below skips
  // NULLs and gives 2.
  EXPECT_EQ("3", Aggregate("count", 0, {"x", nullptr, "y"}));
  EXPECT_EQ("2", Aggregate("count", 1, {"1", nullptr, "3"}));
  EXPECT_EQ("0", Aggregate("count", 1, {}));
  // With no non-NULL value avg has nothing to divide and gives NULL, while sum gives 0.
  EXPECT_EQ("NULL", Aggregate("avg", 1, {nullptr, nullptr}));
  EXPECT_EQ("0", Aggregate("sum", 1, {nullptr, nullptr}));
  EXPECT_EQ("3.5", Aggregate("sum", 1, {"1", "2.5", nullptr}));
  EXPECT_EQ("1.5", Aggregate("avg", 1, {"1", "2"}));
  EXPECT_EQ("1", Aggregate("min", 1, {"1", nullptr, "2"}, "numeric"));
  EXPECT_EQ("10", Aggregate("max", 1, {"9", "10", "2"}, "numeric"));
  // Compared as text "9" beats "10", so the type name alone changes the answer from the line
  // above.
  EXPECT_EQ("9", Aggregate("max", 1, {"9", "10", "2"}, "text"));
  EXPECT_EQ("NULL", Aggregate("min", 1, {nullptr}, "numeric"));
  // Long texts move the best value to a heap block and back without leaking.
  EXPECT_EQ(longB, Aggregate("max", 1, {"a", longA.c_str(), longB.c_str(), "b"}, "text"));
  // The best value shrinks here from 60 characters to one; "a" is smaller than longA because it is
  // a prefix of it.
  EXPECT_EQ("a", Aggregate("min", 1, {longB.c_str(), longA.c_str(), "a"}, "text"));
}

// Needs a non-null first argument and user data that points to an int. The refusal tests register
// it with null user data, which works only because they never call it.
void AddOne(ombrex_func *ctx, int, const char **argv) {
  ombrex_set_result_int(ctx, atoi(argv[0]) + *(int *)ombrex_user_data(ctx));
}

// Covers both ways to fail: one argument sets an error text, any other count sets an ordinary
// result and then the flag by hand. The second makes the machine supply its own text, "user
// function error", and the 5 must not appear.
void Fail(ombrex_func *ctx, int argc, const char **) {
  if (argc == 1) {
    ombrex_set_result_error(ctx, "bad input here", -1);
  } else {
    ombrex_set_result_int(ctx, 5);
    ctx->isError = 1;  // an error without a text
  }
}

// Calls back into the connection: allowed because the machine leaves the library
// around the call.
void Reenter(ombrex_func *ctx, int, const char **) {
  // The user data must be the connection itself. A result of 0 means the connection could be
  // entered from inside the call.
  Connection *db = (Connection *)ombrex_user_data(ctx);
  int rc = ombrexSafetyOn(db);
  // Leaves only if the entry succeeded, so the connection goes back to the machine in the state it
  // was in.
  if (rc == 0) ombrexSafetyOff(db);
  ombrex_set_result_int(ctx, rc);
}

TEST_F(FuncFixture, UserFunctionsRegisterCallAndFail) {
  // The registry keeps the pointer, not the number, so the int has to stay alive as long as the
  // function can be called.
  static int one = 1;
  EXPECT_EQ(OMBREX_OK, ombrex_create_function(&db, "addone", 1, AddOne, &one));
  EXPECT_EQ("42", Call("addone", 1, {"41"}));
  EXPECT_EQ(OMBREX_OK, ombrex_create_function(&db, "fail", 1, Fail, nullptr));
  EXPECT_EQ(OMBREX_OK, ombrex_create_function(&db, "fail", 0, Fail, nullptr));
  EXPECT_EQ("error: 1 bad input here", Call("fail", 1, {"x"}));
  EXPECT_EQ("error: 1 user function error", Call("fail", 0, {}));
  EXPECT_EQ(OMBREX_OK, ombrex_create_function(&db, "reenter", 0, Reenter, &db));
  EXPECT_EQ("0", Call("reenter", 0, {}));
  // The step out of the library around the call has been undone, so the connection is marked busy
  // again.
  EXPECT_EQ(CONN_MAGIC_BUSY, db.magic);

  // Re-registering replaces the implementation; a null one leaves a placeholder.
  EXPECT_EQ(OMBREX_OK, ombrex_create_function(&db, "addone", 1, nullptr, nullptr));
  EXPECT_EQ(nullptr, Find("addone", 1));
  // One call by name alone changes the result type of both overloads, as the next two checks show.
  EXPECT_EQ(OMBREX_OK, ombrex_function_type(&db, "fail", OMBREX_TYPE_TEXT));
  EXPECT_EQ(OMBREX_TYPE_TEXT, Find("fail", 0)->resultType);
  EXPECT_EQ(OMBREX_TYPE_TEXT, Find("fail", 1)->resultType);
  // An aggregate with the same name and argument count takes over the existing entry, so its
  // scalar function must be gone.
  EXPECT_EQ(OMBREX_OK, ombrex_create_aggregate(&db, "fail", 1, Fail, nullptr, nullptr));
  EXPECT_EQ(nullptr, Find("fail", 1)->scalarFn);
}

TEST_F(FuncFixture, RegistrationRefusesBadArguments) {
  std::string name255(255, 'f'), name256(256, 'f');
  // The limits from both sides: 127 arguments and a 255-byte name pass, 128 and 256 do not, and -2
  // fails because -1 is the lowest count with a meaning.
  EXPECT_EQ(OMBREX_ERROR, ombrex_create_function(&db, "f", 128, AddOne, nullptr));
  EXPECT_EQ(OMBREX_ERROR, ombrex_create_function(&db, "f", -2, AddOne, nullptr));
  EXPECT_EQ(OMBREX_ERROR, ombrex_create_function(&db, name256.c_str(), 1, AddOne, nullptr));
  EXPECT_EQ(OMBREX_OK, ombrex_create_function(&db, name255.c_str(), 127, AddOne, nullptr));
  EXPECT_EQ(OMBREX_ERROR, ombrex_create_function(&db, nullptr, 1, AddOne, nullptr));
  EXPECT_EQ(OMBREX_ERROR, ombrex_create_function(nullptr, "f", 1, AddOne, nullptr));
  EXPECT_EQ(OMBREX_ERROR, ombrex_create_aggregate(&db, "f", 128, Fail, nullptr, nullptr));
  // With a program open the connection refuses (and is poisoned, as misuse must be).
  VdbeProgram *open = ombrexVdbeCreate(&db);
  // Has to stay last in this test: the refusal leaves the connection in its error state, so later
  // registrations on it would prove nothing.
  EXPECT_EQ(OMBREX_ERROR, ombrex_create_function(&db, "f", 1, AddOne, nullptr));
  EXPECT_EQ(CONN_MAGIC_ERROR, db.magic);
  ombrexVdbeDelete(open);
}

}  // namespace
