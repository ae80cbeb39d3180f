// The fault-injecting OS wrapper: see fault_os.h.
#include "fault_os.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <random>

#include "util/testhooks.h"
#include "util/util.h"

namespace ombrex_test {

// The methods in the table are static and have no object, so they reach the current one through
// this pointer. Only one FaultOs may exist at a time.
FaultOs *FaultOs::active_ = nullptr;

// Filled by position: the order must match the fields of OsMethods.
OsMethods FaultOs::methods_ = {
    xTempFileName, xDelete,    xFileExists, xOpenReadWrite, xOpenExclusive, xOpenReadOnly,
    xOpenDirectory, xClose,    xRead,       xWrite,         xSeek,          xSync,
    xTruncate,     xFileSize,  xReadLock,   xWriteLock,     xUnlock,        xRandomSeed,
    xSleep,        xCurrentTime, xFullPathname, xReadAt,     xPathInfo,      xHandleInfo,
    // No maps: every page load is a read, where a fault can be injected.
    nullptr,       nullptr,      xWriteAt,
};

FaultOs::FaultOs() {
  assert(active_ == nullptr);
  active_ = this;
  // Two tables are kept: sys_ receives the forwarded calls, previous_ is what the destructor puts
  // back.
  sys_ = ombrexTestOsSystemMethods();
  previous_ = ombrexTestOsSetMethods(&methods_);
}

FaultOs::~FaultOs() {
  // The old table goes back first; a call arriving through methods_ after active_ is null would
  // dereference it.
  ombrexTestOsSetMethods(previous_);
  active_ = nullptr;
}

// n counts from the next call: 1 fails that one, 3 lets two pass and fails the third. With sticky
// set the later calls fail too; n = 0 disarms.
void FaultOs::FailNth(OsOp op, int n, int rc, bool sticky) {
  Failure &f = failures_[(int)op];
  f.countdown = n;
  f.rc = rc;
  f.sticky = sticky;
}

// Counts the call whether or not it fails. *rc is written only when the result is true, so callers
// may read it only then. With n = 3 the countdown goes 3, 2, 1 and the third call fails.
bool FaultOs::Inject(OsOp op, int *rc) {
  calls_[(int)op]++;
  Failure &f = failures_[(int)op];
  if (f.countdown <= 0) return false;
  if (f.countdown > 1) {
    f.countdown--;
    return false;
  }
  // A sticky failure stays at 1 and so fires again on each later call.
  if (!f.sticky) f.countdown = 0;
  *rc = f.rc;
  return true;
}

static std::string absolutePath(const OsMethods *sys, const char *z) {
  // Asks the system table directly, so this lookup neither counts as a call nor triggers an
  // injected failure. If it yields nothing, the name is used as given.
  char *p = sys->xFullPathname(z);
  std::string s = p ? p : z;
  ombrexFree(p);
  return s;
}

void FaultOs::Track(const OsHandle *id, const char *zFilename) {
  // Change logs are kept per path, not per descriptor, so they outlast a closed handle and cover
  // several handles on one file.
  paths_[id->descriptor] = absolutePath(sys_, zFilename);
}

static long long fileSize(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 ? (long long)st.st_size : 0;
}

// Must run before the change reaches the file, since it saves the bytes about to be lost. Returns
// null for a descriptor that was not tracked, such as a directory. The pointer is valid only until
// the next entry for the same file, which may move the vector.
FaultOs::Undo *FaultOs::RecordUndo(const OsHandle *id, long long offset, long long length) {
  auto it = paths_.find(id->descriptor);
  if (it == paths_.end()) return nullptr;
  Undo u;
  u.offset = offset;
  u.oldSize = fileSize(id->descriptor);
  u.isTruncate = false;
  u.newSize = 0;
  u.serial = serial_++;
  // Only existing bytes need saving. Writing 200 bytes at 900 in a file of 1000 saves 100; the
  // growth is undone by cutting back to oldSize.
  if (offset < u.oldSize && length > 0) {
    long long n = std::min(length, u.oldSize - offset);
    u.before.resize((size_t)n);
    ssize_t got = pread(id->descriptor, u.before.data(), (size_t)n, (off_t)offset);
    u.before.resize(got > 0 ? (size_t)got : 0);
  }
  std::vector<Undo> &undo = files_[it->second].undo;
  undo.push_back(std::move(u));
  return &undo.back();
}

// Truncations count as well as writes. The path must be in the absolute form that Track stores.
int FaultOs::UnsyncedWrites(const std::string &path) const {
  auto it = files_.find(path);
  return it == files_.end() ? 0 : (int)it->second.undo.size();
}

// keep returns how much of a change survives: 0 for nothing, a negative number for all of it, a
// positive one for that many leading bytes. For a truncation any non-zero value means the whole
// change.
template <typename Keep>
void FaultOs::Revert(Keep keep) {
  RevertWith([&](int fd, const Undo &u) {
    long long k = keep(u);
    if (k == 0) return;
    if (u.isTruncate) {
      if (ftruncate(fd, (off_t)u.newSize) != 0) {
      }
      return;
    }
    size_t n = k < 0 ? u.written.size() : std::min((size_t)k, u.written.size());
    ssize_t w = pwrite(fd, u.written.data(), n, (off_t)u.offset);
    (void)w;
  });
}

template <typename Replay>
void FaultOs::RevertWith(Replay replay) {
  // From here on writes, syncs and truncations fail with OMBREX_IOERR, so the engine cannot alter
  // the crashed files while it shuts down.
  crashed_ = true;
  for (auto &[path, state] : files_) {
    if (state.undo.empty()) continue;
    // Opened afresh by path, because the engine may have closed its own handle already. If the
    // file cannot be opened, its log is simply dropped.
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
      // Newest first: if two writes hit the same bytes, the second saved the result of the first,
      // and only the oldest entry holds the content as last synced.
      for (auto u = state.undo.rbegin(); u != state.undo.rend(); ++u) {
        if (!u->before.empty()) {
          ssize_t n = pwrite(fd, u->before.data(), u->before.size(), (off_t)u->offset);
          (void)n;
        }
        // Cuts off what a write added beyond the old end; saved bytes of a truncation were put
        // back just above.
        if (ftruncate(fd, (off_t)u->oldSize) != 0) {
        }
      }
      // Survivors are applied oldest first on top of the restored content, so a later overlapping
      // write wins, as it did originally.
      for (const Undo &u : state.undo) replay(fd, u);
      close(fd);
    }
    state.undo.clear();
  }
}

