// The parser engine over the generated tables, and the statement driver.
#include "sql/parse.h"

#include <assert.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "sql/build.h"
#include "vm/connection.h"
#include "sql/parse_tables.h"
#include "util/testhooks.h"
#include "sql/tokenize.h"
#include "util/util.h"
#include "vm/vdbe.h"

static_assert(PARSER_TERMINAL_COUNT == TK_TERMINAL_COUNT, "tables built from tokens.h");
static_assert(PARSER_NO_SYMBOL == TK_NO_SYMBOL);
static_assert(PARSER_ACCEPT_ACTION < 65536, "actions fit the packed table");

void (*ombrexTestParserReduceHook)(int rule, const void *rhs, const void *lhs) = nullptr;

// ---------------------------------------------------------------------------------
// Parser engine
// ---------------------------------------------------------------------------------

void ombrexParserInit(ParserEngine *engine) {
  engine->top = -1;
  engine->errorCountdown = -1;
  engine->parse = nullptr;
}

ParserEngine *ombrexParserAlloc(void *(*mallocFn)(size_t)) {
  ParserEngine *engine = (ParserEngine *)mallocFn(sizeof(ParserEngine));
  if (engine) ombrexParserInit(engine);
  return engine;
}

// Pops every entry, releasing its value, top first.
static void popAll(ParserEngine *engine) {
  while (engine->top >= 0) {
    ParserStackEntry *e = &engine->stack[engine->top];
    ombrexParserDestroyValue(e->symbol, &e->value);
    engine->top--;
  }
}

void ombrexParserClear(ParserEngine *engine) { popAll(engine); }

void ombrexParserFree(ParserEngine *engine, void (*freeFn)(void *)) {
  if (!engine) return;
  popAll(engine);
  freeFn(engine);
}

// The action of the top state for a terminal: its own entry, else the entry of the
// terminal's fallback (a keyword read as a name), else the state's default.
static int findShiftAction(const ParserEngine *engine, int code) {
  int state = engine->stack[engine->top].state;
  int offset = ombrexParserShiftOffset[state];
  if (offset == PARSER_NO_OFFSET) return ombrexParserDefault[state];
  while (code >= 0 && code < PARSER_TERMINAL_COUNT) {
    int i = offset + code;
    if (i >= 0 && i < PARSER_PACKED_COUNT && ombrexParserPackedLookahead[i] == code) {
      return ombrexParserPackedAction[i];
    }
    // IDENTIFIER, the only fallback target, has none of its own: at most two rounds.
    code = ombrexParserFallback[code];
    if (code == 0) break;
  }
  return ombrexParserDefault[state];
}

// The goto action of a state for a nonterminal.
static int findReduceAction(int state, int symbol) {
  int offset = ombrexParserReduceOffset[state];
  if (offset != PARSER_NO_OFFSET) {
    int i = offset + symbol;
    if (i >= 0 && i < PARSER_PACKED_COUNT && ombrexParserPackedLookahead[i] == symbol) {
      return ombrexParserPackedAction[i];
    }
  }
  return ombrexParserDefault[state];
}

// A statement whose parse needs more than the stack holds fails as a whole: the stack
// is released as at a syntax error, an error is counted so that no program is made,
// and resultCode stops the driver so that nothing after it is parsed.
static void stackOverflow(ParserEngine *engine, int symbol, ParserValue *value) {
  ParseContext *pParse = engine->parse;
  ombrexParserDestroyValue(symbol, value);
  popAll(engine);
  if (pParse->errorMessage == nullptr) {
    ombrexErrorMsg(pParse, "parser stack overflow: statement too deeply nested");
  } else {
    pParse->errorCount++;
  }
  pParse->resultCode = OMBREX_ERROR;
}

// Returns: false when the stack overflowed (the engine is then empty).
static bool push(ParserEngine *engine, int state, int symbol, ParserValue *value) {
  if (engine->top + 1 >= PARSER_STACK_DEPTH) {
    stackOverflow(engine, symbol, value);
    return false;
  }
  ParserStackEntry *e = &engine->stack[++engine->top];
  e->state = state;
  e->symbol = symbol;
  e->value = *value;
  return true;
}

