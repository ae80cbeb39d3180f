// The authorizer.
#include "auth.h"

#include "util.h"

// Temporary: every action is allowed until the authorizer lands.
int ombrexAuthCheck(ParseContext *, int, const char *, const char *, const char *) {
  return OMBREX_OK;
}

void ombrexAuthRead(ParseContext *, Expr *, SrcList *) {}

void ombrexAuthContextPush(ParseContext *pParse, AuthContext *ctx, const char *zContext) {
  ctx->parse = pParse;
  // With a null pParse, savedContext stays unset; the pop tests ctx->parse first and so does not
  // read it.
  if (pParse) {
    ctx->savedContext = pParse->authContext;
    pParse->authContext = zContext;
  }
}

void ombrexAuthContextPop(AuthContext *ctx) {
  if (ctx->parse) {
    ctx->parse->authContext = ctx->savedContext;
    // Clearing the link makes a second pop on the same ctx do nothing.
    ctx->parse = nullptr;
  }
}