// With 0 each unsynced change is lost. With 512, the first 512 bytes of the latest tracked write
// survive and the rest is lost; if that write was synced since, it has no log entry and is kept
// whole.
void FaultOs::Crash(int tornPrefix) {
  long long last = lastWriteSerial_;
  Revert([&](const Undo &u) -> long long {
    return (tornPrefix > 0 && u.serial == last) ? tornPrefix : 0;
  });
}

void FaultOs::CrashSubset(unsigned seed) {
  std::mt19937 rng(seed);
  // Files are visited in path order and changes oldest first, so a seed always picks
  // the same subset of the same history.
  Revert([&](const Undo &) -> long long { return (rng() & 1) ? -1 : 0; });
}

void FaultOs::CrashSectors(unsigned seed) {
  std::mt19937 rng(seed);
  // Seed 0: every other piece of each write survives, starting with the first.
  auto keep = [&](int piece) { return seed == 0 ? piece % 2 == 0 : (rng() & 1) != 0; };
  // Unlike CrashSubset, this can tear a single write in several places. A truncation is one piece,
  // so with seed 0 it survives.
  RevertWith([&](int fd, const Undo &u) {
    if (u.isTruncate) {
      if (keep(0) && ftruncate(fd, (off_t)u.newSize) != 0) {
      }
      return;
    }
    long long end = u.offset + (long long)u.written.size();
    int piece = 0;
    for (long long at = u.offset; at < end; piece++) {
      // Pieces end at multiples of kSector in the file, not in the buffer. If kSector were 512,
      // 1000 bytes at offset 100 would split into 412, 512 and 76 bytes, and seed 0 would keep the
      // first and third.
      long long next = std::min(end, (at / kSector + 1) * kSector);
      if (keep(piece)) {
        ssize_t w = pwrite(fd, u.written.data() + (at - u.offset), (size_t)(next - at), (off_t)at);
        (void)w;
      }
      at = next;
    }
  });
}

