// The OS layer: the one place where the engine reaches the operating system. Files
// (open, read, write, seek, sync, truncate, size, close, delete, existence), the
// whole-file lock between handles and processes, temporary names, absolute paths,
// sleeping, the clock, the random seed and the one process-wide mutex.
//
// Callers: the pager (files and locks), the random generator (seed, mutex), the date
// functions (clock, mutex), the busy handler (sleep), VACUUM and the shell (existence).
//
// Locks belong to the handle, not to the process: two handles on one file conflict
// exactly as two processes would. The lock region is bytes 0 .. 0x7FFFFFFF-1 of the
// file; it is shared (+1) or exclusive (-1) and never waited for: a conflicting lock
// is refused at once with OMBREX_BUSY, and retrying is the busy handler's business.
//
// Threading: an OsHandle is used by one thread at a time. The only process-wide state
// is the mutex flag (and the seam below, which only tests change, before any thread
// starts).
//
// Every ombrexOs* function is a plain function that forwards to the current OsMethods
// record; the system implementation is the default and tests install wrappers through
// engine/util/testhooks.h. System errors become result codes in exactly one place, os.cpp.
#ifndef OMBREX_OS_H
#define OMBREX_OS_H

#include "ombrex.h"

// One open file. The caller owns the record (the pager embeds three); the open
// functions fill it and ombrexOsClose empties it.
struct OsHandle {
  int descriptor;     // the system's file descriptor, -1 when closed
  int lockState;      // 0 no lock, +1 shared lock, -1 exclusive lock held through it
  int deleteOnClose;  // non-zero: ombrexOsClose deletes the file
  char *deletePath;   // absolute path kept for deleteOnClose (owned, freed by close)
};

// Smallest buffer ombrexOsTempFileName may be given.
constexpr int OMBREX_TEMPNAME_SIZE = 216;
// Size of the buffer ombrexOsRandomSeed fills.
constexpr int OMBREX_SEED_SIZE = 256;
// Start and length of the region every lock covers.
constexpr long long OMBREX_LOCK_START = 0;
constexpr long long OMBREX_LOCK_LENGTH = 0x7FFFFFFF;

// Writes into zBuf (at least OMBREX_TEMPNAME_SIZE bytes) the name of a file that does
// not exist yet: "<dir>/ombrex_" and 15 random letters or digits, <dir> being the
// first usable of $TEMP, /temp, /tmp, "." (a directory we may read, write and search).
// The name is only likely to stay free: create it with ombrexOsOpenExclusive.
// Returns: OMBREX_OK.
int ombrexOsTempFileName(char *zBuf);

// Removes the file. Returns: OMBREX_OK always (a failure is ignored).
int ombrexOsDelete(const char *zFilename);

// ombrexOsFileExists (1 when the file exists, else 0) is exported: see ombrex.h.

// Opens zFilename for reading and writing, creating it empty with permission 0600 if
// it does not exist. *pReadonly is always set to 0: a file that cannot be opened for
// writing is not opened at all.
// Returns: OMBREX_OK or OMBREX_CANTOPEN.
// On failure: *id is emptied (descriptor -1, no lock, no path).
int ombrexOsOpenReadWrite(const char *zFilename, OsHandle *id, int *pReadonly);

// Creates zFilename (failing if it exists or appears meanwhile; an existing file is
// not touched) and opens it for reading and writing, permission 0600. With delFlag
// set the absolute path is kept and the file is deleted when the handle is closed.
// Returns: OMBREX_OK or OMBREX_CANTOPEN.
// On failure: *id is emptied.
int ombrexOsOpenExclusive(const char *zFilename, OsHandle *id, int delFlag);

// Opens an existing file for reading only.
// Returns: OMBREX_OK or OMBREX_CANTOPEN. On failure: *id is emptied.
int ombrexOsOpenReadOnly(const char *zFilename, OsHandle *id);

// Makes the directory entry of a file just created in zDirname durable (syncs the
// directory when it can). Returns: OMBREX_OK always.
int ombrexOsOpenDirectory(const char *zDirname, OsHandle *id);

// Closes the descriptor (dropping any lock held through it) and, for a delete-on-close
// handle, deletes the file and frees deletePath. Accepts an already closed handle and
// a zero-filled one that was never opened (the opens never hand out descriptors 0-2).
// Returns: OMBREX_OK always.
int ombrexOsClose(OsHandle *id);

// Reads exactly amt bytes at the current position.
// Returns: OMBREX_OK, or OMBREX_IOERR for an error or fewer bytes (end of file).
int ombrexOsRead(OsHandle *id, void *pBuf, int amt);

// Reads exactly amt bytes at byte offset, in one call that leaves the position alone.
// Returns: OMBREX_OK, or OMBREX_IOERR for an error or fewer bytes (end of file).
int ombrexOsReadAt(OsHandle *id, void *pBuf, int amt, long long offset);

// Maps the first nByte bytes of the file read-only (shared with the file: writes through
// any handle show) into *ppMap. Bytes beyond the file's end must never be read through
// the map: the caller checks the length first and reads only what it knows is there.
// Returns: OMBREX_OK, or OMBREX_ERROR when no map can be made (the caller reads with
// ombrexOsReadAt instead). ombrexOsUnmap releases a map of nByte bytes.
int ombrexOsMapRead(OsHandle *id, long long nByte, const void **ppMap);
void ombrexOsUnmap(const void *pMap, long long nByte);