static void reduce(ParserEngine *engine, int rule) {
  const ParserRuleInfo *info = &ombrexParserRuleInfo[rule];
  assert(engine->top + 1 >= info->rhsCount);
  ParserStackEntry *rhs = &engine->stack[engine->top + 1 - info->rhsCount];
  ParserValue lhs;
  memset(&lhs, 0, sizeof(lhs));
  ombrexParserRunAction(engine->parse, rule, rhs, &lhs);
  if (ombrexTestParserReduceHook) ombrexTestParserReduceHook(rule, rhs, &lhs);
  engine->top -= info->rhsCount;
  int next = findReduceAction(engine->stack[engine->top].state, info->lhs);
  if (next < PARSER_STATE_COUNT) {
    push(engine, next, info->lhs, &lhs);
  } else {
    // Only the start symbol's goto from state 0 is missing from the automaton, and
    // that is the acceptance.
    assert(next == PARSER_ACCEPT_ACTION);
    ombrexParserDestroyValue(info->lhs, &lhs);
    popAll(engine);
  }
}

static void syntaxError(ParserEngine *engine, Token *token) {
  ParseContext *pParse = engine->parse;
  if (engine->errorCountdown < 0 && pParse->errorMessage == nullptr) {
    ombrexErrorMsg(pParse, "near \"%T\": syntax error", token);
  }
  // The token owns nothing; every entry is released and the next token starts over.
  popAll(engine);
  engine->errorCountdown = 3;
}

void ombrexParser(ParserEngine *engine, int tokenCode, Token value, ParseContext *pParse) {
  if (engine->top < 0) {
    if (tokenCode == TK_END_OF_INPUT) return;
    engine->top = 0;
    engine->errorCountdown = -1;
    engine->stack[0].state = 0;
    engine->stack[0].symbol = TK_END_OF_INPUT;
    memset(&engine->stack[0].value, 0, sizeof(engine->stack[0].value));
  }
  bool endOfInput = tokenCode == TK_END_OF_INPUT;
  engine->parse = pParse;
  ParserValue tokenValue;
  memset(&tokenValue, 0, sizeof(tokenValue));
  tokenValue.token = value;
  do {
    int action = findShiftAction(engine, tokenCode);
    if (action < PARSER_STATE_COUNT) {
      if (!push(engine, action, tokenCode, &tokenValue)) return;
      engine->errorCountdown--;
      // An END_OF_INPUT that was shifted goes on, so that the remaining reductions
      // and the acceptance happen within this call.
      if (!endOfInput || engine->top < 0) return;
    } else if (action < PARSER_STATE_COUNT + PARSER_RULE_COUNT) {
      reduce(engine, action - PARSER_STATE_COUNT);
    } else if (action == PARSER_ERROR_ACTION) {
      syntaxError(engine, &tokenValue.token);
      return;
    } else {
      popAll(engine);
      return;
    }
  } while (engine->top >= 0);
}

// ---------------------------------------------------------------------------------
// Statement driver
// ---------------------------------------------------------------------------------

