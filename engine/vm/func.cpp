// The SQL function registry, the calls a function makes on its context, and the
// built-in scalar and aggregate functions (date and time live in date.cpp).
//
// Registry keys are function names of strlen bytes (no zero byte), compared without
// regard to ASCII case; each key maps to the most recently created overload, the
// others hang from it through nextOverload.
#include "vm/func.h"

#include <float.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "os/random.h"
#include "util/util.h"

// ---------------------------------------------------------------------------
// Registry

FunctionEntry *ombrexFindFunction(Connection *db, const char *zName, int nName, int nArg,
                                  int createFlag) {
  // The name's whole chain hangs from one hash value, so the lookup is by name first and by
  // argument count afterwards.
  FunctionEntry *pHead = (FunctionEntry *)ombrexHashFind(&db->functions, zName, nName);
  // A negative count in a plain lookup asks whether the name is usable at all, so the first
  // overload that has an implementation will do. With createFlag set, -1 is instead an argument
  // count of its own and is matched exactly below.
  if (pHead && !createFlag && nArg < 0) {
    for (FunctionEntry *q = pHead; q; q = q->nextOverload) {
      if (q->scalarFn || q->stepFn) return q;
    }
    return nullptr;
  }
  FunctionEntry *pAny = nullptr;
  FunctionEntry *q = pHead;
  // An exact argument count wins over a variable one wherever either sits in the chain. With the
  // built-in min, one argument finds the aggregate registered for 1, while three arguments match
  // nothing exactly and fall back to the entry for -1.
  while (q && q->argCount != nArg) {
    if (!createFlag && q->argCount == -1 && (q->scalarFn || q->stepFn)) pAny = q;
    q = q->nextOverload;
  }
  if (q) {
    // The placeholder answers before pAny is considered, which is how min() with no arguments is
    // refused although min also has a -1 entry. With createFlag set the placeholder is returned,
    // so that registration can fill it in.
    if (!createFlag && !q->scalarFn && !q->stepFn) return nullptr;  // placeholder
    return q;
  }
  if (pAny) return pAny;
  if (!createFlag) return nullptr;
  q = (FunctionEntry *)ombrexMalloc(sizeof(FunctionEntry));
  if (q == nullptr) return nullptr;
  q->argCount = (signed char)nArg;
  // A new overload takes over the type of the current head, because ombrex_function_type gives one
  // type to the whole name.
  q->resultType = pHead ? pHead->resultType : OMBREX_TYPE_NUMERIC;
  q->nextOverload = pHead;
  // The insert makes q the head in place of pHead, which stays reachable through nextOverload.
  // Getting q itself back means the table did not take it, so the old chain is still in force and
  // q can be freed.
  if (ombrexHashInsert(&db->functions, zName, nName, q) == q) {
    ombrexFree(q);  // the table could not grow
    return nullptr;
  }
  return q;
}

void ombrexFunctionRegistryClear(Connection *db) {
  for (HashEntry *e = ombrexHashFirst(&db->functions); e; e = ombrexHashNext(e)) {
    FunctionEntry *q = (FunctionEntry *)ombrexHashData(e);
    while (q) {
      // The link is read before its entry is freed. Until ombrexHashClear runs, the table still
      // points at freed entries, so nothing may look up a function in between.
      FunctionEntry *pNext = q->nextOverload;
      ombrexFree(q);
      q = pNext;
    }
  }
  ombrexHashClear(&db->functions);
}

