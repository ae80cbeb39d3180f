// Power loss at a chosen call: see power_cut.h.
#include "power_cut.h"

#include <cassert>

#include "util/testhooks.h"
#include "util/util.h"

namespace ombrex_test {

PowerCut *PowerCut::self_ = nullptr;

const char *CrashKindName(CrashKind kind) {
  switch (kind) {
    case CrashKind::AllLost: return "all unsynced changes lost";
    case CrashKind::TornLastWrite: return "last write torn";
    case CrashKind::Subset: return "random subset kept";
    case CrashKind::Sectors: return "random subset of sectors kept";
    case CrashKind::AlternateSectors: return "every other sector of each write kept";
  }
  return "?";
}

// Only the five overridden calls pass through Off; the rest of the table is copied from the layer
// below. methods_ is installed before it is filled, so no OS call may come in between.
PowerCut::PowerCut(FaultOs *fault) : fault_(fault) {
  assert(self_ == nullptr);
  self_ = this;
  below_ = ombrexTestOsSetMethods(&methods_);
  methods_ = *below_;
  methods_.xWrite = xWrite;
  methods_.xWriteAt = xWriteAt;
  methods_.xSync = xSync;
  methods_.xTruncate = xTruncate;
  methods_.xDelete = xDelete;
}

PowerCut::~PowerCut() {
  // The old table goes back first, since the static wrappers dereference self_.
  ombrexTestOsSetMethods(below_);
  self_ = nullptr;
}

// With n = 3, two counted calls go through and the third is cut. With n = 0 calls are only
// counted, so Count() tells how many cut points a run has. After a cut, Disarm must come first, as
// only it restarts the FaultOs.
void PowerCut::Arm(int n, CrashKind kind, unsigned seed) {
  armAt_ = n;
  kind_ = kind;
  seed_ = seed;
  count_ = 0;
  counting_ = true;
  cut_ = cutAtDelete_ = false;
}

void PowerCut::Disarm() {
  armAt_ = 0;
  counting_ = false;
  cut_ = false;
  fault_->Restart();
}

// Returns true when the call must not reach the layer below. Counting stops at the cut, so Count()
// then stays at n. The crash happens before the armed call is forwarded, so a torn write is the
// last one before it.
bool PowerCut::Off(bool isDelete) {
  if (cut_) {
    if (isDelete) cutAtDelete_ = true;
    return true;
  }
  if (!counting_) return false;
  ++count_;
  if (armAt_ <= 0 || count_ < armAt_) return false;
  cut_ = true;
  cutAtDelete_ = isDelete;
  switch (kind_) {
    case CrashKind::AllLost: fault_->Crash(); break;
    // A torn write keeps its first 100 bytes: a page or journal record is then part new,
    // part old, and its check value (if any) does not match.
    case CrashKind::TornLastWrite: fault_->Crash(100); break;
    case CrashKind::Subset: fault_->CrashSubset(seed_); break;
    // Seed 0 would select the alternating pattern of CrashSectors, so it is replaced by 1.
    case CrashKind::Sectors: fault_->CrashSectors(seed_ == 0 ? 1 : seed_); break;
    case CrashKind::AlternateSectors: fault_->CrashSectors(0); break;
  }
  return true;
}

int PowerCut::xWrite(OsHandle *id, const void *pBuf, int amt) {
  return self_->Off(false) ? OMBREX_IOERR : self_->below_->xWrite(id, pBuf, amt);
}
int PowerCut::xWriteAt(OsHandle *id, const void *pBuf, int amt, long long offset) {
  return self_->Off(false) ? OMBREX_IOERR : self_->below_->xWriteAt(id, pBuf, amt, offset);
}
int PowerCut::xSync(OsHandle *id) {
  return self_->Off(false) ? OMBREX_IOERR : self_->below_->xSync(id);
}
int PowerCut::xTruncate(OsHandle *id, long long n) {
  return self_->Off(false) ? OMBREX_IOERR : self_->below_->xTruncate(id, n);
}
int PowerCut::xDelete(const char *z) {
  return self_->Off(true) ? OMBREX_OK : self_->below_->xDelete(z);
}

}  // namespace ombrex_test
