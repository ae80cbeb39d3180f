// The authorizer checks made while SQL is compiled. Called by every statement
// compiler. Threading: one compilation at a time.
#ifndef OMBREX_AUTH_H
#define OMBREX_AUTH_H

#include "sql/build.h"
#include "sql/expr.h"

// Returns: OMBREX_OK, OMBREX_DENY or OMBREX_IGNORE (callers stop on non-zero).
int ombrexAuthCheck(ParseContext *pParse, int action, const char *zArg1,
                    const char *zArg2, const char *zDb);
// Read check for one TK_COLUMN_REF node; may turn it into a TK_NULL node.
void ombrexAuthRead(ParseContext *pParse, Expr *expr, SrcList *from);
// Saves pParse->authContext in the record and sets it to zContext.
void ombrexAuthContextPush(ParseContext *pParse, AuthContext *ctx, const char *zContext);
// Restores the saved context; a second pop does nothing.
void ombrexAuthContextPop(AuthContext *ctx);

#endif  // OMBREX_AUTH_H