// Registers (or replaces) the entry for zName with nArg arguments: a scalar function
// (xFunc) or an aggregate (xStep and xFinalize), after the checks common to both calls.
// Returns: OMBREX_OK, OMBREX_ERROR for a bad call, or OMBREX_NOMEM.
static int registerFunction(Connection *db, const char *zName, int nArg,
                            void (*xFunc)(ombrex_func *, int, const char **),
                            void (*xStep)(ombrex_func *, int, const char **),
                            void (*xFinalize)(ombrex_func *), void *pUserData) {
  if (db == nullptr || zName == nullptr || ombrexSafetyCheck(db)) return OMBREX_ERROR;
  // The count is stored in a signed char, hence the limit of 127; -1 stands for any number of
  // arguments.
  if (nArg < -1 || nArg > 127) return OMBREX_ERROR;
  size_t nName = strlen(zName);
  if (nName >= 256) return OMBREX_ERROR;
  // An entry with the same name and count is overwritten in place, not chained a second time. Its
  // address stays the same, so an operation that already holds the entry calls the new
  // implementation. Its resultType and includeTypes are left as they were.
  FunctionEntry *q = ombrexFindFunction(db, zName, (int)nName, nArg, 1);
  if (q == nullptr) return OMBREX_NOMEM;
  q->scalarFn = xFunc;
  q->stepFn = xStep;
  q->finalFn = xFinalize;
  q->userData = pUserData;
  // Clearing the flag matters when a built-in is replaced: application code may re-enter the
  // connection, so it must not be treated as a function that can be handed texts lent by a tree.
  q->builtin = 0;
  return OMBREX_OK;
}

int ombrex_create_function(ombrex *db, const char *zName, int nArg,
                           void (*xFunc)(ombrex_func *, int, const char **), void *pUserData) {
  // A null xFunc leaves an entry without an implementation, that is a placeholder which blocks
  // this argument count.
  return registerFunction(db, zName, nArg, xFunc, nullptr, nullptr, pUserData);
}

int ombrex_create_aggregate(ombrex *db, const char *zName, int nArg,
                            void (*xStep)(ombrex_func *, int, const char **),
                            void (*xFinalize)(ombrex_func *), void *pUserData) {
  return registerFunction(db, zName, nArg, nullptr, xStep, xFinalize, pUserData);
}

int ombrex_function_type(ombrex *db, const char *zName, int datatype) {
  if (db == nullptr || zName == nullptr) return OMBREX_OK;
  FunctionEntry *q =
      (FunctionEntry *)ombrexHashFind(&db->functions, zName, (int)strlen(zName));
  // The type applies to every overload of the name, whatever its argument count. A name without
  // entries skips the loop and still returns OMBREX_OK.
  for (; q; q = q->nextOverload) q->resultType = (signed char)datatype;
  return OMBREX_OK;
}

// ---------------------------------------------------------------------------
// Context calls

char *ombrex_set_result_string(ombrex_func *p, const char *zResult, int n) {
  StackValue *pRes = &p->result;
  if (zResult == nullptr) {
    ombrexValueRelease(pRes);
    pRes->typeFlags = VAL_NULL;
    return nullptr;
  }
  // A negative n means a zero-terminated text. Otherwise exactly n bytes are taken and the
  // terminator is added below, so zResult need not have one.
  if (n < 0) n = (int)strlen(zResult);
  char *z;
  // With 32-byte short buffers, a text of 30 bytes plus its zero byte stays in place and one of 31
  // bytes goes to the heap.
  if (n <= VALUE_SHORT_SIZE - 2) {
    // The bytes are copied before the old value is released, in both branches, because zResult may
    // point into that old value. memmove allows for a source that overlaps shortBuf.
    memmove(pRes->shortBuf, zResult, n);
    z = pRes->shortBuf;
    ombrexValueRelease(pRes);
    pRes->typeFlags = VAL_STR | VAL_SHORT;
  } else {
    z = (char *)ombrexMallocRaw((long long)n + 1);
    if (z) memcpy(z, zResult, n);
    ombrexValueRelease(pRes);
    if (z == nullptr) {
      pRes->typeFlags = VAL_NULL;
      return nullptr;
    }
    pRes->typeFlags = VAL_STR | VAL_DYN;
  }
  z[n] = 0;
  pRes->text = z;
  // The stored length counts the zero byte, as for the other text values on the stack. The
  // returned pointer lets a caller edit the n bytes in place, as upperFunc and lowerFunc do.
  pRes->byteLength = n + 1;
  return z;
}