// ---- Forwarders ----------------------------------------------------------------

static void emptyHandle(OsHandle *id) {
  // After an injected open failure the handle must own nothing, so that neither a descriptor nor a
  // delete path is left for the caller to act on.
  id->descriptor = -1;
  id->lockState = 0;
  id->deleteOnClose = 0;
  id->deletePath = nullptr;
}

int FaultOs::xTempFileName(char *zBuf) {
  int rc;
  if (active_->Inject(OsOp::TempFileName, &rc)) return rc;
  return active_->sys_->xTempFileName(zBuf);
}

int FaultOs::xDelete(const char *zFilename) {
  int rc;
  if (active_->Inject(OsOp::Delete, &rc)) return rc;
  // The log goes with the file: a later crash does not bring a deleted file back, and a new file
  // of the same name starts with no old changes.
  active_->files_.erase(absolutePath(active_->sys_, zFilename));
  return active_->sys_->xDelete(zFilename);
}

int FaultOs::xFileExists(const char *zFilename) {
  int rc;
  if (active_->Inject(OsOp::FileExists, &rc)) return rc;
  return active_->sys_->xFileExists(zFilename);
}

int FaultOs::xOpenReadWrite(const char *zFilename, OsHandle *id, int *pReadonly) {
  int rc;
  if (active_->Inject(OsOp::OpenReadWrite, &rc)) {
    emptyHandle(id);
    if (pReadonly) *pReadonly = 0;
    return rc;
  }
  rc = active_->sys_->xOpenReadWrite(zFilename, id, pReadonly);
  // Tracked only once open, since the descriptor is the key. Changes made through an untracked
  // handle could not be undone.
  if (rc == OMBREX_OK) active_->Track(id, zFilename);
  return rc;
}

int FaultOs::xOpenExclusive(const char *zFilename, OsHandle *id, int delFlag) {
  int rc;
  if (active_->Inject(OsOp::OpenExclusive, &rc)) {
    emptyHandle(id);
    return rc;
  }
  rc = active_->sys_->xOpenExclusive(zFilename, id, delFlag);
  if (rc == OMBREX_OK) active_->Track(id, zFilename);
  return rc;
}

int FaultOs::xOpenReadOnly(const char *zFilename, OsHandle *id) {
  int rc;
  if (active_->Inject(OsOp::OpenReadOnly, &rc)) {
    emptyHandle(id);
    return rc;
  }
  rc = active_->sys_->xOpenReadOnly(zFilename, id);
  if (rc == OMBREX_OK) active_->Track(id, zFilename);
  return rc;
}

int FaultOs::xOpenDirectory(const char *zDirname, OsHandle *id) {
  int rc;
  if (active_->Inject(OsOp::OpenDirectory, &rc)) return rc;
  return active_->sys_->xOpenDirectory(zDirname, id);
}

int FaultOs::xClose(OsHandle *id) {
  int rc;
  if (active_->Inject(OsOp::Close, &rc)) return rc;
  // A file deleted on close loses its log as in xDelete. For other files the log stays, so
  // unsynced writes can still be lost after the close.
  if (id->deleteOnClose && id->deletePath) active_->files_.erase(id->deletePath);
  // The system reuses descriptor numbers, so a stale entry would credit another file's writes to
  // this path.
  active_->paths_.erase(id->descriptor);
  return active_->sys_->xClose(id);
}

int FaultOs::xRead(OsHandle *id, void *pBuf, int amt) {
  int rc;
  if (active_->Inject(OsOp::Read, &rc)) return rc;
  return active_->sys_->xRead(id, pBuf, amt);
}