int ombrexRunParser(ParseContext *pParse, const char *zSql, char **pzErrMsg) {
  Connection *db = pParse->conn;
  int nErr = 0;
  int lastTokenParsed = -1;
  db->flags &= ~FLAG_INTERRUPT;
  pParse->resultCode = OMBREX_OK;
  ParserEngine engineSpace;
  ParserEngine *engine = &engineSpace;
  ombrexParserInit(engine);
  pParse->lastToken.owned = 0;
  pParse->tail = zSql;
  const unsigned char *z = (const unsigned char *)zSql;
  int i = 0;
  while (!ombrexMallocFailed() && z[i] != 0) {
    int tokenType;
    pParse->lastToken.text = &zSql[i];
    int n = ombrexGetToken(&z[i], &tokenType);
    pParse->lastToken.length = (unsigned)n;
    i += n;
    if (tokenType == TK_WHITE_SPACE || tokenType == TK_COMMENT) {
      if (db->flags & FLAG_INTERRUPT) {
        pParse->resultCode = OMBREX_INTERRUPT;
        ombrexSetString(pzErrMsg, "interrupt", (char *)nullptr);
        break;
      }
      continue;
    }
    if (tokenType == TK_ILLEGAL_TOKEN) {
      ombrexSetNString(pzErrMsg, "unrecognized token: \"", -1, pParse->lastToken.text, n,
                       "\"", 1, (char *)nullptr);
      nErr++;
      break;
    }
    if (tokenType == TK_SEMICOLON) pParse->tail = &zSql[i];
    ombrexParser(engine, tokenType, pParse->lastToken, pParse);
    lastTokenParsed = tokenType;
    if (pParse->resultCode != OMBREX_OK) break;
  }
  if (z[i] == 0 && nErr == 0 && pParse->resultCode == OMBREX_OK) {
    if (lastTokenParsed != TK_SEMICOLON) {
      ombrexParser(engine, TK_SEMICOLON, pParse->lastToken, pParse);
      pParse->tail = &zSql[i];
    }
    ombrexParser(engine, TK_END_OF_INPUT, pParse->lastToken, pParse);
  }
  ombrexParserClear(engine);

  if (pParse->resultCode != OMBREX_OK && pParse->resultCode != OMBREX_DONE &&
      pParse->errorMessage == nullptr) {
    ombrexSetString(&pParse->errorMessage, ombrex_error_string(pParse->resultCode),
                    (char *)nullptr);
  }
  if (pParse->errorMessage) {
    if (pzErrMsg && *pzErrMsg == nullptr) {
      *pzErrMsg = pParse->errorMessage;
    } else {
      ombrexFree(pParse->errorMessage);
    }
    pParse->errorMessage = nullptr;
    if (nErr == 0) nErr++;
  }
  if (nErr > 0 || pParse->errorCount > 0) {
    ombrexVdbeDelete(pParse->program);
    pParse->program = nullptr;
  }
  if (pParse->newTable) {
    ombrexDeleteTable(db, pParse->newTable);
    pParse->newTable = nullptr;
  }
  if (pParse->newTrigger) {
    ombrexDeleteTrigger(pParse->newTrigger);
    pParse->newTrigger = nullptr;
  }
  if (nErr > 0 && (pParse->resultCode == OMBREX_OK || pParse->resultCode == OMBREX_DONE)) {
    pParse->resultCode = OMBREX_ERROR;
  }
  return nErr;
}

void ombrexBeginParse(ParseContext *pParse, int explainFlag) {
  Connection *db = pParse->conn;
  pParse->explainMode = (uint8_t)explainFlag;
  if ((db->flags & FLAG_INITIALIZED) == 0 && db->initBusy == 0) {
    char *zMsg = nullptr;
    int rc = db->upcalls->loadSchema(db, &zMsg);
    if (rc != OMBREX_OK) {
      pParse->resultCode = rc;
      pParse->errorCount++;
    }
    if (zMsg && pParse->errorMessage == nullptr) {
      pParse->errorMessage = zMsg;
    } else {
      ombrexFree(zMsg);
    }
  }
  for (int i = 0; i < db->dbCount; i++) {
    DatabaseEntry *entry = &db->dbs[i];
    entry->entryFlags &= (unsigned char)~DBE_TRANSACTION_CODED;
    if (entry->inTransaction == 0) entry->entryFlags &= (unsigned char)~DBE_COOKIE_VERIFIED;
  }
  pParse->variableCount = 0;
}

void ombrexExec(ParseContext *pParse) {
  Connection *db = pParse->conn;
  if (pParse->program == nullptr) {
    // A statement that generated no code still yields a program: one that halts.
    VdbeProgram *v = ombrexGetVdbe(pParse);
    if (v) ombrexVdbeAddOp(v, OP_Halt, 0, 0);
  }
  if (ombrexMallocFailed()) return;
  if (pParse->program && pParse->errorCount == 0) {
    ombrexVdbeTrace(pParse->program, (db->flags & FLAG_VDBE_TRACE) ? stdout : nullptr);
    ombrexVdbeMakeReady(pParse->program, pParse->variableCount, pParse->explainMode);
    pParse->resultCode = pParse->errorCount ? OMBREX_ERROR : OMBREX_DONE;
    pParse->columnNamesSet = 0;
  } else if (pParse->resultCode == OMBREX_OK) {
    pParse->resultCode = OMBREX_ERROR;
  }
  pParse->cursorCount = 0;
  pParse->memCount = 0;
  pParse->setCount = 0;
  pParse->aggCount = 0;
  pParse->variableCount = 0;
}
