// The parser engine and the statement driver.
//
// ombrexRunParser cuts SQL text into tokens (tokenize.h) and feeds them to a
// table-driven LALR(1) parser whose tables and rule actions are generated at build
// time from parse.grammar (parse_tables.h/.cpp in the build folder). The actions
// build parse trees (expr.h) and call the compiler's entry points; the action of the
// statement rule (ombrexExec) makes the program ready, after which the driver stops,
// so one call compiles at most one statement that yields a program.
// Called by ombrex_compile (main.cpp) inside the connection's enter/leave bracket.
// Threading: one parse context and one engine per call; only the connection's
// FLAG_INTERRUPT may change meanwhile (it is polled between tokens).
// The parser engine's own memory comes from the allocation routine handed to
// ombrexParserAlloc, or from the caller (ombrexParserInit: the driver keeps its engine
// on its own stack), never from the counted allocator; ombrexParserFree accepts null.
#ifndef OMBREX_PARSE_H
#define OMBREX_PARSE_H

#include <stddef.h>

#include "sql/expr.h"
#include "sql/tokens.h"

struct ParseContext;
struct TriggerStep;

// The value carried by a parser stack entry: a terminal's Token, or what the rule
// that produced a nonterminal left there (see parse.grammar's %type lines).
struct ParserRefArg {
  int value;  // action code(s) in their byte
  int mask;   // the byte(s) the clause replaces
};
struct ParserLimit {
  int first;   // limit (-1 for none)
  int second;  // offset
};
struct ParserTriggerEvent {
  int event;        // TK_DELETE, TK_INSERT or TK_UPDATE
  IdList *columns;  // UPDATE OF columns; owned, may be null
};
union ParserValue {
  Token token;
  int integer;
  ParserRefArg refArg;
  ParserLimit limit;
  ParserTriggerEvent triggerEvent;
  Expr *expr;
  ExprList *exprList;
  IdList *idList;
  SrcList *srcList;
  Select *select;
  TriggerStep *step;
};

struct ParserStackEntry {
  int state;          // the parser state
  int symbol;         // the terminal or nonterminal shifted into it
  ParserValue value;  // owned by the entry until an action takes it
};

// The stack holds at most this many entries, counting the bottom entry (state 0).
constexpr int PARSER_STACK_DEPTH = 100;

struct ParserEngine {
  int top;             // index of the top entry; -1 when the stack is empty
  int errorCountdown;  // -1 at the start, -1 per shift, 3 after a syntax error
  ParseContext *parse; // handed to every action
  ParserStackEntry stack[PARSER_STACK_DEPTH];
};

// Makes *engine an empty engine in memory the caller provides (the statement driver
// keeps its engine in its own frame, so that a statement costs no allocation for it).
// Release with ombrexParserClear.
void ombrexParserInit(ParserEngine *engine);
// Frees every value still on the stack (top first); the engine's memory stays the
// caller's.
void ombrexParserClear(ParserEngine *engine);
// Returns: a new engine with an empty stack, or null when mallocFn returns null.
// Caller frees with: ombrexParserFree (with the matching release routine).
ParserEngine *ombrexParserAlloc(void *(*mallocFn)(size_t));
// Consumes one token (its code and Token value): runs every reduction and action
// the token makes possible. A syntax error is reported through ombrexErrorMsg (the
// first one only) and empties the stack; the next token starts a new parse.
void ombrexParser(ParserEngine *engine, int tokenCode, Token value, ParseContext *pParse);
// Frees every value still on the stack (top first), then the engine. Null is ignored.
void ombrexParserFree(ParserEngine *engine, void (*freeFn)(void *));

// The statement driver. Runs the parser over zSql (zero-terminated) until the end of
// the text or the end of the first statement that runs ombrexExec.
// REQUIRES: pParse is zero-filled apart from conn.
// Returns: the number of errors the driver itself counted (0 or 1). On return
// pParse holds resultCode, program (a ready program or null), tail and lastToken;
// its errorMessage has been moved to *pzErrMsg when that was null (else freed).
int ombrexRunParser(ParseContext *pParse, const char *zSql, char **pzErrMsg);

// The action of explain_opt, run at the start of every statement: sets explainMode,
// loads the schema when needed, clears the per-statement database flags.
void ombrexBeginParse(ParseContext *pParse, int explainFlag);
// The action of statement_body, run at the end of every statement: makes the program
// ready (or records the error) and resets the statement's counters.
void ombrexExec(ParseContext *pParse);

// Generated from parse.grammar (parse_tables.cpp).
// Runs the action of rule ruleNumber over its right-hand entries rhs[0..n-1] (the last
// symbol on top) and stores the left side's value in *lhs (zero-filled beforehand).
// Right-hand values the action does not take are released.
void ombrexParserRunAction(ParseContext *pParse, int ruleNumber, ParserStackEntry *rhs,
                           ParserValue *lhs);
// Releases the value of a stack entry holding the given symbol (nothing for tokens
// and values that own nothing).
void ombrexParserDestroyValue(int symbol, ParserValue *value);

#endif  // OMBREX_PARSE_H