void ombrex_set_result_int(ombrex_func *p, int iResult) {
  // Whatever an earlier call stored is released before the flags that describe it are overwritten.
  ombrexValueRelease(&p->result);
  p->result.intValue = iResult;
  p->result.typeFlags = VAL_INT;
}

void ombrex_set_result_double(ombrex_func *p, double rResult) {
  ombrexValueRelease(&p->result);
  p->result.realValue = rResult;
  p->result.typeFlags = VAL_REAL;
}

void ombrex_set_result_error(ombrex_func *p, const char *zMsg, int n) {
  // The message travels as the ordinary result and isError marks it as a failure. The other result
  // calls do not reset isError, so a value set afterwards replaces the message but not the error.
  ombrex_set_result_string(p, zMsg, n);
  p->isError = 1;
}

void *ombrex_user_data(ombrex_func *p) { return p->function->userData; }

// Contexts of up to 32 bytes live in the buffer the calling opcode put in result.text
// (for aggregates, the group cell's own short buffer), so groups never allocate.
void *ombrex_aggregate_context(ombrex_func *p, int nBytes) {
  // The first call for a group fixes the size; later calls return the same memory and ignore
  // nBytes. Each step and the finalizer must therefore ask for the same structure.
  if (p->aggContext == nullptr) {
    if (nBytes < 0) nBytes = 0;
    if (nBytes <= VALUE_SHORT_SIZE && p->result.text != nullptr) {
      p->aggContext = p->result.text;
      // Both branches hand out zeroed memory. The aggregates below rely on it: an all-zero context
      // is their state before the first row, and also what a finalizer sees when no step asked for
      // a context.
      memset(p->aggContext, 0, nBytes);
    } else {
      p->aggContext = ombrexMalloc(nBytes > 0 ? nBytes : 1);
    }
  }
  return p->aggContext;
}

int ombrex_aggregate_count(ombrex_func *p) { return p->stepCount; }

// ---------------------------------------------------------------------------
// Built-in scalar functions

typedef int (*textCompareFn)(const char *, const char *);

// The comparison of min and max: numeric-aware for a "numeric" argument.
static textCompareFn compareForType(const char *zType) {
  // Only the first letter of the type name is tested; a missing name falls back to plain byte
  // order.
  if (zType && zType[0] == 'n') return ombrexCompare;
  return strcmp;
}

// Arguments: value, type name, value, type name, ...; user data 0 (min) or -1 (max).
static void minmaxFunc(ombrex_func *ctx, int argc, const char **argv) {
  if (argc < 1 || argv[0] == nullptr) return;
  // The mask turns one test into two. For min, x ^ 0 is x, so a smaller text wins. For max, x ^ -1
  // is -x - 1: a comparison of 1 gives -2 and 0 gives -1, both negative, so a larger or equal text
  // wins, while -1 gives 0 and loses.
  int mask = (int)(intptr_t)ombrex_user_data(ctx);
  textCompareFn cmp = compareForType(argc > 1 ? argv[1] : nullptr);
  int best = 0;
  // Values sit at even positions because includeTypes puts a type name after each. The first
  // argument's type decides the comparison for all of them.
  for (int i = 2; i < argc; i += 2) {
    // One NULL argument makes the whole result NULL: the function returns without setting a
    // result, and the context starts out as NULL.
    if (argv[i] == nullptr) return;
    if ((cmp(argv[i], argv[best]) ^ mask) < 0) best = i;
  }
  ombrex_set_result_string(ctx, argv[best], -1);
}

static void typeofFunc(ombrex_func *ctx, int argc, const char **argv) {
  // argv[1] is the type name that includeTypes adds after the value; without that flag argc would
  // be 1 and nothing would be set.
  if (argc >= 2) ombrex_set_result_string(ctx, argv[1], -1);
}