// Writes amt bytes at the current position, extending the file as needed.
// Returns: OMBREX_OK, OMBREX_IOERR (system error) or OMBREX_FULL (short write).
int ombrexOsWrite(OsHandle *id, const void *pBuf, int amt);

// Writes amt bytes at byte offset, in one call that leaves the position alone; the
// results are those of ombrexOsWrite.
int ombrexOsWriteAt(OsHandle *id, const void *pBuf, int amt, long long offset);

// Sets the position (bytes from the start) of the next read or write; past the end is
// allowed. Returns: OMBREX_OK or OMBREX_IOERR.
int ombrexOsSeek(OsHandle *id, long long offset);

// Forces everything written through the handle onto stable storage.
// Returns: OMBREX_OK or OMBREX_IOERR.
int ombrexOsSync(OsHandle *id);

// Sets the file's length (shorter or longer). Returns: OMBREX_OK or OMBREX_IOERR.
int ombrexOsTruncate(OsHandle *id, long long nByte);

// Stores the file's length in *pSize. Returns: OMBREX_OK or OMBREX_IOERR (also for a
// file of 4 GiB or more, whose length does not fit).
int ombrexOsFileSize(OsHandle *id, unsigned int *pSize);

// What a file is: whether it exists, its length, its identity (device and inode; two
// names or handles of one file give the same pair while it is open) and how many names
// it has (0: an open file whose name was removed).
struct OsFileInfo {
  int exists;
  long long size;
  unsigned long long device, inode;
  long long links;
};

// Fills *pInfo for the file named zFilename (exists 0 when there is none) or for the
// file open on a handle. Returns: OMBREX_OK, or OMBREX_IOERR when the question
// cannot be answered (the name's existence is then unknown).
int ombrexOsPathInfo(const char *zFilename, OsFileInfo *pInfo);
int ombrexOsHandleInfo(OsHandle *id, OsFileInfo *pInfo);

// Hold the shared lock / the exclusive lock / no lock through this handle. Changing
// between shared and exclusive is atomic (never a moment unlocked); asking for the
// state already held makes no system call.
// Returns: OMBREX_OK, or OMBREX_BUSY when refused (lockState unchanged).
int ombrexOsReadLock(OsHandle *id);
int ombrexOsWriteLock(OsHandle *id);
int ombrexOsUnlock(OsHandle *id);

// Fills zBuf (OMBREX_SEED_SIZE bytes): zeros, the time in seconds since 1970 as a
// host-order 32-bit integer in bytes 0-3, the process id in bytes 4-7.
// Returns: OMBREX_OK.
int ombrexOsRandomSeed(char *zBuf);

// Suspends the calling thread for about ms milliseconds. Returns: ms.
int ombrexOsSleep(int ms);

// Stores the current time as a Julian day number (whole seconds) in *pJulianDay.
// Returns: OMBREX_OK.
int ombrexOsCurrentTime(double *pJulianDay);

// The one process-wide lock, guarding the random generator, the keyword index build
// and the runtime's local-time conversion. Not recursive.
void ombrexOsEnterMutex(void);
void ombrexOsLeaveMutex(void);

// Returns: a new heap string with the absolute path of zRelative ('/' separators),
// or null when out of memory. Caller frees with: ombrexFree.
char *ombrexOsFullPathname(const char *zRelative);

// The seam under the ombrexOs* functions: one record of the operations that reach the
// system. The default record is the Linux implementation; a test wrapper installed
// through engine/util/testhooks.h forwards to it and may fail or alter any call. The mutex
// is not part of the seam.
struct OsMethods {
  int (*xTempFileName)(char *zBuf);
  int (*xDelete)(const char *zFilename);
  int (*xFileExists)(const char *zFilename);
  int (*xOpenReadWrite)(const char *zFilename, OsHandle *id, int *pReadonly);
  int (*xOpenExclusive)(const char *zFilename, OsHandle *id, int delFlag);
  int (*xOpenReadOnly)(const char *zFilename, OsHandle *id);
  int (*xOpenDirectory)(const char *zDirname, OsHandle *id);
  int (*xClose)(OsHandle *id);
  int (*xRead)(OsHandle *id, void *pBuf, int amt);
  int (*xWrite)(OsHandle *id, const void *pBuf, int amt);
  int (*xSeek)(OsHandle *id, long long offset);
  int (*xSync)(OsHandle *id);
  int (*xTruncate)(OsHandle *id, long long nByte);
  int (*xFileSize)(OsHandle *id, unsigned int *pSize);
  int (*xReadLock)(OsHandle *id);
  int (*xWriteLock)(OsHandle *id);
  int (*xUnlock)(OsHandle *id);
  int (*xRandomSeed)(char *zBuf);
  int (*xSleep)(int ms);
  int (*xCurrentTime)(double *pJulianDay);
  char *(*xFullPathname)(const char *zRelative);
  int (*xReadAt)(OsHandle *id, void *pBuf, int amt, long long offset);
  int (*xPathInfo)(const char *zFilename, OsFileInfo *pInfo);
  int (*xHandleInfo)(OsHandle *id, OsFileInfo *pInfo);
  // Optional (null: no maps, every read goes through xReadAt).
  int (*xMapRead)(OsHandle *id, long long nByte, const void **ppMap);
  void (*xUnmap)(const void *pMap, long long nByte);
  // Optional (null: a seek and a write).
  int (*xWriteAt)(OsHandle *id, const void *pBuf, int amt, long long offset);
};

#endif  // OMBREX_OS_H
