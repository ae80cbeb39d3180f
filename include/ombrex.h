/*
** Ombrex: a small embedded SQL database engine. This is the library's whole public
** interface; applications and the shell include nothing else.
**
** Conventions, said once for every function below:
**  1. Result codes: OMBREX_OK (0) is success; every other code is a failure except
**     OMBREX_ROW and OMBREX_DONE, which only ombrex_step returns.
**  2. Error-message pointer (char **pzErrMsg): null means no message is wanted.
**     Otherwise null is stored there first and, on failure, a heap string that the
**     caller releases with ombrex_freemem.
**  3. A connection is used by one thread at a time. Only ombrex_interrupt may be
**     called from another thread or a signal handler.
**  4. A call made in the wrong state (a closed connection, a program that is not
**     ready, a call from inside a running statement) answers OMBREX_MISUSE.
**  5. SQL NULL is a null pointer wherever values cross this interface (result rows,
**     function arguments, function results).
**  6. Text is 8-bit and zero-terminated; the encoding is reported as "iso8859".
**  7. OMBREX_NOMEM ("out of memory") is the failure of the call that met it: that
**     statement ends and its transaction is rolled back; the next call on the
**     connection, and every other connection, works as before.
*/
#ifndef OMBREX_H
#define OMBREX_H

#include <stdarg.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define OMBREX_API __attribute__((visibility("default")))
#else
#define OMBREX_API
#endif

/* The version of this header; the run-time version is ombrex_version. The number is
** major * 1000000 + minor * 1000 + patch. */
#define OMBREX_VERSION        "2.8.15"
#define OMBREX_VERSION_NUMBER 2008015

/* The library version "2.8.15" and text encoding "iso8859" (data words). */
OMBREX_API extern const char ombrex_version[];
OMBREX_API extern const char ombrex_encoding[];
/* Return the addresses of ombrex_version and ombrex_encoding. */
OMBREX_API const char *ombrex_libversion(void);
OMBREX_API const char *ombrex_libencoding(void);

/* Result codes. */
#define OMBREX_OK           0   /* not an error */
#define OMBREX_ERROR        1   /* SQL error or missing database */
#define OMBREX_INTERNAL     2   /* internal implementation flaw */
#define OMBREX_PERM         3   /* access permission denied */
#define OMBREX_ABORT        4   /* callback requested query abort */
#define OMBREX_BUSY         5   /* the database file is locked */
#define OMBREX_LOCKED       6   /* a table in the database is locked */
#define OMBREX_NOMEM        7   /* out of memory */
#define OMBREX_READONLY     8   /* attempt to write a readonly database */
#define OMBREX_INTERRUPT    9   /* stopped by ombrex_interrupt */
#define OMBREX_IOERR       10   /* disk I/O error */
#define OMBREX_CORRUPT     11   /* the database disk image is malformed */
#define OMBREX_NOTFOUND    12   /* table or record not found */
#define OMBREX_FULL        13   /* the database or disk is full */
#define OMBREX_CANTOPEN    14   /* unable to open the database file */
#define OMBREX_PROTOCOL    15   /* database locking protocol failure */
#define OMBREX_EMPTY       16   /* table contains no data */
#define OMBREX_SCHEMA      17   /* the database schema changed */
#define OMBREX_TOOBIG      18   /* too much data for one table row */
#define OMBREX_CONSTRAINT  19   /* abort due to constraint violation */
#define OMBREX_MISMATCH    20   /* datatype mismatch */
#define OMBREX_MISUSE      21   /* library used incorrectly */
#define OMBREX_NOLFS       22   /* large files not supported */
#define OMBREX_AUTH        23   /* authorization denied */
#define OMBREX_FORMAT      24   /* auxiliary database format error */
#define OMBREX_RANGE       25   /* bind index out of range */
#define OMBREX_NOTADB      26   /* file is not a database */
#define OMBREX_ROW        100   /* ombrex_step has another row ready */
#define OMBREX_DONE       101   /* ombrex_step has finished executing */