static void lengthFunc(ombrex_func *ctx, int, const char **argv) {
  if (argv[0] == nullptr) return;
  // The length is in bytes, so a character stored in several bytes counts once for each of them.
  // substrFunc counts the same way.
  ombrex_set_result_int(ctx, (int)strlen(argv[0]));
}

// Reads optional blanks, a sign and decimal digits; anything else ends the number.
static long long readInteger(const char *z) {
  if (z == nullptr) return 0;
  while (*z == ' ') z++;
  int negative = 0;
  if (*z == '-' || *z == '+') negative = *z++ == '-';
  long long v = 0;
  while (ombrexIsDigit(*z)) {
    // Digits are dropped once v reaches 10000000000, so the result stays below 100000000000. That
    // keeps the sums in substrFunc far from overflow, however many digits the text has.
    if (v < 10000000000LL) v = v * 10 + (*z - '0');
    z++;
  }
  return negative ? -v : v;
}

static void substrFunc(ombrex_func *ctx, int, const char **argv) {
  const char *z = argv[0];
  if (z == nullptr) return;
  long long len = (long long)strlen(z);
  // Positions count from 1 and negative ones from the end. For 'hello', (2, 3) gives y = 1 and
  // "ell"; (-3, 2) gives y = 2 and "ll". A start of 0 acts like 1.
  long long y = readInteger(argv[1]);
  long long n = readInteger(argv[2]);
  if (y < 0) {
    y += len;
    if (y < 0) {
      // A start before the text uses up part of the length: for 'hello', (-7, 4) gives y = -2, so
      // n drops to 2 and the result is "he".
      n += y;
      y = 0;
    }
  } else if (y > 0) {
    y--;
  }
  // A start past the end makes n negative here, and the next line turns it into 0. The pointer z +
  // y is then not formed; the empty literal is used instead.
  if (y + n > len) n = len - y;
  if (n < 0) n = 0;
  ombrex_set_result_string(ctx, n > 0 ? z + y : "", (int)n);
}

static void absFunc(ombrex_func *ctx, int, const char **argv) {
  const char *z = argv[0];
  if (z == nullptr) return;
  // The sign is cut from the text and no number is converted, so "-12.50" becomes "12.50" with its
  // digits intact. Other texts that begin with a minus, such as "-abc", pass through unchanged.
  if (z[0] == '-' && (ombrexIsDigit(z[1]) || strcmp(z + 1, "Inf") == 0)) z++;
  ombrex_set_result_string(ctx, z, -1);
}

static void roundFunc(ombrex_func *ctx, int argc, const char **argv) {
  if (argv[0] == nullptr || (argc == 2 && argv[1] == nullptr)) return;
  long long d = argc == 2 ? readInteger(argv[1]) : 0;
  // The precision is held to 0..30, and the size of zBuf depends on that upper limit.
  if (d < 0) d = 0;
  if (d > 30) d = 30;
  double r = ombrexAtoF(argv[0], nullptr);
  // For an infinity r - r is NaN, which compares unequal to 0; the second test keeps a NaN value
  // out of this branch.
  if (r - r != 0.0 && r == r) {  // an infinity keeps the engine's text for it
    ombrex_set_result_string(ctx, r < 0 ? "-Inf" : "Inf", -1);
    return;
  }
  // Room for the whole value: the largest double has 309 digits before the point.
  char zBuf[DBL_MAX_10_EXP + 1 + 2 + 30 + 1];
  // DBL_MAX_10_EXP is 308, so the buffer has 308 + 1 + 2 + 30 + 1 = 342 bytes, exactly the sum
  // required. Raising the limit on d means enlarging both.
  static_assert(sizeof(zBuf) >= 1 + 309 + 1 + 30 + 1, "sign, digits, point, decimals, zero");
  snprintf(zBuf, sizeof(zBuf), "%.*f", (int)d, r);
  ombrex_set_result_string(ctx, zBuf, -1);
}

