// The expression compiler: name resolution, checks, aggregate analysis and code
// generation for the expression trees of the parse tree (sql/parsetree.h, whose
// constructors and copies are defined in expr.cpp too).
// Threading: one compilation at a time.
#ifndef OMBREX_EXPR_H
#define OMBREX_EXPR_H

#include "sql/parsetree.h"

struct Connection;
struct FunctionEntry;
struct ParseContext;

// ---- Expression compiler -----------------------------------------------------
// All take the parse context first; those returning int return 0 on success and
// non-zero after reporting an error through ombrexErrorMsg.

int ombrexExprResolveIds(ParseContext *pParse, SrcList *from, ExprList *resultColumns,
                         Expr *expr);
// After a compile step has failed: when it counted no error and memory has not run
// out, the failure is counted as an internal error (OMBREX_INTERNAL), so that the
// statement fails with a message instead of compiling to nothing.
void ombrexReportSilentFailure(ParseContext *pParse);
// Gives the checked expression the types of a FROM subquery or view it reads, once
// they are known (only after that select is compiled): a column of cursor iCursor
// takes the type recorded in pTab (the item's result-set table or view; null: none),
// and every call is typed again from its arguments.
void ombrexExprRetype(ParseContext *pParse, int iCursor, const Table *pTab, Expr *expr);
int ombrexExprCheck(ParseContext *pParse, Expr *expr, int allowAggregates,
                    int *pIsAggregate);
int ombrexExprAnalyzeAggregates(ParseContext *pParse, Expr *expr);
// Returns: SORT_NUMERIC, SORT_TEXT or 0; a null expression is numeric.
int ombrexExprType(const Expr *expr);
void ombrexExprCode(ParseContext *pParse, Expr *expr);
int ombrexExprCodeExprList(ParseContext *pParse, ExprList *list, int includeTypes);
void ombrexExprIfTrue(ParseContext *pParse, Expr *expr, int dest, int jumpIfNull);
void ombrexExprIfFalse(ParseContext *pParse, Expr *expr, int dest, int jumpIfNull);
int ombrexExprCompare(const Expr *a, const Expr *b);
int ombrexExprIsConstant(const Expr *expr);
int ombrexExprIsInteger(const Expr *expr, int *pValue);
int ombrexIsRowid(const char *zName);
FunctionEntry *ombrexFindFunction(Connection *db, const char *zName, int nName, int nArg,
                                  int createFlag);

#endif  // OMBREX_EXPR_H