/* Answers of an authorization callback besides OMBREX_OK. */
#define OMBREX_DENY    1   /* refuse: the statement fails to compile */
#define OMBREX_IGNORE  2   /* go on without this action */

/* Action codes handed to the authorization callback (text 1, text 2). */
#define OMBREX_ACTION_COPY                 0  /* table name, file name */
#define OMBREX_ACTION_CREATE_INDEX         1  /* index name, table name */
#define OMBREX_ACTION_CREATE_TABLE         2  /* table name, null */
#define OMBREX_ACTION_CREATE_TEMP_INDEX    3  /* index name, table name */
#define OMBREX_ACTION_CREATE_TEMP_TABLE    4  /* table name, null */
#define OMBREX_ACTION_CREATE_TEMP_TRIGGER  5  /* trigger name, table name */
#define OMBREX_ACTION_CREATE_TEMP_VIEW     6  /* view name, null */
#define OMBREX_ACTION_CREATE_TRIGGER       7  /* trigger name, table name */
#define OMBREX_ACTION_CREATE_VIEW          8  /* view name, null */
#define OMBREX_ACTION_DELETE               9  /* table name, null */
#define OMBREX_ACTION_DROP_INDEX          10  /* index name, table name */
#define OMBREX_ACTION_DROP_TABLE          11  /* table name, null */
#define OMBREX_ACTION_DROP_TEMP_INDEX     12  /* index name, table name */
#define OMBREX_ACTION_DROP_TEMP_TABLE     13  /* table name, null */
#define OMBREX_ACTION_DROP_TEMP_TRIGGER   14  /* trigger name, table name */
#define OMBREX_ACTION_DROP_TEMP_VIEW      15  /* view name, null */
#define OMBREX_ACTION_DROP_TRIGGER        16  /* trigger name, table name */
#define OMBREX_ACTION_DROP_VIEW           17  /* view name, null */
#define OMBREX_ACTION_INSERT              18  /* table name, null */
#define OMBREX_ACTION_PRAGMA              19  /* pragma name, argument or null */
#define OMBREX_ACTION_READ                20  /* table name, column name */
#define OMBREX_ACTION_SELECT              21  /* null, null */
#define OMBREX_ACTION_TRANSACTION         22  /* "BEGIN", "COMMIT" or "ROLLBACK" */
#define OMBREX_ACTION_UPDATE              23  /* table name, column name */
#define OMBREX_ACTION_ATTACH              24  /* file name, null */
#define OMBREX_ACTION_DETACH              25  /* database name, null */

/* Result types of SQL functions (ombrex_function_type); n >= 0 means the type of
** argument n. */
#define OMBREX_TYPE_NUMERIC  (-1)
#define OMBREX_TYPE_TEXT     (-2)
#define OMBREX_TYPE_ARGS     (-3)

typedef struct Connection ombrex;         /* an open database connection */
typedef struct VdbeProgram ombrex_vm;     /* a compiled statement */
typedef struct FunctionContext ombrex_func; /* the context of one SQL function call */

/* Callback of ombrex_exec: once per result row. Non-zero stops the statement and
** ombrex_exec returns OMBREX_ABORT. */
typedef int (*ombrex_callback)(void *arg, int nColumn, char **azValue, char **azColumn);

/* Open the database file zFilename (":memory:" exactly gives a private in-memory
** database). The mode is accepted and ignored. Returns the connection, or null with a
** message in *pzErrMsg. Close with ombrex_close. */
OMBREX_API ombrex *ombrex_open(const char *zFilename, int mode, char **pzErrMsg);

/* Close a connection, rolling back any open transaction. If programs are still open,
** the connection refuses all further work and is released when the last one is
** finalised. */
OMBREX_API void ombrex_close(ombrex *db);

/* Run every statement of zSql, calling xCallback (may be null) once per row. Returns
** the first failing statement's code, OMBREX_ABORT when the callback asked to stop. */
OMBREX_API int ombrex_exec(ombrex *db, const char *zSql, ombrex_callback xCallback,
                           void *pArg, char **pzErrMsg);