static void upperFunc(ombrex_func *ctx, int, const char **argv) {
  if (argv[0] == nullptr) return;
  // The argument is copied into the result first and changed there, so the caller's text is not
  // written to. A failed copy returns null and the loop does not run.
  char *z = ombrex_set_result_string(ctx, argv[0], -1);
  for (; z && *z; z++) *z = (char)ombrexToUpper((unsigned char)*z);
}

static void lowerFunc(ombrex_func *ctx, int, const char **argv) {
  if (argv[0] == nullptr) return;
  char *z = ombrex_set_result_string(ctx, argv[0], -1);
  for (; z && *z; z++) *z = (char)ombrexToLower((unsigned char)*z);
}

static void coalesceFunc(ombrex_func *ctx, int argc, const char **argv) {
  // This also serves ifnull. When every argument is NULL, no result is set and the answer stays
  // NULL.
  for (int i = 0; i < argc; i++) {
    if (argv[i]) {
      ombrex_set_result_string(ctx, argv[i], -1);
      return;
    }
  }
}

static void randomFunc(ombrex_func *ctx, int, const char **) {
  unsigned char aBuf[4];
  ombrexRandomness(4, aBuf);
  // The bytes fill all 32 bits, so the result can be negative. The casts to uint32_t keep the
  // shift by 24 out of the sign bit of an int.
  uint32_t u = (uint32_t)aBuf[0] | (uint32_t)aBuf[1] << 8 | (uint32_t)aBuf[2] << 16 |
               (uint32_t)aBuf[3] << 24;
  ombrex_set_result_int(ctx, (int)u);
}

static void likeFunc(ombrex_func *ctx, int, const char **argv) {
  if (argv[0] == nullptr || argv[1] == nullptr) return;
  ombrex_set_result_int(ctx, ombrexLikeCompare((const unsigned char *)argv[0],
                                               (const unsigned char *)argv[1]));
}

static void globFunc(ombrex_func *ctx, int, const char **argv) {
  if (argv[0] == nullptr || argv[1] == nullptr) return;
  ombrex_set_result_int(ctx, ombrexGlobCompare((const unsigned char *)argv[0],
                                               (const unsigned char *)argv[1]));
}

static void nullifFunc(ombrex_func *ctx, int, const char **argv) {
  // Only the first argument is checked for NULL; the second is passed on as it is. Equal values
  // leave the result NULL.
  if (argv[0] && ombrexCompare(argv[0], argv[1]) != 0) {
    ombrex_set_result_string(ctx, argv[0], -1);
  }
}

static void versionFunc(ombrex_func *ctx, int, const char **) {
  ombrex_set_result_string(ctx, ombrex_version, -1);
}

static void quoteFunc(ombrex_func *ctx, int, const char **argv) {
  const char *z = argv[0];
  if (z == nullptr) {
    ombrex_set_result_string(ctx, "NULL", 4);
    return;
  }
  // A number in digits is its own literal; an infinity ("Inf") is quoted, which reads
  // back as the same text.
  size_t nz = strlen(z);
  // The order of the two tests matters: z[nz - 1] may be read only for a text that is not empty.
  if (ombrexIsNumber(z) && ombrexIsDigit(z[nz - 1])) {
    ombrex_set_result_string(ctx, z, -1);
    return;
  }
  // The 3 covers the two outer quotes and the zero byte. For it's the count is 3 + 5 = 8: seven
  // characters of 'it''s' and the terminator.
  long long n = 3;
  for (const char *q = z; *q; q++) n += *q == '\'' ? 2 : 1;
  char *zOut = (char *)ombrexMallocRaw(n);
  if (zOut == nullptr) return;
  long long j = 0;
  zOut[j++] = '\'';
  for (const char *q = z; *q; q++) {
    zOut[j++] = *q;
    if (*q == '\'') zOut[j++] = '\'';
  }
  zOut[j++] = '\'';
  zOut[j] = 0;
  ombrex_set_result_string(ctx, zOut, (int)j);
  ombrexFree(zOut);
}