int FaultOs::xReadAt(OsHandle *id, void *pBuf, int amt, long long offset) {
  int rc;
  // Shares the countdown and call count of xRead, so the nth read is found whichever way the
  // engine reads.
  if (active_->Inject(OsOp::Read, &rc)) return rc;
  return active_->sys_->xReadAt(id, pBuf, amt, offset);
}

int FaultOs::xPathInfo(const char *zFilename, OsFileInfo *pInfo) {
  int rc;
  // Counted as FileExists, just as xHandleInfo counts as FileSize; neither has an operation of its
  // own.
  if (active_->Inject(OsOp::FileExists, &rc)) {
    memset(pInfo, 0, sizeof(*pInfo));
    return rc;
  }
  return active_->sys_->xPathInfo(zFilename, pInfo);
}

int FaultOs::xHandleInfo(OsHandle *id, OsFileInfo *pInfo) {
  int rc;
  if (active_->Inject(OsOp::FileSize, &rc)) {
    memset(pInfo, 0, sizeof(*pInfo));
    return rc;
  }
  return active_->sys_->xHandleInfo(id, pInfo);
}

int FaultOs::xWrite(OsHandle *id, const void *pBuf, int amt) {
  return active_->TrackedWrite(id, pBuf, amt, -1);
}

int FaultOs::xWriteAt(OsHandle *id, const void *pBuf, int amt, long long offset) {
  // A negative offset means "at the current position" to TrackedWrite, so it must not get through
  // from here.
  if (offset < 0) return OMBREX_IOERR;
  return active_->TrackedWrite(id, pBuf, amt, offset);
}

// Common path of both writes. An injected failure or an earlier crash stops it before anything is
// logged; then the length is cut to the free space, the undo entry is made and the real write
// follows.
int FaultOs::TrackedWrite(OsHandle *id, const void *pBuf, int amt, long long at) {
  FaultOs *self = this;
  int rc;
  if (self->Inject(OsOp::Write, &rc)) return rc;
  if (self->crashed_) return OMBREX_IOERR;
  bool full = false;
  long long offset = at >= 0 ? at : (long long)lseek(id->descriptor, 0, SEEK_CUR);
  // Only growth takes disk space: bytes written over a file's existing content (a
  // rollback putting pages back) always fit.
  long long size = fileSize(id->descriptor);
  // Bytes that overwrite existing content. With size 1000, 300 bytes at 900 give 100 in place and
  // 200 of growth; a write starting past the end is all growth.
  long long inPlace = std::max(0LL, std::min((long long)amt, size - offset));
  long long growth = amt - inPlace;
  // A negative diskSpace_ means no limit. In the same example with 50 bytes left, 150 bytes are
  // written and the call returns OMBREX_FULL, a partial write as on a full disk.
  if (self->diskSpace_ >= 0 && growth > self->diskSpace_) {
    growth = self->diskSpace_;
    amt = (int)(inPlace + growth);
    full = true;
  }
  if (amt > 0) {
    if (Undo *u = self->RecordUndo(id, offset, amt)) {
      // Holds the shortened length, so a replay never writes more than the file received.
      u->written.assign((const char *)pBuf, (size_t)amt);
      self->lastWriteSerial_ = u->serial;
    }
    rc = at >= 0 ? self->sys_->xWriteAt(id, pBuf, amt, at) : self->sys_->xWrite(id, pBuf, amt);
    if (rc != OMBREX_OK) return rc;
    // Space is charged only for growth and only after the real write succeeded.
    if (self->diskSpace_ >= 0) self->diskSpace_ -= growth;
  }
  return full ? OMBREX_FULL : OMBREX_OK;
}

int FaultOs::xSeek(OsHandle *id, long long offset) {
  int rc;
  if (active_->Inject(OsOp::Seek, &rc)) return rc;
  return active_->sys_->xSeek(id, offset);
}