/* Return non-zero when zSql ends with a complete statement (a semicolon that is not
** inside a literal, comment or trigger body). */
OMBREX_API int ombrex_complete(const char *zSql);

/* Compile the first statement of zSql. *ppVm receives the program (null when the
** text held no statement); *pzTail (if given) the text after that statement. */
OMBREX_API int ombrex_compile(ombrex *db, const char *zSql, const char **pzTail,
                              ombrex_vm **ppVm, char **pzErrMsg);

/* Run a compiled program to its next row. Returns OMBREX_ROW (the row in *pazValue),
** OMBREX_DONE, OMBREX_BUSY (step again to retry) or an error. The arrays belong to the
** program and stay valid until the next step, reset or finalise. */
OMBREX_API int ombrex_step(ombrex_vm *pVm, int *pN, const char ***pazValue,
                           const char ***pazColName);

/* Release a program; returns its result code and message. */
OMBREX_API int ombrex_finalize(ombrex_vm *pVm, char **pzErrMsg);

/* Rewind a program so that it can be stepped again from its start. */
OMBREX_API int ombrex_reset(ombrex_vm *pVm, char **pzErrMsg);

/* Set the text of the i-th "?" variable (1-based) of a program that has not started
** (OMBREX_RANGE for a bad index, OMBREX_MISUSE once stepped). The stored value is the
** text up to its first zero byte: nByte < 0 means the whole zero-terminated text, and
** nByte >= 0 names the first nByte bytes, with or without a terminating zero among
** them. A null zVal binds NULL. With copy non-zero, or when the given bytes hold no
** zero byte, the library keeps its own copy (OMBREX_NOMEM when that fails); otherwise
** zVal must stay valid until the program is reset or finalized. */
OMBREX_API int ombrex_bind(ombrex_vm *pVm, int i, const char *zVal, int nByte, int copy);

/* Record number of the most recent insert; rows changed since the counter was reset;
** rows changed by the last statement that completed. */
OMBREX_API int ombrex_last_insert_rowid(ombrex *db);
OMBREX_API int ombrex_changes(ombrex *db);
OMBREX_API int ombrex_last_statement_changes(ombrex *db);

/* The constant message of a result code ("unknown error" for any other value). */
OMBREX_API const char *ombrex_error_string(int rc);

/* Ask the running statement to stop with OMBREX_INTERRUPT (any thread). */
OMBREX_API void ombrex_interrupt(ombrex *db);

/* Busy handling: xBusy(arg, name, count) returns non-zero to retry a lock;
** ombrex_busy_timeout installs a handler that sleeps up to ms milliseconds in all
** (ms <= 0 removes the handler). */
OMBREX_API void ombrex_busy_handler(ombrex *db, int (*xBusy)(void *, const char *, int),
                                    void *pArg);
OMBREX_API void ombrex_busy_timeout(ombrex *db, int ms);

/* Release a string returned by the library (messages, ombrex_mprintf results). */
OMBREX_API void ombrex_freemem(void *p);

/* Hooks. ombrex_trace (called with each statement's text as it is compiled) and
** ombrex_commit_hook (called before each commit; non-zero turns the commit into a
** rollback and the statement fails with OMBREX_CONSTRAINT) return the previous
** argument; null removes a hook. ombrex_progress_handler calls xProgress every nOps
** virtual-machine operations; non-zero stops the statement with OMBREX_ABORT; nOps <= 0
** removes the handler. */
OMBREX_API void *ombrex_trace(ombrex *db, void (*xTrace)(void *, const char *), void *pArg);
OMBREX_API void *ombrex_commit_hook(ombrex *db, int (*xCommit)(void *), void *pArg);
OMBREX_API void ombrex_progress_handler(ombrex *db, int nOps, int (*xProgress)(void *), void *pArg);

