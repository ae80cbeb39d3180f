// Parse tree records: list growth, name copies, span tracking, deep copies that
// outlive the SQL text, and allocation failure at every step of building a tree.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "engine_test.h"
#include "sql/build.h"
#include "sql/expr.h"
#include "sql/select.h"
#include "util/testhooks.h"
#include "util/util.h"

namespace {

// A token over bytes [off, off+len) of s.
Token tok(const std::string &s, size_t off, size_t len) {
  // The braces zero every field, so owned stays false and the token merely borrows the bytes of s.
  // The string must stay alive and unmoved while the token is read, and text is not terminated at
  // length.
  Token t{};
  t.text = s.c_str() + off;
  t.length = (unsigned)len;
  return t;
}

// A token over the first occurrence of word in s.
Token word(const std::string &s, const char *w) {
  // Only the first occurrence counts, so a caller whose word appears several times passes extra
  // context to reach the right one and then cuts length down.
  size_t off = s.find(w);
  EXPECT_NE(std::string::npos, off) << w;
  return tok(s, off, strlen(w));
}

// Reads exactly length bytes because a borrowed span runs on into the rest of the SQL. The
// "<null>" marker keeps a missing span distinct from an empty one.
std::string spanText(const Expr *e) {
  if (!e->span.text) return "<null>";
  return std::string(e->span.text, e->span.length);
}

TEST(ExprListAppend, GrowsTwicePlusFourAndDequotesNames) {
  // Appending a null expression to a null list still allocates the header and four slots, but adds
  // no item. build() depends on this case when a leaf cannot be allocated.
  ExprList *list = ombrexExprListAppend(nullptr, nullptr, nullptr);
  ASSERT_NE(nullptr, list);
  EXPECT_EQ(0, list->count);
  EXPECT_EQ(4, list->capacity);

  std::string sql = "\"My Col\"";
  Token name = tok(sql, 0, sql.size());
  // Each pair gives the capacity after that many appends. Four items fill the first array, the
  // fifth needs 2*4+4 = 12 slots, and the thirteenth finds 12 full and gets 2*12+4 = 28.
  struct Step { int appendsSoFar, capacity; } steps[] = {{4, 4}, {5, 12}, {13, 28}};
  int appended = 0;
  for (const Step &s : steps) {
    while (appended < s.appendsSoFar) {
      list = ombrexExprListAppend(list, ombrexExpr(TK_NULL, nullptr, nullptr, nullptr), &name);
      appended++;
    }
    EXPECT_EQ(s.appendsSoFar, list->count);
    EXPECT_EQ(s.capacity, list->capacity);
  }
  EXPECT_STREQ("My Col", list->items[0].name);
  EXPECT_EQ(0, list->items[0].sortOrder);
  EXPECT_EQ(0, list->items[0].isAggregate);
  ombrexExprListDelete(list);
}

TEST(IdList, GrowsTwicePlusFiveFindsNamesIgnoringCase) {
  std::string sql = "[Alpha] beta";
  Token a = tok(sql, 0, 7), b = tok(sql, 8, 4);
  IdList *list = nullptr;
  // Growth starts from no array at all: 2*0+5 = 5 slots, and the sixth append finds them full and
  // gets 2*5+5 = 15.
  int wantCapacity[] = {5, 5, 5, 5, 5, 15, 15};  // after appends 1..7
  for (int i = 0; i < 7; i++) {
    // Even steps add [Alpha] and odd ones beta, so names repeat: the list keeps duplicates. The
    // brackets are stripped when the name is stored.
    list = ombrexIdListAppend(list, i % 2 ? &b : &a);
    ASSERT_NE(nullptr, list);
    EXPECT_EQ(i + 1, list->count);
    EXPECT_EQ(wantCapacity[i], list->capacity);
  }
  EXPECT_STREQ("Alpha", list->items[0].name);
  EXPECT_EQ(0, list->items[0].index);
  // Alpha sits at 0, 2, 4 and 6; the lookup returns the first match. A missing name and a null
  // list both give -1.
  EXPECT_EQ(0, ombrexIdListIndex(list, "ALPHA"));
  EXPECT_EQ(1, ombrexIdListIndex(list, "Beta"));
  EXPECT_EQ(-1, ombrexIdListIndex(list, "gamma"));
  EXPECT_EQ(-1, ombrexIdListIndex(nullptr, "alpha"));

  IdList *copy = ombrexIdListDup(list);
  ombrexIdListDelete(list);
  ASSERT_NE(nullptr, copy);
  EXPECT_EQ(7, copy->count);
  // The copy is sized to its 7 items, not to the 15 slots of its source.
  EXPECT_EQ(7, copy->capacity);
  EXPECT_STREQ("beta", copy->items[1].name);
  ombrexIdListDelete(copy);
}

TEST(SrcListAppend, NamesAndDatabaseAndDoubling) {
  std::string sql = "main t1 \"My Tab\" x";
  Token dbTok = tok(sql, 0, 4), t1 = tok(sql, 5, 2), quoted = tok(sql, 8, 8);
  Token noText{};

  // With two names the first is the database and the second the table. When the second is missing
  // or has no text, as in the next append, the first becomes the table name and database stays
  // null.
  SrcList *list = ombrexSrcListAppend(nullptr, &dbTok, &t1);
  ASSERT_NE(nullptr, list);
  EXPECT_EQ(1, list->capacity);
  EXPECT_STREQ("main", list->items[0].database);
  EXPECT_STREQ("t1", list->items[0].name);
  EXPECT_EQ(-1, list->items[0].cursor);

  list = ombrexSrcListAppend(list, &quoted, &noText);  // empty second token: absent
  ASSERT_NE(nullptr, list);
  EXPECT_EQ(nullptr, list->items[1].database);
  EXPECT_STREQ("My Tab", list->items[1].name);
  // Capacity doubles only when the array is full: 1, then 2, then 4 for the third item.
  EXPECT_EQ(2, list->capacity);

  list = ombrexSrcListAppend(list, nullptr, nullptr);  // a subquery item: no names
  ASSERT_NE(nullptr, list);
  EXPECT_EQ(3, list->count);
  EXPECT_EQ(4, list->capacity);
  EXPECT_EQ(nullptr, list->items[2].name);

  Token alias = tok(sql, 8, 8);
  // The alias always goes to the last item of the list, so it must be added before the next item
  // is appended. Its quotes are stripped like those of a name.
  ombrexSrcListAddAlias(list, &alias);
  EXPECT_STREQ("My Tab", list->items[2].alias);
  ombrexSrcListDelete(list);
}

// A copy owns exactly its token's bytes, never the statement text after them, and a
// left-deep chain as long as a statement can make is copied without recursing on it.
TEST(ExprDup, CopiesOnlyEachTokensOwnBytesAlongALongChain) {
  std::string sql = "alpha";
  for (int i = 0; i < 200000; i++) sql += "+b";
  // Tokens are taken only once the text is complete, since appending to the string could move its
  // buffer and leave earlier tokens pointing at freed memory.
  Token first = tok(sql, 0, 5);
  Expr *chain = ombrexExpr(TK_IDENTIFIER, nullptr, nullptr, &first);
  for (int i = 0; i < 200000; i++) {
    // "alpha" takes bytes 0 to 4 and the first plus byte 5, so operand i is at 6+2*i: 6, 8, 10 and
    // so on.
    Token b = tok(sql, 6 + 2 * (size_t)i, 1);
    chain = ombrexExpr(TK_PLUS, chain, ombrexExpr(TK_IDENTIFIER, nullptr, nullptr, &b), nullptr);
  }
  ASSERT_NE(nullptr, chain);
  Expr *copy = ombrexExprDup(chain);
  ombrexExprDelete(chain);
  ASSERT_NE(nullptr, copy);
  int depth = 0;
  const Expr *p = copy;
  // Walks down the left side with a loop, as recursion 200000 levels deep could exhaust the stack.
  // It ends at the alpha leaf, the one node on this path without a left child.
  for (; p->left; p = p->left) {
    depth++;
    ASSERT_TRUE(p->right->token.owned);
    ASSERT_EQ(1u, p->right->token.length);
    // A pointer into the statement would read as "b+b+b..." here, so equality shows that the copy
    // has its own terminated text.
    ASSERT_STREQ("b", p->right->token.text);
  }
  EXPECT_EQ(200000, depth);
  EXPECT_STREQ("alpha", p->token.text);
  EXPECT_EQ(5u, p->token.length);
  ombrexExprDelete(copy);
}

TEST(ExprSpan, CoversOperandsUnlessOneIsOwned) {
  std::string sql = "a  +  b";
  Token ta = tok(sql, 0, 1), tb = tok(sql, 6, 1), plus = tok(sql, 3, 1);
  Expr *sum = ombrexExpr(TK_PLUS, ombrexExpr(TK_IDENTIFIER, nullptr, nullptr, &ta),
                         ombrexExpr(TK_IDENTIFIER, nullptr, nullptr, &tb), nullptr);
  ASSERT_NE(nullptr, sum);
  // The span runs from the start of the left operand to the end of the right one, 6+1-0 = 7 bytes,
  // and so takes in the operator and the blanks between them.
  EXPECT_EQ("a  +  b", spanText(sum));
  EXPECT_EQ(nullptr, sum->token.text);

  Expr *withToken = ombrexExpr(TK_PLUS, nullptr, nullptr, &plus);
  EXPECT_EQ("+", spanText(withToken));
  EXPECT_EQ(plus.text, withToken->token.text);
  ombrexExprDelete(withToken);

  // A copied operand owns its span text: the two spans share no text.
  Expr *copy = ombrexExprDup(sum->left);
  ombrexTokenCopy(&copy->span, &sum->left->span);
  ASSERT_TRUE(copy->span.owned);
  Expr *mixed = ombrexExpr(TK_MINUS, copy, ombrexExpr(TK_IDENTIFIER, nullptr, nullptr, &tb),
                           nullptr);
  // A span is one start and one length, so it cannot join bytes from two separate allocations. It
  // is left empty instead of measuring between unrelated pointers.
  EXPECT_EQ("<null>", spanText(mixed));
  ombrexExprDelete(mixed);

  // Missing texts leave the span alone.
  ombrexExprSpan(sum, &ta, nullptr);
  ombrexExprSpan(sum, &ta, &sum->token);
  EXPECT_EQ("a  +  b", spanText(sum));
  // build() needs this to be harmless: it sets the span of its function node without first
  // checking that the node was allocated.
  ombrexExprSpan(nullptr, &ta, &tb);
  ombrexExprDelete(sum);

  std::string call = "max(x)";
  Token fname = tok(call, 0, 3);
  Expr *fn = ombrexExprFunction(nullptr, &fname);
  EXPECT_EQ(TK_FUNCTION_CALL, fn->op);
  EXPECT_EQ("max", spanText(fn));
  ombrexExprSpan(fn, &fname, &fname);
  ombrexExprDelete(fn);
}

TEST(SelectNew, DefaultsToAStar) {
  // The last three arguments are distinct, limit and offset; -1 is the limit passed for a SELECT
  // that has no LIMIT clause. A null column list is replaced by a single TK_ALL item.
  Select *s = ombrexSelectNew(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 1, -1, 0);
  ASSERT_NE(nullptr, s);
  ASSERT_NE(nullptr, s->resultColumns);
  ASSERT_EQ(1, s->resultColumns->count);
  EXPECT_EQ(TK_ALL, s->resultColumns->items[0].expr->op);
  EXPECT_EQ(TK_SELECT, s->op);
  EXPECT_EQ(1, s->distinct);
  EXPECT_EQ(-1, s->limit);
  EXPECT_EQ(-1, s->limitMem);
  EXPECT_EQ(-1, s->offsetMem);
  ombrexSelectDelete(s);
}

TEST(TokenCopy, OwnsExactBytesAndReplacesOwnedText) {
  std::string sql = "abcdef";
  Token src = tok(sql, 1, 3);
  Token dest{};
  ombrexTokenCopy(&dest, &src);
  ASSERT_TRUE(dest.owned);
  EXPECT_STREQ("bcd", dest.text);
  EXPECT_EQ(3u, dest.length);
  Token none{};
  ombrexTokenCopy(&dest, &none);  // frees the owned copy
  EXPECT_EQ(nullptr, dest.text);
  EXPECT_FALSE(dest.owned);
}

// SELECT x+1 AS "v", f(y) FROM main.t1 AS a, (SELECT * FROM t2) ON a.x=2 USING (k)
//   WHERE x > 0 GROUP BY y HAVING y ORDER BY 1 DESC LIMIT 5 OFFSET 2
// UNION SELECT 3
// built as the grammar actions would. Returns null when memory ran out.
struct Fixture {
  // The tree from build() borrows its token and span text from this member, so the fixture must
  // outlive any reading of that tree and the string must not change meanwhile.
  std::string sql =
      "SELECT x+1 AS \"v\", f(y) FROM main.t1 AS a, (SELECT * FROM t2) ON a.x=2 USING (k) "
      "WHERE x > 0 GROUP BY y HAVING y ORDER BY 1 DESC LIMIT 5 OFFSET 2 UNION SELECT 3";