static void lastInsertRowidFunc(ombrex_func *ctx, int, const char **) {
  // The cast relies on the UD_CONNECTION rows of kScalars; the same holds for the two functions
  // below.
  ombrex_set_result_int(ctx, ((Connection *)ombrex_user_data(ctx))->lastRowid);
}

static void changeCountFunc(ombrex_func *ctx, int, const char **) {
  ombrex_set_result_int(ctx, ((Connection *)ombrex_user_data(ctx))->changeCount);
}

static void lastStatementChangeCountFunc(ombrex_func *ctx, int, const char **) {
  ombrex_set_result_int(ctx, ((Connection *)ombrex_user_data(ctx))->lastStatementChanges);
}

// ---------------------------------------------------------------------------
// Built-in aggregates

// The best text so far: in the context's own buffer when short, else a heap block.
// The whole context fits the 32 bytes a group cell holds in place.
struct MinMaxContext {
  // Null until a value that is not NULL arrives. It may point at buf in this same structure, so a
  // context must not be moved or copied bytewise between steps.
  char *best;
  char isHeap;
  // With 8-byte pointers this is 32 - 8 - 1 = 23 bytes, room for texts of up to 22 bytes and their
  // zero.
  char buf[VALUE_SHORT_SIZE - sizeof(char *) - 1];
};
static_assert(sizeof(MinMaxContext) == VALUE_SHORT_SIZE, "fits a group cell");

static void minmaxStep(ombrex_func *ctx, int argc, const char **argv) {
  if (argc < 1 || argv[0] == nullptr) return;
  MinMaxContext *p = (MinMaxContext *)ombrex_aggregate_context(ctx, sizeof(MinMaxContext));
  if (p == nullptr) return;
  int mask = (int)(intptr_t)ombrex_user_data(ctx);
  textCompareFn cmp = compareForType(argc > 1 ? argv[1] : nullptr);
  // This is the reverse of the test in minmaxFunc, with the same mask: the row is skipped unless
  // it beats the best so far, and for max an equal text replaces it.
  if (p->best != nullptr && (cmp(argv[0], p->best) ^ mask) >= 0) return;
  size_t len = strlen(argv[0]);
  if (p->isHeap) ombrexFree(p->best);
  // Both fields are reset before the new copy is made. If ombrexStrDup then fails, the context
  // reads as having no value, and no freed block is left for the finalizer.
  p->best = nullptr;
  p->isHeap = 0;
  if (len < sizeof(p->buf)) {
    memcpy(p->buf, argv[0], len + 1);
    p->best = p->buf;
  } else {
    p->best = ombrexStrDup(argv[0]);
    p->isHeap = p->best != nullptr;
  }
}

static void minmaxFinalize(ombrex_func *ctx) {
  MinMaxContext *p = (MinMaxContext *)ombrex_aggregate_context(ctx, sizeof(MinMaxContext));
  if (p == nullptr) return;
  // The result call copies the text, so the heap block can be freed right after it. With no value
  // seen, the result stays NULL.
  if (p->best) ombrex_set_result_string(ctx, p->best, -1);
  if (p->isHeap) ombrexFree(p->best);
  // Clearing the fields keeps a repeated finalize from freeing the block twice.
  p->best = nullptr;
  p->isHeap = 0;
}

struct SumContext {
  double sum;
  int count;
};

static void sumStep(ombrex_func *ctx, int argc, const char **argv) {
  // NULL rows are left out of both the sum and the count, so an average is taken over the
  // remaining values only.
  if (argc < 1 || argv[0] == nullptr) return;
  SumContext *p = (SumContext *)ombrex_aggregate_context(ctx, sizeof(SumContext));
  if (p == nullptr) return;
  p->sum += ombrexAtoF(argv[0], nullptr);
  p->count++;
}

