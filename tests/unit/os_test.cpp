// The OS layer on Linux: files, handle-owned locks (within one process and across a
// fork), temporary names, paths, clock, seed, mutex, and the fault-injecting wrapper
// that the storage tests build on.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>

#include "engine_test.h"
#include "fault_os.h"
#include "page_files.h"
#include "os/os.h"
#include "temp_dir.h"
#include "util/util.h"

namespace {

using ombrex_test::FaultOs;
using ombrex_test::OsOp;
using ombrex_test::ReadFile;
using ombrex_test::TempDir;
using ombrex_test::WriteFile;

// Runs the OS layer against real files in a temporary directory, with two handles that tests open,
// lock and close through the same calls the engine uses. A handle's lockState is 0 when unlocked,
// 1 when shared and -1 when exclusive, and the lock tests follow it through each change. Work that
// needs a second process, or would damage this one, such as closing descriptor 0 or lowering a
// file-size limit, happens in a forked child that reports through its exit status or a pipe. The
// wrapper tests create a FaultOs first; the same calls then pass through it, where they are
// counted, failed or undone.
class OsFiles : public ombrex_test::EngineTest {
 protected:
  TempDir dir;
  OsHandle a{}, b{};
  // Closes both handles whatever the test did with them. That relies on close accepting a handle
  // that was never opened (zero-filled) or is already closed (descriptor -1).
  void TearDown() override {
    ombrexOsClose(&a);
    ombrexOsClose(&b);
  }
  // Opens the file twice, so each handle has a descriptor of its own and locks can conflict inside
  // one process. Classic fcntl record locks belong to the process and would let both handles
  // through.
  void OpenBoth(const std::string &path) {
    int ro = -1;
    ASSERT_EQ(OMBREX_OK, ombrexOsOpenReadWrite(path.c_str(), &a, &ro));
    ASSERT_EQ(OMBREX_OK, ombrexOsOpenReadWrite(path.c_str(), &b, &ro));
  }
};

TEST_F(OsFiles, ReadWriteSeekSizeTruncate) {
  std::string path = dir.File("db");
  // Starts at -1 so the check for 0 proves that the open wrote the flag.
  int ro = -1;
  ASSERT_EQ(OMBREX_OK, ombrexOsOpenReadWrite(path.c_str(), &a, &ro));
  EXPECT_EQ(0, ro);
  EXPECT_EQ(0, a.lockState);
  EXPECT_EQ(0, a.deleteOnClose);
  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  // Only the owner may read or write a database file that the open creates.
  EXPECT_EQ(0600u, st.st_mode & 0777);

  EXPECT_EQ(OMBREX_OK, ombrexOsWrite(&a, "hello", 5));
  EXPECT_EQ(OMBREX_OK, ombrexOsSeek(&a, 8));  // past the end: the gap reads as zeros
  EXPECT_EQ(OMBREX_OK, ombrexOsWrite(&a, "!", 1));
  EXPECT_EQ(OMBREX_OK, ombrexOsSync(&a));
  unsigned int size = 0;
  EXPECT_EQ(OMBREX_OK, ombrexOsFileSize(&a, &size));
  EXPECT_EQ(9u, size);
  // The length is given because the expected text contains zero bytes: five letters, three bytes
  // of gap and "!" make 9.
  EXPECT_EQ(std::string("hello\0\0\0!", 9), ReadFile(path));

  // Zero-filled, so a four-byte read is followed by a terminator and can be compared as a string.
  char buf[16] = {};
  EXPECT_EQ(OMBREX_OK, ombrexOsSeek(&a, 1));
  EXPECT_EQ(OMBREX_OK, ombrexOsRead(&a, buf, 4));
  EXPECT_STREQ("ello", buf);
  // A read that reaches the end, even partly, is an I/O error.
  EXPECT_EQ(OMBREX_OK, ombrexOsSeek(&a, 6));
  // Three of the four bytes exist from position 6, and a partial read still has to fail.
  EXPECT_EQ(OMBREX_IOERR, ombrexOsRead(&a, buf, 4));
  EXPECT_EQ(OMBREX_OK, ombrexOsSeek(&a, 9));
  EXPECT_EQ(OMBREX_IOERR, ombrexOsRead(&a, buf, 1));
  EXPECT_EQ(OMBREX_IOERR, ombrexOsSeek(&a, -1));

  // A positioned write leaves the position alone; past the end it leaves a gap too.
  EXPECT_EQ(OMBREX_OK, ombrexOsSeek(&a, 1));
  // Ends the file at 12 bytes: nine old ones, one zero at offset 9, then "AB".
  EXPECT_EQ(OMBREX_OK, ombrexOsWriteAt(&a, "AB", 2, 10));
  EXPECT_EQ(OMBREX_OK, ombrexOsWriteAt(&a, "O", 1, 4));
  // Reads from position 1, where the seek left it. Had a positioned write moved the position, this
  // would not give "ellO".
  EXPECT_EQ(OMBREX_OK, ombrexOsRead(&a, buf, 4));
  EXPECT_STREQ("ellO", buf);
  EXPECT_EQ(std::string("hellO\0\0\0!\0AB", 12), ReadFile(path));
  EXPECT_EQ(OMBREX_IOERR, ombrexOsWriteAt(&a, "x", 1, -1));

  EXPECT_EQ(OMBREX_OK, ombrexOsTruncate(&a, 2));
  EXPECT_EQ("he", ReadFile(path));
  // Truncating to a larger size makes the file grow.
  EXPECT_EQ(OMBREX_OK, ombrexOsTruncate(&a, 4000));
  EXPECT_EQ(OMBREX_OK, ombrexOsFileSize(&a, &size));
  EXPECT_EQ(4000u, size);

  EXPECT_EQ(OMBREX_OK, ombrexOsClose(&a));
  // The descriptor is reset, so the second close in TearDown can't hit a descriptor that has been
  // reused since.
  EXPECT_EQ(-1, a.descriptor);
  EXPECT_EQ(1, ombrexOsFileExists(path.c_str()));
  EXPECT_EQ(OMBREX_OK, ombrexOsDelete(path.c_str()));
  EXPECT_EQ(0, ombrexOsFileExists(path.c_str()));
  EXPECT_EQ(OMBREX_OK, ombrexOsDelete(path.c_str())) << "a failed delete is ignored";
}

TEST_F(OsFiles, OpenFailuresAreCantOpen) {
  int ro = -1;
  std::string longName(5000, 'n');
  const std::string cases[] = {
      dir.File("missing/db"),  // missing directory
      dir.path(),              // a directory
      dir.File(longName),      // longer than any path buffer
  };
  // Each bad path is tried with both kinds of open. The exclusive one asks for deletion on close,
  // so it also shows that a failed open leaves no path behind to delete.
  for (const std::string &path : cases) {
    // Cuts the 5000-character name down in failure messages.
    SCOPED_TRACE(path.substr(0, 60));
    EXPECT_EQ(OMBREX_CANTOPEN, ombrexOsOpenReadWrite(path.c_str(), &a, &ro));
    EXPECT_EQ(0, ro);
    EXPECT_EQ(-1, a.descriptor);
    EXPECT_EQ(OMBREX_CANTOPEN, ombrexOsOpenExclusive(path.c_str(), &a, 1));
    EXPECT_EQ(nullptr, a.deletePath);
  }
  EXPECT_EQ(OMBREX_CANTOPEN, ombrexOsOpenReadOnly(dir.File("absent").c_str(), &a));

  std::string ro_path = dir.File("readonly");
  WriteFile(ro_path, "keep");
  chmod(ro_path.c_str(), 0400);
  // Root bypasses the permission bits, so the refusal can be checked only for other users.
  if (geteuid() != 0) {  // root may open it anyway
    EXPECT_EQ(OMBREX_CANTOPEN, ombrexOsOpenReadWrite(ro_path.c_str(), &a, &ro));
    EXPECT_EQ(0, ro) << "never opened read-only instead";
  }
  ASSERT_EQ(OMBREX_OK, ombrexOsOpenReadOnly(ro_path.c_str(), &b));
  // The open succeeds read-only, so the failure shows up at the write, as an I/O error.
  EXPECT_EQ(OMBREX_IOERR, ombrexOsWrite(&b, "x", 1));
  EXPECT_EQ("keep", ReadFile(ro_path));
}

TEST_F(OsFiles, ExclusiveOpenLeavesExistingFileAlone) {
  std::string path = dir.File("journal");
  WriteFile(path, "precious");
  // Asks for deletion on close. If the refused open had kept the path, closing the handle would
  // remove a file it never created.
  EXPECT_EQ(OMBREX_CANTOPEN, ombrexOsOpenExclusive(path.c_str(), &a, 1));
  EXPECT_EQ("precious", ReadFile(path));
  EXPECT_EQ(nullptr, a.deletePath);

  std::string fresh = dir.File("fresh");
  // The last argument is 0 here, so the file has to survive the close.
  ASSERT_EQ(OMBREX_OK, ombrexOsOpenExclusive(fresh.c_str(), &a, 0));
  struct stat st;
  ASSERT_EQ(0, stat(fresh.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  EXPECT_EQ(0, a.deleteOnClose);
  ombrexOsClose(&a);
  EXPECT_EQ(1, ombrexOsFileExists(fresh.c_str()));
}

TEST_F(OsFiles, DeleteOnCloseKeepsAbsolutePath) {
  char cwd[4096];
  ASSERT_NE(nullptr, getcwd(cwd, sizeof(cwd)));
  ASSERT_EQ(0, chdir(dir.path().c_str()));
  // The result is kept and checked only after the old directory is restored; failing here would
  // leave the whole test process in the temporary directory.
  int rc = ombrexOsOpenExclusive("scratch", &a, 1);
  ASSERT_EQ(0, chdir(cwd));  // the relative name now means something else
  ASSERT_EQ(OMBREX_OK, rc);
  EXPECT_EQ(1, a.deleteOnClose);
  ASSERT_NE(nullptr, a.deletePath);
  // The stored path is absolute, so the close removes the right file although the working
  // directory has changed.
  EXPECT_EQ(dir.File("scratch"), a.deletePath);
  EXPECT_EQ(1, ombrexOsFileExists(dir.File("scratch").c_str()));
  EXPECT_EQ(OMBREX_OK, ombrexOsClose(&a));  // never written
  EXPECT_EQ(0, ombrexOsFileExists(dir.File("scratch").c_str()));
  EXPECT_EQ(nullptr, a.deletePath);
}

TEST_F(OsFiles, LocksBetweenTwoHandlesInOneProcess) {
  OpenBoth(dir.File("db"));
  EXPECT_EQ(OMBREX_OK, ombrexOsReadLock(&a));
  EXPECT_EQ(OMBREX_OK, ombrexOsReadLock(&b)) << "shared locks coexist";
  // Both handles hold shared locks now, so neither can become exclusive until the other lets go.
  EXPECT_EQ(OMBREX_BUSY, ombrexOsWriteLock(&a)) << "upgrade refused while b reads";
  EXPECT_EQ(1, a.lockState) << "a refusal keeps the shared lock";
  EXPECT_EQ(OMBREX_OK, ombrexOsUnlock(&b));
  EXPECT_EQ(0, b.lockState);
  EXPECT_EQ(OMBREX_OK, ombrexOsWriteLock(&a)) << "upgrade once alone";
  EXPECT_EQ(-1, a.lockState);
  EXPECT_EQ(OMBREX_BUSY, ombrexOsReadLock(&b));
  EXPECT_EQ(OMBREX_BUSY, ombrexOsWriteLock(&b));
  EXPECT_EQ(0, b.lockState);
  EXPECT_EQ(OMBREX_OK, ombrexOsReadLock(&a)) << "downgrade";
  EXPECT_EQ(1, a.lockState);
  EXPECT_EQ(OMBREX_OK, ombrexOsReadLock(&b)) << "a reader gets in right after a downgrade";
  EXPECT_EQ(OMBREX_OK, ombrexOsUnlock(&a));
  EXPECT_EQ(OMBREX_OK, ombrexOsUnlock(&b));
  EXPECT_EQ(OMBREX_OK, ombrexOsWriteLock(&b));
  // Closing the descriptor drops its lock.
  ombrexOsClose(&b);
  // Handle a is unlocked at this point; it can get the exclusive lock only if closing b released
  // the one b held.
  EXPECT_EQ(OMBREX_OK, ombrexOsWriteLock(&a));
}

TEST_F(OsFiles, LockRequestsForTheHeldStateMakeNoSystemCall) {
  // Behind a closed descriptor any real lock call fails, so success proves no call.
  struct Row {
    const char *name;
    // The state the handle claims to hold before the call. The first three rows ask for exactly
    // that state and must succeed without the kernel; the other four need a real change, which
    // fails on descriptor -1 and comes back as busy.
    int state;
    int (*op)(OsHandle *);
    int want;
  };
  const Row rows[] = {
      {"read_when_shared", 1, ombrexOsReadLock, OMBREX_OK},
      {"write_when_exclusive", -1, ombrexOsWriteLock, OMBREX_OK},
      {"unlock_when_unlocked", 0, ombrexOsUnlock, OMBREX_OK},
      {"read_when_unlocked", 0, ombrexOsReadLock, OMBREX_BUSY},
      {"read_when_exclusive", -1, ombrexOsReadLock, OMBREX_BUSY},
      {"write_when_shared", 1, ombrexOsWriteLock, OMBREX_BUSY},
      {"unlock_when_shared", 1, ombrexOsUnlock, OMBREX_BUSY},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    OsHandle h{};
    h.descriptor = -1;
    h.lockState = r.state;
    EXPECT_EQ(r.want, r.op(&h));
    // Neither a skipped nor a failed request may change the recorded state.
    EXPECT_EQ(r.state, h.lockState);
  }
}

// A child process that holds a lock on the file while the parent probes, driven over
// two pipes: the parent sends a command byte, the child answers with its result code.
class LockChild {
 public:
  // Forks a child that opens the file for itself and then serves commands until its pipe closes. A
  // descriptor inherited from the parent would share the parent's opening of the file; a fresh one
  // makes the two compete for the lock.
  explicit LockChild(const std::string &path) {
    if (pipe(toChild_) != 0 || pipe(toParent_) != 0) abort();
    pid_ = fork();
    if (pid_ == 0) {
      // The child must drop its own copy of the write end. While it held one, its read would never
      // see the end of the pipe and the loop would not finish.
      close(toChild_[1]);
      close(toParent_[0]);
      OsHandle h{};
      int ro;
      // Leaves with _exit, here and below, so the child doesn't run the parent's exit handlers or
      // flush its buffered output a second time.
      if (ombrexOsOpenReadWrite(path.c_str(), &h, &ro) != OMBREX_OK) _exit(2);
      char cmd;
      while (read(toChild_[0], &cmd, 1) == 1) {
        // 'r' asks for a shared lock and 'w' for an exclusive one; any other byte unlocks.
        int rc = cmd == 'r' ? ombrexOsReadLock(&h) : cmd == 'w' ? ombrexOsWriteLock(&h)
                                                               : ombrexOsUnlock(&h);
        char reply = (char)rc;
        if (write(toParent_[1], &reply, 1) != 1) _exit(3);
      }
      _exit(0);
    }
    // Closed for the same reason on this side: if the child dies, the read in Do must see the end
    // of the pipe instead of waiting for a reply.
    close(toChild_[0]);
    close(toParent_[1]);
  }
  // The order matters. Closing the command pipe ends the child's loop, and only then does waitpid
  // return; waiting first would hang.
  ~LockChild() {
    close(toChild_[1]);
    close(toParent_[0]);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  // Sends one command and blocks until the answer arrives, so steps in parent and child run
  // strictly in turn. Returns the child's result code, or -1 if either pipe fails.
  int Do(char cmd) {
    char reply = -1;
    if (write(toChild_[1], &cmd, 1) != 1 || read(toParent_[0], &reply, 1) != 1) return -1;
    return reply;
  }

 private:
  // In each pair index 0 is the read end and index 1 the write end.
  int toChild_[2], toParent_[2];
  pid_t pid_;
};

TEST_F(OsFiles, LocksAcrossProcesses) {
  std::string path = dir.File("db");
  int ro;
  ASSERT_EQ(OMBREX_OK, ombrexOsOpenReadWrite(path.c_str(), &a, &ro));
  LockChild child(path);
  EXPECT_EQ(OMBREX_OK, child.Do('r'));
  EXPECT_EQ(OMBREX_OK, ombrexOsReadLock(&a)) << "shared locks coexist";
  EXPECT_EQ(OMBREX_BUSY, ombrexOsWriteLock(&a)) << "the other process reads";
  // Both processes hold shared locks, so the child's upgrade is refused just as the parent's was.
  EXPECT_EQ(OMBREX_BUSY, child.Do('w'));
  EXPECT_EQ(OMBREX_OK, child.Do('u'));
  // Works only because the child has unlocked; the exclusive lock then keeps its next read request
  // out.
  EXPECT_EQ(OMBREX_OK, ombrexOsWriteLock(&a));
  EXPECT_EQ(OMBREX_BUSY, child.Do('r'));
  EXPECT_EQ(OMBREX_OK, ombrexOsReadLock(&a));
  EXPECT_EQ(OMBREX_OK, child.Do('r')) << "a downgrade lets the reader in at once";
  EXPECT_EQ(OMBREX_OK, ombrexOsUnlock(&a));
  EXPECT_EQ(OMBREX_OK, child.Do('u'));
}

TEST_F(OsFiles, ShortWriteIsFull) {
  // The file-size limit makes the kernel write only part of the request.
  std::string path = dir.File("db");
  // The limit is set in a child because an ordinary process can't raise a hard limit again, and
  // later tests would be stuck with it.
  pid_t pid = fork();
  if (pid == 0) {
    // By default the signal for exceeding the limit kills the process. Ignored, it lets the write
    // return a short count or an error.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = {50, 50};
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(100);
    OsHandle h{};
    int ro;
    if (ombrexOsOpenReadWrite(path.c_str(), &h, &ro) != OMBREX_OK) _exit(101);
    char data[100] = {};
    // Only 50 of the 100 bytes fit, so the kernel reports a short write; the next one starts at
    // byte 50 and can store nothing.
    int rc1 = ombrexOsWrite(&h, data, 100);  // crosses the limit
    int rc2 = ombrexOsWrite(&h, data, 10);   // starts beyond it
    // Packs both results into one exit status: the first code in the tens and 1 in the units if
    // the second write also reported a full disk. An exit status keeps only eight bits, so the sum
    // must stay below 256.
    _exit(rc1 * 10 + (rc2 == OMBREX_FULL ? 1 : 0));
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(OMBREX_FULL * 10 + 1, WEXITSTATUS(status));
}

TEST_F(OsFiles, StandardDescriptorsAreNeverUsed) {
  std::string path = dir.File("db");
  pid_t pid = fork();
  if (pid == 0) {
    close(0);  // the next open would get descriptor 0
    OsHandle h{};
    int ro;
    if (ombrexOsOpenReadWrite(path.c_str(), &h, &ro) != OMBREX_OK) _exit(1);
    // An open takes the lowest free descriptor, which is 0 here. The layer must move the file to 3
    // or above and leave 0 closed again.
    if (h.descriptor < 3 || fcntl(0, F_GETFD) != -1) _exit(2);
    // Puts a live file on descriptor 0, so that a wrong close of it can be noticed.
    if (dup2(h.descriptor, 0) != 0) _exit(3);
    OsHandle never{};  // zero-filled: descriptor 0, never opened
    ombrexOsClose(&never);
    // Status 4 means that closing the zero-filled handle also closed descriptor 0. Each failure
    // has its own status, so the parent's message shows which step broke.
    _exit(fcntl(0, F_GETFD) == -1 ? 4 : 0);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
}

TEST(OsNames, TemporaryNames) {
  TempDir dir;
  static const char kAlphabet[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  const char *old = getenv("TEMP");
  // Copied, because the setenv calls below may invalidate the pointer from getenv.
  std::string saved = old ? old : "";
  auto name = [] {
    char buf[OMBREX_TEMPNAME_SIZE];
    // Filled with letters, so the terminator has to come from the call itself.
    memset(buf, 'x', sizeof(buf));
    EXPECT_EQ(OMBREX_OK, ombrexOsTempFileName(buf));
    return std::string(buf);
  };
  // A name is the prefix plus 15 characters from the alphabet, and no file of that name may exist
  // yet.
  auto check = [&](const std::string &n, const std::string &prefix) {
    ASSERT_EQ(prefix.size() + 15, n.size()) << n;
    EXPECT_EQ(prefix, n.substr(0, prefix.size()));
    for (size_t i = prefix.size(); i < n.size(); i++) {
      EXPECT_NE(nullptr, strchr(kAlphabet, n[i])) << n;
    }
    EXPECT_EQ(0, ombrexOsFileExists(n.c_str()));
  };

  setenv("TEMP", dir.path().c_str(), 1);
  std::string n1 = name(), n2 = name();
  check(n1, dir.path() + "/ombrex_");
  EXPECT_NE(n1, n2);

  // Unusable TEMP values fall through to the fixed candidates.
  for (const char *bad : {"", "/no/such/dir", "/etc/hostname"}) {
    SCOPED_TRACE(bad);
    setenv("TEMP", bad, 1);
    std::string n = name();
    EXPECT_EQ(std::string::npos, n.find(dir.path()));
    EXPECT_NE(std::string::npos, n.find("/ombrex_"));
  }
  // A directory too long for the name buffer is passed over, never cut.
  std::string deep = dir.path() + "/" + std::string(200, 'd');
  // The directory really exists, so its length is the only ground for passing it over.
  mkdir(deep.c_str(), 0700);
  setenv("TEMP", deep.c_str(), 1);
  EXPECT_EQ(std::string::npos, name().find(std::string(200, 'd')));
  rmdir(deep.c_str());

  // Puts TEMP back, or removes it if it was not set, since the environment is shared by later
  // tests.
  if (old) setenv("TEMP", saved.c_str(), 1);
  else unsetenv("TEMP");
}

TEST(OsNames, FullPathname) {
  // An absolute path comes back unchanged but still as an allocated string, which the caller
  // frees.
  char *z = ombrexOsFullPathname("/a/b");
  EXPECT_STREQ("/a/b", z);
  ombrexFree(z);
  char cwd[4096];
  ASSERT_NE(nullptr, getcwd(cwd, sizeof(cwd)));
  z = ombrexOsFullPathname("rel/x.db");
  EXPECT_EQ(std::string(cwd) + "/rel/x.db", z);
  ombrexFree(z);
}

TEST(OsServices, ClockSeedSleep) {
  // The clock is read before and after the call, so the result has to lie between the two readings
  // and a slow run can't fail the test.
  time_t before = time(nullptr);
  double jd = 0;
  EXPECT_EQ(OMBREX_OK, ombrexOsCurrentTime(&jd));
  time_t after = time(nullptr);
  // Converts seconds since 1970 to a Julian day: 86400 seconds make a day, and 2440587.5 is the
  // Julian day at which that count starts.
  EXPECT_GE(jd, (double)before / 86400.0 + 2440587.5);
  EXPECT_LE(jd, (double)after / 86400.0 + 2440587.5);

  char seed[OMBREX_SEED_SIZE];
  // Filled with a non-zero pattern, so the zeros checked from byte 8 on must have been written by
  // the call.
  memset(seed, 0x55, sizeof(seed));
  before = time(nullptr);
  EXPECT_EQ(OMBREX_OK, ombrexOsRandomSeed(seed));
  unsigned int t, pid;
  // The seed starts with the time in its first four bytes and the process id in the next four.
  memcpy(&t, seed, 4);
  memcpy(&pid, seed + 4, 4);
  EXPECT_GE(t, (unsigned int)before);
  EXPECT_LE(t, (unsigned int)time(nullptr));
  EXPECT_EQ((unsigned int)getpid(), pid);
  for (int i = 8; i < OMBREX_SEED_SIZE; i++) EXPECT_EQ(0, seed[i]) << i;

  EXPECT_EQ(3, ombrexOsSleep(3));
  EXPECT_EQ(0, ombrexOsSleep(0));
}

TEST(OsServices, MutexExcludes) {
  long counter = 0;
  auto work = [&] {
    for (int i = 0; i < 2000; i++) {
      ombrexOsEnterMutex();
      long v = counter;
      // Emits no instruction but stops the compiler from merging the load and the store into one
      // addition. With the two apart, a mutex that failed to exclude could lose updates and leave
      // the total below 4000.
      __atomic_signal_fence(__ATOMIC_SEQ_CST);
      counter = v + 1;
      ombrexOsLeaveMutex();
    }
  };
  std::thread t1(work), t2(work);
  t1.join();
  t2.join();
  EXPECT_EQ(4000, counter);
}

// ---- The fault-injecting wrapper ---------------------------------------------

TEST_F(OsFiles, WrapperFailsTheNthCall) {
  FaultOs os;
  std::string path = dir.File("db");
  int ro;
  ASSERT_EQ(OMBREX_OK, ombrexOsOpenReadWrite(path.c_str(), &a, &ro));
  // Arms a failure for the second write from here: "a" is stored, "b" fails and "c" goes through
  // again. The failed call still counts, so Calls gives 3, but it neither stores a byte nor moves
  // the position, so the file holds "ac".
  os.FailNth(OsOp::Write, 2, OMBREX_IOERR);
  EXPECT_EQ(OMBREX_OK, ombrexOsWrite(&a, "a", 1));
  EXPECT_EQ(OMBREX_IOERR, ombrexOsWrite(&a, "b", 1));
  EXPECT_EQ(OMBREX_OK, ombrexOsWrite(&a, "c", 1));
  EXPECT_EQ(3, os.Calls(OsOp::Write));
  EXPECT_EQ("ac", ReadFile(path));

  // Sticky, so the failure repeats on later calls instead of hitting just one.
  os.FailNth(OsOp::Sync, 1, OMBREX_IOERR, /*sticky=*/true);
  EXPECT_EQ(OMBREX_IOERR, ombrexOsSync(&a));
  EXPECT_EQ(OMBREX_IOERR, ombrexOsSync(&a));

  // Room for three more bytes: the five-byte write stores "def" and reports a full disk, and the
  // next one stores nothing.
  os.SetDiskSpace(3);
  EXPECT_EQ(OMBREX_FULL, ombrexOsWrite(&a, "defgh", 5));
  EXPECT_EQ(OMBREX_FULL, ombrexOsWrite(&a, "i", 1));
  EXPECT_EQ("acdef", ReadFile(path));

  ASSERT_EQ(OMBREX_OK, ombrexOsOpenReadWrite(path.c_str(), &b, &ro));
  os.SetLocksBusy(true);
  EXPECT_EQ(OMBREX_BUSY, ombrexOsReadLock(&b));
  // A refused lock must leave the handle unlocked; once the switch is off the same request
  // succeeds.
  EXPECT_EQ(0, b.lockState);
  os.SetLocksBusy(false);
  EXPECT_EQ(OMBREX_OK, ombrexOsReadLock(&b));

  EXPECT_EQ(250, ombrexOsSleep(250));
  EXPECT_EQ(std::vector<int>{250}, os.Sleeps());
}

TEST_F(OsFiles, WrapperCrashUndoesUnsyncedWrites) {
  std::string path = dir.File("db");
  // With -1 the crash undoes every unsynced change; with 2 it also leaves the first two bytes of
  // the last write in place.
  for (int torn : {-1, 2}) {
    SCOPED_TRACE(torn);
    // A new wrapper for each pass, because one that has crashed refuses further writes.
    FaultOs os;
    int ro;
    ASSERT_EQ(OMBREX_OK, ombrexOsOpenReadWrite(path.c_str(), &a, &ro));
    // The file from the first pass is still there, so each pass empties it before building the
    // synced state.
    ASSERT_EQ(OMBREX_OK, ombrexOsTruncate(&a, 0));
    ASSERT_EQ(OMBREX_OK, ombrexOsWrite(&a, "0123456789", 10));
    ASSERT_EQ(OMBREX_OK, ombrexOsSync(&a));
    ASSERT_EQ(OMBREX_OK, ombrexOsSeek(&a, 2));
    ASSERT_EQ(OMBREX_OK, ombrexOsWrite(&a, "abc", 3));
    ASSERT_EQ(OMBREX_OK, ombrexOsTruncate(&a, 6));
    ASSERT_EQ(OMBREX_OK, ombrexOsSeek(&a, 8));
    ASSERT_EQ(OMBREX_OK, ombrexOsWrite(&a, "WXYZ", 4));  // extends the file
    // The truncate counts as a change of its own beside the two writes.
    EXPECT_EQ(3, os.UnsyncedWrites(path));
    os.Crash(torn);
    // The synced text is "0123456789". In the torn case the "abc" write and the truncate are
    // undone, and of "WXYZ" at offset 8 only "WX" stays, giving "01234567WX".
    EXPECT_EQ(torn < 0 ? "0123456789" : "01234567WX", ReadFile(path));
    EXPECT_EQ(OMBREX_IOERR, ombrexOsWrite(&a, "x", 1)) << "no writes after the crash";
    EXPECT_EQ(OMBREX_IOERR, ombrexOsSync(&a));
    ombrexOsClose(&a);
  }
}

// Positioned writes are counted, can be failed and are undone by a crash like any other.
TEST_F(OsFiles, WrapperTracksPositionedWrites) {
  std::string path = dir.File("db");
  FaultOs os;
  int ro;
  ASSERT_EQ(OMBREX_OK, ombrexOsOpenReadWrite(path.c_str(), &a, &ro));
  ASSERT_EQ(OMBREX_OK, ombrexOsWrite(&a, "0123456789", 10));
  ASSERT_EQ(OMBREX_OK, ombrexOsSync(&a));
  // Counting starts at this call, not at the first write of the test: "ab" is number one and goes
  // through, "cd" is number two and fails.
  os.FailNth(OsOp::Write, 2, OMBREX_IOERR);
  ASSERT_EQ(OMBREX_OK, ombrexOsWriteAt(&a, "ab", 2, 3));
  EXPECT_EQ(OMBREX_IOERR, ombrexOsWriteAt(&a, "cd", 2, 0));
  ASSERT_EQ(OMBREX_OK, ombrexOsWriteAt(&a, "WXYZ", 4, 12));  // extends the file
  // One plain write and three positioned ones, the failed one included. The zero seeks below show
  // that a positioned write is not built from a seek and a write.
  EXPECT_EQ(4, os.Calls(OsOp::Write));
  EXPECT_EQ(0, os.Calls(OsOp::Seek));
  EXPECT_EQ(std::string("012ab56789\0\0WXYZ", 16), ReadFile(path));
  // The failed write changed nothing, so only "ab" and "WXYZ" are left for a crash to undo.
  EXPECT_EQ(2, os.UnsyncedWrites(path));
  os.Crash();
  EXPECT_EQ("0123456789", ReadFile(path));
  ombrexOsClose(&a);
}

TEST_F(OsFiles, WrapperCrashSubsetKeepsSomeUnsyncedWrites) {
  std::string path = dir.File("db");
  std::set<std::string> outcomes;
  // Two unsynced writes can be kept or lost independently, which gives four outcomes. The seed
  // fixes the choice, so these 16 must cover all four; a change to how the wrapper picks may need
  // a wider range.
  for (unsigned seed = 0; seed < 16; seed++) {
    FaultOs os;
    int ro;
    ASSERT_EQ(OMBREX_OK, ombrexOsOpenReadWrite(path.c_str(), &a, &ro));
    ASSERT_EQ(OMBREX_OK, ombrexOsTruncate(&a, 0));
    ASSERT_EQ(OMBREX_OK, ombrexOsWrite(&a, "......", 6));
    ASSERT_EQ(OMBREX_OK, ombrexOsSync(&a));
    ASSERT_EQ(OMBREX_OK, ombrexOsSeek(&a, 0));
    ASSERT_EQ(OMBREX_OK, ombrexOsWrite(&a, "A", 1));
    ASSERT_EQ(OMBREX_OK, ombrexOsSeek(&a, 4));
    ASSERT_EQ(OMBREX_OK, ombrexOsWrite(&a, "B", 1));
    os.CrashSubset(seed);
    outcomes.insert(ReadFile(path));
    ombrexOsClose(&a);
  }
  // Compares the whole set, so a missing combination fails the test and so does an unexpected one.
  EXPECT_EQ((std::set<std::string>{"......", "A.....", "....B.", "A...B."}), outcomes);
}

}  // namespace
