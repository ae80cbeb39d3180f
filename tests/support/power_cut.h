// Power loss at a chosen call, for crash sweeps. A PowerCut sits above the FaultOs
// wrapper and counts the calls that change what is on disk (write, sync, truncate,
// delete). When the armed call comes, the power goes: the FaultOs undoes what was not
// synced (all of it, all but a torn prefix of the last write, a seeded subset of the
// writes, or a seeded subset of their 512-byte sectors), that
// call and every later one reach nothing (a delete reports success but the file stays),
// until Disarm. Create it after the FaultOs and destroy it before; one at a time.
#ifndef OMBREX_TEST_POWER_CUT_H
#define OMBREX_TEST_POWER_CUT_H

#include "fault_os.h"

namespace ombrex_test {

enum class CrashKind { AllLost, TornLastWrite, Subset, Sectors, AlternateSectors };

const char *CrashKindName(CrashKind kind);

class PowerCut {
 public:
  explicit PowerCut(FaultOs *fault);
  ~PowerCut();
  PowerCut(const PowerCut &) = delete;
  PowerCut &operator=(const PowerCut &) = delete;

  // Starts counting from zero; the power goes at call n (n <= 0: never).
  void Arm(int n, CrashKind kind, unsigned seed = 0);
  // Power back on (the FaultOs is restarted); counting stops.
  void Disarm();
  bool Cut() const { return cut_; }
  // The power went at a delete (of a journal: the commit point of a transaction), or a
  // delete came after it: when emptying the journal fails, deleting it is the commit
  // point, and the delete reports success in the dark.
  bool CutAtDelete() const { return cutAtDelete_; }
  // Calls counted since Arm (the cut one included).
  int Count() const { return count_; }

 private:
  bool Off(bool isDelete);
  static int xWrite(OsHandle *id, const void *pBuf, int amt);
  static int xWriteAt(OsHandle *id, const void *pBuf, int amt, long long offset);
  static int xSync(OsHandle *id);
  static int xTruncate(OsHandle *id, long long n);
  static int xDelete(const char *z);

  static PowerCut *self_;
  FaultOs *fault_;
  const OsMethods *below_ = nullptr;
  OsMethods methods_{};
  CrashKind kind_ = CrashKind::AllLost;
  unsigned seed_ = 0;
  int armAt_ = 0, count_ = 0;
  bool counting_ = false;
  bool cut_ = false, cutAtDelete_ = false;
};

}  // namespace ombrex_test

#endif  // OMBREX_TEST_POWER_CUT_H
