// OS layer on Linux.
//
// Locks are open-file-description locks (F_OFD_SETLK): they belong to the open file
// description behind one OsHandle, so two handles on one file conflict even inside
// one process, which classic per-process record locks would not give. A lock of a new
// type on a region already locked through the same description replaces the old one
// atomically; that is the upgrade and the downgrade without a moment unlocked. We never
// wait for a lock: refusal is OMBREX_BUSY and the busy handler above decides.
//
// Every public ombrexOs* function forwards to gMethods, which points at kSystem unless
// a test installed a wrapper (engine/util/testhooks.h).
#include "os/os.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "os/random.h"
#include "util/testhooks.h"
#include "util/util.h"

static_assert(OMBREX_LOCK_LENGTH == 2147483647LL);

// ---- Error mapping -------------------------------------------------------------

// What kind of operation failed; the result code depends only on that and errno.
enum OsFailure { FAIL_OPEN, FAIL_IO, FAIL_WRITE, FAIL_LOCK };

// The one place where system errors become result codes. A write refused because the
// device, the quota or the file-size limit is full is reported like a short write
// (OMBREX_FULL): on Linux a full disk shows up either way, depending on whether any
// byte of the request still fitted.
static int resultFromErrno(OsFailure kind, int err) {
  switch (kind) {
    case FAIL_OPEN: return OMBREX_CANTOPEN;
    case FAIL_LOCK: return OMBREX_BUSY;
    case FAIL_WRITE:
      return (err == ENOSPC || err == EDQUOT || err == EFBIG) ? OMBREX_FULL : OMBREX_IOERR;
    case FAIL_IO: break;
  }
  return OMBREX_IOERR;
}

// ---- Files ---------------------------------------------------------------------

// Descriptors handed out are never below this, so a closed handle (-1) and a
// zero-filled one (0) both hold no file and ombrexOsClose can ignore them.
constexpr int FIRST_DESCRIPTOR = 3;

static void emptyHandle(OsHandle *id) {
  id->descriptor = -1;
  id->lockState = 0;
  id->deleteOnClose = 0;
  id->deletePath = nullptr;
}