  // A one-character token found through its context w.
  Expr *leaf(int op, const char *w) {
    // The context tells equal letters apart: "x+", "x >" and "x=2" reach three different x's, and
    // "2 " passes over the 2 of t2, which is followed by a parenthesis. The cut to one byte then
    // drops the context.
    Token t = word(sql, w);
    t.length = 1;
    return ombrexExpr(op, nullptr, nullptr, &t);
  }
  // Frees the operands when the node cannot be made, as the grammar does.
  Expr *binary(int op, Expr *l, Expr *r) {
    Expr *e = ombrexExpr(op, l, r, nullptr);
    if (!e) {
      ombrexExprDelete(l);
      ombrexExprDelete(r);
    }
    return e;
  }

  Select *build() {
    Token v = word(sql, "\"v\""), f = word(sql, "f("), rp = word(sql, ")");
    f.length = 1;
    ExprList *cols = ombrexExprListAppend(
        nullptr, binary(TK_PLUS, leaf(TK_IDENTIFIER, "x+"), leaf(TK_INTEGER_LITERAL, "1 ")), &v);
    // The argument list is handed over without keeping a pointer to it, so ombrexExprFunction has
    // to free it when the node cannot be made. The build sweep would report a leak otherwise.
    Expr *call = ombrexExprFunction(ombrexExprListAppend(nullptr, leaf(TK_IDENTIFIER, "y)"), nullptr),
                                    &f);
    // Widens the span from the name alone to the first closing parenthesis in the text, giving
    // "f(y)".
    ombrexExprSpan(call, &f, &rp);
    cols = ombrexExprListAppend(cols, call, nullptr);

    Token dbTok = word(sql, "main"), t1 = word(sql, "t1"), a = word(sql, "a,");
    a.length = 1;
    SrcList *from = ombrexSrcListAppend(nullptr, &dbTok, &t1);
    if (from) ombrexSrcListAddAlias(from, &a);
    Token t2 = word(sql, "t2");
    Select *sub = ombrexSelectNew(nullptr, ombrexSrcListAppend(nullptr, &t2, nullptr), nullptr,
                                  nullptr, nullptr, nullptr, 0, -1, 0);
    Expr *on = binary(TK_EQUALS,
                      binary(TK_DOT, leaf(TK_IDENTIFIER, "a.x"), leaf(TK_IDENTIFIER, "x=2")),
                      leaf(TK_INTEGER_LITERAL, "2 "));
    Token k = word(sql, "k)");
    k.length = 1;
    IdList *usingList = ombrexIdListAppend(nullptr, &k);
    // The join type is stored on the item to the left of the comma, so it is set before the
    // subquery's item is appended.
    if (from) from->items[0].joinType = JOIN_INNER;
    // As the grammar does: the subquery goes on the new last item; ON and USING on
    // the item before it, or are dropped when there is none.
    from = ombrexSrcListAppend(from, nullptr, nullptr);
    if (from) {
      from->items[from->count - 1].select = sub;
    } else {
      ombrexSelectDelete(sub);
    }
    // If the first append failed, from was null and the second append started a new list with one
    // item. Count is then 1, index count-2 would be -1, and the two trees must be freed here.
    if (from && from->count >= 2) {
      from->items[from->count - 2].on = on;
      from->items[from->count - 2].usingList = usingList;
    } else {
      ombrexExprDelete(on);
      ombrexIdListDelete(usingList);
    }
    Expr *where = binary(TK_GREATER, leaf(TK_IDENTIFIER, "x >"), leaf(TK_INTEGER_LITERAL, "0 "));
    ExprList *group = ombrexExprListAppend(nullptr, leaf(TK_IDENTIFIER, "y HAVING"), nullptr);
    Expr *having = leaf(TK_IDENTIFIER, "y ORDER");
    ExprList *order = ombrexExprListAppend(nullptr, leaf(TK_INTEGER_LITERAL, "1 DESC"), nullptr);
    // A failed leaf leaves a list with a count of 0, so a non-null list alone does not prove that
    // items[0] was filled.
    if (order && order->count) order->items[0].sortOrder = SORT_DESC;
    Select *left = ombrexSelectNew(cols, from, where, group, having, order, 0, 5, 2);
    Select *right = ombrexSelectNew(
        ombrexExprListAppend(nullptr, leaf(TK_INTEGER_LITERAL, "3"), nullptr), nullptr, nullptr,
        nullptr, nullptr, nullptr, 0, -1, 0);
    // left is not yet linked to anything at this point, so deleting it here is the only way it
    // gets freed.
    if (!right) {
      ombrexSelectDelete(left);
      return nullptr;
    }
    // The last SELECT is the root: it carries the operator and reaches the earlier one through
    // prior. Deleting the root therefore frees the whole compound.
    right->op = TK_UNION;
    right->prior = left;
    return right;
  }
};

// Checks the shape of a built tree or of its copy.
void expectShape(const Select *s, bool isCopy) {
  // A failed ASSERT returns from this helper only; the calling test goes on with its next
  // statement.
  ASSERT_NE(nullptr, s);
  EXPECT_EQ(TK_UNION, s->op);
  const Select *left = s->prior;
  ASSERT_NE(nullptr, left);
  EXPECT_EQ(nullptr, left->prior);
  EXPECT_EQ(5, left->limit);
  EXPECT_EQ(2, left->offset);
  EXPECT_EQ(-1, left->limitMem);
  ASSERT_EQ(2, left->resultColumns->count);
  const Expr *sum = left->resultColumns->items[0].expr;
  EXPECT_STREQ("v", left->resultColumns->items[0].name);
  // The root expression of each result column keeps its span text in a copy, unlike the operands
  // below it.
  EXPECT_EQ("x+1", spanText(sum));
  EXPECT_EQ("f(y)", spanText(left->resultColumns->items[1].expr));
  EXPECT_EQ(TK_PLUS, sum->op);
  EXPECT_EQ(isCopy ? "<null>" : "x", spanText(sum->left));  // nested nodes lose spans
  EXPECT_EQ(isCopy, (bool)sum->left->token.owned);
  // The comparison is bounded by length because in the built tree this text continues with "+1 AS"
  // and the rest of the statement.
  EXPECT_EQ(0, strncmp("x", sum->left->token.text, sum->left->token.length));
  const SrcList *from = left->from;
  ASSERT_EQ(2, from->count);
  EXPECT_EQ(isCopy ? 2 : 2, from->capacity);
  EXPECT_STREQ("main", from->items[0].database);
  EXPECT_STREQ("t1", from->items[0].name);
  EXPECT_STREQ("a", from->items[0].alias);
  EXPECT_EQ(JOIN_INNER, from->items[0].joinType);
  EXPECT_EQ(TK_EQUALS, from->items[0].on->op);
  EXPECT_STREQ("k", from->items[0].usingList->items[0].name);
  ASSERT_NE(nullptr, from->items[1].select);
  EXPECT_STREQ("t2", from->items[1].select->from->items[0].name);
  EXPECT_EQ(TK_ALL, from->items[1].select->resultColumns->items[0].expr->op);
  EXPECT_EQ(TK_GREATER, left->where->op);
  EXPECT_EQ(TK_IDENTIFIER, left->having->op);
  EXPECT_EQ(SORT_DESC, left->orderBy->items[0].sortOrder);
  EXPECT_EQ(1, left->groupBy->count);
}

class DeepCopy : public ombrex_test::EngineTest {};

TEST_F(DeepCopy, OutlivesTheSourceAndItsText) {
  Fixture fx;
  Select *s = fx.build();
  expectShape(s, false);
  Select *copy = ombrexSelectDup(s);
  ombrexSelectDelete(s);
  // Keeping the same length lets the string reuse its buffer, so a pointer still aimed at it would
  // read '#' and fail the shape check.
  fx.sql.assign(fx.sql.size(), '#');  // the SQL text is gone too
  expectShape(copy, true);
  // Copies from a copy and then deletes that copy, so spans that are already owned must be
  // duplicated again, not shared.
  ExprList *cols = ombrexExprListDup(copy->prior->resultColumns);
  ombrexSelectDelete(copy);
  ASSERT_NE(nullptr, cols);
  EXPECT_EQ("x+1", spanText(cols->items[0].expr));
  EXPECT_EQ(0, cols->items[0].done);
  ombrexExprListDelete(cols);
  EXPECT_EQ(OutstandingAtStart(), ombrexTestMallocOutstanding);

  EXPECT_EQ(nullptr, ombrexSelectDup(nullptr));
  EXPECT_EQ(nullptr, ombrexExprDup(nullptr));
  EXPECT_EQ(nullptr, ombrexExprListDup(nullptr));
  EXPECT_EQ(nullptr, ombrexSrcListDup(nullptr));
  EXPECT_EQ(nullptr, ombrexIdListDup(nullptr));
}

TEST_F(DeepCopy, EmptyFromListCopyCanGrow) {
  std::string sql = "t";
  Token t = tok(sql, 0, 1);
  SrcList *empty = (SrcList *)ombrexMalloc(sizeof(SrcList));  // count 0, capacity 0
  SrcList *copy = ombrexSrcListDup(empty);
  ombrexSrcListDelete(empty);
  ASSERT_NE(nullptr, copy);
  EXPECT_EQ(0, copy->capacity);
  copy = ombrexSrcListAppend(copy, &t, nullptr);  // doubling from 0 must still make room
  ASSERT_NE(nullptr, copy);
  EXPECT_EQ(1, copy->count);
  EXPECT_STREQ("t", copy->items[0].name);
  ombrexSrcListDelete(copy);
  EXPECT_EQ(OutstandingAtStart(), ombrexTestMallocOutstanding);
}

// The clean-up paths in build() and the sweeps pass on whatever a failed call returned, so null
// must be accepted throughout.
TEST(Destructors, AcceptNull) {
  ombrexExprDelete(nullptr);
  ombrexExprListDelete(nullptr);
  ombrexIdListDelete(nullptr);
  ombrexSrcListDelete(nullptr);
  ombrexSelectDelete(nullptr);
  ombrexSrcListAddAlias(nullptr, nullptr);
}

// Fails the Nth allocation, for N = 1, 2, ... until the operation runs untouched;
// every run must leak nothing and, when it failed, raise the out-of-memory flag.
template <typename Op>
void sweep(const char *what, Op op) {
  for (int n = 1; n < 10000; n++) {
    SCOPED_TRACE(std::string(what) + " failing allocation " + std::to_string(n));
    long long before = ombrexTestMallocOutstanding;
    int failedBefore = ombrex_malloc_failed;
    ombrexTestMallocCountdown = n;
    op();
    // A countdown that reached zero means the Nth allocation was made and failed. With an
    // operation of three allocations, runs 1 to 3 are injected, and run 4 leaves the countdown at
    // 1, which ends the sweep.
    bool injected = ombrexTestMallocCountdown == 0;
    ombrexTestMallocCountdown = 0;
    EXPECT_EQ(before, ombrexTestMallocOutstanding);
    if (!injected) return;
    // The counter is not reset between runs, so it is compared with its value from before this
    // one.
    EXPECT_GT(ombrex_malloc_failed, failedBefore);
  }
  FAIL() << "sweep did not end";
}

TEST(OutOfMemory, BuildingATreeLeaksNothing) {
  sweep("build", [] {
    Fixture fx;
    ombrexSelectDelete(fx.build());
  });
}

TEST(OutOfMemory, CopyingATreeLeaksNothing) {
  Fixture fx;
  Select *s = fx.build();
  ASSERT_NE(nullptr, s);
  // All runs copy the same source tree, so a failed copy must leave it intact. The delete receives
  // null, a partial copy or a full one.
  sweep("dup", [s] { ombrexSelectDelete(ombrexSelectDup(s)); });
  ombrexSelectDelete(s);
}

TEST(OutOfMemory, ListThatCannotGrowIsEmptied) {
  ExprList *list = nullptr;
  // Four items exactly fill the initial capacity, so the next append has to resize the array.
  for (int i = 0; i < 4; i++) {
    list = ombrexExprListAppend(list, ombrexExpr(TK_NULL, nullptr, nullptr, nullptr), nullptr);
  }
  long long before = ombrexTestMallocOutstanding;
  // Allocated before the countdown is armed, or this node would take the failure meant for the
  // resize. It is also not part of the count saved in before, which covers the header, the array
  // and four items: 6 allocations, of which 1 remains.
  Expr *e = ombrexExpr(TK_NULL, nullptr, nullptr, nullptr);
  ombrexTestMallocCountdown = 1;  // the resize of the array
  list = ombrexExprListAppend(list, e, nullptr);
  ombrexTestMallocCountdown = 0;
  ASSERT_NE(nullptr, list);
  EXPECT_EQ(0, list->count);
  EXPECT_EQ(0, list->capacity);
  // The four items and the array are freed, and so is e: only the header is left.
  EXPECT_EQ(before - 5, ombrexTestMallocOutstanding);
  ombrexExprListDelete(list);
}

}  // namespace