int FaultOs::xSync(OsHandle *id) {
  FaultOs *self = active_;
  int rc;
  if (self->Inject(OsOp::Sync, &rc)) return rc;
  if (self->crashed_ || self->syncFails_) return OMBREX_IOERR;
  rc = self->sys_->xSync(id);
  if (rc == OMBREX_OK) {
    auto it = self->paths_.find(id->descriptor);
    // Synced changes can no longer be lost, so the file's whole log is dropped, including entries
    // made through other handles. A failed sync keeps it.
    if (it != self->paths_.end()) self->files_[it->second].undo.clear();
  }
  return rc;
}

int FaultOs::xTruncate(OsHandle *id, long long nByte) {
  FaultOs *self = active_;
  int rc;
  if (self->Inject(OsOp::Truncate, &rc)) return rc;
  if (self->crashed_) return OMBREX_IOERR;
  long long size = fileSize(id->descriptor);
  // Shrinking from 1000 to 600 saves the 400 bytes from 600 on. Otherwise there is nothing to
  // save, and the old size alone undoes the change.
  Undo *u = nByte < size ? self->RecordUndo(id, nByte, size - nByte)
                         : self->RecordUndo(id, size, 0);
  if (u) {
    u->isTruncate = true;
    u->newSize = nByte;
  }
  return self->sys_->xTruncate(id, nByte);
}

int FaultOs::xFileSize(OsHandle *id, unsigned int *pSize) {
  int rc;
  if (active_->Inject(OsOp::FileSize, &rc)) return rc;
  return active_->sys_->xFileSize(id, pSize);
}

int FaultOs::xReadLock(OsHandle *id) {
  int rc;
  if (active_->Inject(OsOp::ReadLock, &rc)) return rc;
  // While locksBusy_ is set, only a handle whose lockState is already positive reaches the real
  // read lock.
  if (active_->locksBusy_ && id->lockState <= 0) return OMBREX_BUSY;
  return active_->sys_->xReadLock(id);
}

int FaultOs::xWriteLock(OsHandle *id) {
  int rc;
  if (active_->Inject(OsOp::WriteLock, &rc)) return rc;
  // The opposite sign applies here: only a negative lockState passes, so a handle at 0 or above is
  // told OMBREX_BUSY.
  if (active_->locksBusy_ && id->lockState >= 0) return OMBREX_BUSY;
  return active_->sys_->xWriteLock(id);
}

int FaultOs::xUnlock(OsHandle *id) {
  int rc;
  if (active_->Inject(OsOp::Unlock, &rc)) return rc;
  return active_->sys_->xUnlock(id);
}

int FaultOs::xRandomSeed(char *zBuf) {
  int rc;
  if (active_->Inject(OsOp::RandomSeed, &rc)) return rc;
  // A fixed seed makes runs repeatable. Shorter seeds are padded with zeros and longer ones cut;
  // zBuf must hold OMBREX_SEED_SIZE bytes.
  if (!active_->fixedSeed_.empty()) {
    memset(zBuf, 0, OMBREX_SEED_SIZE);
    memcpy(zBuf, active_->fixedSeed_.data(),
           std::min(active_->fixedSeed_.size(), (size_t)OMBREX_SEED_SIZE));
    return OMBREX_OK;
  }
  return active_->sys_->xRandomSeed(zBuf);
}

int FaultOs::xSleep(int ms) {
  int rc;
  if (active_->Inject(OsOp::Sleep, &rc)) return rc;
  // Records the request and reports the full time as slept, so a test can check the waits without
  // waiting.
  if (active_->fakeSleep_) {
    active_->sleeps_.push_back(ms);
    return ms;
  }
  return active_->sys_->xSleep(ms);
}

int FaultOs::xCurrentTime(double *pJulianDay) {
  int rc;
  if (active_->Inject(OsOp::CurrentTime, &rc)) return rc;
  return active_->sys_->xCurrentTime(pJulianDay);
}

char *FaultOs::xFullPathname(const char *zRelative) {
  int rc;
  // The method returns a pointer, so null is the only sign of failure and the injected code is
  // dropped.
  if (active_->Inject(OsOp::FullPathname, &rc)) return nullptr;
  return active_->sys_->xFullPathname(zRelative);
}

}  // namespace ombrex_test