static int openWith(const char *zFilename, OsHandle *id, int flags) {
  emptyHandle(id);
  int fd;
  do {
    fd = open(zFilename, flags | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return resultFromErrno(FAIL_OPEN, errno);
  if (fd < FIRST_DESCRIPTOR) {
    // Standard input, output or error was closed. A file behind one of those numbers
    // would take stray prints, and a zero-filled handle (descriptor 0) would look
    // open, so move it up.
    int high = fcntl(fd, F_DUPFD_CLOEXEC, FIRST_DESCRIPTOR);
    int err = errno;
    close(fd);
    if (high < 0) return resultFromErrno(FAIL_OPEN, err);
    fd = high;
  }
  id->descriptor = fd;
  return OMBREX_OK;
}

static int sysFileExists(const char *zFilename) {
  struct stat st;
  return stat(zFilename, &st) == 0 ? 1 : 0;
}

static int sysDelete(const char *zFilename) {
  unlink(zFilename);
  return OMBREX_OK;
}

static int sysOpenReadWrite(const char *zFilename, OsHandle *id, int *pReadonly) {
  if (pReadonly) *pReadonly = 0;
  return openWith(zFilename, id, O_RDWR | O_CREAT);
}

static int sysOpenExclusive(const char *zFilename, OsHandle *id, int delFlag) {
  emptyHandle(id);
  // An existing name is refused before any system call that could touch the file.
  if (ombrexOsFileExists(zFilename)) return OMBREX_CANTOPEN;
  char *zPath = nullptr;
  if (delFlag) {
    zPath = ombrexOsFullPathname(zFilename);
    if (zPath == nullptr) return OMBREX_CANTOPEN;
  }
  int rc = openWith(zFilename, id, O_RDWR | O_CREAT | O_EXCL);
  if (rc != OMBREX_OK) {
    ombrexFree(zPath);
    return rc;
  }
  id->deleteOnClose = delFlag ? 1 : 0;
  id->deletePath = zPath;
  return OMBREX_OK;
}

static int sysOpenReadOnly(const char *zFilename, OsHandle *id) {
  return openWith(zFilename, id, O_RDONLY);
}

// Syncing the directory makes a new journal's name durable; any failure is ignored
// because the caller asks for nothing more than OMBREX_OK.
static int sysOpenDirectory(const char *zDirname, OsHandle *) {
  int fd = open(zDirname, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
  return OMBREX_OK;
}

static int sysClose(OsHandle *id) {
  if (id->descriptor >= FIRST_DESCRIPTOR) close(id->descriptor);  // drops our lock with it
  if (id->deleteOnClose && id->deletePath) unlink(id->deletePath);
  ombrexFree(id->deletePath);
  emptyHandle(id);
  return OMBREX_OK;
}

static int sysRead(OsHandle *id, void *pBuf, int amt) {
  if (amt < 0) return OMBREX_IOERR;
  char *p = (char *)pBuf;
  int got = 0;
  while (got < amt) {
    ssize_t n = read(id->descriptor, p + got, (size_t)(amt - got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return resultFromErrno(FAIL_IO, errno);
    }
    if (n == 0) return OMBREX_IOERR;  // end of file before amt bytes
    got += (int)n;
  }
  return OMBREX_OK;
}

static int sysReadAt(OsHandle *id, void *pBuf, int amt, long long offset) {
  if (amt < 0 || offset < 0) return OMBREX_IOERR;
  char *p = (char *)pBuf;
  int got = 0;
  while (got < amt) {
    ssize_t n = pread(id->descriptor, p + got, (size_t)(amt - got), (off_t)(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return resultFromErrno(FAIL_IO, errno);
    }
    if (n == 0) return OMBREX_IOERR;  // end of file before amt bytes
    got += (int)n;
  }
  return OMBREX_OK;
}

// Writes all amt bytes at the handle's position (offset < 0) or at offset, going on
// after short writes and interrupted calls.
static int writeAll(OsHandle *id, const void *pBuf, int amt, long long offset) {
  if (amt < 0) return OMBREX_IOERR;
  const char *p = (const char *)pBuf;
  int done = 0;
  while (done < amt) {
    ssize_t n = offset < 0 ? write(id->descriptor, p + done, (size_t)(amt - done))
                           : pwrite(id->descriptor, p + done, (size_t)(amt - done), (off_t)(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      // After part of the request went out this is the short write of a full disk.
      return done > 0 ? OMBREX_FULL : resultFromErrno(FAIL_WRITE, errno);
    }
    if (n == 0) return OMBREX_FULL;
    done += (int)n;
  }
  return OMBREX_OK;
}

static int sysWrite(OsHandle *id, const void *pBuf, int amt) { return writeAll(id, pBuf, amt, -1); }

static int sysWriteAt(OsHandle *id, const void *pBuf, int amt, long long offset) {
  if (offset < 0) return OMBREX_IOERR;
  return writeAll(id, pBuf, amt, offset);
}

static int sysSeek(OsHandle *id, long long offset) {
  if (offset < 0) return OMBREX_IOERR;
  if (lseek(id->descriptor, (off_t)offset, SEEK_SET) < 0) return resultFromErrno(FAIL_IO, errno);
  return OMBREX_OK;
}

// fdatasync flushes the data and the metadata needed to read it back (the length).
static int sysSync(OsHandle *id) {
  if (fdatasync(id->descriptor) != 0) return resultFromErrno(FAIL_IO, errno);
  return OMBREX_OK;
}

static int sysTruncate(OsHandle *id, long long nByte) {
  if (nByte < 0) return OMBREX_IOERR;
  int r;
  do {
    r = ftruncate(id->descriptor, (off_t)nByte);
  } while (r != 0 && errno == EINTR);
  if (r != 0) return resultFromErrno(FAIL_IO, errno);
  return OMBREX_OK;
}

static int sysFileSize(OsHandle *id, unsigned int *pSize) {
  struct stat st;
  if (fstat(id->descriptor, &st) != 0) return resultFromErrno(FAIL_IO, errno);
  if (st.st_size < 0 || (unsigned long long)st.st_size > 0xFFFFFFFFull) return OMBREX_IOERR;
  *pSize = (unsigned int)st.st_size;
  return OMBREX_OK;
}

static int sysMapRead(OsHandle *id, long long nByte, const void **ppMap) {
  *ppMap = nullptr;
  if (nByte <= 0) return OMBREX_ERROR;
  void *p = mmap(nullptr, (size_t)nByte, PROT_READ, MAP_SHARED, id->descriptor, 0);
  if (p == MAP_FAILED) return OMBREX_ERROR;
  *ppMap = p;
  return OMBREX_OK;
}

static void sysUnmap(const void *pMap, long long nByte) {
  if (pMap) munmap(const_cast<void *>(pMap), (size_t)nByte);
}

static void fillInfo(const struct stat &st, OsFileInfo *pInfo) {
  pInfo->exists = 1;
  pInfo->size = (long long)st.st_size;
  pInfo->device = (unsigned long long)st.st_dev;
  pInfo->inode = (unsigned long long)st.st_ino;
  pInfo->links = (long long)st.st_nlink;
}

static int sysPathInfo(const char *zFilename, OsFileInfo *pInfo) {
  memset(pInfo, 0, sizeof(*pInfo));
  struct stat st;
  if (stat(zFilename, &st) != 0) return errno == ENOENT || errno == ENOTDIR ? OMBREX_OK : OMBREX_IOERR;
  fillInfo(st, pInfo);
  return OMBREX_OK;
}

static int sysHandleInfo(OsHandle *id, OsFileInfo *pInfo) {
  memset(pInfo, 0, sizeof(*pInfo));
  struct stat st;
  if (fstat(id->descriptor, &st) != 0) return resultFromErrno(FAIL_IO, errno);
  fillInfo(st, pInfo);
  return OMBREX_OK;
}

// ---- Locks ---------------------------------------------------------------------

// One non-waiting lock call on the whole lock region: F_RDLCK, F_WRLCK or F_UNLCK.
static int setLock(OsHandle *id, short type) {
  struct flock fl;
  memset(&fl, 0, sizeof(fl));  // l_pid must be 0 for open-file-description locks
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = (off_t)OMBREX_LOCK_START;
  fl.l_len = (off_t)OMBREX_LOCK_LENGTH;
  if (fcntl(id->descriptor, F_OFD_SETLK, &fl) != 0) return resultFromErrno(FAIL_LOCK, errno);
  return OMBREX_OK;
}

static int sysReadLock(OsHandle *id) {
  if (id->lockState > 0) return OMBREX_OK;
  int rc = setLock(id, F_RDLCK);  // from -1 this is the atomic downgrade
  if (rc == OMBREX_OK) id->lockState = 1;
  return rc;
}

static int sysWriteLock(OsHandle *id) {
  if (id->lockState < 0) return OMBREX_OK;
  int rc = setLock(id, F_WRLCK);  // from +1 this is the atomic upgrade
  if (rc == OMBREX_OK) id->lockState = -1;
  return rc;
}

static int sysUnlock(OsHandle *id) {
  if (id->lockState == 0) return OMBREX_OK;
  int rc = setLock(id, F_UNLCK);
  if (rc == OMBREX_OK) id->lockState = 0;
  return rc;
}

// ---- Names ---------------------------------------------------------------------

static bool usableDirectory(const char *zDir) {
  struct stat st;
  if (zDir == nullptr || zDir[0] == 0) return false;
  if (stat(zDir, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return access(zDir, R_OK | W_OK | X_OK) == 0;
}

// Prefix "<dir>/ombrex_" is capped at this many characters; with the 15 random
// characters and the terminator the name always fits OMBREX_TEMPNAME_SIZE.
constexpr int TEMP_PREFIX_MAX = 199;
constexpr int TEMP_RANDOM_CHARS = 15;
static_assert(TEMP_PREFIX_MAX + TEMP_RANDOM_CHARS + 1 <= OMBREX_TEMPNAME_SIZE);

static int sysTempFileName(char *zBuf) {
  static const char kAlphabet[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static_assert(sizeof(kAlphabet) == 63);
  static const char kPrefix[] = "/ombrex_";
  const char *azDirs[] = {getenv("TEMP"), "/temp", "/tmp", "."};
  const char *zDir = ".";
  for (const char *z : azDirs) {
    // A directory whose name would be cut by the prefix cap is passed over: a cut
    // name could point into some other directory.
    if (z && strlen(z) + sizeof(kPrefix) - 1 <= (size_t)TEMP_PREFIX_MAX && usableDirectory(z)) {
      zDir = z;
      break;
    }
  }
  size_t nDir = strlen(zDir);
  memcpy(zBuf, zDir, nDir);
  memcpy(zBuf + nDir, kPrefix, sizeof(kPrefix) - 1);
  size_t n = nDir + sizeof(kPrefix) - 1;
  do {
    unsigned char aRand[TEMP_RANDOM_CHARS];
    ombrexRandomness(TEMP_RANDOM_CHARS, aRand);
    for (int i = 0; i < TEMP_RANDOM_CHARS; i++) zBuf[n + (size_t)i] = kAlphabet[aRand[i] % 62];
    zBuf[n + TEMP_RANDOM_CHARS] = 0;
  } while (ombrexOsFileExists(zBuf));
  return OMBREX_OK;
}

static char *sysFullPathname(const char *zRelative) {
  if (zRelative[0] == '/') return ombrexStrDup(zRelative);
  char zCwd[4096];
  if (getcwd(zCwd, sizeof(zCwd)) == nullptr) return ombrexStrDup(zRelative);
  char *z = nullptr;
  ombrexSetString(&z, zCwd, "/", zRelative, (char *)nullptr);
  return z;
}

// ---- Time, seed, sleep ---------------------------------------------------------

static int sysRandomSeed(char *zBuf) {
  memset(zBuf, 0, OMBREX_SEED_SIZE);
  unsigned int t = (unsigned int)time(nullptr);
  unsigned int pid = (unsigned int)getpid();
  memcpy(zBuf, &t, 4);
  memcpy(zBuf + 4, &pid, 4);
  return OMBREX_OK;
}

static void sleepMs(int ms) {
  if (ms <= 0) return;
  struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

static int sysSleep(int ms) {
  sleepMs(ms);
  return ms;
}

static int sysCurrentTime(double *pJulianDay) {
  *pJulianDay = (double)time(nullptr) / 86400.0 + 2440587.5;
  return OMBREX_OK;
}

// ---- The seam ------------------------------------------------------------------

static const OsMethods kSystem = {
    sysTempFileName, sysDelete,      sysFileExists,    sysOpenReadWrite, sysOpenExclusive,
    sysOpenReadOnly, sysOpenDirectory, sysClose,       sysRead,          sysWrite,
    sysSeek,         sysSync,        sysTruncate,      sysFileSize,      sysReadLock,
    sysWriteLock,    sysUnlock,      sysRandomSeed,    sysSleep,         sysCurrentTime,
    sysFullPathname, sysReadAt,      sysPathInfo,      sysHandleInfo,    sysMapRead,
    sysUnmap,        sysWriteAt,
};
static const OsMethods *gMethods = &kSystem;

const OsMethods *ombrexTestOsSystemMethods(void) { return &kSystem; }

const OsMethods *ombrexTestOsSetMethods(const OsMethods *pMethods) {
  const OsMethods *old = gMethods;
  gMethods = pMethods ? pMethods : &kSystem;
  return old;
}

int ombrexOsTempFileName(char *zBuf) { return gMethods->xTempFileName(zBuf); }
int ombrexOsDelete(const char *zFilename) { return gMethods->xDelete(zFilename); }
extern "C" int ombrexOsFileExists(const char *zFilename) {
  return gMethods->xFileExists(zFilename);
}
int ombrexOsOpenReadWrite(const char *zFilename, OsHandle *id, int *pReadonly) {
  return gMethods->xOpenReadWrite(zFilename, id, pReadonly);
}
int ombrexOsOpenExclusive(const char *zFilename, OsHandle *id, int delFlag) {
  return gMethods->xOpenExclusive(zFilename, id, delFlag);
}
int ombrexOsOpenReadOnly(const char *zFilename, OsHandle *id) {
  return gMethods->xOpenReadOnly(zFilename, id);
}
int ombrexOsOpenDirectory(const char *zDirname, OsHandle *id) {
  return gMethods->xOpenDirectory(zDirname, id);
}
int ombrexOsClose(OsHandle *id) { return gMethods->xClose(id); }
int ombrexOsRead(OsHandle *id, void *pBuf, int amt) { return gMethods->xRead(id, pBuf, amt); }
int ombrexOsReadAt(OsHandle *id, void *pBuf, int amt, long long offset) {
  return gMethods->xReadAt(id, pBuf, amt, offset);
}
int ombrexOsPathInfo(const char *zFilename, OsFileInfo *pInfo) {
  return gMethods->xPathInfo(zFilename, pInfo);
}
int ombrexOsHandleInfo(OsHandle *id, OsFileInfo *pInfo) { return gMethods->xHandleInfo(id, pInfo); }
int ombrexOsMapRead(OsHandle *id, long long nByte, const void **ppMap) {
  if (gMethods->xMapRead == nullptr) {
    *ppMap = nullptr;
    return OMBREX_ERROR;
  }
  return gMethods->xMapRead(id, nByte, ppMap);
}
void ombrexOsUnmap(const void *pMap, long long nByte) {
  if (gMethods->xUnmap) gMethods->xUnmap(pMap, nByte);
}
int ombrexOsWrite(OsHandle *id, const void *pBuf, int amt) {
  return gMethods->xWrite(id, pBuf, amt);
}
// A record that replaces xWrite but not xWriteAt (a test wrapper written before the
// positioned write existed) must still see every write: it gets a seek and a write.
int ombrexOsWriteAt(OsHandle *id, const void *pBuf, int amt, long long offset) {
  const OsMethods *m = gMethods;
  if (m->xWriteAt != nullptr && (m->xWriteAt != kSystem.xWriteAt || m->xWrite == kSystem.xWrite)) {
    return m->xWriteAt(id, pBuf, amt, offset);
  }
  int rc = m->xSeek(id, offset);
  return rc == OMBREX_OK ? m->xWrite(id, pBuf, amt) : rc;
}
int ombrexOsSeek(OsHandle *id, long long offset) { return gMethods->xSeek(id, offset); }
int ombrexOsSync(OsHandle *id) { return gMethods->xSync(id); }
int ombrexOsTruncate(OsHandle *id, long long nByte) { return gMethods->xTruncate(id, nByte); }
int ombrexOsFileSize(OsHandle *id, unsigned int *pSize) {
  return gMethods->xFileSize(id, pSize);
}
int ombrexOsReadLock(OsHandle *id) { return gMethods->xReadLock(id); }
int ombrexOsWriteLock(OsHandle *id) { return gMethods->xWriteLock(id); }
int ombrexOsUnlock(OsHandle *id) { return gMethods->xUnlock(id); }
int ombrexOsRandomSeed(char *zBuf) { return gMethods->xRandomSeed(zBuf); }
int ombrexOsSleep(int ms) { return gMethods->xSleep(ms); }
int ombrexOsCurrentTime(double *pJulianDay) { return gMethods->xCurrentTime(pJulianDay); }
char *ombrexOsFullPathname(const char *zRelative) {
  return gMethods->xFullPathname(zRelative);
}

// ---- Process-wide mutex --------------------------------------------------------

// Invariant: 1 while some thread is between ombrexOsEnterMutex and ombrexOsLeaveMutex.
static int gMutexFlag = 0;

void ombrexOsEnterMutex(void) {
  while (__atomic_exchange_n(&gMutexFlag, 1, __ATOMIC_ACQUIRE) == 1) sleepMs(1);
}

void ombrexOsLeaveMutex(void) { __atomic_store_n(&gMutexFlag, 0, __ATOMIC_RELEASE); }