static void sumFinalize(ombrex_func *ctx) {
  SumContext *p = (SumContext *)ombrex_aggregate_context(ctx, sizeof(SumContext));
  // Without any value this is 0.0, whereas avgFinalize leaves NULL because it has nothing to
  // divide by.
  ombrex_set_result_double(ctx, p ? p->sum : 0.0);
}

static void avgFinalize(ombrex_func *ctx) {
  SumContext *p = (SumContext *)ombrex_aggregate_context(ctx, sizeof(SumContext));
  if (p && p->count > 0) ombrex_set_result_double(ctx, p->sum / p->count);
}

static void countStep(ombrex_func *ctx, int argc, const char **argv) {
  int *p = (int *)ombrex_aggregate_context(ctx, sizeof(int));
  // The form without arguments counts every row; with one argument, NULL rows are skipped. argc is
  // tested first because argv[0] exists only in the second form.
  if (p && (argc == 0 || argv[0] != nullptr)) (*p)++;
}

static void countFinalize(ombrex_func *ctx) {
  int *p = (int *)ombrex_aggregate_context(ctx, sizeof(int));
  ombrex_set_result_int(ctx, p ? *p : 0);
}

// ---------------------------------------------------------------------------
// Registration

namespace {
// The tables are constant and shared by all connections, so they name the kind of user data, and
// userDataFor supplies the pointer for each connection.
enum UserDataKind : unsigned char { UD_NONE, UD_ZERO, UD_MINUS_ONE, UD_CONNECTION };

struct BuiltinScalar {
  const char *name;
  signed char argCount;
  signed char resultType;  // 0 for placeholders: no type is set
  UserDataKind userData;
  ombrexScalarFn fn;       // null: placeholder
};

struct BuiltinAggregate {
  const char *name;
  signed char argCount;
  signed char resultType;
  UserDataKind userData;
  ombrexScalarFn step;
  ombrexFinalFn finalize;
};
}  // namespace

// Rows with a null function block argument counts that a -1 row of the same name would otherwise
// accept, such as coalesce with 0 or 1. Rows sharing a name must agree on their type, since each
// registered type is applied to the whole name.
static const BuiltinScalar kScalars[] = {
    {"min", -1, OMBREX_TYPE_ARGS, UD_ZERO, minmaxFunc},
    {"min", 0, 0, UD_NONE, nullptr},
    {"max", -1, OMBREX_TYPE_ARGS, UD_MINUS_ONE, minmaxFunc},
    {"max", 0, 0, UD_NONE, nullptr},
    {"typeof", 1, OMBREX_TYPE_TEXT, UD_NONE, typeofFunc},
    {"length", 1, OMBREX_TYPE_NUMERIC, UD_NONE, lengthFunc},
    {"substr", 3, OMBREX_TYPE_TEXT, UD_NONE, substrFunc},
    {"abs", 1, OMBREX_TYPE_NUMERIC, UD_NONE, absFunc},
    {"round", 1, OMBREX_TYPE_NUMERIC, UD_NONE, roundFunc},
    {"round", 2, OMBREX_TYPE_NUMERIC, UD_NONE, roundFunc},
    {"upper", 1, OMBREX_TYPE_TEXT, UD_NONE, upperFunc},
    {"lower", 1, OMBREX_TYPE_TEXT, UD_NONE, lowerFunc},
    {"coalesce", -1, OMBREX_TYPE_ARGS, UD_NONE, coalesceFunc},
    {"coalesce", 0, 0, UD_NONE, nullptr},
    {"coalesce", 1, 0, UD_NONE, nullptr},
    {"ifnull", 2, OMBREX_TYPE_ARGS, UD_NONE, coalesceFunc},
    {"random", -1, OMBREX_TYPE_NUMERIC, UD_NONE, randomFunc},
    {"like", 2, OMBREX_TYPE_NUMERIC, UD_NONE, likeFunc},
    {"glob", 2, OMBREX_TYPE_NUMERIC, UD_NONE, globFunc},
    {"nullif", 2, OMBREX_TYPE_ARGS, UD_NONE, nullifFunc},
    {"ombrex_version", 0, OMBREX_TYPE_TEXT, UD_NONE, versionFunc},
    {"quote", 1, OMBREX_TYPE_ARGS, UD_NONE, quoteFunc},
    {"last_insert_rowid", 0, OMBREX_TYPE_NUMERIC, UD_CONNECTION, lastInsertRowidFunc},
    {"change_count", 0, OMBREX_TYPE_NUMERIC, UD_CONNECTION, changeCountFunc},
    {"last_statement_change_count", 0, OMBREX_TYPE_NUMERIC, UD_CONNECTION,
     lastStatementChangeCountFunc},
};

