// The SQL function registry of a connection and the records of one function call.
// The compiler looks functions up (ombrexFindFunction) and stores the entry in the
// operation's p3; the Function opcode (scalar) and the aggregate opcodes (AggFunc,
// AggNext) call them through a FunctionContext built on their own stack frame.
// Applications register functions with ombrex_create_function / _aggregate and
// report results with the ombrex_set_result_* calls (ombrex.h).
// Threading: functions run on the thread that executes the statement.
#ifndef OMBREX_FUNC_H
#define OMBREX_FUNC_H

#include "vm/connection.h"
#include "ombrex.h"
#include "vm/vdbe.h"

typedef void (*ombrexScalarFn)(ombrex_func *, int, const char **);
typedef void (*ombrexFinalFn)(ombrex_func *);

// One overload of a function name (zero-filled when created). An entry with neither
// scalarFn nor stepFn is a placeholder: it makes its argument count unusable.
// Entries live as long as the connection (db->functions, keyed by name; the value is
// the chain head, overloads linked through nextOverload).
struct FunctionEntry {
  ombrexScalarFn scalarFn;  // scalar implementation, or null
  ombrexScalarFn stepFn;    // aggregate step, or null
  ombrexFinalFn finalFn;    // aggregate finalizer, or null
  signed char argCount;     // -1: any number
  signed char resultType;   // OMBREX_TYPE_NUMERIC/_TEXT/_ARGS, or n >= 0: type of arg n
  unsigned char includeTypes;  // each argument is followed by its datatype name
  void *userData;           // returned by ombrex_user_data
  FunctionEntry *nextOverload;
  unsigned char builtin;    // the engine's own: never re-enters the connection, so its
                            // arguments may be texts lent by a tree (VAL_BORROWED)
};

// The context of one call, built by the calling opcode.
struct FunctionContext {
  FunctionEntry *function;  // the entry being called
  StackValue result;        // starts as NULL
  void *aggContext;         // aggregate context of the group's cell (aggregates only)
  unsigned char isError;    // set by ombrex_set_result_error
  unsigned char isStep;     // set while a step function runs
  int stepCount;            // aggregates: step calls for this group, current included
};

// Looks up the overload of zName (nName bytes) for nArg arguments; with createFlag
// set, creates the entry when there is no exact one (it becomes the chain head).
// Returns: the entry, or null (unknown, blocked by a placeholder, out of memory).
FunctionEntry *ombrexFindFunction(Connection *db, const char *zName, int nName, int nArg,
                                  int createFlag);

// Registers the built-in scalar and aggregate functions, then the date and time
// functions. Called once when a connection is opened.
void ombrexRegisterBuiltinFunctions(Connection *db);
// Registers the date and time functions (date.cpp).
void ombrexRegisterDateTimeFunctions(Connection *db);

// Frees every entry of the registry and clears it (connection close).
void ombrexFunctionRegistryClear(Connection *db);

#endif  // OMBREX_FUNC_H