/* Authorization callback: (arg, action, text 1, text 2, database, trigger or view).
** Returns OMBREX_OK. */
OMBREX_API int ombrex_set_authorizer(ombrex *db,
    int (*xAuth)(void *, int, const char *, const char *, const char *, const char *),
    void *pArg);

/* SQL functions. Arguments arrive as texts (null for NULL). nArg is -1 for any count.
** Return OMBREX_OK or OMBREX_ERROR (bad name or count, or the connection is busy). */
OMBREX_API int ombrex_create_function(ombrex *db, const char *zName, int nArg,
    void (*xFunc)(ombrex_func *, int, const char **), void *pUserData);
OMBREX_API int ombrex_create_aggregate(ombrex *db, const char *zName, int nArg,
    void (*xStep)(ombrex_func *, int, const char **), void (*xFinalize)(ombrex_func *),
    void *pUserData);
OMBREX_API int ombrex_function_type(ombrex *db, const char *zName, int datatype);

/* Results and context inside an SQL function. ombrex_set_result_string returns the
** stored copy (null on failure); n < 0 means the whole text. */
OMBREX_API char *ombrex_set_result_string(ombrex_func *p, const char *zResult, int n);
OMBREX_API void ombrex_set_result_int(ombrex_func *p, int iResult);
OMBREX_API void ombrex_set_result_double(ombrex_func *p, double rResult);
OMBREX_API void ombrex_set_result_error(ombrex_func *p, const char *zMsg, int n);
OMBREX_API void *ombrex_user_data(ombrex_func *p);
OMBREX_API void *ombrex_aggregate_context(ombrex_func *p, int nBytes);
OMBREX_API int ombrex_aggregate_count(ombrex_func *p);

/* Whole results as one array: azResult[0..nColumn-1] are the column names, then
** nRow rows of nColumn values. Release with ombrex_free_table (null accepted). */
OMBREX_API int ombrex_get_table(ombrex *db, const char *zSql, char ***pazResult,
                                int *pnRow, int *pnColumn, char **pzErrMsg);
OMBREX_API void ombrex_free_table(char **azResult);

/* Formatted printing with the SQL conversions %q (quote doubling) and %Q (the same
** inside quotes, NULL for a null pointer). Results are freed with ombrex_freemem. */
OMBREX_API char *ombrex_mprintf(const char *zFormat, ...);
OMBREX_API char *ombrex_vmprintf(const char *zFormat, va_list ap);
/* ombrex_snprintf writes at most n-1 bytes and a terminator into zBuf (the rest is
** cut) and returns zBuf. */
OMBREX_API char *ombrex_snprintf(int n, char *zBuf, const char *zFormat, ...);
OMBREX_API int ombrex_exec_printf(ombrex *db, const char *zFormat, ombrex_callback xCallback,
                                  void *pArg, char **pzErrMsg, ...);
OMBREX_API int ombrex_exec_vprintf(ombrex *db, const char *zFormat, ombrex_callback xCallback,
                                   void *pArg, char **pzErrMsg, va_list ap);
OMBREX_API int ombrex_get_table_printf(ombrex *db, const char *zFormat, char ***pazResult,
                                       int *pnRow, int *pnColumn, char **pzErrMsg, ...);
OMBREX_API int ombrex_get_table_vprintf(ombrex *db, const char *zFormat, char ***pazResult,
                                        int *pnRow, int *pnColumn, char **pzErrMsg,
                                        va_list ap);

/* Case-insensitive comparison folding only ASCII A-Z. */
OMBREX_API int ombrexStrICmp(const char *zLeft, const char *zRight);
OMBREX_API int ombrexStrNICmp(const char *zLeft, const char *zRight, int n);

/* Non-zero when z is a number in the engine's sense (optional sign, digits, optional
** fraction and exponent; or "Inf" with an optional sign, an infinite real). */
OMBREX_API int ombrexIsNumber(const char *z);

/* 1 when a file of that name exists, else 0. */
OMBREX_API int ombrexOsFileExists(const char *zFilename);

#ifdef __cplusplus
}
#endif

#endif /* OMBREX_H */