// The one-argument min and max share their names with the scalar forms and are chosen by exact
// argument count.
static const BuiltinAggregate kAggregates[] = {
    {"min", 1, OMBREX_TYPE_ARGS, UD_ZERO, minmaxStep, minmaxFinalize},
    {"max", 1, OMBREX_TYPE_ARGS, UD_MINUS_ONE, minmaxStep, minmaxFinalize},
    {"sum", 1, OMBREX_TYPE_NUMERIC, UD_NONE, sumStep, sumFinalize},
    {"avg", 1, OMBREX_TYPE_NUMERIC, UD_NONE, sumStep, avgFinalize},
    {"count", 0, OMBREX_TYPE_NUMERIC, UD_NONE, countStep, countFinalize},
    {"count", 1, OMBREX_TYPE_NUMERIC, UD_NONE, countStep, countFinalize},
};

static void *userDataFor(Connection *db, UserDataKind kind) {
  switch (kind) {
    // All bits set, the mask that reverses the comparison in the minmax functions. UD_ZERO takes
    // the default branch: a null pointer reads back as mask 0.
    case UD_MINUS_ONE: return (void *)(intptr_t)-1;
    case UD_CONNECTION: return db;
    default: return nullptr;
  }
}

// Registration at open time goes straight to the registry: the connection has no
// programs yet, so the public calls' checks would only repeat what holds.
static FunctionEntry *registerEntry(Connection *db, const char *zName, int nArg) {
  return ombrexFindFunction(db, zName, (int)strlen(zName), nArg, 1);
}

void ombrexRegisterBuiltinFunctions(Connection *db) {
  for (const BuiltinScalar &f : kScalars) {
    FunctionEntry *q = registerEntry(db, f.name, f.argCount);
    // When memory runs out, this one entry is left out and the loop goes on with the next.
    if (q == nullptr) continue;
    q->scalarFn = f.fn;
    q->stepFn = nullptr;
    q->finalFn = nullptr;
    q->userData = userDataFor(db, f.userData);
    q->builtin = 1;
    // Placeholders must be skipped here: their 0 would be read as "type of argument 0" and written
    // over the type of every overload of the name.
    if (f.fn) ombrex_function_type(db, f.name, f.resultType);
  }
  for (const BuiltinAggregate &f : kAggregates) {
    FunctionEntry *q = registerEntry(db, f.name, f.argCount);
    if (q == nullptr) continue;
    q->scalarFn = nullptr;
    q->stepFn = f.step;
    q->finalFn = f.finalize;
    q->userData = userDataFor(db, f.userData);
    q->builtin = 1;
    ombrex_function_type(db, f.name, f.resultType);
  }
  static const char *const kWithTypes[] = {"min", "max", "typeof"};
  for (const char *zName : kWithTypes) {
    FunctionEntry *q =
        (FunctionEntry *)ombrexHashFind(&db->functions, zName, (int)strlen(zName));
    // This runs after both tables are in, so the scalar and aggregate overloads of min and max all
    // get the flag. An overload created later does not inherit it.
    for (; q; q = q->nextOverload) q->includeTypes = 1;
  }
  ombrexRegisterDateTimeFunctions(db);
}
