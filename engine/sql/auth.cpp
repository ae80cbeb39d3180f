// The authorizer: asks the application's callback, at compile time, about every
// action a statement is about to take, and turns its answers into compile errors,
// NULL column reads or dropped assignments.
#include "sql/auth.h"

#include <string.h>

#include "sql/build.h"
#include "sql/expr.h"
#include "vm/connection.h"
#include "sql/tokens.h"
#include "util/util.h"

// A null xAuth switches checking off: ombrexAuthRead and ombrexAuthCheck both test the pointer
// before they ask.
extern "C" int ombrex_set_authorizer(ombrex *db, ombrexAuthFn xAuth, void *pArg) {
  if (db == nullptr) return OMBREX_MISUSE;
  db->authorizer = xAuth;
  db->authArg = pArg;
  return OMBREX_OK;
}

static void illegalReturn(ParseContext *pParse, int rc) {
  ombrexErrorMsg(pParse,
                 "illegal return value (%d) from the authorization function - should be "
                 "OMBREX_OK, OMBREX_IGNORE, or OMBREX_DENY",
                 rc);
  pParse->resultCode = OMBREX_MISUSE;
}

// Finds the table behind the column by its cursor, asks the callback, and rewrites the node or
// records an error. With neither a matching FROM item nor an enclosing trigger, it returns without
// asking.
void ombrexAuthRead(ParseContext *pParse, Expr *pExpr, SrcList *pTabList) {
  Connection *db = pParse->conn;
  if (db->authorizer == nullptr) return;
  Table *pTab = nullptr;
  int iSrc;
  // A search without a match ends with iSrc equal to count, which the next test relies on.
  for (iSrc = 0; pTabList != nullptr && iSrc < pTabList->count; iSrc++) {
    if (pExpr->cursor == pTabList->items[iSrc].cursor) break;
  }
  if (pTabList != nullptr && iSrc < pTabList->count) {
    pTab = pTabList->items[iSrc].table;
  } else if (pParse->triggerStack != nullptr) {
    // NEW.x or OLD.x inside a trigger body.
    pTab = pParse->triggerStack->table;
  } else {
    return;
  }
  if (pTab == nullptr) return;
  const char *zCol;
  // A negative column means the rowid. It is reported under the name of the column that stands for
  // it, if any: with rowidColumn 2, column -1 is reported as columns[2].
  if (pExpr->column >= 0) {
    zCol = pTab->columns[pExpr->column].name;
  } else if (pTab->rowidColumn >= 0) {
    zCol = pTab->columns[pTab->rowidColumn].name;
  } else {
    zCol = "ROWID";
  }
  const char *zDb = db->dbs[pExpr->dbIndex].name;
  int rc = db->authorizer(db->authArg, OMBREX_ACTION_READ, pTab->name, zCol, zDb,
                          pParse->authContext);
  if (rc == OMBREX_IGNORE) {
    // The node becomes NULL in place, so compilation goes on without an error.
    pExpr->op = TK_NULL;
  } else if (rc == OMBREX_DENY) {
    // The database name is left out only for main with nothing attached: dbCount 2 and dbIndex 0
    // give "t.c", while dbIndex 1 gives "temp.t.c".
    if (db->dbCount > 2 || pExpr->dbIndex != 0) {
      ombrexErrorMsg(pParse, "access to %s.%s.%s is prohibited", zDb, pTab->name, zCol);
    } else {
      ombrexErrorMsg(pParse, "access to %s.%s is prohibited", pTab->name, zCol);
    }
    pParse->resultCode = OMBREX_AUTH;
  } else if (rc != OMBREX_OK) {
    illegalReturn(pParse, rc);
  }
}

int ombrexAuthCheck(ParseContext *pParse, int code, const char *zArg1, const char *zArg2,
                    const char *zArg3) {
  Connection *db = pParse->conn;
  // While a schema is being loaded, the callback is not asked.
  if (db->initBusy || db->authorizer == nullptr) return OMBREX_OK;
  int rc = db->authorizer(db->authArg, code, zArg1, zArg2, zArg3, pParse->authContext);
  if (rc == OMBREX_DENY) {
    ombrexErrorMsg(pParse, "not authorized");
    pParse->resultCode = OMBREX_AUTH;
  } else if (rc != OMBREX_OK && rc != OMBREX_IGNORE) {
    illegalReturn(pParse, rc);
    // Callers see only the three documented answers. OMBREX_IGNORE passes through without an
    // error, so ombrexStartTable, for one, then stops silently.
    rc = OMBREX_DENY;
  }
  return rc;
}

// Only the pointer zContext is kept, so the string must last until the pop. Nested pushes must be
// popped in reverse order, as each record restores the context it found.
void ombrexAuthContextPush(ParseContext *pParse, AuthContext *pContext, const char *zContext) {
  pContext->parse = pParse;
  if (pParse != nullptr) {
    pContext->savedContext = pParse->authContext;
    pParse->authContext = zContext;
  }
}

void ombrexAuthContextPop(AuthContext *pContext) {
  if (pContext->parse != nullptr) {
    pContext->parse->authContext = pContext->savedContext;
    pContext->parse = nullptr;
  }
}
