// A fault-injecting OS layer for tests. While a FaultOs object lives, every ombrexOs*
// call goes through it: it counts calls, forwards to the Linux implementation and, on
// request, fails the Nth call of an operation with a chosen code, cuts writes short
// (disk full), fails syncs, refuses locks (to drive the busy handler), records sleeps
// instead of sleeping, and simulates power loss: it keeps, per file, the pre-image of
// every byte changed since that file's last sync, and Crash() stops all writes and
// puts those pre-images back (all of them, or all but a torn prefix of the last write).
//
// Only one FaultOs may exist at a time; create it before the code under test opens any
// file (handles opened earlier are forwarded but not tracked for power loss).
#ifndef OMBREX_TEST_FAULT_OS_H
#define OMBREX_TEST_FAULT_OS_H

#include <map>
#include <string>
#include <vector>

#include "os/os.h"

namespace ombrex_test {

// One slot per operation of the OS seam. A positioned read counts (and fails) as a
// Read, a positioned write as a Write, a name's information as FileExists, a handle's as FileSize.
enum class OsOp {
  TempFileName, Delete, FileExists, OpenReadWrite, OpenExclusive, OpenReadOnly,
  OpenDirectory, Close, Read, Write, Seek, Sync, Truncate, FileSize, ReadLock,
  WriteLock, Unlock, RandomSeed, Sleep, CurrentTime, FullPathname, Count_
};

class FaultOs {
 public:
  FaultOs();
  ~FaultOs();
  FaultOs(const FaultOs &) = delete;
  FaultOs &operator=(const FaultOs &) = delete;

  // The nth call of op from now (n = 1: the next one) returns rc without reaching the
  // system; with sticky set, every later call fails too.
  void FailNth(OsOp op, int n, int rc, bool sticky = false);
  // Lets files grow by only nBytes more bytes in all (writing over existing bytes
  // takes no space); the write that crosses the limit writes what fits and returns
  // OMBREX_FULL. Negative: no limit.
  void SetDiskSpace(long long nBytes) { diskSpace_ = nBytes; }
  void SetSyncFails(bool on) { syncFails_ = on; }
  void SetLocksBusy(bool on) { locksBusy_ = on; }
  // With fake sleep (the default) ombrexOsSleep records its argument and returns at once.
  void SetFakeSleep(bool on) { fakeSleep_ = on; }
  const std::vector<int> &Sleeps() const { return sleeps_; }
  // ombrexOsRandomSeed hands out these 256 bytes instead of the time and process id.
  void SetFixedSeed(const std::string &seed) { fixedSeed_ = seed; }

  int Calls(OsOp op) const { return calls_[(int)op]; }

  // Power loss. tornPrefix < 0: every unsynced write (and truncate) is undone;
  // otherwise the last write keeps its first tornPrefix bytes. Afterwards writes,
  // truncates and syncs fail with OMBREX_IOERR until Restart().
  void Crash(int tornPrefix = -1);
  // Power loss where each unsynced change independently survives or not, chosen by a
  // generator seeded with seed (the disk reordered its writes).
  void CrashSubset(unsigned seed);
  // Power loss at the grain of the disk: every unsynced write is cut at the 512-byte
  // sector boundaries of the file, and each piece independently survives or not (a
  // truncate survives or not as a whole), chosen by a generator seeded with seed; seed 0
  // keeps the first, third, ... piece of every write (a record cut at both of its sector
  // boundaries keeps its head and tail and loses its middle).
  static constexpr long long kSector = 512;
  void CrashSectors(unsigned seed);
  void Restart() { crashed_ = false; }
  bool Crashed() const { return crashed_; }
  // Unsynced writes recorded for the file (absolute path).
  int UnsyncedWrites(const std::string &path) const;

 private:
  struct Undo {
    long long offset;
    std::string before;      // bytes that were there (shorter when beyond the end)
    long long oldSize;       // file length before the change
    std::string written;     // bytes written (empty for a truncate)
    bool isTruncate;
    long long newSize;       // for a truncate: the length set
    long long serial;        // order of the change among all files
  };
  struct FileState {
    std::vector<Undo> undo;  // oldest first
  };

  static FaultOs *active_;
  static OsMethods methods_;
  const OsMethods *sys_;
  const OsMethods *previous_;

  int calls_[(int)OsOp::Count_] = {};
  struct Failure {
    int countdown = 0;
    int rc = 0;
    bool sticky = false;
  };
  Failure failures_[(int)OsOp::Count_];
  long long diskSpace_ = -1;
  bool syncFails_ = false;
  bool locksBusy_ = false;
  bool fakeSleep_ = true;
  bool crashed_ = false;
  std::vector<int> sleeps_;
  std::string fixedSeed_;
  std::map<int, std::string> paths_;   // descriptor -> absolute path
  std::map<std::string, FileState> files_;
  long long serial_ = 0;
  long long lastWriteSerial_ = -1;

  // Counts the call; returns true (and the code in *rc) when it must fail.
  bool Inject(OsOp op, int *rc);
  void Track(const OsHandle *id, const char *zFilename);
  Undo *RecordUndo(const OsHandle *id, long long offset, long long length);
  // Puts back every file's synced image, then replays the changes keep() selects
  // (keep returns how many bytes of a write survive: 0 none, -1 all).
  template <typename Keep>
  void Revert(Keep keep);
  // The same with the replay of each change left to replay(fd, change).
  template <typename Replay>
  void RevertWith(Replay replay);

  static int xTempFileName(char *zBuf);
  static int xDelete(const char *zFilename);
  static int xFileExists(const char *zFilename);
  static int xOpenReadWrite(const char *zFilename, OsHandle *id, int *pReadonly);
  static int xOpenExclusive(const char *zFilename, OsHandle *id, int delFlag);
  static int xOpenReadOnly(const char *zFilename, OsHandle *id);
  static int xOpenDirectory(const char *zDirname, OsHandle *id);
  static int xClose(OsHandle *id);
  static int xRead(OsHandle *id, void *pBuf, int amt);
  static int xWrite(OsHandle *id, const void *pBuf, int amt);
  static int xSeek(OsHandle *id, long long offset);
  static int xSync(OsHandle *id);
  static int xTruncate(OsHandle *id, long long nByte);
  static int xFileSize(OsHandle *id, unsigned int *pSize);
  static int xReadLock(OsHandle *id);
  static int xWriteLock(OsHandle *id);
  static int xUnlock(OsHandle *id);
  static int xRandomSeed(char *zBuf);
  static int xSleep(int ms);
  static int xCurrentTime(double *pJulianDay);
  static char *xFullPathname(const char *zRelative);
  static int xReadAt(OsHandle *id, void *pBuf, int amt, long long offset);
  static int xPathInfo(const char *zFilename, OsFileInfo *pInfo);
  static int xHandleInfo(OsHandle *id, OsFileInfo *pInfo);
  static int xWriteAt(OsHandle *id, const void *pBuf, int amt, long long offset);
  // A write at the file's position (at < 0) or at byte offset at.
  int TrackedWrite(OsHandle *id, const void *pBuf, int amt, long long at);
};

}  // namespace ombrex_test

#endif  // OMBREX_TEST_FAULT_OS_H
