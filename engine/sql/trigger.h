// Triggers: CREATE/DROP TRIGGER and the coding of row triggers for INSERT, UPDATE and
// DELETE. The grammar calls the CREATE/DROP entry points and the step constructors;
// DROP TABLE calls ombrexDropTriggerPtr for each trigger of the table; INSERT, UPDATE
// and DELETE ask ombrexTriggersExist and then compile the triggers inline with
// ombrexCodeRowTrigger. Only FOR EACH ROW triggers ever run; an INSTEAD OF trigger is
// kept as a BEFORE trigger (on a view). A trigger being coded is on the parse
// context's trigger stack and never fires again inside its own code.
// Errors go through ombrexErrorMsg. Threading: one compilation at a time.
#ifndef OMBREX_TRIGGER_H
#define OMBREX_TRIGGER_H

#include "sql/build.h"
#include "sql/expr.h"

// timing: TK_BEFORE, TK_AFTER or TK_INSTEAD; event: TK_INSERT, TK_UPDATE or TK_DELETE;
// forEach: TK_ROW or TK_STATEMENT. Consumes: columns, table, when.
void ombrexBeginTrigger(ParseContext *pParse, Token *name, int timing, int event,
                        IdList *columns, SrcList *table, int forEach, Expr *when,
                        int isTemp);
// Step constructors: each takes private copies of what it is given and frees the
// originals. Returns: the new step, or null when memory runs out.
// Caller frees with: ombrexDeleteTriggerStep.
TriggerStep *ombrexTriggerSelectStep(Select *select);
TriggerStep *ombrexTriggerInsertStep(Token *table, IdList *columns, ExprList *values,
                                     Select *select, int onError);
TriggerStep *ombrexTriggerUpdateStep(Token *table, ExprList *changes, Expr *where,
                                     int onError);
TriggerStep *ombrexTriggerDeleteStep(Token *table, Expr *where);
// all spans the whole CREATE TRIGGER statement. Consumes: steps.
void ombrexFinishTrigger(ParseContext *pParse, TriggerStep *steps, Token *all);
// Consumes: name.
void ombrexDropTrigger(ParseContext *pParse, SrcList *name);
// With nested set, only the in-memory trigger is removed (no code).
void ombrexDropTriggerPtr(ParseContext *pParse, Trigger *pTrigger, int nested);
// Returns: 1 when at least one trigger of the list would fire, else 0.
int ombrexTriggersExist(ParseContext *pParse, Trigger *first, int event, int timing,
                        int forEach, ExprList *changes);
// Codes every trigger of pTab that fires for the event, timing and SET list, in list
// order. REQUIRES: newCursor / oldCursor (or -1) are pseudo-table cursors that the
// caller fills with the NEW / OLD row before this code runs; ignoreJump is the label
// RAISE(IGNORE) goes to (the caller's next row). onError is the firing statement's
// conflict action (CONFLICT_DEFAULT: each step's own).
// Returns: 0, or 1 after an error in a WHEN clause, a chain of triggers nested more
// than 1000 deep, or a program grown past 100000 operations (reported; the caller
// stops).
int ombrexCodeRowTrigger(ParseContext *pParse, int event, ExprList *changes, int timing,
                         Table *pTab, int newCursor, int oldCursor, int onError,
                         int ignoreJump);

#endif  // OMBREX_TRIGGER_H
